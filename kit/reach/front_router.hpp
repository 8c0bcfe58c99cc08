#pragma once
// The decisions of the public UDP front door: per datagram, by source first and by shape second, which
// traffic is the rendezvous service's, which knocks admit a device's endpoints (30 s, punched and
// answered), which admitted endpoints open lanes towards the loopback QUIC listener, how a bound session
// follows its device to a new address, and how typed-pairing peers are admitted and kept. No sockets,
// clock or logging: the front door hands in bytes, the source and the time, and carries out the actions
// in order.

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
#include "kit/protocol/reach_endpoint.hpp"
#include "kit/protocol/reach_messages.hpp"
#include "kit/protocol/typed_pairing.hpp"
#include "kit/reach/drop_table.hpp"
#include "kit/reach/knock_gate.hpp"
#include "kit/reach/move_gate.hpp"
#include "kit/reach/reach_now.hpp"
#include "kit/transport/core/identity.hpp"
#include "kit/transport/pairing/typed_pairing_gate.hpp"

namespace velmor::reach {

using LaneNumber = std::int64_t;
using transport::PairingAdmissionID;

enum class LaneKind : std::uint8_t { quic, video };

enum class FrontDrop : std::uint8_t {
    unknownSource,      // no rendezvous endpoint, no lane, no admission and no move
    videoWithoutPeer,   // an admitted video endpoint sent before any lane existed for it
    admissionFull,      // 16 endpoints are admitted already
    punchIgnored,       // never counted; kept so the table reads as it always has
    noVideoTarget,      // a video lane's session has no video port
    relayBlockIgnored,  // a knock's relay block names no address or one outside the relay addresses
    pairingCapReached,  // a pairing generation admitted 24 endpoints already
    laneTaken,          // a move onto an endpoint whose lane carries another session
    serviceAddress,     // a pairing candidate names a rendezvous or relay address
};

constexpr std::string_view name(FrontDrop drop) noexcept {
    switch (drop) {
        case FrontDrop::unknownSource: return "unknownSource";
        case FrontDrop::videoWithoutPeer: return "videoWithoutPeer";
        case FrontDrop::admissionFull: return "admissionFull";
        case FrontDrop::punchIgnored: return "punchIgnored";
        case FrontDrop::noVideoTarget: return "noVideoTarget";
        case FrontDrop::relayBlockIgnored: return "relayBlockIgnored";
        case FrontDrop::pairingCapReached: return "pairingCapReached";
        case FrontDrop::laneTaken: return "laneTaken";
        case FrontDrop::serviceAddress: return "serviceAddress";
    }
    return "unknown";
}

// The front door's work, one struct per effect.
struct ForwardAction {  // relay the current datagram into the lane's loopback socket aimed at `target`
    LaneNumber lane = 0;
    std::uint16_t target = 0;
    friend bool operator==(const ForwardAction&, const ForwardAction&) = default;
};
struct SendAction {  // send from the public port
    std::vector<std::uint8_t> bytes;
    protocol::ReachEndpoint to;
    friend bool operator==(const SendAction&, const SendAction&) = default;
};
struct PunchAction {  // punch each endpoint at +0, +50 and +150 ms
    std::vector<protocol::ReachEndpoint> endpoints;
    friend bool operator==(const PunchAction&, const PunchAction&) = default;
};
struct StunAction {  // to the reflector
    std::vector<std::uint8_t> bytes;
    protocol::ReachEndpoint from;
    friend bool operator==(const StunAction&, const StunAction&) = default;
};
struct VoruAction {  // to the rendezvous client
    std::vector<std::uint8_t> bytes;
    protocol::ReachEndpoint from;
    friend bool operator==(const VoruAction&, const VoruAction&) = default;
};
struct PairingKnockAction {  // to the newest open pairing generation's handler
    std::vector<std::uint8_t> bytes;
    protocol::ReachEndpoint from;
    friend bool operator==(const PairingKnockAction&, const PairingKnockAction&) = default;
};
struct AdmittedAction {  // a knock of this device admitted endpoints (all IPv4 when ipv4Only)
    transport::DeviceID device;
    bool ipv4Only = false;
    friend bool operator==(const AdmittedAction&, const AdmittedAction&) = default;
};
struct CloseLaneAction {  // close the lane's loopback socket and forget it
    LaneNumber lane = 0;
    friend bool operator==(const CloseLaneAction&, const CloseLaneAction&) = default;
};
struct NoAction {
    friend bool operator==(const NoAction&, const NoAction&) = default;
};
using FrontAction = std::variant<ForwardAction, SendAction, PunchAction, StunAction, VoruAction, PairingKnockAction,
                                 AdmittedAction, CloseLaneAction, NoAction>;
using FrontActions = std::vector<FrontAction>;

class FrontRouter {
public:
    // One public endpoint tied to one loopback socket of the front door.
    struct Lane {
        LaneKind kind = LaneKind::quic;
        protocol::ReachEndpoint source;
        std::optional<transport::DeviceID> device;
        std::optional<SessionID> sessionID;
        std::optional<std::uint64_t> expiresAt;  // uptime; none: lives until closed
        std::optional<PairingAdmissionID> pairing;
        bool pairingBound = false;
    };
    // A public endpoint allowed, for a short time, to open a lane.
    struct Admission {
        std::optional<transport::DeviceID> device;  // none for a pairing admission
        protocol::KnockCandidate::Kind kind = protocol::KnockCandidate::Kind::quic;
        std::uint64_t expiresAt = 0;  // uptime
        std::optional<PairingAdmissionID> pairing;
    };
    // What one accepted pairing knock admitted.
    struct PairingAdmitted {
        PairingAdmissionID admission;
        std::vector<protocol::ReachEndpoint> endpoints;
        // Every endpoint is IPv4 (true for none).
        bool ipv4Only() const noexcept;
        // Some endpoints, all IPv4, one of them global: the peer needs this computer's router mapping.
        bool needsMapping() const noexcept;
    };

