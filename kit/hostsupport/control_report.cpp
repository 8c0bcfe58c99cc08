/*
 * Copies a reach status and its front door's counters into the control report, converting the
 * unsigned counters to the report's signed ones.
 */
#include "kit/hostsupport/control_report.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace velmor::hostsupport {

namespace {

// Caps instead of wrapping: a plain cast would turn 2^63 into a negative number, here it becomes
// 2^63 - 1.
std::int64_t count(std::uint64_t value) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

HostReachStatus controlReport(const reach::HostAnywhere::Status& status, const reach::FrontCounters& counters) {
    HostReachStatus report;
    report.isOn = status.isOn;
    // While the door is off, the report's port keeps its default.
    if (status.isOn) report.port = status.port;
    report.isMapped = status.isMapped;
    report.routerRefused = status.routerRefused;
    report.received = count(counters.received);
    report.unknownSource = count(counters.front[reach::FrontDrop::unknownSource]);
    report.dropped = count(counters.dropped());
    report.forwardedIn = count(counters.forwardedIn);
    report.admitted = count(counters.admitted);
    report.openLanes = count(counters.openLanes);
    return report;
}

asio::awaitable<HostReachStatus> controlReport(reach::HostAnywhere& anywhere) {
    const auto status = co_await anywhere.status();
    // Fetched by a second await, so the counters may be slightly newer than the status.
    const auto front = co_await anywhere.currentFront();
    co_return controlReport(status, front ? front->counters() : reach::FrontCounters());
}

}  // namespace velmor::hostsupport
