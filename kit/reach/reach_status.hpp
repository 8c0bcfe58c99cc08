#pragma once
// What reach from anywhere reports, apart from the pieces that produce it: the rendezvous service's
// failures, the rendezvous client's status and the reach controller's status. Readers of a status (the
// host model's published state, the control status) include this and none of the machinery.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/protocol/reach_endpoint.hpp"
#include "kit/protocol/router_kind.hpp"

namespace velmor::reach {

enum class VoruFailure : std::uint8_t {
    cannotResolve,
    network,
    badResponse,
    badRequest,
    rateLimited,
    overCapacity,
    serverError,
    noKeepaliveAnswer,
    clockWrong,
};
std::string_view name(VoruFailure failure) noexcept;
std::optional<VoruFailure> voruFailureFromName(std::string_view text) noexcept;

struct VoruStatus {
    enum class State : std::uint8_t { unknown, checking, reachable, unreachable };
    State state = State::unknown;
    std::optional<VoruFailure> lastFailure;
    std::optional<std::chrono::milliseconds> answeredAgo;
    std::optional<std::uint64_t> lastAnswerAt;  // continuous-clock milliseconds
    bool clockOff = false;

    // The age of the last answer does not count, only whether there was one.
    friend bool operator==(const VoruStatus& a, const VoruStatus& b) noexcept {
        return a.state == b.state && a.lastFailure == b.lastFailure && a.clockOff == b.clockOff &&
               a.answeredAgo.has_value() == b.answeredAgo.has_value();
    }
};
std::string_view name(VoruStatus::State state) noexcept;

struct HostAnywhereStatus {
    bool isOn = false;
    std::uint16_t port = 0;
    bool isMapped = false;
    bool isMappedPublic = false;
    bool routerRefused = false;
    bool knowsVoru = false;
    VoruStatus voru;
    std::vector<std::string> voruRegions;
    std::vector<protocol::ReachEndpoint> ipv6;
    std::optional<protocol::ReachEndpoint> reflected;
    protocol::RouterKind routerKind = protocol::RouterKind::unknown;
    int voruDevicesLeftOut = 0;
    friend bool operator==(const HostAnywhereStatus&, const HostAnywhereStatus&) = default;
};

}  // namespace velmor::reach
