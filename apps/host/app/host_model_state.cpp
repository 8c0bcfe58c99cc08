/*
 * Turns the host model's state into the forms its readers use: text names for phases and
 * properties, and the smaller set of facts the setup guide decides its steps from. The names come
 * from fixed text and the facts are worked out from the state on each call, so nothing here is
 * cached or shared. The property names depend on the order of the Property enum in the header, and
 * the two must change together.
 */
#include "apps/host/app/host_model_state.hpp"

#include <iterator>

namespace velmor::hostapp {

std::string_view name(Phase phase) {
    switch (phase) {
        case Phase::starting:
            return "starting";
        case Phase::ready:
            return "ready";
        case Phase::alreadyRunning:
            return "alreadyRunning";
        case Phase::failed:
            return "failed";
    }
    // Reached only by a value outside the enumerators. With no default case above, a compiler can
    // warn when a new phase has no name.
    return "starting";
}

std::string_view name(Property property) {
    static constexpr std::string_view names[] = {"phase",
                                                 "port",
                                                 "localAddress",
                                                 "tailscaleAddress",
                                                 "connected",
                                                 "paired",
                                                 "startFailure",
                                                 "tailscaleName",
                                                 "canCaptureScreen",
                                                 "isScreenRecordingRefused",
                                                 "isAccessibilityGranted",
                                                 "hasAskedForScreenRecording",
                                                 "couldNotReopen",
                                                 "isWaitingForTheCopyThatOpenedThis",
                                                 "pairing",
                                                 "pairingIsFromGuide",
                                                 "commandLinePairing",
                                                 "newDevices",
                                                 "keepsReachable",
                                                 "opensAtLogin",
                                                 "sharesClipboard",
                                                 "displayLayout",
                                                 "setupStep",
                                                 "anywhereChoice",
                                                 "anywhere",
                                                 "keyStorage",
                                                 "now",
                                                 "screen",
                                                 "server",
                                                 "control",
                                                 "store",
                                                 "typedPairing",
                                                 "session",
                                                 "quitting",
                                                 "hasReportedUnsavedDevices",
                                                 "setupCheck",
                                                 "hasUnsavedRemoval",
                                                 "isRecordStoreOff",
                                                 "cannotKeepAwake"};
    // Compares the count alone: cannotKeepAwake is 38, so 39 names are needed. Two swapped names
    // would still compile, and an enumerator added after cannotKeepAwake has to take its place in
    // this check.
    static_assert(std::size(names) == static_cast<std::size_t>(Property::cannotKeepAwake) + 1,
                  "every property has a name, in order");
    // The enum value is the index, so Property::port, which is 1, gives "port". The array is
    // static, so the returned view stays valid.
    return names[static_cast<std::size_t>(property)];
}

SetupFacts HostModelState::setupFacts() const {
    SetupFacts facts;
    facts.canCaptureScreen = canCaptureScreen;
    facts.isAccessibilityGranted = isAccessibilityGranted;
    facts.pairedCount = static_cast<int>(paired.size());
    facts.isReady = phase == Phase::ready;
    // True while an offer is held. Its expiry time is not looked at here.
    facts.hasPairingOffer = pairing.has_value();
    facts.hasAskedForScreenRecording = hasAskedForScreenRecording;
    // Asks whether there is an answer, not what it is: a stored false still counts as answered,
    // and only an empty choice does not.
    facts.hasAnsweredAnywhere = anywhereChoice.has_value();
    return facts;
}
}  // namespace velmor::hostapp
