// The tray icon on a real X server: Xvfb with trayer as the system tray, clicked with xdotool.
#include <QGuiApplication>
#include <QSystemTrayIcon>

#include <gtest/gtest.h>

#include "apps/host/ui/popover.hpp"
#include "tests/apps/host/ui/popover/ui_test_support.hpp"
#include "tests/servers/child_process.hpp"
#include "tests/servers/x_server.hpp"

namespace velmor::hostui {
namespace {

using namespace std::chrono_literals;

// The X server and the tray outlive the application, which is ended after the last test.
struct Desktop {
    std::unique_ptr<velmor::testing::XServer> server;
    std::unique_ptr<velmor::testing::ChildProcess> tray;
    std::string failure;
};

Desktop& desktop() {
    static Desktop made = [] {
        Desktop d;
        d.server = velmor::testing::XServer::startXvfb({1280, 800}, &d.failure);
        if (!d.server) return d;
        ::setenv("DISPLAY", d.server->displayName().c_str(), 1);
        d.tray = velmor::testing::ChildProcess::spawn(
            {"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120",
             "--heighttype", "pixel", "--height", "28", "--SetDockType", "true"},
            {"DISPLAY=" + d.server->displayName()});
        return d;
    }();
    return made;
}

// Runs xdotool against the test's X server and waits for it.
void xdotool(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{"xdotool"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    auto process =
        velmor::testing::ChildProcess::spawn(command, {"DISPLAY=" + desktop().server->displayName()});
    ASSERT_EQ(process->waitForExit(10s), std::optional<int>(0)) << arguments.front();
}

std::vector<PopoverWindow*> shownPopovers() {
    std::vector<PopoverWindow*> shown;
    for (auto* widget : QApplication::topLevelWidgets()) {
        if (auto* popover = dynamic_cast<PopoverWindow*>(widget); popover && popover->isVisible())
            shown.push_back(popover);
    }
    return shown;
}

TEST(TrayTest, ClickOnTheIconOpensOnePopoverAndAClickOutsideHidesIt) {
    if (QCoreApplication::instance() && QGuiApplication::platformName() != "xcb") {
        GTEST_SKIP() << "needs a process of its own (ctest runs each test alone)";
    }
    ASSERT_TRUE(desktop().server) << desktop().failure;
    testing::application("xcb");
    ASSERT_TRUE(testing::waitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 15s))
        << "trayer did not take the tray selection";

    testing::FakeModel model;
    testing::FakeUpdater updater;
    model.values.phase = hostapp::Phase::ready;
    HostTray tray(model, updater, {}, ViewClock::live());
    ASSERT_NE(tray.icon(), nullptr);
    EXPECT_EQ(tray.icon()->toolTip().toStdString(), "Velmor Host");
    // Docked: the icon sits in trayer at the right end of the top edge.
    ASSERT_TRUE(testing::waitFor([&] { return tray.icon()->geometry().x() > 640; }, 15s));
    const QRect icon = tray.icon()->geometry();

    xdotool(
        {"mousemove", std::to_string(icon.center().x()), std::to_string(icon.center().y()), "click", "1"});
    ASSERT_TRUE(testing::waitFor([] { return shownPopovers().size() == 1; }));
    auto* popover = shownPopovers().front();
    EXPECT_EQ(popover->width(), 380);
    EXPECT_TRUE(MenuBarPopover::isShown());
    EXPECT_TRUE(popover->windowFlags() & Qt::FramelessWindowHint);
    // Beside the icon: below it, within the screen.
    ASSERT_TRUE(testing::waitFor([&] { return popover->geometry().top() >= icon.bottom(); }, 5s));
    EXPECT_LE(popover->geometry().right(), 1280);

    xdotool({"mousemove", "100", "700", "click", "1"});
    ASSERT_TRUE(testing::waitFor([] { return shownPopovers().empty(); }));
    EXPECT_FALSE(MenuBarPopover::isShown());
}

}  // namespace
}  // namespace velmor::hostui
