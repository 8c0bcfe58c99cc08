/*
 * Builds inputs for the reach tests from small numbers, so that the same seed gives the same bytes
 * in each run. A TestDevice derives its keys from its seed: the day's secret gives the tag and
 * route key of a knock, while the knock key and reply key don't take a day. Sealing a knock uses
 * up one nonce of the device, the one piece of state that changes here. Optional values from the
 * factories are dereferenced unchecked, so these helpers take only inputs that the factories
 * accept.
 */
#pragma once
// Fixtures of the front door tests: devices with reach keys, knocks sealed as a device seals them, signed
// moves, endpoints and times.

#include <algorithm>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kit/protocol/knock_envelope.hpp"
#include "kit/protocol/knock_reply.hpp"
#include "kit/protocol/move_message.hpp"
#include "kit/protocol/reach_crypto.hpp"
#include "kit/protocol/reach_endpoint.hpp"
#include "kit/protocol/reach_messages.hpp"
#include "kit/reach/reach_now.hpp"
#include "kit/transport/core/identity.hpp"

namespace velmor::reach::testing {

using Bytes = std::vector<std::uint8_t>;
using protocol::KnockCandidate;
using protocol::ReachAddress;
using protocol::ReachEndpoint;

// Noon of UTC day 20000, and the same instant's uptime.
constexpr std::uint32_t testDay = 20000;
// 20000 days are 1'728'000'000'000 ms, and half a day brings it to 1'728'043'200'000.
constexpr std::uint64_t noon = std::uint64_t{testDay} * 86'400'000ULL + 43'200'000ULL;
// Wall time and uptime are set apart from each other, so a test can move one and keep the other,
// as when a host's clock is wrong.
inline ReachNow at(std::uint64_t wallMillis = noon, std::uint64_t uptimeMillis = 1'000'000) {
    return ReachNow{wallMillis, uptimeMillis};
}

inline ReachEndpoint v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
    return *ReachEndpoint::make(*ReachAddress::fromBytes(Bytes{a, b, c, d}), port);
}
// A global IPv6 address 2606:4700::<last>.
inline ReachEndpoint v6(std::uint8_t last, std::uint16_t port) {
    return *ReachEndpoint::make(
        *ReachAddress::fromBytes(Bytes{0x26, 0x06, 0x47, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last}), port);
}
// Global IPv4 endpoints 81.2.<n>.1.
inline ReachEndpoint globalV4(std::uint8_t n, std::uint16_t port = 50000) { return v4(81, 2, n, 1, port); }

// One paired device: its identifier and reach key, and the knocks it seals.
struct TestDevice {
    transport::DeviceID id;
    protocol::ReachKey key;
    // Built from key, so it must stay declared after it.
    protocol::ReachDerivation derivation;
    std::uint64_t nextNonce = 1;

    // The offset keeps the key's bytes different from the identifier's. It wraps at 256: seed 0xD0
    // gives key bytes 0x10.
    explicit TestDevice(std::uint8_t seed)
        : id(*transport::DeviceID::fromBytes(Bytes(16, seed))),
          key(*protocol::ReachKey::fromBytes(Bytes(32, static_cast<std::uint8_t>(seed + 0x40)))),
          derivation(key) {}

    // The tag is the leading part of that day's voruID, as many bytes as a Tag holds, so a knock
    // for another day carries another tag.
    protocol::KnockEnvelope::Tag tag(std::uint32_t day) const {
        const auto id = protocol::ReachDerivation::voruID(derivation.voruSecret(day));
        protocol::KnockEnvelope::Tag tag{};
        std::copy_n(id.begin(), tag.size(), tag.begin());
        return tag;
    }
    std::vector<std::uint8_t> routeKey(std::uint32_t day) const {
        return protocol::ReachDerivation::routeKey(derivation.voruSecret(day));
    }
    // The counter goes in front and the rest stays zero. Nonces differ within one device, but two
    // devices both start from 1.
    protocol::KnockEnvelope::Nonce freshNonce() {
        protocol::KnockEnvelope::Nonce nonce{};
        const auto counter = protocol::ReachBytes::u64(nextNonce++);
        std::copy(counter.begin(), counter.end(), nonce.begin());
        return nonce;
    }

