#pragma once
// Decides whether a datagram relayed by the rendezvous service is a fresh, authentic knock of a paired
// device. Clear-text tests (shape, day route, route tag, replay, the clock window on the send time the route
// tag covers) come before the door's rationed decryption; the device's bucket is charged only for knocks
// that opened and fit the nonce memory. Every knock that opened is remembered, refused or not, so that no
// copy of it is opened again. A value inside the front router, mutated only on the front door's queue.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "kit/protocol/knock_envelope.hpp"
#include "kit/protocol/knock_reply.hpp"
#include "kit/protocol/reach_crypto.hpp"
#include "kit/protocol/reach_endpoint.hpp"
#include "kit/protocol/reach_messages.hpp"
#include "kit/reach/drop_table.hpp"
#include "kit/reach/reach_now.hpp"
#include "kit/transport/core/identity.hpp"

namespace velmor::reach {

using transport::DeviceID;

class KnockGate {
public:
    enum class Drop : std::uint8_t {
        wrongShape,      // not 600 bytes beginning with the knock magic
        unknownVoruID,   // no device's identifier for yesterday, today or tomorrow
        badRouteTag,     // the route tag does not verify
        replay,          // the device used this nonce recently
        rateLimited,     // the device's bucket, or the door's bucket of openings, is empty
        badSeal,         // no knock key for the device, or the body does not open
        clockSkew,       // sent more than 120 s from this computer's wall clock
        nonceCacheFull,  // 128 nonces of the device are still remembered
        badPlaintext,    // the opened body is no valid knock plaintext
    };
    using Drops = DropTable<Drop, 9>;

    // An authentic, fresh knock and what answering it needs.
    struct Accepted {
        DeviceID device;
        protocol::KnockPlaintext knock;
        std::vector<protocol::KnockCandidate> candidates;  // the admissible ones, in the knock's order
        std::uint64_t ignoredCandidates = 0;
        protocol::KnockEnvelope::Tag voruID{};
        protocol::KnockEnvelope::Nonce nonce{};
        std::vector<std::uint8_t> replyKey;

        // The sealed reply datagram carrying `reply`, sent at now's wall clock with the given fresh nonce;
        // nothing when the reply breaks a size rule.
        std::optional<std::vector<std::uint8_t>> reply(const protocol::KnockReply& reply, const ReachNow& now,
                                                       const protocol::KnockReply::Nonce& replyNonce) const;
    };
    using Result = std::variant<Accepted, Drop>;

    static constexpr std::uint64_t windowMillis = 120'000;
    static constexpr std::uint64_t nonceLifetimeMillis = 250'000;
    static constexpr std::size_t noncesPerDevice = 128;
    // A device's bucket: 0.5 knocks a second, burst 10, made full.
    static constexpr double devicePerSecond = 0.5;
    static constexpr double deviceBurst = 10;
    // Decryptions of the whole door: every knock whose route tag verified takes one before it is opened.
    static constexpr double openingsPerSecond = 2000;

    KnockGate();

    // Replaces the devices that may knock. A removed device's replay memory and bucket are kept for the
    // nonce lifetime after its removal, so removing and re-adding it neither forgets its nonces nor
    // refills its bucket; its skew count goes at once. The routes are rebuilt at the next check.
    void setDevices(const std::map<DeviceID, protocol::ReachKey>& devices, const ReachNow& now);

    // Checks one datagram; counts the drop when refused.
    Result check(std::span<const std::uint8_t> datagram, const ReachNow& now);

    std::size_t deviceCount() const noexcept { return keys_.size(); }
    // Every device's rendezvous secret for a UTC day, in device order.
    std::vector<std::vector<std::uint8_t>> voruSecrets(std::uint32_t day) const;

    const Drops& drops() const noexcept { return drops_; }
    std::uint64_t clockSkew(const DeviceID& device) const;
    std::uint64_t ignoredCandidates() const noexcept { return ignoredCandidates_; }

