/*
 * Decides, from a step and the current facts, which step to show, what lies on either side of it,
 * its place in the count and which buttons it carries. One test, whether a step still asks
 * something of the owner, filters the walks forward and back and the count, so they agree on the
 * steps they skip. Nothing is stored, so a permission granted meanwhile changes the answers on the
 * next call.
 */
#include "apps/host/app/setup_guide.hpp"

namespace velmor::hostapp {

std::optional<SetupStep> setupStepFromRaw(std::int64_t raw) {
    // Checked at full width before the cast, so a large saved number cannot wrap into a valid
    // step. The free next() and previous() rely on it at the ends: 5 + 1 and 0 - 1 both give none.
    if (raw < 0 || raw >= setupStepCount) return std::nullopt;
    return static_cast<SetupStep>(raw);
}

std::optional<SetupStep> next(SetupStep step) {
    return setupStepFromRaw(static_cast<int>(step) + 1);
}
std::optional<SetupStep> previous(SetupStep step) {
    return setupStepFromRaw(static_cast<int>(step) - 1);
}

std::string_view rawValue(HostPermission permission) {
    return permission == HostPermission::screenRecording ? "screenRecording" : "accessibility";
}

SetupStep SetupGuide::startingStep(std::optional<std::int64_t> saved) {
    if (!saved) return SetupStep::screenRecording;
    return setupStepFromRaw(*saved).value_or(SetupStep::screenRecording);
}

bool SetupGuide::asksOwner(SetupStep step, const SetupFacts& facts) {
    switch (step) {
        case SetupStep::screenRecording:
            return !facts.canCaptureScreen;
        case SetupStep::accessibility:
            return !facts.isAccessibilityGranted;
        // A step added to the enum lands here and is shown unless it gets a case of its own.
        default:
            return true;
    }
}

SetupStep SetupGuide::shown(SetupStep step, const SetupFacts& facts) {
    // The namespace is spelled out because the two-argument member next() hides the free function
    // here. The steps from reachability on always ask, so the walk stops there at the latest.
    for (auto at = std::optional(step); at; at = hostapp::next(*at)) {
        if (asksOwner(*at, facts)) return *at;
    }
    return step;
}

std::optional<SetupStep> SetupGuide::next(SetupStep step, const SetupFacts& facts) {
    for (auto at = hostapp::next(step); at; at = hostapp::next(*at)) {
        if (asksOwner(*at, facts)) return at;
    }
    return std::nullopt;
}

std::optional<SetupStep> SetupGuide::previous(SetupStep step, const SetupFacts& facts) {
    for (auto at = hostapp::previous(step); at; at = hostapp::previous(*at)) {
        if (asksOwner(*at, facts)) return at;
    }
    return std::nullopt;
}

SetupPosition SetupGuide::position(SetupStep step, const SetupFacts& facts) {
    SetupPosition position{0, 0};
    for (int raw = 0; raw < setupStepCount; ++raw) {
        const auto at = static_cast<SetupStep>(raw);
        // The step itself counts even when it asks nothing, so a permission granted while its step
        // is on screen leaves the index at 1 or more. With both permissions granted, `anywhere`
        // counts raw 2 to 5 and stands third of 4.
        if (at != step && !asksOwner(at, facts)) continue;
        ++position.count;
        if (raw <= static_cast<int>(step)) ++position.index;
    }
    return position;
}

std::optional<SetupAction> SetupGuide::primary(SetupStep step, const SetupFacts& facts) {
    using Kind = SetupAction::Kind;
    switch (step) {
        case SetupStep::screenRecording:
            return facts.canCaptureScreen
                       ? SetupAction::of(Kind::advance)
                       : SetupAction::openSettings(HostPermission::screenRecording);
        case SetupStep::accessibility:
            return facts.isAccessibilityGranted ? SetupAction::of(Kind::advance)
                                                : SetupAction::openSettings(HostPermission::accessibility);
        case SetupStep::reachability:
        case SetupStep::tailscale:
            return SetupAction::of(Kind::advance);
        case SetupStep::anywhere:
            return facts.hasAnsweredAnywhere ? SetupAction::of(Kind::advance)
                                             : SetupAction::answerAnywhere(true);
        case SetupStep::pair:
            // A paired device is tested before an open offer, so the guide can be finished while
            // another offer is still showing.
            if (facts.pairedCount > 0) return SetupAction::of(Kind::finish);
            if (facts.hasPairingOffer) return std::nullopt;
            return SetupAction::of(Kind::pair);
    }
    return std::nullopt;
}

std::optional<SetupAction> SetupGuide::secondary(SetupStep step, const SetupFacts& facts) {
    using Kind = SetupAction::Kind;
    switch (step) {
        case SetupStep::screenRecording:
            if (facts.canCaptureScreen) return std::nullopt;
            // Lets the owner go on without the permission, since the primary button only opens the
            // settings then.
            return SetupAction::of(Kind::advance);
        case SetupStep::accessibility:
            if (facts.isAccessibilityGranted) return std::nullopt;
            return SetupAction::of(Kind::advance);
        case SetupStep::reachability:
        case SetupStep::tailscale:
            return std::nullopt;
        case SetupStep::anywhere:
            if (facts.hasAnsweredAnywhere) return std::nullopt;
            return SetupAction::answerAnywhere(false);
        case SetupStep::pair:
            if (facts.pairedCount > 0) {
                // Pairing a further device needs a ready host and no offer already open.
                if (facts.isReady && !facts.hasPairingOffer) return SetupAction::of(Kind::pair);
                return std::nullopt;
            }
            return SetupAction::of(Kind::finish);
    }
    return std::nullopt;
}

}  // namespace velmor::hostapp