    // A knock as the device seals it: today's tag and route key unless told otherwise.
    struct Knock {
        std::vector<KnockCandidate> candidates = {{KnockCandidate::Kind::quic, v4(81, 2, 3, 4, 40000)}};
        std::optional<protocol::KnockRelayBlock> relay;
        // Independent of day below: moving sentAt past midnight still seals with the tag and route
        // key of testDay unless day is changed too.
        std::uint64_t sentAt = noon;
        std::uint32_t day = testDay;
        // Set it when the reply is to be opened later, because openReply needs the same nonce, or
        // to seal two knocks under one nonce.
        std::optional<protocol::KnockEnvelope::Nonce> nonce;
        std::optional<std::vector<std::uint8_t>> routeKey;  // a wrong one for a bad route tag
        std::optional<std::vector<std::uint8_t>> knockKey;  // a wrong one for a bad seal
        // Replaces the encoded body, so candidates and relay then have no effect.
        std::optional<protocol::KnockPlaintext::Bytes> plaintext;  // raw body bytes
    };
    Bytes knock(const Knock& k) {
        protocol::KnockPlaintext plaintext;
        plaintext.routerKind = protocol::RouterKind::endpointIndependent;
        plaintext.candidates = k.candidates;
        plaintext.relay = k.relay;
        const auto body = k.plaintext ? *k.plaintext : plaintext.encoded();
        // A fresh nonce is drawn only when none is given; a knock with its own nonce leaves the
        // device's counter where it was.
        const auto sealed = protocol::KnockEnvelope::seal(
            protocol::KnockEnvelope::magic, tag(k.day), k.routeKey ? *k.routeKey : routeKey(k.day),
            k.knockKey ? *k.knockKey : derivation.knockKey(), k.sentAt, k.nonce ? *k.nonce : freshNonce(), body);
        return Bytes(sealed->begin(), sealed->end());
    }
    Bytes knock() { return knock(Knock{}); }
    // The host's answer to the knock sealed with that nonce on that day, opened as the device opens it.
    std::optional<protocol::KnockReply> openReply(const Bytes& datagram, std::uint32_t day,
                                                  const protocol::KnockEnvelope::Nonce& nonce) const {
        // The voruID depends on the day, so the day must be the one the knock was sealed with, not
        // the day on which the reply arrives.
        const auto voruID = protocol::ReachDerivation::voruID(derivation.voruSecret(day));
        auto opened = protocol::KnockReply::open(datagram, derivation.replyKey(), voruID, nonce);
        if (!opened) return std::nullopt;
        return opened->reply;
    }
    Bytes knockFrom(std::vector<KnockCandidate> candidates, std::uint64_t sentAt = noon) {
        Knock k;
        k.candidates = std::move(candidates);
        k.sentAt = sentAt;
        return knock(k);
    }
};

inline std::map<transport::DeviceID, protocol::ReachKey> keysOf(std::initializer_list<const TestDevice*> devices) {
    std::map<transport::DeviceID, protocol::ReachKey> keys;
    // emplace keeps the first entry, so a second device with the same seed adds nothing.
    for (const auto* device : devices) keys.emplace(device->id, device->key);
    return keys;
}

inline KnockCandidate quicAt(const ReachEndpoint& endpoint) { return {KnockCandidate::Kind::quic, endpoint}; }
inline KnockCandidate videoAt(const ReachEndpoint& endpoint) { return {KnockCandidate::Kind::video, endpoint}; }

// A session's move token with recognisable bytes.
inline protocol::MoveToken moveToken(std::uint8_t seed) {
    // The two 16-byte parts differ by 0x80, so a mix-up of them shows. The sum wraps: seed 0x90
    // gives 0x10.
    return *protocol::MoveToken::make(Bytes(16, seed), Bytes(16, static_cast<std::uint8_t>(seed + 0x80)));
}
inline protocol::MoveMessage::SessionID sessionOf(const protocol::MoveToken& token) {
    protocol::MoveMessage::SessionID id{};
    std::copy(token.sessionID().begin(), token.sessionID().end(), id.begin());
    return id;
}
// Session ID and signature come from the same token; pass different counters to tell moves of one
// session apart. The cookie is zero unless the test supplies one.
inline Bytes signedMove(const protocol::MoveToken& token, std::uint64_t counter,
                        protocol::MoveMessage::Channel channel = protocol::MoveMessage::Channel::quic,
                        const protocol::MoveMessage::Cookie& cookie = protocol::MoveMessage::zeroCookie) {
    protocol::MoveMessage move;
    move.kind = protocol::MoveMessage::Kind::move;
    move.sessionID = sessionOf(token);
    move.channel = channel;
    move.counter = counter;
    move.cookie = cookie;
    const auto bytes = move.signedBytes(token.token());
    return Bytes(bytes.begin(), bytes.end());
}

inline std::vector<std::uint8_t> cookieKey() { return Bytes(32, 0xC0); }

}  // namespace velmor::reach::testing
