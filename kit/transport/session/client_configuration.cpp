/*
 * Derives the settings for a pairing that waits on a person, and builds the session's error
 * values. An error keeps its kind, an optional status or reason in a variant, and a description
 * put together once at construction, so that what() can return it without allocating.
 */
#include "kit/transport/session/client_configuration.hpp"

#include <algorithm>
#include <stdexcept>

namespace velmor::transport {

ClientConfiguration ClientConfiguration::waitingForOwner() const {
    ClientConfiguration copy = *this;
    // The longer limit wins: the default 10 s becomes 75 s, while a configured 120 s stays. The
    // keepalive and grace below replace whatever was set.
    copy.handshakeTimeout = std::max<std::chrono::nanoseconds>(handshakeTimeout, ownerWaitTimeout);
    copy.verdictKeepalive = ownerWaitKeepalive;
    copy.cancelClosesHandshake = true;
    copy.cancelGrace = ownerWaitCancelGrace;
    return copy;
}

std::string_view name(ClientSessionState state) noexcept {
    switch (state) {
    case ClientSessionState::idle: return "idle";
    case ClientSessionState::awaitingHello: return "awaitingHello";
    case ClientSessionState::awaitingChallenge: return "awaitingChallenge";
    case ClientSessionState::awaitingVerdict: return "awaitingVerdict";
    case ClientSessionState::ready: return "ready";
    case ClientSessionState::closed: return "closed";
    }
    // Reached only by a value outside the enumerators, such as one from a cast.
    return "unknown";
}

// The description is the kind's name, followed by the carried value's name in brackets if there is
// one; a timeout reads just "timeout".
ClientSessionError::ClientSessionError(Kind kind, Value value)
    : kind_(kind), value_(value), description_(name(kind)) {
    if (const auto* s = std::get_if<protocol::PairResponse::Status>(&value_)) {
        description_ += "(" + std::string(protocol::name(*s)) + ")";
    } else if (const auto* s = std::get_if<protocol::AuthResult::Status>(&value_)) {
        description_ += "(" + std::string(protocol::name(*s)) + ")";
    } else if (const auto* r = std::get_if<protocol::Disconnect::Reason>(&value_)) {
        description_ += "(" + std::string(protocol::name(*r)) + ")";
    }
}

// Rejects the three kinds whose status or reason would be missing. Their static factories use the
// private constructor and so bypass this check.
ClientSessionError::ClientSessionError(Kind kind) : ClientSessionError(kind, std::monostate{}) {
    if (kind == Kind::pairingRefused || kind == Kind::authenticationRefused || kind == Kind::remoteDisconnected) {
        throw std::invalid_argument("ClientSessionError: this case carries a value");
    }
}

// Decided by the type held in the variant, not by kind_; for an error carrying something else, or
// nothing, the result is empty.
std::optional<protocol::PairResponse::Status> ClientSessionError::pairStatus() const noexcept {
    if (const auto* s = std::get_if<protocol::PairResponse::Status>(&value_)) return *s;
    return std::nullopt;
}

std::optional<protocol::AuthResult::Status> ClientSessionError::authStatus() const noexcept {
    if (const auto* s = std::get_if<protocol::AuthResult::Status>(&value_)) return *s;
    return std::nullopt;
}

std::optional<protocol::Disconnect::Reason> ClientSessionError::disconnectReason() const noexcept {
    if (const auto* r = std::get_if<protocol::Disconnect::Reason>(&value_)) return *r;
    return std::nullopt;
}

std::string_view name(ClientSessionError::Kind kind) noexcept {
    using K = ClientSessionError::Kind;
    switch (kind) {
    case K::pairingRefused: return "pairingRefused";
    case K::authenticationRefused: return "authenticationRefused";
    case K::remoteDisconnected: return "remoteDisconnected";
    case K::updateHostApp: return "updateHostApp";
    case K::updateClientApp: return "updateClientApp";
    case K::noCommonCodec: return "noCommonCodec";
    case K::invalidPeer: return "invalidPeer";
    case K::protocolViolation: return "protocolViolation";
    case K::timeout: return "timeout";
    case K::connectionClosed: return "connectionClosed";
    case K::disconnectedLocally: return "disconnectedLocally";
    case K::invalidState: return "invalidState";
    case K::signingFailed: return "signingFailed";
    case K::noAllowedAddress: return "noAllowedAddress";
    case K::receiveBufferOverflow: return "receiveBufferOverflow";
    }
    return "unknown";
}

}  // namespace velmor::transport
