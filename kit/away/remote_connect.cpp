/*
 * Carries one away dial from opening the front to a result the caller owns. The dial engine
 * decides which targets to try and when; for each list it calls back into the attempt code here,
 * which races the targets through the front and then brings up QUIC and the session over loopback.
 * The attempt returns just the winning target, so the connection itself is left in a box shared
 * through the dial's context and picked up after the engine has stopped. On success the front goes
 * to the caller with the connection; otherwise both are shut down here. The remaining functions
 * prepare a dial's input: meet addresses, the device's own addresses and the version text.
 */
#include "kit/away/remote_connect.hpp"

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>

#include <asio/co_spawn.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "kit/away/bounded_wait.hpp"
#include "kit/protocol/hello.hpp"
#include "kit/support/blocking_pool.hpp"
#include "kit/support/error.hpp"
#include "kit/support/log.hpp"
#include "kit/transport/quic/quic_connector.hpp"

namespace velmor::away {

namespace {

// Made on first use and never destroyed, so a dial that still logs while the process exits finds a
// live logger.
const support::Logger& awayLog() {
    static const support::Logger& log = *new support::Logger("com.dalvon.velmor.reach", "away");
    return log;
}

// What the attempts of one dial share: the connection that came up, if any.
struct ResultBox {
    // Guards the two fields below, which are written together and read together, so a reader never
    // sees a connection without its session data.
    std::mutex mutex;
    std::shared_ptr<ClientConnection> connection;
    std::optional<ClientConnection::Established> established;
};

// Held by shared pointer in the attempt function and in each attempt's frame, so it outlives every
// suspension. The configuration is completed after construction and must not change once the
// engine runs.
struct DialContext {
    asio::any_io_executor executor;
    std::shared_ptr<ClientFront> front;
    ClientConnection::Credentials credentials;
    transport::CertificateFingerprint fingerprint;
    transport::ClientIdentity identity;
    ClientConnectionConfiguration configuration;
    std::shared_ptr<ResultBox> box = std::make_shared<ResultBox>();
};

// Closing is best effort: the connection is being given up anyway, so a failing disconnect must
// not turn the dial's result into an exception.
asio::awaitable<void> closeQuietly(std::shared_ptr<ClientConnection> connection) {
    try {
        co_await connection->disconnect();
    } catch (const support::Error&) {
    } catch (const std::system_error&) {
    }
}

// One try of the targets through the front: QUIC over the loopback port the race reserved, then the
// session. Gives the target the front chose when the session came up.
asio::awaitable<std::optional<RemoteTarget>> attemptOnce(std::shared_ptr<DialContext> context,
                                                         std::vector<RemoteTarget> targets,
                                                         std::chrono::nanoseconds limit,
                                                         std::optional<RemoteTarget>& chosenOnFailure) {
    // Left empty on return, this tells attempt that there is no target to exclude, and it stops
    // instead of racing the same list again.
    chosenOnFailure.reset();
    const auto port = context->front->race(targets);
    if (!port) co_return std::nullopt;
    auto connector = context->configuration.connector;
    // The floor leaves the handshake a usable time late in a dial: with 50 ms left the connector
    // still gets 300 ms, with 2 s left it gets the 2 s. An attempt can therefore run past its
    // limit.
    connector.timeout = std::max<std::chrono::nanoseconds>(limit, std::chrono::milliseconds(300));
    connector.localPort = *port;
    // QUIC talks to the front, not to a target's address. Which target is behind the connection is
    // known to the front alone, hence the calls to current() below.
    const asio::ip::udp::endpoint to(asio::ip::address_v4::loopback(), context->front->quicLoopbackPort());
    std::shared_ptr<transport::quic::QUICTransport> quic;
    try {
        quic = co_await transport::quic::QUICConnector::connect(to, context->fingerprint, connector);
    } catch (const support::Error&) {
        // The front may have settled on a target before the handshake failed. Naming it lets
        // attempt drop that one and race the others.
        chosenOnFailure = context->front->current();
        co_return std::nullopt;
    } catch (const std::system_error&) {
        chosenOnFailure = context->front->current();
        co_return std::nullopt;
    }
    auto connection =
        ClientConnection::make(context->executor, quic, context->identity, context->configuration);
    std::optional<ClientConnection::Established> established;
    try {
        established = co_await connection->connect(context->credentials);
    } catch (const support::Error&) {
        // A target that gets through QUIC but fails the session is excluded in the same way as one
        // that fails QUIC.
        chosenOnFailure = context->front->current();
        co_return std::nullopt;
    } catch (const std::system_error&) {
        chosenOnFailure = context->front->current();
        co_return std::nullopt;
    }
    const auto target = context->front->current();
    // The engine reports success by target, so a session without one cannot be passed on and is
    // closed. As chosenOnFailure is still empty, the attempt ends here too.
    if (!target) {
        co_await closeQuietly(connection);
        co_return std::nullopt;
    }
    // Locked after the last co_await on this path: a mutex held across a suspension could be
    // released on another thread.
    std::lock_guard lock(context->box->mutex);
    context->box->connection = connection;
    context->box->established = established;
    co_return target;
}

// The attempt function of a dial. When a target the front chose fails (a stray or spoofed datagram may
// have won the race), the remaining targets are raced again in the time that is left.
asio::awaitable<std::optional<RemoteTarget>> attempt(std::shared_ptr<DialContext> context,
                                                     std::vector<RemoteTarget> targets,
                                                     std::chrono::nanoseconds limit) {
    // Fixed once, so the rounds share one limit. With 4 s in all and a first choice that fails
    // after 1.5 s, the second round gets 2.5 s.
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::optional<RemoteTarget> chosen;
        const auto left = std::max<std::chrono::nanoseconds>(end - std::chrono::steady_clock::now(), {});
        if (auto won = co_await attemptOnce(context, targets, left, chosen)) co_return won;
        if (!chosen) co_return std::nullopt;
        // The failed target leaves the list for good: when X of X, Y and Z fails, the next round
        // races Y and Z.
        std::erase(targets, *chosen);
        if (targets.empty() || std::chrono::steady_clock::now() >= end) co_return std::nullopt;
    }
}

asio::awaitable<RemoteDialResult> dialOnStrand(RemoteRequest request, ClientConnection::Credentials credentials,
                                               transport::CertificateFingerprint fingerprint,
                                               transport::ClientIdentity identity,
                                               ClientConnectionConfiguration configuration, RemoteTimings timings,
                                               ClientFront::Configuration frontConfiguration) {
    // A cancelled dial still stops its dialer and front, and waits for them: on this coroutine of its own,
    // later waits are not refused at once.
    co_await asio::this_coro::throw_if_cancelled(false);
    const auto executor = co_await asio::this_coro::executor;
    RemoteDialResult result;
    std::shared_ptr<ClientFront> front;
    try {
        front = ClientFront::open(executor, std::move(frontConfiguration));
    } catch (const support::Error&) {
        // Without a front there is no socket to offer the Mac, so this ends as an outcome of the
        // dial and not as an exception.
        result.report.outcome = RemoteOutcome::of(RemoteOutcome::Kind::noCandidates);
        co_return result;
    } catch (const std::system_error&) {
        result.report.outcome = RemoteOutcome::of(RemoteOutcome::Kind::noCandidates);
        co_return result;
    }
    std::unordered_set<ReachEndpoint> meets;
    for (const auto& region : request.meets) {
        // Both addresses are needed because the reflection queries A and B through this front. An
        // address shared by two regions is kept once.
        meets.insert(region.addressA);
        if (region.addressB) meets.insert(*region.addressB);
    }
    front->setVoruEndpoints(std::move(meets));

    // The box is left to its default initializer, which gives each dial a fresh one.
    auto context = std::make_shared<DialContext>(DialContext{executor, front, std::move(credentials), fingerprint,
                                                             std::move(identity), std::move(configuration)});
    // A reference into the context, since the parameter was moved there. The changes below have to
    // be done before the dial starts, because attempts read this configuration.
    auto& prepared = context->configuration;
    prepared.videoPortOverride = front->videoLoopbackPort();
    // These callbacks are stored in the configuration that each connection is made with. A weak
    // pointer keeps them from prolonging the front's life; once it is gone, no port is given and
    // the token is dropped.
    std::weak_ptr<ClientFront> weakFront = front;
    prepared.videoLocalPort = [weakFront]() -> std::optional<std::uint16_t> {
        if (const auto f = weakFront.lock()) return f->reserveVideoPort();
        return std::nullopt;
    };
    prepared.onMoveToken = [weakFront](const protocol::MoveToken& token) {
        if (const auto f = weakFront.lock()) f->setMoveToken(token);
    };
    prepared.session.appVersion = RemoteConnect::announcingReach(prepared.session.appVersion);

    auto dialer = RemoteDialer::make(executor, front, std::move(timings));
    // A plain function, not a coroutine: attempt copies the context pointer into its own frame, so
    // a running attempt does not depend on this closure.
    RemoteDialer::Attempt attemptFunction = [context](std::vector<RemoteTarget> targets,
                                                      std::chrono::nanoseconds limit) {
        return attempt(context, std::move(targets), limit);
    };
    result.report = co_await dialer->dial(std::move(request), std::move(attemptFunction));
    // The punch bursts towards the Mac end with the dial: by now a session came up or none will.
    co_await dialer->stop();
    awayLog().notice("away dial: {}", result.report.logLine());

    std::shared_ptr<ClientConnection> connection;
    std::optional<ClientConnection::Established> established;
    {
        // Copied out under the lock, which is released before the co_await further down.
        std::lock_guard lock(context->box->mutex);
        connection = context->box->connection;
        established = context->box->established;
    }
    // Report and box must agree. A connection left in the box under any other outcome falls
    // through and is closed below.
    if (result.report.outcome.kind == RemoteOutcome::Kind::connected && connection && established) {
        result.connection = RemoteConnection{connection, *established, front, *result.report.outcome.target};
        co_return result;
    }
    // The connection is closed before the front stops, because the closing traffic itself runs
    // through the front.
    if (connection) co_await closeQuietly(connection);
    front->stop();
    co_return result;
}

}  // namespace

