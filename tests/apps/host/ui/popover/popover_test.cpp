// The popover's root view, its scroll rule, the bridge from the model's thread and the popover window.
#include "apps/host/ui/popover.hpp"

#include <thread>

#include <QAction>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QScrollArea>

#include <gtest/gtest.h>

#include "apps/host/ui/controls.hpp"
#include "apps/host/ui/main_screen.hpp"
#include "apps/host/ui/pairing_screen.hpp"
#include "tests/apps/host/ui/popover/ui_test_support.hpp"

namespace velmor::hostui {
namespace {

using namespace std::chrono_literals;
using hostapp::Screen;

class PopoverTest : public testing::ViewTest {
  protected:
    void SetUp() override {
        // The base has to run first; the values below then adjust the model for a host that is up
        // and may capture.
        ViewTest::SetUp();
        model.values.phase = hostapp::Phase::ready;
        model.values.canCaptureScreen = true;
    }
    testing::FakeUpdater updater;
};

TEST_F(PopoverTest, ShowsTheScreenTheModelNames) {
    PopoverView view(model, updater, {}, clock.view());
    view.show();
    EXPECT_EQ(view.width(), 380);
    // On a screen that is too short for 600 px the limit takes over as the minimum height.
    EXPECT_EQ(view.minimumHeight(), std::min(600, FitsOrScrolls::limit()));
    ASSERT_NE(view.mainScreen(), nullptr);
    model.values.screen = Screen::pairing;
    model.publish();
    EXPECT_EQ(view.screen(), Screen::pairing);
    // A screen's accessor gives null while another screen is up, so the tests ask the view again
    // after a change and keep no pointer across it.
    EXPECT_EQ(view.mainScreen(), nullptr);
    ASSERT_NE(view.pairingScreen(), nullptr);
    view.pairingScreen()->header()->backButton()->click();
    EXPECT_EQ(model.calls.back(), "stopPairing none");
    model.values.screen = Screen::devices;
    model.publish();
    EXPECT_TRUE(testing::showsText(&view, "Paired devices"));
    model.values.screen = Screen::main;
    model.publish();
    ASSERT_NE(view.mainScreen(), nullptr);
    EXPECT_EQ(view.mainScreen()->statusLabel()->text().toStdString(), "Ready");
}

TEST_F(PopoverTest, ChangesFromAnotherThreadReachTheGuiThread) {
    PopoverView view(model, updater, {}, clock.view());
    model.values.phase = hostapp::Phase::failed;
    // The phase is written before the thread starts and the thread is joined before the wait, so
    // the values are not shared while they change. The label itself is updated on the GUI thread,
    // which is why the test waits for it and does not read it at once.
    std::thread other([&] { model.publish(Property::phase); });
    other.join();
    ASSERT_TRUE(
        testing::waitFor([&] { return view.mainScreen()->statusLabel()->text() == "Could not start"; }));
}

TEST_F(PopoverTest, FitsOrScrollsByTheHeightLimit) {
    EXPECT_EQ(FitsOrScrolls::limit(700), 700);
    EXPECT_GT(FitsOrScrolls::limit(), 0);
    auto* tall = new QWidget;
    tall->setMinimumHeight(800);
    FitsOrScrolls scrolling(tall, 660);
    // 800 px of content against a limit of 660 scrolls, with the frame capped at 660. The 600 px
    // content below fits, and the frame takes over its minimum height.
    EXPECT_TRUE(scrolling.scrolls());
    EXPECT_EQ(scrolling.maximumHeight(), 660);
    auto* short_ = new QWidget;
    short_->setMinimumHeight(600);
    FitsOrScrolls fitting(short_, 660);
    EXPECT_FALSE(fitting.scrolls());
    EXPECT_EQ(fitting.minimumHeight(), 600);
}

TEST_F(PopoverTest, WindowFollowsShownAndMinimisesWhenClosedWithoutATray) {
    // The last argument says whether there is a tray; without one the popover is an ordinary
    // window and opens by itself.
    HostTray tray(model, updater, {}, clock.view(), false);
    auto* window = tray.popover();
    EXPECT_EQ(window->kind(), PopoverWindow::Kind::window);
    ASSERT_TRUE(testing::waitFor([&] { return window->isVisible(); }));
    EXPECT_TRUE(MenuBarPopover::isShown());
    EXPECT_EQ(window->windowTitle().toStdString(), "Velmor Host");
    EXPECT_EQ(window->width(), 380);
    // A close event starts out accepted, so finding it not accepted means that the window refused
    // to close.
    QCloseEvent close;
    QCoreApplication::sendEvent(window, &close);
    EXPECT_FALSE(close.isAccepted());
    window->hide();
    EXPECT_FALSE(MenuBarPopover::isShown());
    EXPECT_EQ(model.calls.back(), "popoverShown 0");
    tray.open();
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(MenuBarPopover::isShown());
}

TEST_F(PopoverTest, TheTrayIconsMenuOffersTheMainActions) {
    model.values.localAddress = "192.168.1.20";
    HostTray tray(model, updater, {}, clock.view(), true);
    ASSERT_NE(tray.menu(), nullptr);
    std::vector<QAction*> actions;
    for (auto* action : tray.menu()->actions()) {
        // Separators are actions too and would shift the indices used below.
        if (!action->isSeparator()) actions.push_back(action);
    }
    ASSERT_EQ(actions.size(), 3u);
    EXPECT_EQ(actions[0]->text(), QStringLiteral("Open Velmor"));
    EXPECT_EQ(actions[1]->text(), QStringLiteral("Pair a device"));
    EXPECT_EQ(actions[2]->text(), QStringLiteral("Quit Velmor"));
    EXPECT_TRUE(actions[1]->isEnabled());
    actions[1]->trigger();
    // The request has to come first, ahead of whatever opening the popover adds to the calls.
    EXPECT_EQ(model.calls.front(), "startPairing");
    EXPECT_TRUE(tray.popover()->isVisible());
    actions[2]->trigger();
    EXPECT_EQ(model.calls.back(), "quit 2000");
    // Without a network address there is nothing to pair over.
    model.values.localAddress.reset();
    model.publish();
    // The action pointers were taken before the publish, so the menu must update its actions in
    // place and not build new ones.
    EXPECT_FALSE(actions[1]->isEnabled());
}

TEST_F(PopoverTest, EscapeGoesBackFromASubScreenAndTheHeightFollowsTheScreen) {
    PopoverWindow window(PopoverWindow::Kind::window, model, updater, {}, clock.view());
    window.show();
    testing::processEvents();
    const int mainHeight = window.height();
    model.values.screen = Screen::display;
    model.publish();
    testing::processEvents();
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(&window, &escape);
    EXPECT_EQ(model.calls.back(), "setScreen 0");
    EXPECT_TRUE(window.isVisible());
    // The test sets no screen here: the fake model has already stored the one Escape asked for,
    // and publishing lets the window follow it.
    model.publish();
    testing::processEvents();
    EXPECT_EQ(window.height(), mainHeight);
}

}  // namespace
}  // namespace velmor::hostui
