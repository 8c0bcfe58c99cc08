#pragma once
// A host found from another network by a typed pairing code, ready to pair. When the host was also seen
// on the local network it is dialed there first; otherwise, or when no home address answers, the device
// pairs through its client front over the raced targets, the front already punching towards them.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "kit/away/client_front.hpp"
#include "kit/away/remote_types.hpp"
#include "kit/transport/pairing/pairing_payload.hpp"
#include "kit/wiring/client_connection.hpp"

namespace velmor::away {

// A paired connection and what carries it: from away the front (its owner stops it once the connection
// has ended), at home the local address that answered.
struct TypedPairingConnection {
    std::shared_ptr<transport::wiring::ClientConnection> connection;
    transport::wiring::ClientConnection::Established established;
    std::shared_ptr<ClientFront> front;
    std::optional<transport::IPAddress> home;
};

class TypedPairingRemote {
public:
    static constexpr std::chrono::seconds defaultHandshake{5};
    static constexpr std::chrono::seconds defaultHomeHandshake{3};
    // The whole home dial: the host holds a pairing admission for a limited time, so trying many home
    // addresses must leave time for the away dial.
    static constexpr std::chrono::seconds defaultHomeLimit{6};

    // The remote owns the front from here on.
    TypedPairingRemote(transport::PairingPayload payload, std::optional<transport::PairingPayload> home,
                       std::shared_ptr<ClientFront> front, std::vector<RemoteTarget> targets,
                       std::chrono::nanoseconds handshake = defaultHandshake,
                       std::chrono::nanoseconds homeHandshake = defaultHomeHandshake)
        : payload_(std::move(payload)), home_(std::move(home)), front_(std::move(front)), targets_(std::move(targets)),
          handshake_(handshake), homeHandshake_(homeHandshake) {}
    ~TypedPairingRemote();
    TypedPairingRemote(const TypedPairingRemote&) = delete;
    TypedPairingRemote& operator=(const TypedPairingRemote&) = delete;

    // Pairs once; throws ClientConnectionError. A refused pairing at home is never retried from away;
    // a home dial that fails on every address falls back to the away dial.
    asio::awaitable<TypedPairingConnection> connect(std::string deviceName, transport::ClientIdentity identity,
                                                    transport::wiring::ClientConnectionConfiguration configuration);
    // Stops the front.
    void cancel();

    const transport::PairingPayload& payload() const noexcept { return payload_; }
    const std::optional<transport::PairingPayload>& home() const noexcept { return home_; }
    const std::shared_ptr<ClientFront>& front() const noexcept { return front_; }
    const std::vector<RemoteTarget>& targets() const noexcept { return targets_; }
    std::chrono::nanoseconds handshake() const noexcept { return handshake_; }
    std::chrono::nanoseconds homeHandshake() const noexcept { return homeHandshake_; }

    std::chrono::nanoseconds homeLimit = defaultHomeLimit;

private:
    asio::awaitable<TypedPairingConnection> homeDial(const std::string& deviceName,
                                                     const transport::ClientIdentity& identity,
                                                     transport::wiring::ClientConnectionConfiguration configuration);
    asio::awaitable<TypedPairingConnection> awayDial(std::string deviceName, transport::ClientIdentity identity,
                                                     transport::wiring::ClientConnectionConfiguration configuration);
    void stopFront();

    transport::PairingPayload payload_;
    std::optional<transport::PairingPayload> home_;
    std::shared_ptr<ClientFront> front_;
    std::vector<RemoteTarget> targets_;
    std::chrono::nanoseconds handshake_;
    std::chrono::nanoseconds homeHandshake_;
    bool handedOver_ = false;
};

}  // namespace velmor::away
