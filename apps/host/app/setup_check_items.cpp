/*
 * Decides what a Check Setup row says, turning the readings of a run into a pass, a problem or a
 * "not checked" result with its sentence. Each rule tests its conditions in order and the first
 * match wins, so the order of the tests is part of the rule. A reading that did not come is an
 * empty optional and tends to end as "not checked" rather than as a problem. The router and
 * network rules share one probe answer, and `probesRouter` says beforehand whether a run should
 * obtain it. Nothing here holds state or waits.
 */
#include "apps/host/app/setup_check_items.hpp"

#include <algorithm>

namespace velmor::hostapp {

using protocol::RouterKind;
using namespace std::chrono_literals;

bool isReachItem(SetupCheckItem item) {
    return std::find(reachSetupCheckItems.begin(), reachSetupCheckItems.end(), item) != reachSetupCheckItems.end();
}

std::string_view name(SetupCheckItem item) {
    switch (item) {
        case SetupCheckItem::service: return "service";
        case SetupCheckItem::network: return "network";
        case SetupCheckItem::router: return "router";
        case SetupCheckItem::sleep: return "sleep";
        case SetupCheckItem::iCloud: return "iCloud";
    }
    // Reached for a value outside the enum only. The switch has no default, so a compiler that
    // warns about unhandled enumerators can point at a newly added item.
    return "service";
}

std::string_view label(SetupCheckItem item) {
    switch (item) {
        case SetupCheckItem::service: return "Service";
        case SetupCheckItem::network: return "Network";
        case SetupCheckItem::router: return "Router";
        case SetupCheckItem::sleep: return "Sleep";
        case SetupCheckItem::iCloud: return "Shared folder";
    }
    return "Service";
}

std::string_view name(SetupCheckResult::Kind kind) {
    switch (kind) {
        case SetupCheckResult::Kind::pass: return "pass";
        case SetupCheckResult::Kind::problem: return "problem";
        case SetupCheckResult::Kind::notChecked: return "notChecked";
        case SetupCheckResult::Kind::checking: return "checking";
    }
    return "checking";
}

// The sentence itself is compared, so a reach row that says "try again" or reports a problem still
// shows its line with the switch off. The rules below must keep using the same `turnOn` constant
// for this to match.
bool CheckSetupLayout::showsLine(SetupCheckItem item, const SetupCheckResult& result) const {
    if (isSwitchOn) return true;
    return !(isReachItem(item) && result.kind == SetupCheckResult::Kind::notChecked &&
             result.text == CheckSetupWords::turnOn);
}

namespace CheckSetupWords {
std::string checkingFor(std::chrono::nanoseconds limit) {
    // Rounding up keeps the promise of "at most": 9.5 s becomes 10 seconds, where a plain cast
    // would say 9.
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(limit).count();
    return std::string(checking) + " (at most " + std::to_string(seconds) + (seconds == 1 ? " second)" : " seconds)");
}

std::string sleepProblem(int minutes, bool isLaptop) {
    std::string text = "This computer sleeps after ";
    // Zero minutes does not get here from the `sleep` rule, which treats it as staying awake.
    text += minutes == 1 ? std::string("1 minute") : std::to_string(minutes) + " minutes";
    text += ".";
    text += isLaptop ? " Plug it in, and in Settings, Power, turn off Automatic Suspend."
                     : " In Settings, Power, turn off Automatic Suspend.";
    return text;
}
}  // namespace CheckSetupWords

namespace SetupCheck {

namespace {
SetupCheckResult notChecked(std::string_view text) { return SetupCheckResult::notChecked(std::string(text)); }
SetupCheckResult pass(std::string_view text) { return SetupCheckResult::pass(std::string(text)); }
SetupCheckResult problem(std::string_view text) { return SetupCheckResult::problem(std::string(text)); }
}  // namespace

SetupCheckResult service(std::optional<bool> hasNetwork, const SetupCheckAnywhere& anywhere,
                         std::optional<VoruAnswer> voru) {
    using Kind = VoruAnswer::Kind;
    if (!anywhere.isSwitchOn) return notChecked(CheckSetupWords::turnOn);
    // An unknown network is left undecided, while a network known to be absent is a problem.
    if (!hasNetwork) return notChecked(CheckSetupWords::tryAgain);
    if (!*hasNetwork) return problem(CheckSetupWords::noNetwork);
    if (!anywhere.isOpen) return problem(CheckSetupWords::serviceProblem);
    if (!voru || voru->kind == Kind::waiting) return notChecked(CheckSetupWords::tryAgain);
    if (voru->kind == Kind::notAsked || voru->kind == Kind::failed) return problem(CheckSetupWords::serviceProblem);
    // Exactly 30 s still passes. `pollVoru` uses the same bound to decide whether to keep polling;
    // if the two differed, polling could stop on an answer that this rule then turns down.
    if (voru->ago > 30s) return problem(CheckSetupWords::serviceProblem);
    return pass(CheckSetupWords::servicePass);
}

SetupCheckResult sleep(bool keepsAwake, const std::optional<PowerFacts>& power) {
    if (!power) return notChecked(CheckSetupWords::tryAgain);
    // The power facts are needed even when the keep-awake hold decides the row, because the
    // sentence for a laptop speaks of being plugged in.
    const auto awake = power->isLaptop ? CheckSetupWords::awakeLaptop : CheckSetupWords::awake;
    if (keepsAwake) return pass(awake);
    if (!power->hasDesktopSetting) return notChecked(CheckSetupWords::sleepUnknown);
    if (!power->sleepMinutesOnPower) return notChecked(CheckSetupWords::tryAgain);
    // Zero minutes means no automatic sleep. A value of 10 goes on to the problem sentence with
    // "10 minutes".
    if (*power->sleepMinutesOnPower == 0) return pass(awake);
    return SetupCheckResult::problem(CheckSetupWords::sleepProblem(*power->sleepMinutesOnPower, power->isLaptop));
}

SetupCheckResult iCloud(std::optional<ICloudAnswer> answer, bool wasSignedOut) {
    // An empty optional equals none of these values, so a missing answer falls through together
    // with `unknown`. Both then depend on `wasSignedOut`: a problem if it is true, otherwise "try
    // again".
    if (answer == ICloudAnswer::signedIn) return pass(CheckSetupWords::folderPass);
    if (answer == ICloudAnswer::notUsed || answer == ICloudAnswer::signedOut)
        return problem(CheckSetupWords::folderProblem);
    if (wasSignedOut) return problem(CheckSetupWords::folderProblem);
    return notChecked(CheckSetupWords::tryAgain);
}

SetupCheckResult router(const SetupCheckAnywhere& anywhere, std::optional<bool> hasNetwork,
                        std::optional<RouterProbe> probe) {
    if (!anywhere.isSwitchOn) return notChecked(CheckSetupWords::turnOn);
    // A mapping already held proves that the router accepts requests, so it is tested before the
    // network reading and needs no probe.
    if (anywhere.isMapped) return pass(CheckSetupWords::routerPass);
    if (anywhere.hasPublicAddress) return pass(CheckSetupWords::noRouter);
    // Without a network no router can be asked.
    if (hasNetwork == false) return notChecked(CheckSetupWords::noNetwork);
    if (probe && probe->kind == RouterProbe::Kind::refused) {
        // These are the two router kinds that the network rule passes, so a refusal costs less
        // here. With `symmetric` or `unknown` the firmer sentence is used.
        const bool mild =
            anywhere.routerKind == RouterKind::none || anywhere.routerKind == RouterKind::endpointIndependent;
        return problem(mild ? CheckSetupWords::routerProblemMild : CheckSetupWords::routerProblem);
    }
    // Refusals have returned above, so this probe was accepted. Whether its external address is
    // public does not matter to this row; the network rule looks at that.
    if (probe) return pass(CheckSetupWords::routerPass);
    return notChecked(CheckSetupWords::tryAgain);
}

SetupCheckResult network(const SetupCheckAnywhere& anywhere, std::optional<bool> hasNetwork,
                         std::optional<RouterProbe> probe) {
    if (!anywhere.isSwitchOn) return notChecked(CheckSetupWords::turnOn);
    // A reading that is not yes outweighs a router kind left from an earlier reflection.
    if (hasNetwork == false) return problem(CheckSetupWords::noNetwork);
    if (!hasNetwork) return notChecked(CheckSetupWords::tryAgain);
    if (anywhere.routerKind == RouterKind::none || anywhere.routerKind == RouterKind::endpointIndependent)
        return pass(CheckSetupWords::networkPass);
    // Tested before the public address, so a symmetric router kind is a problem even when the
    // interface holds one.
    if (anywhere.routerKind == RouterKind::symmetric) return problem(CheckSetupWords::networkProblem);
    if (anywhere.hasPublicAddress) return pass(CheckSetupWords::networkPass);
    // From here on the router kind is undecided and the mapping has to answer. An accepted probe
    // with a non-public external address is as much a problem as a refusal, since the mapping does
    // not lead in from the internet.
    if (probe) {
        if (probe->kind == RouterProbe::Kind::accepted && probe->isPublic) return pass(CheckSetupWords::networkPass);
        return problem(CheckSetupWords::networkProblem);
    }
    // No probe is made while a public mapping is held, so that case arrives here with `probe`
    // empty and passes.
    if (anywhere.isMappedPublic) return pass(CheckSetupWords::networkPass);
    return notChecked(CheckSetupWords::tryAgain);
}

bool probesRouter(const SetupCheckAnywhere& anywhere, std::optional<bool> hasNetwork) {
    // The test is for a public mapping, not for `isMapped`: with a mapping to a non-public address
    // the router row already passes, but the network row still needs the probe. An empty
    // `hasNetwork` does not equal true, so an unknown network asks nothing.
    return anywhere.isSwitchOn && !anywhere.isMappedPublic && !anywhere.hasPublicAddress && hasNetwork == true;
}

// With the default limits a reach item takes max(3 s, 2 s) + max(6 s + 0.5 s, 6 s) = 9.5 s, which
// `checkingFor` words as 10 seconds. The sums mirror how `checkReach` and `checkService` wait, so
// a change there belongs here too.
std::chrono::nanoseconds limit(SetupCheckItem item, const SetupCheckLimits& limits) {
    switch (item) {
        case SetupCheckItem::sleep: return limits.power;
        case SetupCheckItem::iCloud: return limits.iCloud;
        case SetupCheckItem::service:
        case SetupCheckItem::network:
        case SetupCheckItem::router:
            // The reach and network readings side by side, then the service's polls beside the router probe;
            // all three rows are stored once both have ended.
            return std::max(limits.anywhere, limits.network) +
                   std::max(limits.voru + limits.voruEvery, limits.probe);
    }
    return limits.iCloud;
}

}  // namespace SetupCheck
}  // namespace velmor::hostapp
