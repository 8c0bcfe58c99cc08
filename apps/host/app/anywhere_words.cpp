/*
 * Turns the state of the reach switch into one line for the owner, or nothing while the switch is
 * not on. status() tests its cases in order and the first match decides, so a missing network
 * outranks a running check, and an unusable service outranks a wrong clock. Only a reachable
 * service gets past the switch to the longer text.
 */
#include "apps/host/app/anywhere_words.hpp"

namespace velmor::hostapp {

std::optional<std::string> AnywhereWords::status(const AnywhereState& state) {
    if (state.choice != true) return std::nullopt;
    // Without a network the last status may still read reachable for a while: it is not.
    if (state.network && !state.network->isSatisfied) return unreachable;
    if (state.isApplying && !state.status.isOn) return checking;
    const auto& status = state.status;
    if (!status.isOn || state.couldNotOpen || !status.knowsVoru) return unreachable;
    if (status.voru.clockOff || status.voru.lastFailure == reach::VoruFailure::clockWrong) return clockWrong;
    switch (status.voru.state) {
        case reach::VoruStatus::State::unknown:
        case reach::VoruStatus::State::checking:
            return checking;
        case reach::VoruStatus::State::unreachable:
            return unreachable;
        case reach::VoruStatus::State::reachable:
            break;
    }
    // The router's refusal is told only while nothing is mapped. With 3 devices left out, the
    // devicesLeftOut() sentences follow after a space.
    std::string text = status.routerRefused && !status.isMapped ? routerRefused : reachable;
    if (status.voruDevicesLeftOut > 0) text += " " + devicesLeftOut(status.voruDevicesLeftOut);
    return text;
}

std::string AnywhereWords::devicesLeftOut(int count) {
    std::string text = "Velmor can reach this computer from away on 32 devices. ";
    if (count == 1) return text + "1 other connects only at home or over Tailscale.";
    return text + std::to_string(count) + " others connect only at home or over Tailscale.";
}

}  // namespace velmor::hostapp