asio::awaitable<RemoteDialResult> RemoteConnect::dial(RemoteRequest request, ClientConnection::Credentials credentials,
                                                      transport::CertificateFingerprint fingerprint,
                                                      transport::ClientIdentity identity,
                                                      ClientConnectionConfiguration configuration,
                                                      RemoteTimings timings, ClientFront::Configuration front) {
    const auto executor = co_await asio::this_coro::executor;
    // The strand serialises the dialer, the front and the attempts even when the caller's executor
    // runs on several threads.
    auto strand = asio::make_strand(executor);
    auto body = dialOnStrand(std::move(request), std::move(credentials), fingerprint, std::move(identity),
                             std::move(configuration), std::move(timings), std::move(front));
    co_return co_await asio::co_spawn(strand, std::move(body), asio::use_awaitable);
}

// The text is taken apart and rebuilt, so capability names that PeerCapability does not know are
// not carried over. A text that already announces reach comes back as it is.
std::string RemoteConnect::announcingReach(const std::string& appVersion) {
    const protocol::PeerCapabilities announced(appVersion);
    if (announced.isReachCapable()) return appVersion;
    std::vector<protocol::PeerCapability> capabilities;
    for (const auto& name : announced.names) {
        if (auto capability = protocol::PeerCapability::named(name)) capabilities.push_back(*capability);
    }
    capabilities.push_back(protocol::PeerCapability::reach());
    return protocol::Hello::makeAppVersion(announced.display, capabilities);
}