    using Drops = DropTable<FrontDrop, 9>;
    // Fills every knock reply; called on the front door's queue, never calls back into the front door.
    using ReplyBuilder = std::function<protocol::KnockReply(protocol::KnockReply)>;
    using RandomSource = std::function<void(std::span<std::uint8_t>)>;

    static constexpr std::uint64_t admissionMillis = 30'000;
    static constexpr std::size_t maxPeers = 16;
    // One device never holds more: its newest knock replaces its own oldest admission.
    static constexpr std::size_t maxPeersPerDevice = 8;
    static constexpr std::uint64_t pairingEndpointsPerWindow = 24;
    static constexpr std::uint64_t boundPairingMillis = 60'000;

    // `random` gives reply nonces; by default the system generator.
    FrontRouter(std::uint16_t quicPort, MoveGate moves, RandomSource random = {});

    // expire(now), then the routing of one datagram; the actions of both in order. The second form
    // appends to `out` (which it does not clear), so a caller can reuse one buffer.
    FrontActions inbound(std::span<const std::uint8_t> datagram, const protocol::ReachEndpoint& source,
                         const ReachNow& now);
    void inbound(std::span<const std::uint8_t> datagram, const protocol::ReachEndpoint& source, const ReachNow& now,
                 FrontActions& out);
    // Drops expired admissions and closes expired lanes in ascending number.
    FrontActions expire(const ReachNow& now);
    void expire(const ReachNow& now, FrontActions& out);

    // Where what comes back out of a lane goes.
    std::optional<protocol::ReachEndpoint> outbound(LaneNumber lane) const;
    // Ties an unbound QUIC lane of the device (or a confirmed pairing lane) to an authenticated session.
    bool bind(LaneNumber lane, const protocol::MoveToken& token, const transport::DeviceID& device);
    // Forgets a session's move state and video target and closes its lanes.
    FrontActions unbind(const SessionID& sessionID);
    void setVideoTarget(const SessionID& sessionID, std::optional<std::uint16_t> port);
    // Drops the device's admissions and its lanes that carry no session.
    FrontActions forget(const transport::DeviceID& device);
    // Removes one lane (if it exists) and gives its closeLane.
    FrontAction close(LaneNumber lane);
    void countDrop(FrontDrop drop) noexcept { drops_.add(drop); }
    bool isHeldByAnotherSession(const protocol::ReachEndpoint& endpoint, const SessionID& sessionID) const;

    // Typed pairing through the front door.
    std::uint64_t beginPairing();
    std::optional<PairingAdmitted> admitPairing(const std::vector<protocol::TypedPairing::Candidate>& candidates,
                                                const ReachNow& now, std::uint64_t generation);
    std::optional<PairingAdmissionID> pairingAdmission(LaneNumber lane) const;
    FrontActions stopPairing(std::optional<PairingAdmissionID> keeping, std::uint64_t generation);
    void bindPairing(PairingAdmissionID admission, const ReachNow& now, bool untilClosed);
    FrontActions endPairing(std::uint64_t generation);
    FrontActions closePairingLane(LaneNumber lane);
    // Closes every device admission and lane (their sessions forgotten); pairing traffic carries on.
    FrontActions keepOnlyPairing();
    bool pairingNeedsIPv4() const;
    bool isPairingOpen() const noexcept { return !openGenerations_.empty(); }
    std::optional<std::uint64_t> pairingGeneration() const;

