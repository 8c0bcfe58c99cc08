/*
 * Opens a QUIC server socket, feeds its connections to an acceptor and shuts both down in order.
 * start() turns the identity into credentials, builds the acceptor, binds the endpoint and, when a
 * name is configured, announces the port. From then on the endpoint's callback passes each new
 * connection to the acceptor, which was given the same stream that connections() returns. stop()
 * and the destructor share the stopped_ flag and the stopAll coroutine, so the teardown runs once,
 * whichever comes first.
 */
#include "kit/transport/quic/quic_listener.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "kit/protocol/protocol_version.hpp"
#include "kit/support/blocking_pool.hpp"
#include "kit/support/log.hpp"

namespace velmor::transport::quic {

using asio::ip::udp;

namespace {

// Being a coroutine lets stopAll spawn it on the endpoint's executor and wait for it, so
// shutdown() runs there and not on the caller's executor.
asio::awaitable<void> shutdownEndpoint(std::shared_ptr<QuicEndpoint> endpoint) {
    endpoint->shutdown();
    co_return;
}

// Stops the acceptor, waits until every closed transport has let its connection go, then the socket.
asio::awaitable<void> stopAll(std::shared_ptr<QUICAcceptor> acceptor, std::shared_ptr<QuicEndpoint> endpoint) {
    const auto released = co_await acceptor->stop();
    // The socket has to outlast these waits, because closing transports still send the end of
    // their streams over it.
    for (const auto& r : released) co_await r->wait(asio::use_awaitable);
    co_await asio::co_spawn(endpoint->executor(), shutdownEndpoint(endpoint), asio::use_awaitable);
    // Connections still in setup end with the socket; let them clean up before saying stopped.
    asio::steady_timer pause(endpoint->executor());
    // The wait is bounded: at most 1000 pauses of 1 ms, so roughly a second, after which stopping
    // completes even if servingCount() is still above zero.
    for (int i = 0; i < 1000 && acceptor->servingCount() > 0; ++i) {
        pause.expires_after(std::chrono::milliseconds(1));
        co_await pause.async_wait(asio::use_awaitable);
    }
}

}  // namespace

QUICListener::QUICListener(std::shared_ptr<QUICAcceptor> acceptor, TransportStream connections,
                           std::shared_ptr<QuicEndpoint> endpoint, std::shared_ptr<ServiceAdvertiser> advertiser,
                           std::uint16_t port)
    : acceptor_(std::move(acceptor)),
      connections_(std::move(connections)),
      endpoint_(std::move(endpoint)),
      advertiser_(std::move(advertiser)),
      port_(port) {}

QUICListener::~QUICListener() {
    // After a stop() the flag is already set and nothing is left to do here.
    if (stopped_.exchange(true)) return;
    // A destructor cannot co_await, so the withdrawal runs directly on this thread, unlike in
    // stop().
    if (advertiser_) advertiser_->withdraw();
    // Dropped without stop(): the same stop runs on its own.
    asio::co_spawn(endpoint_->executor(), stopAll(acceptor_, endpoint_), asio::detached);
}

asio::awaitable<std::shared_ptr<QUICListener>> QUICListener::start(HostIdentity identity,
                                                                   Configuration configuration, AdmissionTest admit,
                                                                   std::shared_ptr<ServiceAdvertiser> advertiser) {
    // This stands outside the try block below, so an identity error reaches the caller unchanged
    // and not as listenerFailed.
    auto credentials = identity.makeTLSIdentity();
    auto executor = co_await asio::this_coro::executor;
    // The lambda owns a copy of the policy, so it stays valid after this coroutine and its
    // configuration are gone.
    if (!admit) admit = [policy = configuration.addressPolicy](const IPAddress& a) { return policy.allows(a); };
    TransportStream connections;
    // The acceptor must exist before the endpoint, whose callbacks refer to it and may run as soon
    // as it listens.
    auto acceptor = std::make_shared<QUICAcceptor>(configuration, admit, connections);
    // Port 0 lets the system pick a free port; the real number is read back from the endpoint
    // further down.
    const std::uint16_t port = configuration.port.value_or(0);
    // The weak pointer keeps the endpoint's callback from extending the acceptor's life. A
    // connection that arrives after the acceptor is gone is abandoned.
    auto onConnection = [weak = std::weak_ptr<QUICAcceptor>(acceptor)](const std::shared_ptr<QuicConnection>& c) {
        if (auto a = weak.lock()) {
            a->serve(c);
        } else {
            c->abandon();
        }
    };

    QuicServerOptions options;
    options.requireAddressValidation = [weak = std::weak_ptr<QUICAcceptor>(acceptor)] {
        auto a = weak.lock();
        return a && a->wantsAddressValidation();
    };
    options.retryLimits = configuration.retryLimits;

    std::shared_ptr<QuicEndpoint> endpoint;
    try {
        if (configuration.localAddress) {
            // Text that does not parse as an address throws here and ends as listenerFailed, like
            // a failed bind.
            const auto address = asio::ip::make_address(configuration.localAddress->description());
            endpoint = QuicEndpoint::listen(executor, udp::endpoint(address, port), configuration.engine, credentials,
                                            onConnection, options);
        } else {
            // Only a missing address family leads to the IPv4 attempt. Any other error, such as a
            // port already in use, is rethrown to the outer catch.
            try {
                endpoint = QuicEndpoint::listen(executor, udp::endpoint(udp::v6(), port), configuration.engine,
                                                credentials, onConnection, options);
            } catch (const std::system_error& e) {
                // No IPv6 on this machine: all IPv4 addresses instead.
                if (e.code() != std::errc::address_family_not_supported) throw;
                endpoint = QuicEndpoint::listen(executor, udp::endpoint(udp::v4(), port), configuration.engine,
                                                credentials, onConnection, options);
            }
        }
    } catch (const std::exception&) {
        throw QUICTransportError(QUICTransportError::Kind::listenerFailed);
    }

    auto listener = std::make_shared<QUICListener>(acceptor, connections, endpoint, nullptr,
                                                   endpoint->localEndpoint().port());
    if (configuration.advertisedName) {
        if (!advertiser) advertiser = std::make_shared<AvahiServiceAdvertiser>();
        // Set before the attempt, so a listener dropped while announcing still withdraws. Without
        // a configured name it stays null and there is nothing to withdraw.
        listener->advertiser_ = advertiser;
        // Creating the Avahi client is a D-Bus round trip: it runs on the blocking pool, not the strand.
        auto announce = [advertiser, name = *configuration.advertisedName, port = listener->port_] {
            return advertiser->advertise(name, std::string(protocol::ProtocolVersion::bonjourServiceType), port);
        };
        if (!co_await support::runBlocking(std::move(announce))) {
            ++listener->advertisingFailures_;
            const support::Logger log("com.dalvon.velmor.host", "connections");
            log.warning("listener on port {} is not announced on the local network", listener->port_);
        }
    }
    co_return listener;
}

asio::awaitable<void> QUICListener::stop() {
    // Only the first caller goes on. A second call returns at once, even while the first is still
    // waiting.
    if (stopped_.exchange(true)) co_return;
    if (advertiser_) {
        // The announcement goes first, so that clients are not pointed at a port that is about to
        // refuse them.
        auto withdraw = [advertiser = advertiser_] { advertiser->withdraw(); };
        co_await support::runBlocking(std::move(withdraw));
    }
    co_await stopAll(acceptor_, endpoint_);
}

}  // namespace velmor::transport::quic
