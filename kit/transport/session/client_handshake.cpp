/*
 * Turns each decoded host message into at most one step for the session to carry out, such as an
 * ending, a pong, a proof or a delivery. handle() first answers what does not depend on the state
 * and passes the rest to byState(), where state_ decides which message may come next. The hello
 * fixes the capabilities, the challenge leads through present() to a signed proof, and the verdict
 * is checked against the credentials that made that proof. A message that does not fit ends in
 * violation(). open() has to come first, as it stores the credentials and leaves idle.
 */
#include "kit/transport/session/client_handshake.hpp"

#include "kit/protocol/protocol_limits.hpp"
#include "kit/transport/core/transport_support.hpp"

namespace velmor::transport {

namespace {

using protocol::Disconnect;
using protocol::Message;
using protocol::MessageType;
using ErrorKind = ClientSessionError::Kind;
using State = ClientSessionState;

// The host's own refusal in the device's terms. The return after the switch is needed because an
// enum can hold a value that matches no case; such a reason counts as invalidPeer.
ClientSessionError fromReject(protocol::VersionReject::Reason reason) {
    switch (reason) {
        case protocol::VersionReject::Reason::hostTooOld:
            return ClientSessionError(ErrorKind::updateHostApp);
        case protocol::VersionReject::Reason::clientTooOld:
            return ClientSessionError(ErrorKind::updateClientApp);
        case protocol::VersionReject::Reason::noCommonCodec:
            return ClientSessionError(ErrorKind::noCommonCodec);
        case protocol::VersionReject::Reason::invalidHello:
            return ClientSessionError(ErrorKind::invalidPeer);
    }
    return ClientSessionError(ErrorKind::invalidPeer);
}

// Our check of the host's hello, where fromReject() carries the host's check of ours. byState()
// calls it for incompatible results only, so the compatible case merely completes the switch.
ClientSessionError fromCompatibility(protocol::VersionCompatibility::Kind kind) {
    switch (kind) {
        case protocol::VersionCompatibility::Kind::updateHostApp:
            return ClientSessionError(ErrorKind::updateHostApp);
        case protocol::VersionCompatibility::Kind::updateClientApp:
            return ClientSessionError(ErrorKind::updateClientApp);
        case protocol::VersionCompatibility::Kind::noCommonCodec:
            return ClientSessionError(ErrorKind::noCommonCodec);
        case protocol::VersionCompatibility::Kind::invalidRoles:
        case protocol::VersionCompatibility::Kind::compatible:
            break;
    }
    return ClientSessionError(ErrorKind::invalidPeer);
}

Message farewell(Disconnect::Reason reason) { return Message(Disconnect{reason, {}}); }

}  // namespace

// The hello in ours_ and protocolVersion_ take the same configured version, so the version
// announced to the host is also the one signed into both transcripts.
ClientHandshake::ClientHandshake(ClientIdentity identity, const ClientConfiguration& configuration)
    : identity_(std::move(identity)),
      protocolVersion_(configuration.protocolVersion),
      ours_{configuration.protocolVersion, protocol::PeerRole::client, configuration.appVersion,
            configuration.capabilities},
      handshakeTimeout_(configuration.handshakeTimeout) {}

// Leaves state_ as it is: the session becomes closed only when its owner calls close() while
// carrying out the ending.
ClientEnd ClientHandshake::violation() {
    return {ClientSessionError(ErrorKind::protocolViolation), farewell(Disconnect::Reason::protocolViolation)};
}

void ClientHandshake::open(ClientCredentials credentials) {
    credentials_ = std::move(credentials);
    state_ = State::awaitingHello;
}

ClientSessionState ClientHandshake::close() noexcept {
    const auto previous = state_;
    state_ = State::closed;
    return previous;
}

std::optional<ClientStep> ClientHandshake::expire(std::chrono::nanoseconds now) {
    // Due from the deadline itself on: with a deadline of 10 s, a `now` of 10 s passes and 9.9 s
    // does not. Nothing expires before startDeadline().
    if (!deadline_ || now < *deadline_) return std::nullopt;
    // Cleared before the state is looked at, so a deadline that passes in ready is used up as
    // well.
    deadline_.reset();
    if (state_ == State::ready || state_ == State::closed) return std::nullopt;
    return ClientEnd{ClientSessionError(ErrorKind::timeout), farewell(Disconnect::Reason::userRequested)};
}

std::optional<std::vector<Message>> ClientHandshake::decode(protocol::Channel channel,
                                                            std::span<const std::uint8_t> bytes) {
    // A chunk may end in the middle of a frame, so the channels must not share a decoder: their
    // bytes arrive independently and would be mixed into one frame.
    return decodeFrames(channel == protocol::Channel::control ? controlDecoder_ : inputDecoder_, bytes);
}

std::optional<ClientStep> ClientHandshake::handle(Message message, std::uint64_t nowMicros) {
    // Checked before the state, so a message that only a device may send is a violation even in
    // ready.
    if (protocol::direction(message.type()) == protocol::MessageDirection::clientToHost) return violation();
    // Neither a reject nor a disconnect is answered with a farewell, as the host has already ended
    // the session from its side.
    if (const auto* reject = message.as<protocol::VersionReject>()) return ClientEnd{fromReject(reject->reason), {}};
    if (const auto* ping = message.as<protocol::Ping>()) {
        return ClientPong{Message(protocol::Pong::replyingTo(*ping, nowMicros, nowMicros))};
    }
    if (const auto* pong = message.as<protocol::Pong>()) return ClientTakePong{*pong};
    if (const auto* d = message.as<Disconnect>()) return ClientEnd{ClientSessionError::remoteDisconnected(d->reason), {}};
    return byState(std::move(message));
}

std::optional<ClientStep> ClientHandshake::byState(Message message) {
    const auto type = message.type();
    switch (state_) {
        case State::awaitingHello: {
            const auto* hello = message.as<protocol::Hello>();
            if (!hello) break;
            const auto compatibility = ours_.compatibility(*hello);
            if (compatibility.kind != protocol::VersionCompatibility::Kind::compatible) {
                return ClientEnd{fromCompatibility(compatibility.kind), {}};
            }
            // The hello yields no step: the agreed capabilities are kept for ready(), and the host
            // speaks next with its challenge.
            capabilities_ = compatibility.agreed;
            hostCapabilities_ = protocol::PeerCapabilities(hello->appVersion);
            state_ = State::awaitingChallenge;
            return std::nullopt;
        }
        case State::awaitingChallenge: {
            const auto* challenge = message.as<protocol::AuthChallenge>();
            if (!challenge) break;
            // Moved on before the proof is built, so a second challenge is a violation and cannot
            // obtain another signature.
            state_ = State::awaitingVerdict;
            hasSentProof_ = true;
            return present(*challenge);
        }
        // Both kinds of verdict are taken here; the method each goes to rejects the one that does
        // not match the credentials.
        case State::awaitingVerdict:
            if (const auto* response = message.as<protocol::PairResponse>()) return pairingAnswered(*response);
            if (const auto* result = message.as<protocol::AuthResult>()) return authenticationAnswered(*result);
            break;
        case State::ready:
            // These types need a host whose hello named a reach-capable app version; from another
            // host they are a violation.
            if ((type == MessageType::reachKey || type == MessageType::reachInfo || type == MessageType::moveToken) &&
                !hostCapabilities_.isReachCapable()) {
                break;
            }
            if (!message.requiresAuthentication()) break;
            return ClientDeliver{std::move(message)};
        case State::idle:
        case State::closed:
            break;
    }
    return violation();
}

std::optional<ClientStep> ClientHandshake::present(const protocol::AuthChallenge& challenge) {
    if (!credentials_) return ClientEnd{ClientSessionError(ErrorKind::invalidState), {}};
    // Stays empty when no transcript can be made or signing throws a support::Error, and both
    // cases end as signingFailed below.
    std::optional<Message> proof;
    bool pairing = false;
    try {
        if (const auto* paired = std::get_if<ClientCredentials::Paired>(&credentials_->value)) {
            // Signing the host's fingerprint and nonce ties the proof to this host and this
            // challenge.
            const auto transcript =
                AuthTranscript::make(protocolVersion_, paired->hostFingerprint, paired->deviceID, challenge.nonce);
            if (transcript) {
                const auto id = paired->deviceID.bytes();
                proof.emplace(protocol::AuthResponse{std::vector<std::uint8_t>(id.begin(), id.end()),
                                                     identity_.signature(*transcript)});
            }
        } else {
            const auto& p = std::get<ClientCredentials::Pairing>(credentials_->value);
            pairing = true;
            const auto publicKey = identity_.publicKey();
            const auto transcript =
                PairingTranscript::make(protocolVersion_, p.payload.hostFingerprint, p.payload.token, publicKey);
            if (transcript) {
                // The name is cut to the protocol's byte limit, so a long one is shortened and
                // does not stop the pairing.
                proof.emplace(protocol::PairRequest{
                    p.payload.token, publicKey,
                    truncatedToUTF8Bytes(p.deviceName, protocol::ProtocolLimits::deviceNameBytes),
                    identity_.signature(*transcript)});
            }
        }
    } catch (const support::Error&) {
        proof.reset();
    }
    if (!proof) {
        return ClientEnd{ClientSessionError(ErrorKind::signingFailed), farewell(Disconnect::Reason::internalError)};
    }
    return ClientProof{std::move(*proof), pairing};
}

std::optional<ClientStep> ClientHandshake::pairingAnswered(const protocol::PairResponse& response) {
    // Null without credentials as well as for a paired device, which has not asked to be paired;
    // both make this verdict a violation.
    const auto* pairing = credentials_ ? std::get_if<ClientCredentials::Pairing>(&credentials_->value) : nullptr;
    if (!pairing) return violation();
    if (response.status != protocol::PairResponse::Status::accepted) {
        return ClientEnd{ClientSessionError::pairingRefused(response.status), {}};
    }
    const auto id = DeviceID::fromBytes(response.clientID);
    // The host must have accepted this very device. An ID that does not parse or names another one
    // must not lead to ready.
    if (!id || *id != identity_.deviceID()) return violation();
    return ready(*id, pairing->payload.hostFingerprint);
}

std::optional<ClientStep> ClientHandshake::authenticationAnswered(const protocol::AuthResult& result) {
    // The counterpart of pairingAnswered(). The device ID and fingerprint come from the
    // credentials, not from the host's message.
    const auto* paired = credentials_ ? std::get_if<ClientCredentials::Paired>(&credentials_->value) : nullptr;
    if (!paired) return violation();
    if (result.status != protocol::AuthResult::Status::accepted) {
        return ClientEnd{ClientSessionError::authenticationRefused(result.status), {}};
    }
    return ready(paired->deviceID, paired->hostFingerprint);
}

// The one place that enters ready. The hello step has filled capabilities_ by then, so the empty
// default is only a fallback.
ClientReady ClientHandshake::ready(DeviceID device, CertificateFingerprint fingerprint) {
    state_ = State::ready;
    return {ClientEstablished{device, fingerprint, capabilities_.value_or(protocol::Capabilities{}), hostCapabilities_}};
}

}  // namespace velmor::transport
