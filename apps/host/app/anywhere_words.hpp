#pragma once
// The one-line texts that tell the owner how "Reach this computer from anywhere" is doing.

#include <optional>
#include <string>

#include "apps/host/app/anywhere_state.hpp"

namespace velmor::hostapp {

struct AnywhereWords {
    static constexpr const char* unreachable =
        "Can't reach the Velmor service right now. Devices at home and on Tailscale still connect.";
    static constexpr const char* clockWrong =
        "This computer's clock is wrong, so the Velmor service can't be reached. Set the time automatically in "
        "Settings.";
    static constexpr const char* checking = "Checking the Velmor service\u2026";
    static constexpr const char* reachable = "Reachable from anywhere";
    static constexpr const char* routerRefused =
        "Reachable from anywhere. Your router does not accept requests from Velmor, so some networks need "
        "Tailscale.";

    // None while the switch is not on.
    static std::optional<std::string> status(const AnywhereState& state);
    // How many paired devices are left out of the rendezvous registrations.
    static std::string devicesLeftOut(int count);
};

}  // namespace velmor::hostapp