    std::size_t admittedCount() const noexcept { return admissions_.size(); }
    std::size_t laneCount() const noexcept { return lanes_.size(); }
    const std::unordered_map<protocol::ReachEndpoint, Admission>& admissions() const noexcept { return admissions_; }
    const std::map<LaneNumber, Lane>& lanes() const noexcept { return lanes_; }
    const std::vector<std::uint64_t>& openGenerations() const noexcept { return openGenerations_; }
    const std::unordered_map<SessionID, std::uint16_t, ByteArrayHash>& videoTargets() const noexcept {
        return videoTargets_;
    }
    const Drops& drops() const noexcept { return drops_; }
    std::uint64_t forwardedIn() const noexcept { return forwardedIn_; }
    std::uint64_t consumed() const noexcept { return consumed_; }

    KnockGate& knocks() noexcept { return knocks_; }
    const KnockGate& knocks() const noexcept { return knocks_; }
    MoveGate& moves() noexcept { return moves_; }
    const MoveGate& moves() const noexcept { return moves_; }
    const std::unordered_set<protocol::ReachEndpoint>& voruEndpoints() const noexcept { return voruEndpoints_; }
    void setVoruEndpoints(std::unordered_set<protocol::ReachEndpoint> endpoints) { voruEndpoints_ = std::move(endpoints); }
    const std::unordered_set<protocol::ReachAddress>& relayAddresses() const noexcept { return relayAddresses_; }
    void setRelayAddresses(std::unordered_set<protocol::ReachAddress> addresses) {
        relayAddresses_ = std::move(addresses);
    }
    std::uint16_t quicPort() const noexcept { return quicPort_; }
    void setQuicPort(std::uint16_t port) noexcept { quicPort_ = port; }
    const ReplyBuilder& replyBuilder() const noexcept { return replyBuilder_; }
    void setReplyBuilder(ReplyBuilder builder) { replyBuilder_ = std::move(builder); }

private:
    using MovePeek = std::pair<protocol::MoveMessage::Kind, SessionID>;

    void rendezvous(std::span<const std::uint8_t> datagram, const protocol::ReachEndpoint& source, const ReachNow& now,
                    FrontActions& out);
    void knock(std::span<const std::uint8_t> datagram, const protocol::ReachEndpoint& source, const ReachNow& now,
               FrontActions& out);
    void fromLane(LaneNumber number, std::span<const std::uint8_t> datagram, const protocol::ReachEndpoint& source,
                  const ReachNow& now, FrontActions& out);
    void fromAdmitted(const Admission& admission, std::span<const std::uint8_t> datagram,
                      const protocol::ReachEndpoint& source, const ReachNow& now, FrontActions& out);
    void move(const MovePeek& peeked, std::span<const std::uint8_t> datagram, const protocol::ReachEndpoint& source,
              const ReachNow& now, FrontActions& out);
    void repoint(const SessionID& sessionID, LaneKind kind, const protocol::ReachEndpoint& peer, FrontActions& out);
    // Admits one accepted knock candidate for a device; false when there is no room.
    bool admitForDevice(const transport::DeviceID& device, const protocol::KnockCandidate& candidate,
                        std::uint64_t expiresAt, std::span<const protocol::ReachEndpoint> admittedNow);
    std::unordered_set<protocol::ReachAddress> serviceAddresses() const;
    // Closes, in ascending number, every lane the test picks.
    void closeLanes(const std::function<bool(const Lane&)>& shouldClose, FrontActions& out);
    void noteExpiry(std::uint64_t at) noexcept;

    KnockGate knocks_;
    MoveGate moves_;
    std::unordered_set<protocol::ReachEndpoint> voruEndpoints_;
    std::unordered_set<protocol::ReachAddress> relayAddresses_;
    std::uint16_t quicPort_ = 0;
    std::unordered_map<protocol::ReachEndpoint, Admission> admissions_;
    std::map<LaneNumber, Lane> lanes_;
    std::unordered_map<protocol::ReachEndpoint, LaneNumber> laneBySource_;
    std::vector<std::uint64_t> openGenerations_;
    std::uint64_t nextPairing_ = 1;
    std::uint64_t nextGeneration_ = 1;
    std::unordered_map<std::uint64_t, std::uint64_t> pairingEndpointsAdmitted_;
    std::unordered_map<SessionID, std::uint16_t, ByteArrayHash> videoTargets_;
    LaneNumber nextLane_ = 1;
    Drops drops_;
    std::uint64_t forwardedIn_ = 0;
    std::uint64_t consumed_ = 0;
    ReplyBuilder replyBuilder_;
    RandomSource random_;
    // No admission or lane expires before this uptime; lets the per-datagram expiry skip its scan.
    std::optional<std::uint64_t> earliestExpiry_;
};

}  // namespace velmor::reach
