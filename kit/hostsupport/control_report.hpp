#pragma once
// The reach part of the control status: whether the front door is open, on which port, the router mapping,
// and the front door's traffic counters.

#include <asio/awaitable.hpp>

#include "kit/hostsupport/host_control.hpp"
#include "kit/reach/host_anywhere.hpp"
#include "kit/reach/udp_front.hpp"

namespace velmor::hostsupport {

// The report of a controller status and the counters of its front door (all zero when it has none).
HostReachStatus controlReport(const reach::HostAnywhere::Status& status, const reach::FrontCounters& counters);

// Reads the controller's status and its current front door's counters.
asio::awaitable<HostReachStatus> controlReport(reach::HostAnywhere& anywhere);

}  // namespace velmor::hostsupport
