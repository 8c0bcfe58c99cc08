// The setup guide's window, its buttons and its step views over a fake model.
#include "apps/host/ui/setup_window.hpp"

#include <gtest/gtest.h>

#include "apps/host/ui/controls.hpp"
#include "apps/host/ui/pairing_code.hpp"
#include "apps/host/ui/setup_steps.hpp"
#include "tests/apps/host/ui/popover/ui_test_support.hpp"

namespace velmor::hostui {
namespace {

using namespace std::chrono_literals;
using hostapp::Phase;
using hostapp::SetupStep;

// What a button shows: its text when shown (and "(disabled)" after it when it cannot be pressed).
std::string look(const QAbstractButton* button) {
    // A hidden button gives "-", so one string in a table row tells hidden, enabled and disabled
    // apart.
    if (!testing::shown(button)) return "-";
    return button->text().toStdString() + (button->isEnabled() ? "" : " (disabled)");
}

// Uses the same "-" for a hidden label, so a row can say that a note must be absent.
std::string note(const QLabel* label) {
    return testing::shown(label) ? label->text().toStdString() : "-";
}

// Tests the buttons alone, without the view around them. They take their time from the fixture's
// clock, so a test moves time by hand and never sleeps.
class SetupButtonsTest : public testing::ViewTest {
  protected:
    void SetUp() override {
        ViewTest::SetUp();
        model.values.phase = Phase::ready;
    }
    // Builds the buttons over the model as it stands now, so a test sets its facts first. They are
    // shown before being returned, because look() and note() give "-" for anything not shown.
    std::unique_ptr<SetupButtons> make() {
        auto buttons = std::make_unique<SetupButtons>(model, clock.view());
        buttons->resize(404, 200);
        buttons->show();
        return buttons;
    }
    // The buttons of a step over a ready model changed by `facts`.
    std::unique_ptr<SetupButtons> make(SetupStep step, const std::function<void(HostModelState&)>& facts) {
        // Starting from a default state drops what the previous row set. The facts run last, so a
        // row can replace even the phase set here, as "pair while starting" does.
        model.values = HostModelState{};
        model.values.phase = Phase::ready;
        model.values.setupStep = step;
        facts(model.values);
        return make();
    }
};

// Each row is a step plus the facts that differ from a plain ready model, followed by the expected
// text of four buttons and two notes. "-" stands for hidden, so a row also proves what is not
// offered.
TEST_F(SetupButtonsTest, WhatEachStepOffersByTheFacts) {
    struct Case {
        const char* what;
        SetupStep step;
        std::function<void(HostModelState&)> facts;
        const char* primary;
        const char* back;
        const char* reopen;
        const char* secondary;
        const char* relaunchNote;
        const char* pairingNote;
    };
    // Kept apart from the table so that later rows can apply both to one state.
    auto paired = [](HostModelState& s) { s.paired = {testing::pairedDevice(1, "Studio iPad")}; };
    auto offer = [](HostModelState& s) { s.pairing = testing::pairingOffer(); };
    const Case cases[] = {
        {"first step, not asked yet", SetupStep::screenRecording, [](HostModelState&) {}, "Check Again",
         "-", "-", "Skip for now", "-", "-"},
        {"first step, asked and not granted", SetupStep::screenRecording,
         [](HostModelState& s) { s.hasAskedForScreenRecording = true; }, "Check Again", "-",
         "Quit and reopen Velmor", "Skip for now", "-", "-"},
        {"first step, granted", SetupStep::screenRecording,
         [](HostModelState& s) {
             // Both facts are set on purpose: once capture is granted, having asked before no
             // longer brings up the reopen button, and there is nothing left to skip.
             s.canCaptureScreen = true;
             s.hasAskedForScreenRecording = true;
         },
         "Continue", "-", "-", "-", "-", "-"},
        {"first step, could not reopen", SetupStep::screenRecording,
         [](HostModelState& s) { s.couldNotReopen = true; }, "Check Again", "-", "-", "Skip for now",
         "Could not reopen Velmor. Quit it and open it again.", "-"},
        {"accessibility granted", SetupStep::accessibility,
         [](HostModelState& s) { s.isAccessibilityGranted = true; }, "Continue", "Back", "-", "-", "-", "-"},
        {"accessibility missing", SetupStep::accessibility, [](HostModelState&) {}, "Check Again", "Back",
         "-", "Skip for now", "-", "-"},
        {"reachability", SetupStep::reachability, [](HostModelState&) {}, "Continue", "Back", "-", "-", "-",
         "-"},
        {"tailscale", SetupStep::tailscale, [](HostModelState&) {}, "Continue", "Back", "-", "-", "-", "-"},
        {"anywhere unanswered", SetupStep::anywhere, [](HostModelState&) {}, "Turn On", "Back", "-",
         "Not Now", "-", "-"},
        {"anywhere answered off", SetupStep::anywhere, [](HostModelState& s) { s.anywhereChoice = false; },
         "Continue", "Back", "-", "-", "-", "-"},
        {"pair while starting", SetupStep::pair, [](HostModelState& s) { s.phase = Phase::starting; },
         "Pair a device (disabled)", "Back", "-", "Finish later", "-",
         "Velmor is still starting. Pairing is ready in a moment."},
        {"pair in a second copy", SetupStep::pair, [](HostModelState& s) { s.phase = Phase::alreadyRunning; },
         "Pair a device (disabled)", "Back", "-", "Finish later", "-",
         "Another copy of Velmor is open on this computer. Pair from that one."},
        {"pair after a failed start", SetupStep::pair, [](HostModelState& s) { s.phase = Phase::failed; },
         "Pair a device (disabled)", "Back", "-", "Finish later", "-",
         "Velmor could not start, so it cannot pair yet. The tray icon says why."},
        {"pair, ready", SetupStep::pair, [](HostModelState&) {}, "Pair a device", "Back", "-", "Finish later",
         "-", "-"},
        {"pair, offer showing", SetupStep::pair, offer, "-", "Back", "-", "Finish later", "-", "-"},
        {"pair, one paired", SetupStep::pair, paired, "Done", "Back", "-", "Pair another device", "-", "-"},
        {"pair, one paired, offer showing", SetupStep::pair,
         [&](HostModelState& s) {
             // With a device paired the primary button is "Done", so pairing moves to the
             // secondary place. While an offer is open that button goes away too, leaving "Done"
             // and "Back".
             paired(s);
             offer(s);
         },
         "Done", "Back", "-", "-", "-", "-"},
        {"pair, one paired, starting", SetupStep::pair,
         [&](HostModelState& s) {
             // Here the phase hides the secondary pair button, while with no device paired the
             // primary pair button stays visible but disabled. The note explains the wait in both
             // cases.
             paired(s);
             s.phase = Phase::starting;
         },
         "Done", "Back", "-", "-", "-", "Velmor is still starting. Pairing is ready in a moment."},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message, since all rows share the same six checks.
        SCOPED_TRACE(c.what);
        auto buttons = make(c.step, c.facts);
        testing::processEvents();
        EXPECT_EQ(look(buttons->primary()), c.primary);
        EXPECT_EQ(look(buttons->back()), c.back);
        EXPECT_EQ(look(buttons->reopen()), c.reopen);
        EXPECT_EQ(look(buttons->secondary()), c.secondary);
        EXPECT_EQ(note(buttons->relaunchNote()), c.relaunchNote);
        EXPECT_EQ(note(buttons->pairingNote()), c.pairingNote);
    }
}

TEST_F(SetupButtonsTest, EachButtonAsksTheModel) {
    // This fact makes the step offer the reopen button, so all three buttons can be pressed in one
    // state.
    model.values.hasAskedForScreenRecording = true;
    auto buttons = make();
    buttons->primary()->click();
    buttons->secondary()->click();
    buttons->reopen()->click();
    EXPECT_EQ(model.calls, (std::vector<std::string>{"perform openSettings screenRecording",
                                                     "perform advance", "perform relaunch"}));

    // "Back" goes back from the step the model holds when it is pressed.
    model.calls.clear();
    model.values.setupStep = SetupStep::reachability;
    buttons->refresh(model.values);
    // The refresh above changed the step, which starts the wait that ignores presses. Without this
    // advance the click on "Back" would be dropped and no call recorded.
    clock.advance(SetupButtons::stepSettle);
    // The model moves on without a refresh, so the buttons were last drawn for reachability.
    // Counting steps from zero, tailscale is 3 and the step before it is 2, hence "go 2". Going
    // back from the drawn step would give "go 1".
    model.values.setupStep = SetupStep::tailscale;
    buttons->back()->click();
    EXPECT_EQ(model.calls, std::vector<std::string>{"go 2"});
}

// Follows one set of buttons through a step change: a press on the first step counts at once,
// presses after the change are dropped until stepSettle has passed, and a later refresh on the
// same step leaves the buttons live.
TEST_F(SetupButtonsTest, PressesRightAfterAStepChangeAreIgnored) {
    model.values.setupStep = SetupStep::anywhere;
    auto buttons = make();
    // No time has passed since the buttons were made, so this press shows that the wait belongs to
    // a change of step and not to the first display.
    buttons->primary()->click();
    EXPECT_EQ(model.calls, std::vector<std::string>{"perform answerAnywhere 1"})
        << "the first step shown takes presses";

    // The second click of a double-click on "Turn On" lands where "Done" now is.
    model.calls.clear();
    model.values.setupStep = SetupStep::pair;
    model.values.paired = {testing::pairedDevice(1, "Studio iPad")};
    // This refresh brings the new step and so starts the wait. The label already reads "Done"
    // while presses are still ignored.
    buttons->refresh(model.values);
    ASSERT_EQ(look(buttons->primary()), "Done");
    buttons->primary()->click();
    buttons->secondary()->click();
    buttons->back()->click();
    // One millisecond short of the wait, a press must still be dropped.
    clock.advance(SetupButtons::stepSettle - 1ms);
    buttons->primary()->click();
    EXPECT_TRUE(model.calls.empty());
    // The two advances now add up to exactly stepSettle, and at that point a press counts.
    clock.advance(1ms);
    buttons->primary()->click();
    EXPECT_EQ(model.calls, std::vector<std::string>{"perform finish"});
    // A refresh that keeps the step does not start the wait again.
    buttons->refresh(model.values);
    // Clicked straight after the refresh with no advance between, so a restarted wait would
    // swallow it. With a device paired this button is "Pair another device", which asks the model
    // to pair.
    buttons->secondary()->click();
    EXPECT_EQ(model.calls.back(), "perform pair");
}

// Calls pressDefault() directly, so no window or keyboard focus is involved. The rows cover
// primary buttons that Return may press and the states in which it must do nothing.
TEST_F(SetupButtonsTest, ReturnPressesThePrimaryButtonButNeverAnswersTheAnywhereQuestion) {
    struct Case {
        const char* what;
        SetupStep step;
        std::function<void(HostModelState&)> facts;
        std::vector<std::string> calls;
    };
    // An empty list of calls has three different reasons here. The anywhere question has an
    // enabled "Turn On" button that Return still leaves alone, the starting phase has a disabled
    // button, and an open offer has no primary button at all. Once the anywhere question is
    // answered, Return works on that step again.
    const Case cases[] = {
        {"open settings",
         SetupStep::accessibility,
         [](HostModelState&) {},
         {"perform openSettings accessibility"}},
        {"continue", SetupStep::tailscale, [](HostModelState&) {}, {"perform advance"}},
        {"the anywhere question", SetupStep::anywhere, [](HostModelState&) {}, {}},
        {"the anywhere step answered",
         SetupStep::anywhere,
         [](HostModelState& s) { s.anywhereChoice = true; },
         {"perform advance"}},
        {"pairing not ready", SetupStep::pair, [](HostModelState& s) { s.phase = Phase::starting; }, {}},
        {"pairing ready", SetupStep::pair, [](HostModelState&) {}, {"perform pair"}},
        {"no primary button",
         SetupStep::pair,
         [](HostModelState& s) { s.pairing = testing::pairingOffer(); },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // make() replaces the model's values but not its recorded calls, so the calls of the
        // previous row have to go first.
        model.calls.clear();
        auto buttons = make(c.step, c.facts);
        // Pressing right after creation works because the first step shown has no wait.
        buttons->pressDefault();
        EXPECT_EQ(model.calls, c.calls);
    }
}

// Tests the whole view: the counter, the progress, the current step and the buttons together. The
// model starts ready, so the steps are not affected by a start still under way.
class SetupViewTest : public testing::ViewTest {
  protected:
    void SetUp() override {
        ViewTest::SetUp();
        model.values.phase = Phase::ready;
    }
};

// One view lives through all the rows, so this covers moving from step to step and not just the
// first drawing. Neither permission is given, so all six steps count.
TEST_F(SetupViewTest, TheCounterAndTheProgressFollowTheStep) {
    struct Case {
        SetupStep step;
        const char* counter;
        int lit;
        const char* title;
    };
    // The lit count includes the current step: on step 3 of 6 three capsules are lit, and on the
    // last step all six.
    const Case cases[] = {
        {SetupStep::screenRecording, "Step 1 of 6", 1, "Screen capture"},
        {SetupStep::accessibility, "Step 2 of 6", 2, "Pointer and keyboard"},
        {SetupStep::reachability, "Step 3 of 6", 3, "Stay reachable"},
        {SetupStep::tailscale, "Step 4 of 6", 4, "Away from home"},
        {SetupStep::anywhere, "Step 5 of 6", 5, "Reach this computer from anywhere?"},
        {SetupStep::pair, "Step 6 of 6", 6, "Pair a device"},
    };
    SetupView view(model, clock.view());
    view.show();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.counter);
        model.values.setupStep = c.step;
        // Changing the values alone tells the view nothing; publishing makes it read them and swap
        // the step.
        model.publish();
        EXPECT_EQ(view.counter()->text().toStdString(), c.counter);
        EXPECT_EQ(view.progress()->litCount(), c.lit);
        EXPECT_TRUE(testing::showsText(view.stepView(), c.title));
        // The replaced step must be gone as soon as the publish returns, because this loop runs no
        // events that could remove it later.
        EXPECT_EQ(testing::childrenOf<StepView>(&view).size(), 1u) << "one step at a time";
    }
    EXPECT_TRUE(testing::showsText(&view, "Set up Velmor"));
    EXPECT_EQ(view.width(), 440);
    // The width is exact, but the height is a lower bound, so the view may be taller.
    EXPECT_GE(view.height(), 560);
}

// A permission that is already given takes its step out of the count, and the remaining steps are
// numbered from 1.
TEST_F(SetupViewTest, AStepThatAsksNothingOfTheOwnerIsNotCounted) {
    struct Case {
        const char* what;
        bool capture;
        bool input;
        SetupStep step;
        const char* counter;
        int capsules;
        bool back;
    };
    // With capture given and input missing, 6 - 1 = 5 steps remain: accessibility is step 1 and
    // reachability step 2. With both given 4 remain and reachability is the first, so there is no
    // step to go back to and "Back" is hidden.
    const Case cases[] = {
        {"both given: the guide starts at staying reachable", true, true, SetupStep::reachability, "Step 1 of 4", 4,
         false},
        {"both given, last step", true, true, SetupStep::pair, "Step 4 of 4", 4, true},
        {"input missing", true, false, SetupStep::accessibility, "Step 1 of 5", 5, false},
        {"input missing, after it", true, false, SetupStep::reachability, "Step 2 of 5", 5, true},
        {"capture missing", false, true, SetupStep::reachability, "Step 2 of 5", 5, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        model.values.canCaptureScreen = c.capture;
        model.values.isAccessibilityGranted = c.input;
        model.values.setupStep = c.step;
        // Built anew for each row, after the facts are set, so the numbering comes from the state
        // found at creation and show.
        SetupView view(model, clock.view());
        view.show();
        testing::processEvents();
        EXPECT_EQ(view.counter()->text().toStdString(), c.counter);
        EXPECT_EQ(view.progress()->count(), c.capsules);
        EXPECT_EQ(testing::shown(view.buttons()->back()), c.back);
    }
}

TEST_F(SetupViewTest, WhileShownTheSystemStateIsReadEverySecond) {
    SetupView view(model, clock.view());
    // Building the view reads nothing; the first read comes with show(), at once and not a second
    // later.
    EXPECT_EQ(model.refreshes, 0);
    view.show();
    EXPECT_EQ(model.refreshes, 1);
    // At 999 ms nothing more is read, and the next millisecond completes the second and brings the
    // second read.
    clock.advance(999ms);
    EXPECT_EQ(model.refreshes, 1);
    clock.advance(1ms);
    EXPECT_EQ(model.refreshes, 2);
    // Two separate seconds add one read each, from 2 to 4, so the reading repeats.
    clock.advance(1s);
    clock.advance(1s);
    EXPECT_EQ(model.refreshes, 4);
    view.hide();
    // Five more seconds leave the count at 4, because hiding the view stops the reading.
    clock.advance(5s);
    EXPECT_EQ(model.refreshes, 4);
}

class SetupWindowTest : public testing::ViewTest {
  protected:
    // Searches all top-level widgets by title instead of asking the guide, so a second window that
    // the guide had lost track of would be found as well. The visibility check leaves out a closed
    // window that still exists.
    static std::vector<QWidget*> shownGuides() {
        std::vector<QWidget*> found;
        for (auto* widget : QApplication::topLevelWidgets()) {
            if (widget->isVisible() && widget->windowTitle() == QStringLiteral("Set up Velmor"))
                found.push_back(widget);
        }
        return found;
    }
};

TEST_F(SetupWindowTest, TwoShowsMakeOneWindowAndTheOwnersCloseIsReported) {
    {
        // The enclosing block ends the guide's life while its window is open, so the checks after
        // it see what destruction does.
        SetupWindow guide(model, clock.view());
        EXPECT_FALSE(guide.isOpen());
        guide.show();
        QWidget* first = guide.window();
        // A second show() must reuse the open window; the pointer and the count of visible guides
        // check this from both sides.
        guide.show();
        EXPECT_EQ(guide.window(), first);
        EXPECT_EQ(shownGuides().size(), 1u);
        // A static question, answered without a guide at hand, so it has to follow each open,
        // close and destruction.
        EXPECT_TRUE(SetupWindow::isAnyOpen());
        EXPECT_EQ(first->width(), 440);
        EXPECT_FALSE(first->windowFlags() & Qt::WindowMinimizeButtonHint);

        guide.close();
        EXPECT_FALSE(guide.isOpen());
        EXPECT_FALSE(SetupWindow::isAnyOpen());
        // The close is reported to the model exactly once, and neither show() added a call.
        EXPECT_EQ(model.calls, std::vector<std::string>{"setupGuideClosed"});
        // Lets pending window events run before the search.
        testing::processEvents();
        EXPECT_TRUE(shownGuides().empty());

        // A closed guide can be shown again with the same object.
        guide.show();
        EXPECT_TRUE(guide.isOpen());
        EXPECT_EQ(shownGuides().size(), 1u);
    }
    // The program ending with the guide open is not the owner closing it.
    EXPECT_EQ(model.calls, std::vector<std::string>{"setupGuideClosed"});
    EXPECT_TRUE(shownGuides().empty());
    EXPECT_FALSE(SetupWindow::isAnyOpen());
}

// Closing the window normally records "setupGuideClosed". While a quit is in progress the window
// still closes, but the model must not hear of it. Setting either the first or the last of the
// quit flags alone is enough.
TEST_F(SetupWindowTest, AWindowClosedByTheQuitLeavesTheGuideWhereItWas) {
    for (auto quitting : {hostapp::QuitProgress{true, false, false, false},
                          hostapp::QuitProgress{false, false, false, true}}) {
        model.calls.clear();
        model.values.quitting = quitting;
        SetupWindow guide(model, clock.view());
        guide.show();
        // Closes the widget itself instead of calling guide.close(), so the guide has to notice a
        // close that it did not start.
        guide.window()->close();
        EXPECT_TRUE(model.calls.empty());
        EXPECT_FALSE(guide.isOpen());
    }
}

// Tests single step views without the guide's buttons or counter around them.
class SetupStepsTest : public testing::ViewTest {
  protected:
    template <typename View>
    void show(View& view, const std::optional<std::string>& words = std::nullopt) {
        // Can be called again on the same view to bring it to a later state. The words are
        // optional status text, which the anywhere step shows as its switch's caption.
        view.resize(404, 400);
        view.show();
        view.refresh(model.values, words);
        testing::processEvents();
    }
};

TEST_F(SetupStepsTest, APermissionStepTellsWhetherItIsGranted) {
    PermissionStep step(hostapp::HostPermission::accessibility, hostapp::DesktopKind::x11);
    const std::string asks =
        "Velmor moves the pointer and types on this computer for your paired phone or tablet. For that the X "
        "display needs its XTEST extension.";
    const std::string needsNone = "This desktop gives Velmor what it needs: it can move the pointer and type.";
    // Runs from missing to granted on one step view, so the refresh must swap the two texts and
    // not just pick one at creation.
    for (bool granted : {false, true}) {
        model.values.isAccessibilityGranted = granted;
        show(step);
        EXPECT_EQ(step.card()->isOn(), granted);
        EXPECT_EQ(step.card()->text().toStdString(), granted ? "Available" : "Not available yet");
        // Given by the desktop: one line instead of what the owner could do.
        EXPECT_EQ(testing::showsText(&step, asks), !granted);
        EXPECT_EQ(testing::showsText(&step, needsNone), granted);
    }
}

TEST_F(SetupStepsTest, TheTailscaleCardShowsWhatIsKnown) {
    struct Case {
        const char* what;
        std::optional<std::string> address;
        std::optional<std::string> name;
        std::vector<std::string> texts;
    };
    // Each list holds the texts in the order shown. A missing name leaves its line out entirely,
    // and without an address the card gives a hint instead.
    const Case cases[] = {
        {"name and address",
         "100.101.102.103",
         "studio.tail1234.ts.net",
         {"Tailscale is on", "studio.tail1234.ts.net", "100.101.102.103"}},
        {"address only", "100.101.102.103", std::nullopt, {"Tailscale is on", "100.101.102.103"}},
        {"not found",
         std::nullopt,
         std::nullopt,
         {"Tailscale was not found on this computer", "You can add it later. Velmor notices by itself."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TailscaleStep step;
        model.values.tailscaleAddress = c.address;
        model.values.tailscaleName = c.name;
        show(step);
        auto texts = testing::shownTexts(&step);
        // The comparison covers what follows the introduction, so adding or removing a paragraph
        // there changes this count.
        texts.erase(texts.begin(), texts.begin() + 3);  // the title and its two paragraphs
        EXPECT_EQ(texts, c.texts);
    }
}

// The choice has three states: unset means not asked yet, while false and true are both answers.
// The switch depends on there being an answer, not on its value.
TEST_F(SetupStepsTest, TheAnywhereSwitchAppearsOnceTheQuestionIsAnswered) {
    AnywhereStep step(model);
    show(step);
    EXPECT_FALSE(testing::shown(step.toggle())) << "the window's buttons ask first";

    // "Off" is an answer too, so the switch appears, turned off and without a caption because no
    // words were passed.
    model.values.anywhereChoice = false;
    show(step);
    ASSERT_TRUE(testing::shown(step.toggle()));
    EXPECT_FALSE(step.toggle()->control()->toggle()->isOn());
    EXPECT_EQ(step.toggle()->label()->caption(), std::nullopt);

    model.values.anywhereChoice = true;
    show(step, "Reachable from anywhere");
    EXPECT_TRUE(step.toggle()->control()->toggle()->isOn());
    EXPECT_EQ(step.toggle()->label()->caption(), std::optional(QStringLiteral("Reachable from anywhere")));
    // The switch was on, so the click asks the model for 0. As this is the only call recorded, the
    // refresh that turned the switch on was not taken for a click by the owner.
    step.toggle()->control()->toggle()->click();
    EXPECT_EQ(model.calls, std::vector<std::string>{"setReachesFromAnywhere 0"});
}

TEST_F(SetupStepsTest, TheReachabilitySwitchesShowAndSetTheModel) {
    ReachabilityStep step(model);
    // The two values start out opposite, so switches wired to the wrong value would show. Each
    // click asks for the reverse: false becomes 1 and true becomes 0. The exact list also proves
    // that drawing the switches set nothing.
    model.values.opensAtLogin = false;
    model.values.keepsReachable = true;
    show(step);
    EXPECT_FALSE(step.opensAtLogin()->toggle()->isOn());
    EXPECT_TRUE(step.keepsReachable()->toggle()->isOn());
    step.opensAtLogin()->toggle()->click();
    step.keepsReachable()->toggle()->click();
    EXPECT_EQ(model.calls, (std::vector<std::string>{"setOpensAtLogin 1", "setKeepsReachable 0"}));
}

TEST_F(SetupStepsTest, ThePairStepShowsThePairedDevicesAndTheOpenOffer) {
    PairStep step;
    show(step);
    EXPECT_FALSE(testing::shown(step.pairedCard()));
    EXPECT_FALSE(testing::shown(step.offer()));

    // A fixed time makes the countdown repeatable. The step counts from the model's own time, not
    // from the system clock: 245 s is 4 min 5 s, and the seconds are padded to give "4:05".
    const auto now = testing::Clock::time_point(std::chrono::seconds(1'800'000'000));
    model.values.now = now;
    model.values.pairing = testing::pairingOffer(now + 245s);
    // One device has a name and one has none; with two devices the card gives just the number.
    model.values.paired = {testing::pairedDevice(1, "Studio iPad"), testing::pairedDevice(2, "")};
    show(step);
    EXPECT_TRUE(testing::shown(step.code()));
    EXPECT_EQ(step.code()->width(), 200);
    EXPECT_EQ(step.remaining()->text().toStdString(), "Expires in 4:05");
    EXPECT_EQ(step.pairedCard()->text().toStdString(), "2 devices are paired");

    // Without an offer in the model the same step hides its offer again.
    model.values.pairing.reset();
    show(step);
    EXPECT_FALSE(testing::shown(step.offer()));
}

}  // namespace
}  // namespace velmor::hostui
