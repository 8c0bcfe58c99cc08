#pragma once
// The rules of the host end of a session, without I/O: it cuts each channel's bytes into messages, judges
// every message against the session's state (hello, challenge, pair-or-authenticate, the limits before
// authentication, the handshake deadline) and answers with what the session is to do. The session's actor
// feeds it bytes and time and carries out the answers; the waits on the authority and its stores stay there.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kit/protocol/frame_decoder.hpp"
#include "kit/protocol/message.hpp"
#include "kit/transport/core/identity.hpp"
#include "kit/transport/session/host_configuration.hpp"
#include "kit/transport/session/session_frames.hpp"
#include "kit/transport/session/session_reasons.hpp"

namespace velmor::transport {

struct HostSessionState {
    enum class Kind : std::uint8_t { idle, awaitingHello, awaitingCredentials, verifying, authenticated, closed };
    Kind kind = Kind::idle;
    std::optional<DeviceID> device;  // authenticated only

    static HostSessionState authenticated(DeviceID d) { return {Kind::authenticated, d}; }
    friend bool operator==(const HostSessionState&, const HostSessionState&) = default;
};

// What the session does next. Every send failure of `HostReply` ends the session with `transportFailed`.
struct HostReject {  // a `rejected` event, then shut and conclude with the farewell
    RejectionReason reason;
    std::optional<protocol::Message> farewell;
};
struct HostEnd {  // shut and conclude without a `rejected` event
    SessionCloseReason reason;
    std::optional<protocol::Message> farewell;
};
struct HostReply {  // one message to the device within the send time-out
    protocol::Message message;
};
struct HostDeliver {  // an authenticated device's message for the owner
    protocol::Message message;
};
struct HostHelloTaken {};  // tell the authority, then send `challengeMessage()` while still awaiting credentials
struct HostPairing {       // the request is well signed: tokens, room, owner and store come next
    protocol::PairRequest request;
    DeviceID device;
};
struct HostLookUp {  // find the device's stored key, then `checkProof`
    DeviceID device;
    std::vector<std::uint8_t> signature;
};
using HostStep = std::variant<HostReject, HostEnd, HostReply, HostDeliver, HostHelloTaken, HostPairing, HostLookUp>;

class HostHandshake {
public:
    explicit HostHandshake(const HostConfiguration& configuration);

    const HostSessionState& state() const noexcept { return state_; }
    // The handshake opens: a hello is awaited.
    void open() { state_ = {HostSessionState::Kind::awaitingHello, std::nullopt}; }
    // The device has until `now` plus the handshake time-out to be authenticated.
    void startDeadline(std::chrono::nanoseconds now) { deadline_ = now + handshakeTimeout_; }
    std::optional<std::chrono::nanoseconds> deadline() const noexcept { return deadline_; }
    // The refusal due at `now`, once: after the deadline, unless authenticated or waiting for the owner.
    std::optional<HostStep> expire(std::chrono::nanoseconds now);

    // The messages one chunk of a channel completed; nothing when the channel's bytes do not form frames,
    // which `malformed()` refuses.
    std::optional<std::vector<protocol::Message>> decode(protocol::Channel channel, std::span<const std::uint8_t> bytes);
    static HostReject malformed();
    // One message in arrival order; `nowMicros` stamps a pong.
    std::optional<HostStep> handle(protocol::Message message, std::uint64_t nowMicros);

    protocol::Message challengeMessage() const { return protocol::Message(protocol::AuthChallenge{challenge_}); }
    // Nothing when `signature` proves the stored key answered this session's challenge.
    std::optional<HostReject> checkProof(const DeviceID& device, std::span<const std::uint8_t> publicKey,
                                         std::span<const std::uint8_t> signature) const;
    static HostReject refusePairing(protocol::PairResponse::Status status);
    static HostReject refuseAuthentication(protocol::AuthResult::Status status);
    static HostReject reject(RejectionReason::Kind kind, protocol::Disconnect::Reason farewell);

    // False when the session was no longer verifying.
    bool authenticate(DeviceID device);
    // False, changing nothing, when already closed.
    bool close();
    // A typed-code pairing lets only hello, pair request, ping and disconnect through before authentication.
    void restrictToPairing() noexcept { pairingOnly_ = true; }
    void setAwaitingOwner(bool awaiting) noexcept { awaitingOwner_ = awaiting; }
    bool isAwaitingOwner() const noexcept { return awaitingOwner_; }

    const std::optional<protocol::Capabilities>& capabilities() const noexcept { return capabilities_; }
    const std::optional<protocol::PeerCapabilities>& peerCapabilities() const noexcept { return peerCapabilities_; }
    const std::string& peerAppVersion() const noexcept { return peerAppVersion_; }
    // The negotiated capabilities let several devices share this computer.
    bool shares() const;
    std::int64_t droppedUnauthenticatedCount() const noexcept { return droppedUnauthenticated_; }
    std::int64_t unauthenticatedPingCount() const noexcept { return unauthenticatedPings_; }

private:
    std::optional<HostStep> beforeAuthentication(protocol::Message message, std::uint64_t nowMicros);
    std::optional<HostStep> authenticated(protocol::Message message, std::uint64_t nowMicros);
    std::optional<HostStep> negotiate(const protocol::Hello& hello);
    std::optional<HostStep> pair(protocol::PairRequest request);
    std::optional<HostStep> lookUp(const protocol::AuthResponse& response);
    HostReply pong(const protocol::Ping& ping, std::uint64_t nowMicros) const;

    std::uint16_t protocolVersion_;
    protocol::Hello ours_;
    CertificateFingerprint hostFingerprint_;
    std::int64_t unauthenticatedMessageLimit_;
    std::int64_t unauthenticatedPingLimit_;
    std::chrono::nanoseconds handshakeTimeout_;

    HostSessionState state_;
    protocol::FrameDecoder controlDecoder_{protocol::Channel::control};
    protocol::FrameDecoder inputDecoder_{protocol::Channel::input};
    std::optional<std::chrono::nanoseconds> deadline_;
    std::int64_t droppedUnauthenticated_ = 0;
    std::int64_t unauthenticatedPings_ = 0;
    std::optional<protocol::Capabilities> capabilities_;
    std::optional<protocol::PeerCapabilities> peerCapabilities_;
    std::string peerAppVersion_;
    std::vector<std::uint8_t> challenge_;
    bool pairingOnly_ = false;
    bool awaitingOwner_ = false;
};

}  // namespace velmor::transport
