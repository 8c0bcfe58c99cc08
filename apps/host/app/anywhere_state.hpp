#pragma once
// The host model's reach-from-anywhere state: the owner's switch, the controller's last status, how the
// last switch-on went, the apply in progress and the network last seen.

#include <optional>

#include "apps/host/system/network/anywhere_network.hpp"
#include "kit/reach/reach_status.hpp"

namespace velmor::hostapp {

using AnywhereNetwork = hostsystem::AnywhereNetwork;

struct AnywhereState {
    // The owner's choice; none: never chosen.
    std::optional<bool> choice;
    // The controller's last status (all off until it answers).
    reach::HostAnywhereStatus status;
    // The last attempt to switch reach on failed.
    bool couldNotOpen = false;
    // The model keeps a controller (it stays the model's own).
    bool hasController = false;
    bool isApplying = false;
    // Check Setup runs again once the running apply ends.
    bool checksSetupWhenApplied = false;
    std::optional<AnywhereNetwork> network;
    friend bool operator==(const AnywhereState&, const AnywhereState&) = default;
};

}  // namespace velmor::hostapp
