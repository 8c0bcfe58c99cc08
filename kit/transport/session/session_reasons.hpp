#pragma once
// The closed vocabulary in which sessions report what happened to a connection: host session events,
// handshake refusals, session ends and send failures.

#include <cstdint>
#include <exception>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kit/protocol/control_messages.hpp"
#include "kit/protocol/hello.hpp"
#include "kit/protocol/pairing_messages.hpp"
#include "kit/protocol/protocol_error.hpp"
#include "kit/transport/core/identity.hpp"
#include "kit/transport/core/ip_address.hpp"
#include "kit/support/error.hpp"

namespace velmor::transport {

// Why a host session refused a handshake; the first three cases carry the status sent to the device.
class RejectionReason {
public:
    enum class Kind : std::uint8_t {
        versionMismatch,
        pairingRefused,
        authenticationRefused,
        addressNotAllowed,
        unauthenticatedMessage,
        wrongDirection,
        malformedFrame,
        unexpectedMessage,
        handshakeTimeout,
        storeFailure,
        tooManyHandshakes,
        tooManyPings,
        tooManyDevices,
    };

    static RejectionReason versionMismatch(protocol::VersionReject::Reason r) noexcept { return {Kind::versionMismatch, r}; }
    static RejectionReason pairingRefused(protocol::PairResponse::Status s) noexcept { return {Kind::pairingRefused, s}; }
    static RejectionReason authenticationRefused(protocol::AuthResult::Status s) noexcept {
        return {Kind::authenticationRefused, s};
    }
    // The cases without a value; throws std::invalid_argument for a carrying case.
    RejectionReason(Kind kind);  // NOLINT: implicit so that a plain case reads as one

    Kind kind() const noexcept { return kind_; }
    std::optional<protocol::VersionReject::Reason> versionRejectReason() const noexcept;
    std::optional<protocol::PairResponse::Status> pairStatus() const noexcept;
    std::optional<protocol::AuthResult::Status> authStatus() const noexcept;

    // The case name, with its value in its qualified form for the three carrying cases.
    std::string description() const;

    friend bool operator==(const RejectionReason&, const RejectionReason&) = default;

private:
    using Value = std::variant<std::monostate, protocol::VersionReject::Reason, protocol::PairResponse::Status,
                               protocol::AuthResult::Status>;
    RejectionReason(Kind kind, Value value) noexcept : kind_(kind), value_(value) {}
    Kind kind_;
    Value value_;
};
std::string_view name(RejectionReason::Kind kind) noexcept;

// Why a session ended.
class SessionCloseReason {
public:
    enum class Kind : std::uint8_t {
        rejected,
        remoteDisconnect,
        localClose,
        revoked,
        transportEnded,
        transportFailed,
        replacedByAnotherClient,
        receiveBufferOverflow,
    };

    static SessionCloseReason rejected(RejectionReason reason) noexcept { return {Kind::rejected, reason}; }
    static SessionCloseReason remoteDisconnect(protocol::Disconnect::Reason r) noexcept {
        return {Kind::remoteDisconnect, r};
    }
    static SessionCloseReason localClose(protocol::Disconnect::Reason r) noexcept { return {Kind::localClose, r}; }
    // The cases without a value; throws std::invalid_argument for a carrying case.
    SessionCloseReason(Kind kind);  // NOLINT: implicit, as above

    Kind kind() const noexcept { return kind_; }
    std::optional<RejectionReason> rejection() const noexcept;
    std::optional<protocol::Disconnect::Reason> disconnectReason() const noexcept;

    std::string description() const;

    friend bool operator==(const SessionCloseReason&, const SessionCloseReason&) = default;

private:
    using Value = std::variant<std::monostate, RejectionReason, protocol::Disconnect::Reason>;
    SessionCloseReason(Kind kind, Value value) noexcept : kind_(kind), value_(value) {}
    Kind kind_;
    Value value_;
};
std::string_view name(SessionCloseReason::Kind kind) noexcept;

// What a host session reports about its connection, in the order connected, paired, authenticated,
// rejected, closed.
class ConnectionEvent {
public:
    enum class Kind : std::uint8_t { connected, paired, authenticated, rejected, closed };

    static ConnectionEvent connected(IPAddress peer) noexcept { return {Kind::connected, peer}; }
    static ConnectionEvent paired(DeviceID device) noexcept { return {Kind::paired, device}; }
    static ConnectionEvent authenticated(DeviceID device) noexcept { return {Kind::authenticated, device}; }
    static ConnectionEvent rejected(RejectionReason reason) noexcept { return {Kind::rejected, reason}; }
    static ConnectionEvent closed(SessionCloseReason reason) noexcept { return {Kind::closed, reason}; }

    Kind kind() const noexcept { return kind_; }
    std::optional<IPAddress> address() const noexcept;
    std::optional<DeviceID> deviceID() const noexcept;
    std::optional<RejectionReason> rejection() const noexcept;
    std::optional<SessionCloseReason> closeReason() const noexcept;

    // For logs: never carries an address or a device identifier.
    std::string logLabel() const;

    friend bool operator==(const ConnectionEvent&, const ConnectionEvent&) = default;

private:
    using Value = std::variant<IPAddress, DeviceID, RejectionReason, SessionCloseReason>;
    ConnectionEvent(Kind kind, Value value) noexcept : kind_(kind), value_(std::move(value)) {}
    Kind kind_;
    Value value_;
};

// Why a session refused to send a message.
class SessionError : public support::Error {
public:
    enum class Kind : std::uint8_t { encodingFailed, notReady, wrongDirection, reservedMessage, transportFailed };

    explicit SessionError(Kind kind);
    static SessionError encodingFailed(protocol::ProtocolError error);

    Kind kind() const noexcept { return kind_; }
    // `encodingFailed`: the encoder's error.
    const std::optional<protocol::ProtocolError>& encodingError() const noexcept { return encodingError_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const SessionError& a, const SessionError& b) noexcept {
        return a.kind_ == b.kind_ && a.encodingError_ == b.encodingError_;
    }

private:
    Kind kind_;
    std::optional<protocol::ProtocolError> encodingError_;
    std::string description_;
};
std::string_view name(SessionError::Kind kind) noexcept;

std::ostream& operator<<(std::ostream& out, const RejectionReason& reason);
std::ostream& operator<<(std::ostream& out, const SessionCloseReason& reason);
std::ostream& operator<<(std::ostream& out, const ConnectionEvent& event);

}  // namespace velmor::transport
