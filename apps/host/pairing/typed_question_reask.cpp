/*
 * Decides from one moment's facts whether to post the question again, look again soon or do
 * nothing. The checks run in a fixed order: pending question, held answer, lock, popover, then
 * spacing, and only a decision to post records a time.
 */
#include "apps/host/pairing/typed_question_reask.hpp"

namespace velmor::hostpairing {

TypedQuestionReask::Step TypedQuestionReask::step(Trigger trigger, const Moment& moment) {
    // Read and cleared before any return, so an unlock noted during a check counts for one step
    // only.
    const bool unlockCameMeanwhile = unlockedMeanwhile;
    unlockedMeanwhile = false;
    if (!moment.hasQuestion || !moment.window) {
        held.reset();
        return Step::wait;
    }
    if (held && *held != *moment.window) held.reset();
    // Without a held answer, a question the owner can still see is left alone.
    if (!held && moment.isDelivered) return Step::wait;
    if (moment.isLocked) {
        // Right after an unlock the lock state may still read as locked, so it is worth another
        // look.
        return trigger == Trigger::unlocked || unlockCameMeanwhile ? Step::checkSoon : Step::wait;
    }
    held.reset();
    if (moment.popoverIsShown) return Step::wait;
    // After a post at 10:00:00, the same window waits at 10:00:04 and may post at 10:00:05.
    // Another window is not held back.
    if (lastPost && lastPost->window == *moment.window && moment.now < lastPost->at + repostSpacing) {
        return Step::wait;
    }
    lastPost = Post{*moment.window, moment.now};
    return Step::postAgain;
}

std::string_view name(TypedQuestionReask::Trigger trigger) {
    switch (trigger) {
        case TypedQuestionReask::Trigger::lockedAnswer:
            return "lockedAnswer";
        case TypedQuestionReask::Trigger::unlocked:
            return "unlocked";
        case TypedQuestionReask::Trigger::recheck:
            return "recheck";
    }
    return "recheck";
}

std::string_view name(TypedQuestionReask::Step step) {
    switch (step) {
        case TypedQuestionReask::Step::postAgain:
            return "postAgain";
        case TypedQuestionReask::Step::checkSoon:
            return "checkSoon";
        case TypedQuestionReask::Step::wait:
            return "wait";
    }
    return "wait";
}

}  // namespace velmor::hostpairing
