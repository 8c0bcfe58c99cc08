// The setup guide's window on a real X server (Xvfb): the Return key typed with xdotool presses the
// primary button.
#include <QApplication>
#include <QGuiApplication>

#include <gtest/gtest.h>

#include "apps/host/ui/setup_window.hpp"
#include "tests/apps/host/ui/popover/ui_test_support.hpp"
#include "tests/servers/child_process.hpp"
#include "tests/servers/x_server.hpp"

namespace velmor::hostui {
namespace {

using namespace std::chrono_literals;

// The X server outlives the application, which is ended after the last test.
struct Screen {
    std::unique_ptr<velmor::testing::XServer> server;
    std::string failure;
};

Screen& screen() {
    static Screen made = [] {
        Screen s;
        s.server = velmor::testing::XServer::startXvfb({1280, 800}, &s.failure);
        if (s.server) ::setenv("DISPLAY", s.server->displayName().c_str(), 1);
        return s;
    }();
    return made;
}

bool typeReturn() {
    auto process = velmor::testing::ChildProcess::spawn({"xdotool", "key", "Return"},
                                                        {"DISPLAY=" + screen().server->displayName()});
    return process->waitForExit(10s) == std::optional<int>(0);
}

bool called(const testing::FakeModel& model, const std::string& call) {
    return std::find(model.calls.begin(), model.calls.end(), call) != model.calls.end();
}

TEST(SetupGuideOnXTest, ReturnPressesThePrimaryButton) {
    if (QCoreApplication::instance() && QGuiApplication::platformName() != "xcb") {
        GTEST_SKIP() << "needs a process of its own (ctest runs each test alone)";
    }
    ASSERT_TRUE(screen().server) << screen().failure;
    testing::application("xcb");

    testing::FakeModel model;
    model.values.phase = hostapp::Phase::ready;
    model.values.setupStep = hostapp::SetupStep::tailscale;
    SetupWindow guide(model, ViewClock::live());
    guide.show();
    ASSERT_TRUE(testing::waitFor([&] { return QApplication::activeWindow() == guide.window(); }, 15s))
        << "the guide's window did not take the keyboard";
    EXPECT_EQ(guide.window()->windowTitle().toStdString(), "Set up Velmor");
    EXPECT_EQ(guide.window()->width(), 440);

    ASSERT_TRUE(typeReturn());
    EXPECT_TRUE(testing::waitFor([&] { return called(model, "perform advance"); }));
    EXPECT_EQ(std::count(model.calls.begin(), model.calls.end(), "perform advance"), 1);
}

}  // namespace
}  // namespace velmor::hostui
