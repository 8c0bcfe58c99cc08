/*
 * Pairs with a host by one of two routes. With a home payload, connect dials the home addresses
 * first and turns to the client front only after a failure that allows it; without one it goes
 * straight to the front. Both routes open a QUIC transport, wrap it in a ClientConnection and pair
 * with pairing credentials. The front is shared state: it is stopped when pairing succeeds at home
 * or fails for good, and it goes to the caller when the away route succeeds. handedOver_ records
 * that last case for the destructor.
 */
#include "kit/away/typed_pairing_remote.hpp"

#include <algorithm>
#include <system_error>

#include <asio/this_coro.hpp>

#include "kit/support/error.hpp"
#include "kit/transport/quic/quic_connector.hpp"

namespace velmor::away {

namespace {

using transport::wiring::ClientConnection;
using transport::wiring::ClientConnectionError;
using transport::wiring::ClientConnectionConfiguration;
using QUICError = transport::quic::QUICTransportError;
using SessionKind = transport::ClientSessionError::Kind;

// The failures after which the host may still be reached from away.
bool homeMayFallBack(const ClientConnectionError& e) {
    switch (e.kind()) {
        case ClientConnectionError::Kind::transport:
        case ClientConnectionError::Kind::unreachable: return true;
        // homeDial throws this kind when its address list is empty, before it has contacted the
        // host, so dialing from away is still a first attempt.
        case ClientConnectionError::Kind::session: {
            const auto session = e.sessionError();
            return session && session->kind() == SessionKind::noAllowedAddress;
        }
    }
    // A kind not listed above ends up here, and connect then reports the home error instead of
    // dialing again.
    return false;
}

// Lets connect see a cancellation that arrived during the home dial, so that it does not start the
// away dial for a caller who has given up.
asio::awaitable<bool> remoteCancelled() {
    const auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

// After a successful away dial the connection runs over the front, which must then outlive this
// object.
TypedPairingRemote::~TypedPairingRemote() {
    if (!handedOver_) stopFront();
}

void TypedPairingRemote::stopFront() {
    if (front_) front_->stop();
}

// Does not look at handedOver_, so it also stops a front that connect has already returned.
void TypedPairingRemote::cancel() { stopFront(); }

asio::awaitable<TypedPairingConnection> TypedPairingRemote::connect(std::string deviceName,
                                                                   transport::ClientIdentity identity,
                                                                   ClientConnectionConfiguration configuration) {
    if (!home_) co_return co_await awayDial(std::move(deviceName), std::move(identity), std::move(configuration));
    // The error is kept here because C++ does not allow co_await inside a catch handler, and the
    // fallback below has to await.
    std::optional<ClientConnectionError> homeFailure;
    try {
        // The name and identity go by reference and the configuration as a copy, so all three are
        // still intact for the away dial.
        auto connection = co_await homeDial(deviceName, identity, configuration);
        stopFront();
        co_return connection;
    } catch (const ClientConnectionError& e) {
        homeFailure = e;
    }
    // A fallback needs targets to race, a failure that allows it and a caller who has not
    // cancelled; otherwise the home error itself is rethrown.
    if (!targets_.empty() && homeMayFallBack(*homeFailure) && !(co_await remoteCancelled())) {
        co_return co_await awayDial(std::move(deviceName), std::move(identity), std::move(configuration));
    }
    stopFront();
    throw *homeFailure;
}

// Tries the addresses one after another and returns the first that pairs. A failure to reach one
// address moves on to the next, while an answer from the host other than a transport failure ends
// the dial.
asio::awaitable<TypedPairingConnection> TypedPairingRemote::homeDial(const std::string& deviceName,
                                                                    const transport::ClientIdentity& identity,
                                                                    ClientConnectionConfiguration configuration) {
    const auto executor = co_await asio::this_coro::executor;
    const auto& home = *home_;
    const auto policy = configuration.session.addressPolicy;
    const auto addresses = home.allowedAddresses(policy);
    if (addresses.empty()) throw ClientConnectionError::session(SessionKind::noAllowedAddress);
    // One deadline covers the whole list. With the default 3 s handshake and 6 s limit, two silent
    // addresses use up the time and a third is not tried.
    const auto end = std::chrono::steady_clock::now() + homeLimit;
    auto last = QUICError::Kind::connectionFailed;
    for (const auto& address : addresses) {
        if (!policy.allows(address)) throw ClientConnectionError::session(SessionKind::noAllowedAddress);
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(end - std::chrono::steady_clock::now());
        if (left <= std::chrono::nanoseconds::zero()) {
            last = QUICError::Kind::timedOut;
            break;
        }
        const auto endpoint = transport::quic::QUICConnector::endpoint(address, home.port, policy);
        if (!endpoint) {
            last = QUICError::Kind::invalidEndpoint;
            continue;
        }
        auto connector = configuration.connector;
        // The last address gets only what remains: if earlier ones took 4 s of 6 s, it has 2 s
        // instead of 3 s.
        connector.timeout = std::min(homeHandshake_, left);
        std::shared_ptr<transport::quic::QUICTransport> quic;
        try {
            quic = co_await transport::quic::QUICConnector::connect(*endpoint, home.hostFingerprint, connector);
        } catch (const QUICError& e) {
            last = e.kind();
        } catch (const support::Error&) {
            last = QUICError::Kind::connectionFailed;
        } catch (const std::system_error&) {
            last = QUICError::Kind::connectionFailed;
        }
        // The handshake failed and last holds the reason, so go on to the next address.
        if (!quic) continue;
        // Each attempt moves its own copy into the connection; the original is needed again for
        // the next address.
        auto perAddress = configuration;
        perAddress.connector = connector;
        auto connection = ClientConnection::make(executor, quic, identity, std::move(perAddress));
        try {
            auto established = co_await connection->connect(transport::ClientCredentials::pairing(home, deviceName));
            // The null front tells the caller there is nothing to stop, and the address says which
            // one answered.
            co_return TypedPairingConnection{connection, std::move(established), nullptr, address};
        } catch (const ClientConnectionError& e) {
            // Anything but a transport failure goes straight to connect, so a host that refused
            // the pairing is not asked again at another address.
            if (e.kind() != ClientConnectionError::Kind::transport) throw;
            last = e.transportError().value_or(QUICError::Kind::connectionFailed);
        }
    }
    // Carries the reason of the last attempt. The unreachable kind is one that homeMayFallBack
    // accepts.
    throw ClientConnectionError::unreachable(last);
}

// Races the targets through the front, then connects QUIC to the front's loopback port and pairs
// over it. Each failure handled here stops the front before it throws.
asio::awaitable<TypedPairingConnection> TypedPairingRemote::awayDial(std::string deviceName,
                                                                    transport::ClientIdentity identity,
                                                                    ClientConnectionConfiguration configuration) {
    const auto executor = co_await asio::this_coro::executor;
    if (!front_) throw ClientConnectionError::unreachable(QUICError::Kind::noResponse);
    configuration.videoPortOverride = front_->videoLoopbackPort();
    // The callback lives in the configuration that the connection receives, so it holds the front
    // weakly and does not keep it alive. Once the front is gone it gives no port.
    std::weak_ptr<ClientFront> weakFront = front_;
    configuration.videoLocalPort = [weakFront]() -> std::optional<std::uint16_t> {
        if (const auto front = weakFront.lock()) return front->reserveVideoPort();
        return std::nullopt;
    };
    configuration.connector.timeout = handshake_;

    // The race must come before the QUIC dial, because the port it returns becomes the connector's
    // local port.
    const auto port = front_->race(targets_);
    if (!port) {
        stopFront();
        throw ClientConnectionError::unreachable(QUICError::Kind::noResponse);
    }
    configuration.connector.localPort = *port;
    const auto policy = configuration.session.addressPolicy;
    const auto endpoint =
        transport::quic::QUICConnector::endpoint(transport::IPAddress::loopback, front_->quicLoopbackPort(), policy);
    if (!endpoint) {
        stopFront();
        throw ClientConnectionError::transport(QUICError::Kind::invalidEndpoint);
    }
    std::shared_ptr<transport::quic::QUICTransport> quic;
    std::optional<QUICError::Kind> failed;
    try {
        quic = co_await transport::quic::QUICConnector::connect(*endpoint, payload_.hostFingerprint,
                                                                configuration.connector);
    } catch (const QUICError& e) {
        failed = e.kind();
    } catch (const support::Error&) {
        failed = QUICError::Kind::connectionFailed;
    } catch (const std::system_error&) {
        failed = QUICError::Kind::connectionFailed;
    }
    if (failed) {
        stopFront();
        throw ClientConnectionError::transport(*failed);
    }
    auto connection = ClientConnection::make(executor, quic, identity, std::move(configuration));
    std::optional<ClientConnection::Established> established;
    std::optional<ClientConnectionError> refused;
    try {
        established = co_await connection->connect(transport::ClientCredentials::pairing(payload_, std::move(deviceName)));
    } catch (const ClientConnectionError& e) {
        refused = e;
    }
    if (refused) {
        stopFront();
        throw *refused;
    }
    // The front may have lost its path while pairing was under way. The connection is then closed,
    // with errors ignored since it is being given up anyway, and the caller sees an unreachable
    // host.
    if (!front_->current()) {
        try {
            co_await connection->disconnect();
        } catch (const support::Error&) {
        } catch (const std::system_error&) {
        }
        stopFront();
        throw ClientConnectionError::unreachable(QUICError::Kind::noResponse);
    }
    // Set only once nothing can fail any more; from here the caller has to stop the front.
    handedOver_ = true;
    co_return TypedPairingConnection{connection, std::move(*established), front_, std::nullopt};
}

}  // namespace velmor::away
