#pragma once
// The host's front door for sessions: a QUIC listener on a UDP port with the host's TLS identity,
// optionally announced on the local network, handing out every set-up connection as a QUICTransport.

#include <atomic>
#include <memory>

#include <asio/awaitable.hpp>

#include "kit/transport/quic/host_identity.hpp"
#include "kit/transport/quic/quic_acceptor.hpp"
#include "kit/transport/quic/service_advertiser.hpp"

namespace velmor::transport::quic {

class QUICListener {
public:
    using Configuration = QUICListenerConfiguration;
    using Statistics = QUICListenerStatistics;

    // Binds and starts serving on the caller's executor. `admit` defaults to the configuration's address
    // policy and may be called from any thread. With an advertised name and no advertiser, Avahi is used.
    // Throws HostIdentityError when the identity cannot serve TLS, QUICTransportError(listenerFailed) when
    // the port cannot be bound.
    static asio::awaitable<std::shared_ptr<QUICListener>> start(HostIdentity identity,
                                                                Configuration configuration,
                                                                AdmissionTest admit = {},
                                                                std::shared_ptr<ServiceAdvertiser> advertiser = nullptr);

    std::uint16_t port() const noexcept { return port_; }
    // Every accepted, set-up connection in acceptance order; finishes when the listener stops.
    TransportStream connections() const { return connections_; }
    Statistics statistics() const { return acceptor_->statistics(); }
    // Announcements that could not be made (the listener serves regardless).
    int advertisingFailures() const noexcept { return advertisingFailures_.load(); }
    const std::shared_ptr<QUICAcceptor>& core() const noexcept { return acceptor_; }

    // Refuses new connections, fails those in setup, closes the live ones with `normal` and waits until
    // each has let its connection go. A second call does nothing.
    asio::awaitable<void> stop();

    ~QUICListener();

    QUICListener(std::shared_ptr<QUICAcceptor> acceptor, TransportStream connections,
                 std::shared_ptr<QuicEndpoint> endpoint, std::shared_ptr<ServiceAdvertiser> advertiser,
                 std::uint16_t port);

private:
    std::shared_ptr<QUICAcceptor> acceptor_;
    TransportStream connections_;
    std::shared_ptr<QuicEndpoint> endpoint_;
    std::shared_ptr<ServiceAdvertiser> advertiser_;
    std::uint16_t port_;
    std::atomic<int> advertisingFailures_{0};
    std::atomic<bool> stopped_{false};

    friend class ListenerStarter;
};

}  // namespace velmor::transport::quic
