/*
 * Builds a lease from a granted registration, then sends numbered keepalives and matches the
 * service's replies to them. tick() and received() both send through keepalive(), which draws the
 * next counter and records it in `sent`. A reply counts only while its counter is still there, and
 * uses it up.
 */
#include "kit/reach/pairing_keepalive.hpp"

#include <algorithm>
#include <limits>

#include "kit/protocol/reach_crypto.hpp"

namespace velmor::reach {

std::optional<PairingKeepalive> PairingKeepalive::granted(const VoruHandle& granted, Bytes key,
                                                          std::optional<std::uint64_t> serverMillis,
                                                          const ReachNow& now) {
    if (granted.handle.size() != 16) return std::nullopt;
    PairingKeepalive k;
    std::copy(granted.handle.begin(), granted.handle.end(), k.handle.begin());
    k.key = std::move(key);
    constexpr auto most = std::numeric_limits<std::uint64_t>::max();
    // Caps at the largest value instead of wrapping, since a wrapped expiry could look long past.
    k.expiresAtMillis = granted.expiresAt > most / 1000 ? most : granted.expiresAt * 1000;
    const std::uint64_t serverNow = serverMillis.value_or(now.wallMillis);
    // With the expiry at 1,000,000 ms, server time 940,000 and uptime 5,000, the lease is 60,000
    // and ends at 65,000. An expiry already past gives 0, so the registration counts as expired at
    // once.
    const std::uint64_t lease = k.expiresAtMillis > serverNow ? k.expiresAtMillis - serverNow : 0;
    k.leaseEndsAt = now.uptimeMillis + std::min(lease, most - now.uptimeMillis);
    return k;
}

std::uint64_t PairingKeepalive::intervalMillis() const noexcept {
    if (routed) return routedEvery;
    // nextCounter is one past the last counter sent: 2 gives 1 s, 6 gives 16 s, and 7 gives 32 s,
    // cut to 25. Answers to challenges take counters too, so they also lengthen the gap.
    const std::uint64_t doublings = std::min<std::uint64_t>(nextCounter >= 2 ? nextCounter - 2 : 0, 5);
    return std::min<std::uint64_t>(1000ULL << doublings, longestGap);
}

std::optional<PairingKeepalive::Bytes> PairingKeepalive::tick(const ReachNow& now) {
    if (hasExpired(now) || dropped) return std::nullopt;
    if (lastSent && now.uptimeMillis < *lastSent + intervalMillis()) return std::nullopt;
    return keepalive(protocol::MoveMessage::zeroCookie, now);
}

void PairingKeepalive::forgetOld(const ReachNow& now) {
    std::erase_if(sent, [&](const auto& entry) { return now.uptimeMillis >= entry.second + sentKeptFor; });
}

PairingKeepalive::Bytes PairingKeepalive::keepalive(const protocol::VoruKeepalive::Cookie& cookie, const ReachNow& now) {
    const std::uint64_t counter = nextCounter++;
    forgetOld(now);
    sent[counter] = now.uptimeMillis;
    lastSent = now.uptimeMillis;
    if (!firstSent) firstSent = now.uptimeMillis;
    ++unacked;
    const auto datagram = protocol::VoruKeepalive::keepalive(key, handle, counter, cookie);
    return Bytes(datagram.begin(), datagram.end());
}

std::optional<PairingKeepalive::Bytes> PairingKeepalive::received(std::span<const std::uint8_t> datagram,
                                                                  const ReachNow& now) {
    if (datagram.size() < 20 || !protocol::ReachBytes::equal(datagram.subspan(4, 16), handle)) return std::nullopt;
    forgetOld(now);
    if (const auto challenge = protocol::VoruKeepalive::openChallenge(datagram, key, handle)) {
        // A second copy of a challenge finds its counter gone and gets no answer.
        if (sent.erase(challenge->counter) == 0) return std::nullopt;
        unacked = 0;
        lastHeard = now.uptimeMillis;
        return keepalive(challenge->cookie, now);
    }
    if (const auto ack = protocol::VoruKeepalive::openAck(datagram, key, handle)) {
        if (sent.erase(ack->counter) == 0) return std::nullopt;
        unacked = 0;
        lastHeard = now.uptimeMillis;
        routed = true;
        // Once set, this stops tick() even while the lease still runs; nothing here clears it.
        if (!ack->held) dropped = true;
    }
    return std::nullopt;
}

}  // namespace velmor::reach
