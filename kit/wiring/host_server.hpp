#pragma once
// The host's connection server, the one object through which devices reach the host application: it owns
// the host authority, the main QUIC listener and the loopback front listener, turns every accepted
// transport into a host connection, publishes each connection once its session is authenticated, keeps
// the devices that share the host told how many are connected, and stops everything in order. It also
// makes pairing codes, reports its status and revokes devices.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>

#include "kit/protocol/display_messages.hpp"
#include "kit/support/error.hpp"
#include "kit/support/event_stream.hpp"
#include "kit/support/owned_tasks.hpp"
#include "kit/transport/core/identity.hpp"
#include "kit/transport/core/ip_address.hpp"
#include "kit/transport/pairing/pairing_link.hpp"
#include "kit/transport/pairing/pairing_payload.hpp"
#include "kit/transport/pairing/typed_pairing_gate.hpp"
#include "kit/transport/quic/host_identity.hpp"
#include "kit/transport/quic/quic_acceptor.hpp"
#include "kit/transport/session/session_reasons.hpp"
#include "kit/transport/trust/paired_device_store.hpp"
#include "kit/wiring/host_connection_configuration.hpp"
#include "kit/wiring/local_addresses.hpp"

namespace velmor::transport {
class HostAuthority;
}  // namespace velmor::transport
namespace velmor::transport::quic {
class QUICListener;
class QUICTransport;
}  // namespace velmor::transport::quic
namespace velmor::transport::wiring {
class HostConnection;
}  // namespace velmor::transport::wiring

namespace velmor::transport::wiring {

// Why a server operation failed.
class HostServerError : public support::Error {
  public:
    enum class Kind : std::uint8_t {
        invalidPairingPayload,
        notListening,
        alreadyListening,
        listenerFailed,
        noUsableAddress
    };

    explicit HostServerError(Kind kind);
    static HostServerError invalidPairingPayload(PairingPayloadError::Kind reason);

    Kind kind() const noexcept { return kind_; }
    // invalidPairingPayload only: the payload check that failed.
    std::optional<PairingPayloadError::Kind> payloadError() const noexcept { return payloadError_; }
    friend bool operator==(const HostServerError& a, const HostServerError& b) noexcept {
        return a.kind_ == b.kind_ && a.payloadError_ == b.payloadError_;
    }

  private:
    HostServerError(Kind kind, std::optional<PairingPayloadError::Kind> payloadError);
    Kind kind_;
    std::optional<PairingPayloadError::Kind> payloadError_;
};
std::string_view name(HostServerError::Kind kind) noexcept;

// A live device as the server lists it: its identifier, the address its connection came from, and whether
// it came through the front door (from away).
struct ConnectedDevice {
    DeviceID id;
    std::optional<IPAddress> address;
    bool throughFront = false;
    friend bool operator==(const ConnectedDevice&, const ConnectedDevice&) = default;
};

// What a pairing link or QR code is made from, with its token's expiry and serial.
struct PairingCode {
    PairingPayload payload;
    std::chrono::system_clock::time_point expiresAt;
    std::uint64_t serial = 0;
};

struct HostStatus {
    std::string hostName;
    std::optional<std::uint16_t> port;
    std::vector<IPAddress> addresses;
    bool isPairingActive = false;
    std::optional<std::uint64_t> pairingSerial;
    std::vector<ConnectedDevice> connectedDevices;
    std::vector<PairedDevice> paired;

    const ConnectedDevice* connected() const noexcept {
        return connectedDevices.empty() ? nullptr : &connectedDevices.front();
    }
};

// How the reach-from-anywhere controller admits one peer relayed through the front door.
struct FrontPeerKind {
    enum class Kind : std::uint8_t { pairing, device, refused };
    Kind kind = Kind::refused;
    std::optional<TypedPairingGate> gate;          // pairing only
    std::function<asio::awaitable<void>()> onEnd;  // pairing only: runs once the connection has ended
    std::optional<IPAddress> source;               // the peer's own address outside the relay, when known

