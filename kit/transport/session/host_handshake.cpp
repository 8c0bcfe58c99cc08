/*
 * Turns decoded messages and the passing of time into steps for the caller, moving one state
 * forward from awaiting a hello, through awaiting credentials and verifying, to authenticated.
 * Messages enter through `handle`, which picks the rules for before or after authentication. A
 * pair request or auth response only gets as far as verifying here: the caller finishes the check
 * and then calls `authenticate`. A refusal is just a returned value, so the state stays as it was
 * until the caller calls `close`.
 */
#include "kit/transport/session/host_handshake.hpp"

namespace velmor::transport {

namespace {

using protocol::Disconnect;
using protocol::Message;
using protocol::MessageType;
using Kind = HostSessionState::Kind;

}  // namespace

HostHandshake::HostHandshake(const HostConfiguration& configuration)
    : protocolVersion_(configuration.protocolVersion),
      ours_{configuration.protocolVersion, protocol::PeerRole::host, configuration.appVersion,
            configuration.capabilities},
      hostFingerprint_(configuration.hostFingerprint),
      unauthenticatedMessageLimit_(configuration.unauthenticatedMessageLimit),
      unauthenticatedPingLimit_(configuration.unauthenticatedPingLimit),
      handshakeTimeout_(configuration.handshakeTimeout) {}

HostReject HostHandshake::reject(RejectionReason::Kind kind, Disconnect::Reason farewell) {
    return {RejectionReason(kind), Message(Disconnect{farewell, {}})};
}

HostReject HostHandshake::refusePairing(protocol::PairResponse::Status status) {
    return {RejectionReason::pairingRefused(status),
            Message(protocol::PairResponse{status, std::vector<std::uint8_t>(16, 0)})};
}

HostReject HostHandshake::refuseAuthentication(protocol::AuthResult::Status status) {
    return {RejectionReason::authenticationRefused(status), Message(protocol::AuthResult{status})};
}

// False until a hello has been accepted, since the agreed capabilities are empty before that.
bool HostHandshake::shares() const {
    return capabilities_ && capabilities_->codecs.contains(protocol::VideoCodecSet::severalDevices);
}

// The caller may wait between the credentials and this call, and the session can close meanwhile.
// Accepting only the verifying state keeps a late approval from reviving a closed session, and the
// result tells the caller which happened.
bool HostHandshake::authenticate(DeviceID device) {
    if (state_.kind != Kind::verifying) return false;
    state_ = HostSessionState::authenticated(device);
    return true;
}

bool HostHandshake::close() {
    if (state_.kind == Kind::closed) return false;
    state_ = {Kind::closed, std::nullopt};
    return true;
}

// The deadline instant itself counts as late: one set at 0 s with a 10 s time-out yields nothing
// at 9.9 s and is due at 10 s. Clearing it before the state is looked at means it comes due once,
// even when no refusal follows because the owner is still deciding.
std::optional<HostStep> HostHandshake::expire(std::chrono::nanoseconds now) {
    if (!deadline_ || now < *deadline_) return std::nullopt;
    deadline_.reset();
    if (state_.kind == Kind::authenticated || state_.kind == Kind::closed || awaitingOwner_) return std::nullopt;
    return reject(RejectionReason::Kind::handshakeTimeout, Disconnect::Reason::notAuthenticated);
}

HostReject HostHandshake::malformed() {
    return reject(RejectionReason::Kind::malformedFrame, Disconnect::Reason::protocolViolation);
}

// Each decoder keeps its own channel's unfinished frame between chunks, so bytes of the two
// channels must not share one. Any channel other than control goes to the input decoder.
std::optional<std::vector<Message>> HostHandshake::decode(protocol::Channel channel,
                                                          std::span<const std::uint8_t> bytes) {
    return decodeFrames(channel == protocol::Channel::control ? controlDecoder_ : inputDecoder_, bytes);
}

// Messages that arrive before `open` or after `close` are dropped without an answer, so the rest
// of a decoded batch does no harm once the session has closed.
std::optional<HostStep> HostHandshake::handle(Message message, std::uint64_t nowMicros) {
    switch (state_.kind) {
        case Kind::authenticated:
            return authenticated(std::move(message), nowMicros);
        case Kind::idle:
        case Kind::closed:
            return std::nullopt;
        case Kind::awaitingHello:
        case Kind::awaitingCredentials:
        case Kind::verifying:
            break;
    }
    return beforeAuthentication(std::move(message), nowMicros);
}

// The device's sequence and send time go back unchanged so that it can match the pong to its ping.
// Both host times are the same reading, which counts the host's own handling as zero.
HostReply HostHandshake::pong(const protocol::Ping& ping, std::uint64_t nowMicros) const {
    return {Message(protocol::Pong{ping.sequence, ping.sentAtMicros, nowMicros, nowMicros})};
}

// Direction is judged first, so a message only a host may send is refused before its content
// matters. Pings are not counted here, unlike before authentication. Handshake messages such as a
// second hello fall through to the final refusal.
std::optional<HostStep> HostHandshake::authenticated(Message message, std::uint64_t nowMicros) {
    const auto type = message.type();
    if (protocol::direction(type) == protocol::MessageDirection::hostToClient) {
        return reject(RejectionReason::Kind::wrongDirection, Disconnect::Reason::protocolViolation);
    }
    if (const auto* d = message.as<Disconnect>()) return HostEnd{SessionCloseReason::remoteDisconnect(d->reason), {}};
    if (type == MessageType::pong) return std::nullopt;
    if (const auto* ping = message.as<protocol::Ping>()) return pong(*ping, nowMicros);
    if (message.requiresAuthentication()) return HostDeliver{std::move(message)};
    return reject(RejectionReason::Kind::unexpectedMessage, Disconnect::Reason::protocolViolation);
}

std::optional<HostStep> HostHandshake::beforeAuthentication(Message message, std::uint64_t nowMicros) {
    const auto type = message.type();
    // This stands ahead of the counting below, so in a pairing-only session a message that needs
    // authentication is refused at once instead of being dropped and counted.
    if (pairingOnly_ && type != MessageType::hello && type != MessageType::pairRequest && type != MessageType::ping &&
        type != MessageType::disconnect) {
        return reject(RejectionReason::Kind::unexpectedMessage, Disconnect::Reason::protocolViolation);
    }
    if (message.requiresAuthentication()) {
        // The count runs over the whole session and is not reset by a hello or credentials.
        if (++droppedUnauthenticated_ >= unauthenticatedMessageLimit_) {
            return reject(RejectionReason::Kind::unauthenticatedMessage, Disconnect::Reason::notAuthenticated);
        }
        return std::nullopt;
    }
    if (protocol::direction(type) == protocol::MessageDirection::hostToClient) {
        return reject(RejectionReason::Kind::wrongDirection, Disconnect::Reason::protocolViolation);
    }
    const auto unexpected = reject(RejectionReason::Kind::unexpectedMessage, Disconnect::Reason::protocolViolation);
    switch (type) {
        case MessageType::hello:
            if (state_.kind != Kind::awaitingHello) return unexpected;
            return negotiate(*message.as<protocol::Hello>());
        case MessageType::versionReject:
            // The device has already refused the version, so no farewell is sent.
            return HostReject{RejectionReason::versionMismatch(message.as<protocol::VersionReject>()->reason), {}};
        case MessageType::pairRequest:
            if (state_.kind != Kind::awaitingCredentials) return unexpected;
            // Leaving the awaiting state before the request is examined gives a session one
            // attempt: a second pair request or auth response, even after a failed first one, is
            // refused as unexpected.
            state_ = {Kind::verifying, std::nullopt};
            return pair(*message.as<protocol::PairRequest>());
        case MessageType::authResponse:
            if (state_.kind != Kind::awaitingCredentials) return unexpected;
            state_ = {Kind::verifying, std::nullopt};
            return lookUp(*message.as<protocol::AuthResponse>());
        case MessageType::ping:
            if (++unauthenticatedPings_ > unauthenticatedPingLimit_) {
                return reject(RejectionReason::Kind::tooManyPings, Disconnect::Reason::protocolViolation);
            }
            return pong(*message.as<protocol::Ping>(), nowMicros);
        case MessageType::pong:
            return std::nullopt;
        case MessageType::disconnect:
            return HostEnd{SessionCloseReason::remoteDisconnect(message.as<Disconnect>()->reason), {}};
        default:
            return unexpected;
    }
}

// An incompatible hello returns before anything is stored, leaving the state and capabilities
// untouched.
std::optional<HostStep> HostHandshake::negotiate(const protocol::Hello& hello) {
    const auto compatibility = ours_.compatibility(hello);
    if (const auto reason = compatibility.rejectReason()) {
        return HostReject{RejectionReason::versionMismatch(*reason),
                          Message(protocol::VersionReject{*reason, protocolVersion_})};
    }
    capabilities_ = compatibility.agreed;
    peerCapabilities_.emplace(hello.appVersion);
    peerAppVersion_ = hello.appVersion;
    // The challenge must exist before the caller sends `challengeMessage()`, and `checkProof`
    // later verifies against this same value.
    challenge_ = AuthTranscript::makeChallenge();
    state_ = {Kind::awaitingCredentials, std::nullopt};
    return HostHelloTaken{};
}

// Checks only the key's form and that the request is signed with that key over the version, host
// fingerprint, token and key. Whether the token is acceptable is left to the caller.
std::optional<HostStep> HostHandshake::pair(protocol::PairRequest request) {
    using Status = protocol::PairResponse::Status;
    if (!ClientIdentity::isValidPublicKey(request.publicKey)) return refusePairing(Status::invalidPublicKey);
    const auto transcript =
        PairingTranscript::make(protocolVersion_, hostFingerprint_, request.token, request.publicKey);
    if (!transcript || !transcript->isSigned(request.signature)) return refusePairing(Status::invalidSignature);
    // Derived from the public key before the request is moved into the step, as the key can't be
    // relied on afterwards.
    const auto device = DeviceID::fromPublicKey(request.publicKey);
    return HostPairing{std::move(request), device};
}

// The signature can't be checked yet, because the key to check it with is the stored one; it
// travels with the step until `checkProof`. An identifier that does not parse is answered as an
// unknown client.
std::optional<HostStep> HostHandshake::lookUp(const protocol::AuthResponse& response) {
    const auto id = DeviceID::fromBytes(response.clientID);
    if (!id) return refuseAuthentication(protocol::AuthResult::Status::unknownClient);
    return HostLookUp{*id, response.signature};
}

// Rebuilds the signed transcript from this session's own version, fingerprint and challenge, so a
// signature made for another challenge fails. It changes no state: after success the caller still
// has to call `authenticate`.
std::optional<HostReject> HostHandshake::checkProof(const DeviceID& device, std::span<const std::uint8_t> publicKey,
                                                    std::span<const std::uint8_t> signature) const {
    const auto transcript = AuthTranscript::make(protocolVersion_, hostFingerprint_, device, challenge_);
    if (!transcript || !transcript->isSigned(publicKey, signature)) {
        return refuseAuthentication(protocol::AuthResult::Status::invalidSignature);
    }
    return std::nullopt;
}

}  // namespace velmor::transport
