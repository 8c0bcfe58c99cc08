// The tray icon on a real X server: Xvfb with trayer as the system tray, clicked with xdotool.
#include <QApplication>
#include <QSystemTrayIcon>

#include <gtest/gtest.h>

#include "apps/host/ui/popover.hpp"
#include "tests/apps/host/ui/popover/x_desktop.hpp"

namespace velmor::hostui {
namespace {

using namespace std::chrono_literals;

// Trayer, the system tray, takes its place before the application asks for one; it outlives the
// application.
class TrayTest : public testing::OnXTest {
  protected:
    void beforeApplication() override {
        static const auto tray = velmor::testing::ChildProcess::spawn(
            {"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120",
             "--heighttype", "pixel", "--height", "28", "--SetDockType", "true"},
            {"DISPLAY=" + testing::XDesktop::shared().server->displayName()});
        (void)tray;
    }
};

std::vector<PopoverWindow*> shownPopovers() {
    std::vector<PopoverWindow*> shown;
    for (auto* widget : QApplication::topLevelWidgets()) {
        if (auto* popover = dynamic_cast<PopoverWindow*>(widget); popover && popover->isVisible())
            shown.push_back(popover);
    }
    return shown;
}

TEST_F(TrayTest, ClickOnTheIconOpensOnePopoverAndAClickOutsideHidesIt) {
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

    ASSERT_TRUE(testing::xdotool(
        {"mousemove", std::to_string(icon.center().x()), std::to_string(icon.center().y()), "click", "1"}));
    ASSERT_TRUE(testing::waitFor([] { return shownPopovers().size() == 1; }));
    auto* popover = shownPopovers().front();
    EXPECT_EQ(popover->width(), 380);
    EXPECT_TRUE(MenuBarPopover::isShown());
    EXPECT_TRUE(popover->windowFlags() & Qt::FramelessWindowHint);
    // Beside the icon: below it, within the screen.
    ASSERT_TRUE(testing::waitFor([&] { return popover->geometry().top() >= icon.bottom(); }, 5s));
    EXPECT_LE(popover->geometry().right(), 1280);

    ASSERT_TRUE(testing::xdotool({"mousemove", "100", "700", "click", "1"}));
    ASSERT_TRUE(testing::waitFor([] { return shownPopovers().empty(); }));
    EXPECT_FALSE(MenuBarPopover::isShown());
}

}  // namespace
}  // namespace velmor::hostui