    static FrontPeerKind pairing(TypedPairingGate gate, std::function<asio::awaitable<void>()> onEnd,
                                 std::optional<IPAddress> source = std::nullopt) {
        return {Kind::pairing, std::move(gate), std::move(onEnd), source};
    }
    static FrontPeerKind device(std::optional<IPAddress> source = std::nullopt) {
        return {Kind::device, std::nullopt, {}, source};
    }
    static FrontPeerKind refused() { return {}; }
};
// Classifies a relayed peer by the loopback port of the lane that relays it.
using FrontPeerClassifier = std::function<asio::awaitable<FrontPeerKind>(std::uint16_t)>;
// The own address of the peer a lane relays, by the loopback port of that lane; none when it knows none.
using FrontSourceLookup = std::function<asio::awaitable<std::optional<IPAddress>>(std::uint16_t)>;

// What the server tells the reach-from-anywhere controller: which transports came through the front
// door and when they end, which devices were revoked, and where to read the paired devices.
class HostServerReach {
  public:
    virtual ~HostServerReach() = default;
    virtual asio::awaitable<void> arrivedThroughFront(std::shared_ptr<Transport> transport) = 0;
    virtual asio::awaitable<void> ended(std::shared_ptr<Transport> transport) = 0;
    virtual asio::awaitable<void> revoked(DeviceID device) = 0;
    // The paired devices, newest pairing first.
    virtual asio::awaitable<void> setPairedDevices(
        std::function<asio::awaitable<std::vector<DeviceID>>()> source) = 0;
    // The video port the session of a transport from the front door offered its device (none: its video
    // stopped), so that the device's video lane is relayed to it.
    virtual asio::awaitable<void> videoPort(std::optional<std::uint16_t> port, std::shared_ptr<Transport> transport) = 0;
};

class HostServer : public std::enable_shared_from_this<HostServer> {
  public:
    struct Configuration {
        Configuration(std::string hostName, HostConnectionConfiguration connection);

        std::string hostName;  // offered sanitised and cut to 128 bytes; "Computer" when nothing is left
        HostConnectionConfiguration connection;
        quic::QUICListenerConfiguration listener;
        // The reach-from-anywhere controller, when there is one.
        std::shared_ptr<HostServerReach> reach;
        // Where the offered local addresses are read from.
        InterfaceList interfaces = LocalAddresses::system;
    };

    static constexpr int maxOfferedAddresses = 8;

    static std::shared_ptr<HostServer> make(asio::any_io_executor executor, Configuration configuration,
                                            std::shared_ptr<PairedDeviceStore> devices,
                                            std::shared_ptr<PairingTokenStore> tokens);
    // Makes a server with a fresh token store (300 s tokens on the wall clock) and starts listening.
    static asio::awaitable<std::shared_ptr<HostServer>> start(asio::any_io_executor executor,
                                                              const quic::HostIdentity& identity,
                                                              Configuration configuration,
                                                              std::shared_ptr<PairedDeviceStore> devices);
    ~HostServer();
    HostServer(const HostServer&) = delete;
    HostServer& operator=(const HostServer&) = delete;

    // Starts the main listener and its accept loop; throws HostServerError (alreadyListening,
    // listenerFailed).
    asio::awaitable<void> listen(quic::HostIdentity identity);
    asio::awaitable<std::optional<std::uint16_t>> port();
    asio::awaitable<std::vector<std::shared_ptr<HostConnection>>> openConnections();
    asio::awaitable<std::shared_ptr<HostConnection>> currentConnection();
    asio::awaitable<std::vector<std::shared_ptr<HostConnection>>> liveConnections();
    // The newest live connection of the device whose session is not shut.
    asio::awaitable<std::shared_ptr<HostConnection>> connection(DeviceID device);
    // Runs a host connection over the transport; returns once its session has ended (at once after stop).
    asio::awaitable<std::shared_ptr<HostConnection>> adopt(
        std::shared_ptr<Transport> transport, bool throughFront,
        std::optional<TypedPairingGate> pairingGate = std::nullopt,
        std::function<asio::awaitable<void>()> onEnd = {});

    // Throws HostServerError (notListening, noUsableAddress, invalidPairingPayload).
    asio::awaitable<PairingCode> makePairingPayload(
        std::optional<std::vector<IPAddress>> addresses = std::nullopt);
    asio::awaitable<HostStatus> status();
    // Whether the device was paired and whether its removal was stored (removedNotSaved: it is unpaired
    // for now but comes back after a restart unless a later save succeeds; the owner should be told). Its
    // live sessions end with the revocation farewell in every case.
    asio::awaitable<DeviceRemoval> revoke(DeviceID device);
    // Cancels pairing tokens, ends every session with the shutting-down farewell, stops the listeners and
    // finishes the three streams; returns once everything the server started (accept loops, adoptions,
    // connection watches, device reports) has ended. Final; a second call returns at once.
    asio::awaitable<void> stop();

