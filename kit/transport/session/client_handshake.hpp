#pragma once
// The rules of the device end of a session, without I/O: it cuts the host's bytes into messages, runs the
// hello, challenge, proof and verdict against the credentials it was given, keeps the handshake deadline
// and judges every later message. The session's actor feeds it bytes and time and carries out its answers.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "kit/protocol/frame_decoder.hpp"
#include "kit/protocol/message.hpp"
#include "kit/transport/core/identity.hpp"
#include "kit/transport/session/client_configuration.hpp"
#include "kit/transport/session/session_frames.hpp"

namespace velmor::transport {

struct ClientEnd {  // the session ends with this error, sending the farewell first
    ClientSessionError error;
    std::optional<protocol::Message> farewell;
};
struct ClientPong {  // written straight to the control stream; a failure is ignored
    protocol::Message pong;
};
struct ClientTakePong {  // the answer to one of the device's pings
    protocol::Pong pong;
};
struct ClientDeliver {  // a message of the accepted device's session, for the owner
    protocol::Message message;
};
struct ClientProof {  // sent at once; a pairing then waits for the host's owner
    protocol::Message proof;
    bool pairing = false;
};
struct ClientReady {  // the host accepted the device: the input stream opens and `connect` returns
    ClientEstablished established;
};
using ClientStep = std::variant<ClientEnd, ClientPong, ClientTakePong, ClientDeliver, ClientProof, ClientReady>;

class ClientHandshake {
public:
    ClientHandshake(ClientIdentity identity, const ClientConfiguration& configuration);

    ClientSessionState state() const noexcept { return state_; }
    // The handshake opens with these credentials: the hello (`hello()`) goes out and the host's is awaited.
    void open(ClientCredentials credentials);
    protocol::Message hello() const { return protocol::Message(ours_); }
    // The host has until `now` plus the handshake time-out to accept the device.
    void startDeadline(std::chrono::nanoseconds now) { deadline_ = now + handshakeTimeout_; }
    std::optional<std::chrono::nanoseconds> deadline() const noexcept { return deadline_; }
    // The ending due at `now`, once: after the deadline, unless ready or closed.
    std::optional<ClientStep> expire(std::chrono::nanoseconds now);

    // The messages one chunk of a channel completed; nothing when the bytes do not form frames, which
    // `violation()` ends.
    std::optional<std::vector<protocol::Message>> decode(protocol::Channel channel, std::span<const std::uint8_t> bytes);
    // One message from the host in arrival order; `nowMicros` stamps a pong.
    std::optional<ClientStep> handle(protocol::Message message, std::uint64_t nowMicros);
    static ClientEnd violation();

    // Marks the session closed; answers the state it had.
    ClientSessionState close() noexcept;
    bool hasSentProof() const noexcept { return hasSentProof_; }

private:
    std::optional<ClientStep> byState(protocol::Message message);
    std::optional<ClientStep> present(const protocol::AuthChallenge& challenge);
    std::optional<ClientStep> pairingAnswered(const protocol::PairResponse& response);
    std::optional<ClientStep> authenticationAnswered(const protocol::AuthResult& result);
    ClientReady ready(DeviceID device, CertificateFingerprint fingerprint);

    ClientIdentity identity_;
    std::uint16_t protocolVersion_;
    protocol::Hello ours_;
    std::chrono::nanoseconds handshakeTimeout_;

    ClientSessionState state_ = ClientSessionState::idle;
    protocol::FrameDecoder controlDecoder_{protocol::Channel::control};
    protocol::FrameDecoder inputDecoder_{protocol::Channel::input};
    std::optional<std::chrono::nanoseconds> deadline_;
    std::optional<ClientCredentials> credentials_;
    std::optional<protocol::Capabilities> capabilities_;
    protocol::PeerCapabilities hostCapabilities_{""};
    bool hasSentProof_ = false;
};

}  // namespace velmor::transport
