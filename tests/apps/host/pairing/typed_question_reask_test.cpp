/*
 * Drives the decision whether a pairing question is posted again as a notification once the
 * computer is unlocked. The decision is a plain state machine: held, unlockedMeanwhile and
 * lastPost are its state, and each call of step takes a trigger and a Moment, returns what to do
 * and updates that state. No clock, screen or notification service is involved, so the table can
 * start from any state directly. A second test keeps one object over several calls to show how
 * lastPost limits repeats.
 */
#include "apps/host/pairing/typed_question_reask.hpp"

#include <gtest/gtest.h>

namespace velmor::hostpairing {
namespace {

using namespace std::chrono_literals;
using Trigger = TypedQuestionReask::Trigger;
using Step = TypedQuestionReask::Step;
using Moment = TypedQuestionReask::Moment;

// A fixed time: the decisions depend only on the difference between a moment and the last post.
const auto start = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
const WindowID window = WindowID::random();
const WindowID other = WindowID::random();

// A moment with a question open for this window, `at` seconds after start. Rows without a question
// or a window build their Moment by hand.
Moment moment(bool delivered, bool locked, bool popover = false, std::chrono::seconds at = 0s) {
    return Moment{window, true, delivered, locked, popover, start + at};
}

// One row: the machine's state before, what happened, and what it decides.
TEST(TypedQuestionReaskTest, StepTable) {
    struct Case {
        const char* name;
        std::optional<WindowID> held;
        // Set when an unlock arrived while a check was under way. With it, a recheck that still
        // reads locked asks for another check soon instead of giving up.
        bool unlockedMeanwhile;
        std::optional<TypedQuestionReask::Post> lastPost;
        Trigger trigger;
        Moment moment;
        Step step;
        // The window still held after the step. In the table it stays held only while the screen
        // reads locked; posting again lets go of it, and so does a held window that is not the
        // question's.
        std::optional<WindowID> heldAfter;
    };
    // A held question is posted again after the unlock even if it is still on screen, while one
    // that is not held is posted again only once it has gone from the screen and the popover is
    // closed. A repeat for the same window waits 5 s: 4 s after the last post gives wait, 5 s
    // gives postAgain. A post for another window does not count.
    const Case cases[] = {
        {"no question", window, false, {}, Trigger::unlocked, Moment{window, false, false, false, false, start},
         Step::wait, std::nullopt},
        {"no window", window, false, {}, Trigger::unlocked, Moment{std::nullopt, true, false, false, false, start},
         Step::wait, std::nullopt},
        {"still on screen, nothing held", std::nullopt, false, {}, Trigger::unlocked, moment(true, false), Step::wait,
         std::nullopt},
        {"dismissed, unlocked", std::nullopt, false, {}, Trigger::unlocked, moment(false, false), Step::postAgain,
         std::nullopt},
        {"dismissed, popover open", std::nullopt, false, {}, Trigger::unlocked, moment(false, false, true), Step::wait,
         std::nullopt},
        {"held and still on screen, unlocked", window, false, {}, Trigger::unlocked, moment(true, false),
         Step::postAgain, std::nullopt},
        {"held, still locked at the locked-answer check", window, false, {}, Trigger::lockedAnswer,
         moment(true, true), Step::wait, window},
        {"held, unlock heard but the flag still reads locked", window, false, {}, Trigger::unlocked,
         moment(true, true), Step::checkSoon, window},
        {"held, an unlock came during the last check", window, true, {}, Trigger::recheck, moment(true, true),
         Step::checkSoon, window},
        {"held, recheck finds it unlocked", window, false, {}, Trigger::recheck, moment(true, false), Step::postAgain,
         std::nullopt},
        {"held for another window", other, false, {}, Trigger::unlocked, moment(true, false), Step::wait,
         std::nullopt},
        {"posted again 4 s ago", std::nullopt, false, TypedQuestionReask::Post{window, start}, Trigger::unlocked,
         moment(false, false, false, 4s), Step::wait, std::nullopt},
        {"posted again 5 s ago", std::nullopt, false, TypedQuestionReask::Post{window, start}, Trigger::unlocked,
         moment(false, false, false, 5s), Step::postAgain, std::nullopt},
        {"another window posted 1 s ago", std::nullopt, false, TypedQuestionReask::Post{other, start},
         Trigger::unlocked, moment(false, false, false, 1s), Step::postAgain, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TypedQuestionReask reask;
        reask.held = c.held;
        reask.unlockedMeanwhile = c.unlockedMeanwhile;
        reask.lastPost = c.lastPost;
        EXPECT_EQ(reask.step(c.trigger, c.moment), c.step);
        EXPECT_EQ(reask.held, c.heldAfter);
        // Checked for all rows: the flag serves one step and is cleared by it, including the row
        // that starts with it set.
        EXPECT_FALSE(reask.unlockedMeanwhile);
        // A post records its window and the moment's own time, from which the next 5 s are
        // measured.
        if (c.step == Step::postAgain) {
            EXPECT_EQ(reask.lastPost, (TypedQuestionReask::Post{window, c.moment.now}));
        }
    }
}

TEST(TypedQuestionReaskTest, TwoUnlocksWithinFiveSecondsPostOnce) {
    TypedQuestionReask reask;
    EXPECT_EQ(reask.step(Trigger::unlocked, moment(false, false)), Step::postAgain);
    // The second unlock (the session became active) comes while the fresh post is not yet seen as delivered.
    EXPECT_EQ(reask.step(Trigger::unlocked, moment(false, false, false, 1s)), Step::wait);
    // 6 s after the first post the 5 s are over, so a question that is still not on screen is
    // posted again.
    EXPECT_EQ(reask.step(Trigger::unlocked, moment(false, false, false, 6s)), Step::postAgain);
}

}  // namespace
}  // namespace velmor::hostpairing