    // The loopback listener for peers relayed by the front door. Throws HostServerError (notListening,
    // listenerFailed).
    asio::awaitable<std::uint16_t> startFrontListener();
    asio::awaitable<void> stopFrontListener();
    asio::awaitable<std::optional<std::uint16_t>> frontQUICPort();
    asio::awaitable<void> setFrontPeerKind(FrontPeerClassifier classifier);
    // Where the front listener's set-up limits count a relayed peer; without a lookup all count as the
    // relay's loopback address.
    asio::awaitable<void> setFrontSource(FrontSourceLookup lookup);
    asio::awaitable<std::optional<CertificateFingerprint>> hostFingerprint();

    const std::shared_ptr<HostAuthority>& authority() const noexcept { return authority_; }
    // Each connection whose session became authenticated, once; keeps the newest 4 unread.
    support::EventStream<std::shared_ptr<HostConnection>> connections() const { return connections_; }
    // Every session event of every connection; keeps the newest 256 unread.
    support::EventStream<ConnectionEvent> events() const { return events_; }
    // The device of every successful pairing.
    support::EventStream<DeviceID> pairings() const { return pairings_; }

    // The host name as offered to devices.
    static std::string offeredHostName(const std::string& configured);

  private:
    struct Private {};

  public:
    HostServer(Private, asio::any_io_executor executor, Configuration configuration,
               std::shared_ptr<PairedDeviceStore> devices, std::shared_ptr<PairingTokenStore> tokens);

  private:
    struct LiveEntry {
        std::shared_ptr<HostConnection> connection;
        ConnectedDevice device;
    };
    struct ReportTask;

    asio::awaitable<void> listenBody(quic::HostIdentity identity);
    asio::awaitable<void> acceptLoop(std::shared_ptr<quic::QUICListener> listener, bool front);
    asio::awaitable<std::shared_ptr<HostConnection>> adoptBody(std::shared_ptr<Transport> transport,
                                                               bool throughFront,
                                                               std::optional<TypedPairingGate> pairingGate,
                                                               std::function<asio::awaitable<void>()> onEnd);
    asio::awaitable<void> adoptAccepted(std::shared_ptr<quic::QUICTransport> transport);
    asio::awaitable<void> adoptFromFront(std::shared_ptr<quic::QUICTransport> transport);
    asio::awaitable<void> watch(std::shared_ptr<HostConnection> connection,
                                std::function<asio::awaitable<void>()> onEnd);
    void joined(const std::shared_ptr<HostConnection>& connection, DeviceID device);
    asio::awaitable<void> closed(std::shared_ptr<HostConnection> connection, SessionCloseReason reason);
    void reportDevices(const HostConnection* changed, protocol::DevicesConnected::Change change);
    void enqueueReport(protocol::DevicesConnected report, const std::shared_ptr<HostConnection>& to);
    void removeLive(const HostConnection* connection);
    // The devices connected: the live ones and those whose newer connection has not joined yet.
    std::size_t deviceCount() const;
    // Drops devices being replaced whose newer connection is gone (ended before it joined) and tells the
    // others they left.
    asio::awaitable<void> dropLostReplacements(const HostConnection* changed);
    asio::awaitable<PairingCode> makePairingPayloadBody(std::optional<std::vector<IPAddress>> addresses);
    asio::awaitable<HostStatus> statusBody();
    asio::awaitable<void> stopBody();
    asio::awaitable<std::uint16_t> startFrontListenerBody();
    asio::awaitable<void> stopFrontListenerBody();

    asio::strand<asio::any_io_executor> strand_;
    std::shared_ptr<HostAuthority> authority_;
    support::EventStream<std::shared_ptr<HostConnection>> connections_{support::Buffering::newest(4)};
    support::EventStream<ConnectionEvent> events_{support::Buffering::newest(256)};
    support::EventStream<DeviceID> pairings_{support::Buffering::unbounded()};
    Configuration configuration_;
    std::shared_ptr<quic::QUICListener> listener_;
    std::shared_ptr<quic::QUICListener> frontListener_;
    FrontPeerClassifier frontPeerKind_;
    FrontSourceLookup frontSource_;
    std::optional<quic::HostIdentity> identity_;
    std::map<const HostConnection*, std::shared_ptr<HostConnection>> open_;
    std::set<const HostConnection*> throughFront_;  // open connections relayed by the front door
    std::vector<LiveEntry> live_;
    std::map<const HostConnection*, std::shared_ptr<ReportTask>> reports_;
    std::set<DeviceID> replacing_;
    bool isStopped_ = false;
    // Ended by stop(): each ends once the sessions have concluded and the listeners stopped.
    support::OwnedTasks tasks_;
};

}  // namespace velmor::transport::wiring
