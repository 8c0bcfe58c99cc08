#pragma once
// The values around the device-end session: its settings, the credentials it is given, what a
// successful handshake yields, its states and its error.

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kit/protocol/control_messages.hpp"
#include "kit/protocol/hello.hpp"
#include "kit/protocol/pairing_messages.hpp"
#include "kit/protocol/protocol_version.hpp"
#include "kit/support/sleep.hpp"
#include "kit/transport/core/identity.hpp"
#include "kit/transport/core/ip_address.hpp"
#include "kit/transport/pairing/pairing_payload.hpp"
#include "kit/transport/core/transport_support.hpp"
#include "kit/support/error.hpp"

namespace velmor::transport {

// The device session's settings; every field may be changed after construction.
struct ClientConfiguration {
    static constexpr std::chrono::seconds ownerWaitTimeout{75};
    static constexpr std::chrono::seconds ownerWaitKeepalive{10};
    static constexpr std::chrono::seconds ownerWaitCancelGrace{2};

    ClientConfiguration(std::string appVersion, protocol::Capabilities capabilities)
        : appVersion(std::move(appVersion)), capabilities(capabilities) {}

    std::string appVersion;               // sent in the hello; may carry capability tokens
    protocol::Capabilities capabilities;  // offered in the hello
    std::uint16_t protocolVersion = protocol::ProtocolVersion::current;
    std::chrono::nanoseconds handshakeTimeout = std::chrono::seconds(10);  // from connect until ready
    std::chrono::nanoseconds farewellTimeout = std::chrono::milliseconds(250);
    AddressPolicy addressPolicy;
    int maxBufferedMessages = 4096;
    MonotonicMicros monotonicMicros = TransportClock::monotonicMicros;
    std::optional<std::chrono::nanoseconds> verdictKeepalive;  // pings while awaiting the owner's verdict
    bool cancelClosesHandshake = false;
    std::optional<std::chrono::nanoseconds> cancelGrace;
    support::Sleep sleep = support::sleepContinuous;

    // The capacity the message buffer really gets: at least 1.
    std::size_t messageBufferCapacity() const noexcept {
        return static_cast<std::size_t>(maxBufferedMessages < 1 ? 1 : maxBufferedMessages);
    }

    // A copy for a pairing that waits for the Mac owner's verdict: a handshake time-out of at least 75 s,
    // keepalives every 10 s, and a cancelled caller leaves the handshake with a 2 s grace.
    ClientConfiguration waitingForOwner() const;
};

// What a device session is given to prove itself: a pairing payload and the name to pair under, or
// the identifier of an earlier pairing and the host certificate it trusts.
struct ClientCredentials {
    struct Pairing {
        PairingPayload payload;
        std::string deviceName;
        friend bool operator==(const Pairing&, const Pairing&) = default;
    };
    struct Paired {
        DeviceID deviceID;
        CertificateFingerprint hostFingerprint;
        friend bool operator==(const Paired&, const Paired&) = default;
    };
    std::variant<Pairing, Paired> value;

    static ClientCredentials pairing(PairingPayload payload, std::string deviceName) {
        return {Pairing{std::move(payload), std::move(deviceName)}};
    }
    static ClientCredentials paired(DeviceID deviceID, CertificateFingerprint hostFingerprint) {
        return {Paired{deviceID, hostFingerprint}};
    }
    friend bool operator==(const ClientCredentials&, const ClientCredentials&) = default;
};

// The result of a successful device handshake.
struct ClientEstablished {
    DeviceID deviceID;
    CertificateFingerprint hostFingerprint;
    protocol::Capabilities capabilities;  // negotiated
    protocol::PeerCapabilities host;

    friend bool operator==(const ClientEstablished& a, const ClientEstablished& b) {
        return a.deviceID == b.deviceID && a.hostFingerprint == b.hostFingerprint &&
               a.capabilities == b.capabilities && a.host.display == b.host.display && a.host.names == b.host.names &&
               a.host.isWellFormed == b.host.isWellFormed;
    }
};

enum class ClientSessionState : std::uint8_t { idle, awaitingHello, awaitingChallenge, awaitingVerdict, ready, closed };
std::string_view name(ClientSessionState state) noexcept;

// Why a device session failed or ended.
class ClientSessionError : public support::Error {
public:
    enum class Kind : std::uint8_t {
        pairingRefused,
        authenticationRefused,
        remoteDisconnected,
        updateHostApp,
        updateClientApp,
        noCommonCodec,
        invalidPeer,
        protocolViolation,
        timeout,
        connectionClosed,
        disconnectedLocally,
        invalidState,
        signingFailed,
        noAllowedAddress,
        receiveBufferOverflow,
    };

    static ClientSessionError pairingRefused(protocol::PairResponse::Status s) {
        return ClientSessionError(Kind::pairingRefused, s);
    }
    static ClientSessionError authenticationRefused(protocol::AuthResult::Status s) {
        return ClientSessionError(Kind::authenticationRefused, s);
    }
    static ClientSessionError remoteDisconnected(protocol::Disconnect::Reason r) {
        return ClientSessionError(Kind::remoteDisconnected, r);
    }
    // The cases without a value; throws std::invalid_argument for a carrying case.
    explicit ClientSessionError(Kind kind);

    Kind kind() const noexcept { return kind_; }
    std::optional<protocol::PairResponse::Status> pairStatus() const noexcept;
    std::optional<protocol::AuthResult::Status> authStatus() const noexcept;
    std::optional<protocol::Disconnect::Reason> disconnectReason() const noexcept;

    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const ClientSessionError& a, const ClientSessionError& b) noexcept {
        return a.kind_ == b.kind_ && a.value_ == b.value_;
    }

private:
    using Value = std::variant<std::monostate, protocol::PairResponse::Status, protocol::AuthResult::Status,
                               protocol::Disconnect::Reason>;
    ClientSessionError(Kind kind, Value value);

    Kind kind_;
    Value value_;
    std::string description_;
};
std::string_view name(ClientSessionError::Kind kind) noexcept;

}  // namespace velmor::transport