asio::awaitable<std::vector<VoruRegion>> RemoteConnect::resolveMeets(std::vector<std::string> labels,
                                                                      std::chrono::nanoseconds limit,
                                                                      reach::VoruServiceSettings settings,
                                                                      reach::VoruHTTPS::Resolver resolver) {
    const auto executor = co_await asio::this_coro::executor;
    // The lookups run on by themselves past the limit; the wait for them ends with the first answer.
    std::function<asio::awaitable<std::optional<std::vector<VoruRegion>>>()> lookUp =
        [labels = std::move(labels), settings, resolver]() -> asio::awaitable<std::optional<std::vector<VoruRegion>>> {
        auto lookUps = [&] {
            const auto first = [&](const std::string& name) -> std::optional<ReachEndpoint> {
                for (const auto& bytes : resolver(name)) {
                    // Takes the first IPv4 answer and passes over the 16-byte IPv6 ones.
                    if (bytes.size() == 4) return ReachEndpoint::normalizing(bytes, settings.udpPort);
                }
                return std::nullopt;
            };
            std::vector<VoruRegion> found;
            for (const auto& label : labels) {
                const auto a = first(settings.hostA(label));
                // Address B is looked up after A has resolved, so a region without A costs one
                // lookup and is left out.
                if (!a) continue;
                found.push_back(VoruRegion{label, *a, first(settings.hostB(label))});
            }
            return found;
        };
        // The resolver blocks, so the whole loop runs on the blocking pool and the executor stays
        // free to end the wait at the limit.
        co_return co_await support::runBlocking(lookUps);
    };
    auto regions = co_await withinLimit<std::vector<VoruRegion>>(executor, support::sleepContinuous, limit,
                                                                 std::move(lookUp));
    co_return std::move(regions).value_or(std::vector<VoruRegion>{});
}

std::vector<ReachAddress> RemoteConnect::phoneAddresses(const std::optional<std::string>& interface,
                                                        const transport::wiring::InterfaceList& list) {
    std::vector<ReachAddress> kept;
    for (const auto& address : transport::wiring::LocalAddresses::all(interface, list)) {
        const auto bytes = address.bytes();
        const auto reach = ReachAddress::normalizing(bytes);
        if (!reach) continue;
        const auto b = reach->bytes();
        if (reach->isV4()) {
            // Private IPv4 addresses stay in: the dialer compares them with the Mac's LAN
            // candidates to tell whether both share a network.
            if (b[0] == 127 || (b[0] == 169 && b[1] == 254)) continue;
        } else if (!reach->isGlobalUnicast()) {
            continue;
        }
        // Compared after normalising, so two forms of one address count once. The order is kept
        // because the dialer offers just the first three global IPv6 addresses.
        if (std::find(kept.begin(), kept.end(), *reach) == kept.end()) kept.push_back(*reach);
    }
    return kept;
}

}  // namespace velmor::away
