#pragma once
// The dialing side: one QUIC connection to a host whose certificate must match the pinned fingerprint,
// with the session's two streams opened and tagged, handed back as a ready QUICTransport.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "kit/transport/core/identity.hpp"
#include "kit/transport/core/ip_address.hpp"
#include "kit/transport/quic/host_identity.hpp"
#include "kit/transport/quic/quic_support.hpp"
#include "kit/transport/quic/quic_transport.hpp"

namespace velmor::transport::quic {

struct QUICConnectorConfiguration {
    // The whole dial, from the first packet until both streams are open.
    std::chrono::nanoseconds timeout = std::chrono::seconds(10);
    std::chrono::nanoseconds closeLinger = std::chrono::milliseconds(500);
    // When set, the local end is at this port (of 127.0.0.1, or of `localAddress` when that is set).
    std::optional<std::uint16_t> localPort;
    // When set, the local end is this address instead of 127.0.0.1 (at `localPort`, or at a port the
    // system picks): a device dials from the very endpoint it gave the host's front door in its knock.
    std::optional<asio::ip::address> localAddress;
    // The dialing side's option set; tests shorten the idle time-out here.
    QuicEngineParameters engine = QUICSettings::client();
};

struct QUICConnector {
    using Configuration = QUICConnectorConfiguration;

    // Nothing for port 0 or an address the policy refuses; an IPv4-mapped address becomes IPv4.
    static std::optional<asio::ip::udp::endpoint> endpoint(const IPAddress& address, std::uint16_t port,
                                                           const AddressPolicy& policy);

    // Throws QUICTransportError (invalidEndpoint before touching the network).
    // Arguments are taken by value: the dial runs after the call's own expression has ended.
    static asio::awaitable<std::shared_ptr<QUICTransport>> connect(IPAddress address, std::uint16_t port,
                                                                   AddressPolicy policy,
                                                                   CertificateFingerprint pin,
                                                                   Configuration configuration = {});
    // Throws QUICTransportError. Returns or throws within about `timeout`; cancelling the caller does not
    // cut it short.
    static asio::awaitable<std::shared_ptr<QUICTransport>> connect(asio::ip::udp::endpoint to,
                                                                   CertificateFingerprint pin,
                                                                   Configuration configuration = {});
};

}  // namespace velmor::transport::quic
