// The setup guide's window on a real X server (Xvfb): the Return key typed with xdotool presses the
// primary button.
#include <algorithm>

#include <QApplication>

#include <gtest/gtest.h>

#include "apps/host/ui/setup_window.hpp"
#include "tests/apps/host/ui/popover/x_desktop.hpp"

namespace velmor::hostui {
namespace {

using namespace std::chrono_literals;

// Shows the guide on one step of a ready model, waits for its window to become the active one,
// then types a key and reads what the model recorded. The fake model keeps each call as a string.
// This helper looks for one such string, so it can be polled until the press has travelled through
// the X server.
bool called(const testing::FakeModel& model, const std::string& call) {
    return std::find(model.calls.begin(), model.calls.end(), call) != model.calls.end();
}

using SetupGuideOnXTest = testing::OnXTest;

TEST_F(SetupGuideOnXTest, ReturnPressesThePrimaryButton) {
    testing::FakeModel model;
    model.values.phase = hostapp::Phase::ready;
    model.values.setupStep = hostapp::SetupStep::tailscale;
    SetupWindow guide(model, ViewClock::live());
    guide.show();
    // The key goes to the window that has the keyboard, so typing earlier could miss the guide.
    ASSERT_TRUE(testing::waitFor([&] { return QApplication::activeWindow() == guide.window(); }, 15s))
        << "the guide's window did not take the keyboard";
    EXPECT_EQ(guide.window()->windowTitle().toStdString(), "Set up Velmor");
    EXPECT_EQ(guide.window()->width(), 440);

    ASSERT_TRUE(testing::xdotool({"key", "Return"}));
    EXPECT_TRUE(testing::waitFor([&] { return called(model, "perform advance"); }));
    // The wait above would also pass on two presses.
    EXPECT_EQ(std::count(model.calls.begin(), model.calls.end(), "perform advance"), 1);
}

}  // namespace
}  // namespace velmor::hostui
