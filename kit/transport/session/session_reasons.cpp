/*
 * Builds the reason, event and error values that sessions report, and turns them into text. Each
 * reason or event pairs a kind with a variant holding the value that belongs to it; the accessors
 * read that variant through one helper and answer nothing when it holds another type. Descriptions
 * nest: an event label contains a reason's description, which may itself contain a rejection's.
 * The values are not changed once built, so they need no lock or order of calls.
 */
#include "kit/transport/session/session_reasons.hpp"

#include <ostream>
#include <stdexcept>

#include "kit/transport/core/transport.hpp"

namespace velmor::transport {

namespace {

// The qualified debugging form of a carried value: module, type path and case.
std::string qualified(protocol::VersionReject::Reason r) {
    return "VelmorKit.VersionReject.Reason." + std::string(protocol::name(r));
}
std::string qualified(protocol::PairResponse::Status s) {
    return "VelmorKit.PairResponse.Status." + std::string(protocol::name(s));
}
std::string qualified(protocol::AuthResult::Status s) {
    return "VelmorKit.AuthResult.Status." + std::string(protocol::name(s));
}
std::string qualified(protocol::Disconnect::Reason r) {
    return "VelmorKit.Disconnect.Reason." + std::string(protocol::name(r));
}

// Copies the value out, so the result does not depend on the lifetime of the variant. T must
// appear exactly once among the variant's types, or std::get_if does not compile.
template <class T, class Variant>
std::optional<T> valueIf(const Variant& v) noexcept {
    if (const auto* p = std::get_if<T>(&v)) return *p;
    return std::nullopt;
}

}  // namespace

std::string_view name(TransportCloseReason reason) noexcept {
    switch (reason) {
    case TransportCloseReason::normal: return "normal";
    case TransportCloseReason::addressRejected: return "addressRejected";
    case TransportCloseReason::versionMismatch: return "versionMismatch";
    case TransportCloseReason::authenticationFailed: return "authenticationFailed";
    case TransportCloseReason::protocolViolation: return "protocolViolation";
    case TransportCloseReason::revoked: return "revoked";
    case TransportCloseReason::failure: return "failure";
    }
    // Reached only by a number outside the enumerators. Leaving out a default label lets a
    // compiler that checks switches point to a newly added case.
    return "unknown";
}

RejectionReason::RejectionReason(Kind kind) : kind_(kind), value_(std::monostate{}) {
    // A plain kind converts to a reason implicitly, so a carrying kind could slip in here. It
    // would hold monostate, and description() would then print it without its status.
    if (kind == Kind::versionMismatch || kind == Kind::pairingRefused || kind == Kind::authenticationRefused) {
        throw std::invalid_argument("RejectionReason: this case carries a status");
    }
}

std::optional<protocol::VersionReject::Reason> RejectionReason::versionRejectReason() const noexcept {
    return valueIf<protocol::VersionReject::Reason>(value_);
}
std::optional<protocol::PairResponse::Status> RejectionReason::pairStatus() const noexcept {
    return valueIf<protocol::PairResponse::Status>(value_);
}
std::optional<protocol::AuthResult::Status> RejectionReason::authStatus() const noexcept {
    return valueIf<protocol::AuthResult::Status>(value_);
}

std::string RejectionReason::description() const {
    std::string text(name(kind_));
    // One variant holds at most one of the three statuses, so the order of these tests does not
    // matter. A plain kind passes them all and ends as its bare name.
    if (auto r = versionRejectReason()) return text + "(" + qualified(*r) + ")";
    if (auto s = pairStatus()) return text + "(" + qualified(*s) + ")";
    if (auto s = authStatus()) return text + "(" + qualified(*s) + ")";
    return text;
}

std::string_view name(RejectionReason::Kind kind) noexcept {
    using K = RejectionReason::Kind;
    switch (kind) {
    case K::versionMismatch: return "versionMismatch";
    case K::pairingRefused: return "pairingRefused";
    case K::authenticationRefused: return "authenticationRefused";
    case K::addressNotAllowed: return "addressNotAllowed";
    case K::unauthenticatedMessage: return "unauthenticatedMessage";
    case K::wrongDirection: return "wrongDirection";
    case K::malformedFrame: return "malformedFrame";
    case K::unexpectedMessage: return "unexpectedMessage";
    case K::handshakeTimeout: return "handshakeTimeout";
    case K::storeFailure: return "storeFailure";
    case K::tooManyHandshakes: return "tooManyHandshakes";
    case K::tooManyPings: return "tooManyPings";
    case K::tooManyDevices: return "tooManyDevices";
    }
    return "unknown";
}

SessionCloseReason::SessionCloseReason(Kind kind) : kind_(kind), value_(std::monostate{}) {
    // These kinds have to come from the static functions, which take the value along; otherwise
    // rejection() or disconnectReason() would be empty for them.
    if (kind == Kind::rejected || kind == Kind::remoteDisconnect || kind == Kind::localClose) {
        throw std::invalid_argument("SessionCloseReason: this case carries a value");
    }
}

std::optional<RejectionReason> SessionCloseReason::rejection() const noexcept { return valueIf<RejectionReason>(value_); }
// Filled for both remoteDisconnect and localClose, so a caller needs kind() to tell which side
// closed.
std::optional<protocol::Disconnect::Reason> SessionCloseReason::disconnectReason() const noexcept {
    return valueIf<protocol::Disconnect::Reason>(value_);
}

std::string SessionCloseReason::description() const {
    std::string text(name(kind_));
    if (auto r = rejection()) {
        const auto inner = r->description();
        // The inner description starts with the bare case name, so the type path is put in front
        // here: a store failure reads "rejected(VelmorKit.RejectionReason.storeFailure)".
        return text + "(VelmorKit.RejectionReason." + inner + ")";
    }
    if (auto r = disconnectReason()) return text + "(" + qualified(*r) + ")";
    return text;
}

std::string_view name(SessionCloseReason::Kind kind) noexcept {
    using K = SessionCloseReason::Kind;
    switch (kind) {
    case K::rejected: return "rejected";
    case K::remoteDisconnect: return "remoteDisconnect";
    case K::localClose: return "localClose";
    case K::revoked: return "revoked";
    case K::transportEnded: return "transportEnded";
    case K::transportFailed: return "transportFailed";
    case K::replacedByAnotherClient: return "replacedByAnotherClient";
    case K::receiveBufferOverflow: return "receiveBufferOverflow";
    }
    return "unknown";
}

std::optional<IPAddress> ConnectionEvent::address() const noexcept { return valueIf<IPAddress>(value_); }
// Answers for paired and authenticated events alike; the other kinds hold a different type and
// give nothing.
std::optional<DeviceID> ConnectionEvent::deviceID() const noexcept { return valueIf<DeviceID>(value_); }
std::optional<RejectionReason> ConnectionEvent::rejection() const noexcept { return valueIf<RejectionReason>(value_); }
std::optional<SessionCloseReason> ConnectionEvent::closeReason() const noexcept {
    return valueIf<SessionCloseReason>(value_);
}

// The connected, paired and authenticated labels are fixed words, which keeps the address and
// device identifier they carry out of logs. A new case must do the same.
std::string ConnectionEvent::logLabel() const {
    switch (kind_) {
    case Kind::connected: return "connected";
    case Kind::paired: return "paired";
    case Kind::authenticated: return "authenticated";
    // Events are built only by the static functions, which store a RejectionReason with this kind,
    // so the optional is filled. Unlike a close reason, the label has no type path:
    // "rejected(storeFailure)".
    case Kind::rejected: return "rejected(" + rejection()->description() + ")";
    case Kind::closed: return "closed(" + closeReason()->description() + ")";
    }
    return "unknown";
}

// The text is stored in the object because what() hands out a pointer into it, valid only as long
// as the error lives and is not assigned to.
SessionError::SessionError(Kind kind) : kind_(kind), description_(name(kind)) {}

// Starts from the plain error and replaces its text with one that includes the encoder's message.
// Equality compares the kind and the encoder's error, not this text.
SessionError SessionError::encodingFailed(protocol::ProtocolError error) {
    SessionError e(Kind::encodingFailed);
    // The message must be read before the next line moves the error away.
    e.description_ = "encodingFailed(" + std::string(error.what()) + ")";
    e.encodingError_ = std::move(error);
    return e;
}

std::string_view name(SessionError::Kind kind) noexcept {
    switch (kind) {
    case SessionError::Kind::encodingFailed: return "encodingFailed";
    case SessionError::Kind::notReady: return "notReady";
    case SessionError::Kind::wrongDirection: return "wrongDirection";
    case SessionError::Kind::reservedMessage: return "reservedMessage";
    case SessionError::Kind::transportFailed: return "transportFailed";
    }
    return "unknown";
}

// Streaming an event goes through logLabel(), so it leaves out the same details.
std::ostream& operator<<(std::ostream& out, const RejectionReason& reason) { return out << reason.description(); }
std::ostream& operator<<(std::ostream& out, const SessionCloseReason& reason) { return out << reason.description(); }
std::ostream& operator<<(std::ostream& out, const ConnectionEvent& event) { return out << event.logLabel(); }

}  // namespace velmor::transport
