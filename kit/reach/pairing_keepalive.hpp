#pragma once
// The keepalive schedule of one typed-code registration in one rendezvous region: when the next keepalive
// is due (at once, then 1, 2, 4, 8, 16 s apart, then every 25 s, and every 25 s once the service has
// acknowledged one), which keepalives are still unanswered, and what the service's challenges and
// acknowledgements mean. A value: its owner hands in the time and sends what it returns.
//
// The service's expiry is on the service's clock. It is turned into a lease on the continuous clock when
// the registration arrives (expiry minus the reply's server time), so a host clock that is off neither
// ends the registration early nor keeps it past its end.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "kit/protocol/voru_keepalive.hpp"
#include "kit/reach/reach_now.hpp"
#include "kit/reach/voru_service.hpp"

namespace velmor::reach {

struct PairingKeepalive {
    using Bytes = std::vector<std::uint8_t>;

    static constexpr std::uint64_t routedEvery = 25'000;
    static constexpr std::uint64_t longestGap = 25'000;
    static constexpr std::uint64_t sentKeptFor = 60'000;

    protocol::VoruKeepalive::Handle handle{};
    Bytes key;                      // 32 bytes
    std::uint64_t expiresAtMillis = 0;  // the service's expiry, Unix ms on its clock
    std::uint64_t leaseEndsAt = 0;      // the same end on the continuous clock
    std::uint64_t nextCounter = 1;
    std::map<std::uint64_t, std::uint64_t> sent;  // counter -> continuous send time, unanswered
    std::optional<std::uint64_t> lastSent;
    std::optional<std::uint64_t> firstSent;
    std::optional<std::uint64_t> lastHeard;
    int unacked = 0;
    bool routed = false;
    bool dropped = false;

    // The state of a registration the service granted at `now`; nothing for a handle that is not 16 bytes.
    static std::optional<PairingKeepalive> granted(const VoruHandle& granted, Bytes key,
                                                   std::optional<std::uint64_t> serverMillis, const ReachNow& now);

    std::uint64_t intervalMillis() const noexcept;
    // The lease ran out.
    bool hasExpired(const ReachNow& now) const noexcept { return now.uptimeMillis >= leaseEndsAt; }
    // The keepalive to send now, or nothing.
    std::optional<Bytes> tick(const ReachNow& now);
    // A datagram from the region's address A: the answer to send back, or nothing.
    std::optional<Bytes> received(std::span<const std::uint8_t> datagram, const ReachNow& now);

    friend bool operator==(const PairingKeepalive&, const PairingKeepalive&) = default;

private:
    Bytes keepalive(const protocol::VoruKeepalive::Cookie& cookie, const ReachNow& now);
    void forgetOld(const ReachNow& now);
};

}  // namespace velmor::reach