    // Addresses a knock may never name as a candidate (the rendezvous and relay services').
    const std::unordered_set<protocol::ReachAddress>& serviceAddresses() const noexcept { return serviceAddresses_; }
    void setServiceAddresses(std::unordered_set<protocol::ReachAddress> addresses) {
        serviceAddresses_ = std::move(addresses);
    }
    // Which candidate addresses may be admitted; by default the global-address rule.
    void setAdmissible(std::function<bool(const protocol::ReachAddress&)> test) { isAdmissible_ = std::move(test); }

private:
    using VoruID = protocol::KnockEnvelope::Tag;
    using Nonce = protocol::KnockEnvelope::Nonce;
    struct Route {
        DeviceID device;
        std::vector<std::uint8_t> routeKey;
    };
    struct SeenNonce {
        std::uint64_t forgetAt = 0;  // uptime
        std::uint64_t sentAt = 0;    // the knock's wall-clock send time
    };
    // What a device keeps across key refreshes (and, for a while, across removal).
    struct Memory {
        std::unordered_map<Nonce, SeenNonce, ByteArrayHash> nonces;
        // Knocks that opened but were refused (bucket empty, nonce memory full): their copies are replays,
        // refused before any opening. Kept apart so that they never fill the memory of accepted knocks;
        // bounded like it, the oldest going first.
        std::unordered_map<Nonce, SeenNonce, ByteArrayHash> refused;
        std::optional<ReachBucket> bucket;
        std::optional<std::uint64_t> removedAt;  // uptime of the removal; absent while the device may knock
    };

    Drop refuse(Drop drop) noexcept {
        drops_.add(drop);
        return drop;
    }
    void rebuildRoutes(std::uint32_t day);
    // A nonce goes only once it is past its lifetime on uptime and outside the window on the wall clock,
    // so neither a wall-clock step back nor a long sleep makes a captured knock fresh again. While this
    // computer's wall clock stands still every knock stays inside the window, so a forgotten nonce would
    // make its knock acceptable again: the cap refuses the device instead. A real device's own clock moves
    // on, so its knocks fall outside the window (clockSkew) within 120 s, before the cap can fill.
    static void forgetNonces(Memory& memory, const ReachNow& now);
    // Remembers a knock that opened and was refused, and refuses it.
    Drop refuseOpened(Memory& memory, const protocol::KnockEnvelope& envelope, const ReachNow& now, Drop drop);
    void dropRemovedDevices(const ReachNow& now);

    std::map<DeviceID, protocol::ReachDerivation> keys_;
    std::unordered_map<VoruID, Route, ByteArrayHash> routes_;
    std::optional<std::uint32_t> routesDay_;
    std::map<DeviceID, Memory> memory_;
    std::map<DeviceID, std::uint64_t> clockSkew_;
    ReachBucket openings_ = ReachBucket::full(openingsPerSecond, openingsPerSecond);
    Drops drops_;
    std::uint64_t ignoredCandidates_ = 0;
    std::unordered_set<protocol::ReachAddress> serviceAddresses_;
    std::function<bool(const protocol::ReachAddress&)> isAdmissible_;
};

constexpr std::string_view name(KnockGate::Drop drop) noexcept {
    switch (drop) {
        case KnockGate::Drop::wrongShape: return "wrongShape";
        case KnockGate::Drop::unknownVoruID: return "unknownVoruID";
        case KnockGate::Drop::badRouteTag: return "badRouteTag";
        case KnockGate::Drop::replay: return "replay";
        case KnockGate::Drop::rateLimited: return "rateLimited";
        case KnockGate::Drop::badSeal: return "badSeal";
        case KnockGate::Drop::clockSkew: return "clockSkew";
        case KnockGate::Drop::nonceCacheFull: return "nonceCacheFull";
        case KnockGate::Drop::badPlaintext: return "badPlaintext";
    }
    return "unknown";
}

}  // namespace velmor::reach
