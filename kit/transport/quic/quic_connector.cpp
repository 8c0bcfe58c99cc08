/*
 * Dials a QUIC host and hands back a transport once the pinned certificate has been accepted and
 * both streams are open and marked. connect() makes a Dial, gives it to the engine as the
 * connection's handler, and waits on the Dial's one-shot attempt, which the handler callbacks, the
 * stream-opening coroutine and a timer race to settle. The end of the handshake and attach() may
 * come in either order; whichever comes second starts hold(). After a success hold() stays
 * suspended, keeping the connection alive until the transport signals its release.
 */
#include "kit/transport/quic/quic_connector.hpp"

#include <array>
#include <mutex>

#include <asio/basic_waitable_timer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "kit/support/clocks.hpp"

namespace velmor::transport::quic {

using asio::ip::udp;
using Kind = QUICTransportError::Kind;

namespace {

using Attempt = OneShot<std::shared_ptr<QUICTransport>>;

std::exception_ptr error(Kind kind) {
    return std::make_exception_ptr(QUICTransportError(kind));
}

// Whether the host's certificate was seen and how it fared; a refusal is final.
class PinVerdict {
  public:
    // notChecked is kept apart from accepted so that a time-out can tell a host that never showed
    // a certificate from one that stalled later.
    enum class Stage { notChecked, accepted, refused };
    void record(bool ok) {
        std::lock_guard lock(mutex_);
        if (stage_ != Stage::refused) stage_ = ok ? Stage::accepted : Stage::refused;
    }
    Stage stage() const {
        std::lock_guard lock(mutex_);
        return stage_;
    }

  private:
    mutable std::mutex mutex_;
    Stage stage_ = Stage::notChecked;
};

// The connection holds its Dial as handler, so the Dial refers back only weakly and the two do not
// keep each other alive. The coroutines take a shared_ptr to the Dial because they outlive the
// call that started them.
struct Dial : QuicConnectionHandler, std::enable_shared_from_this<Dial> {
    std::shared_ptr<Attempt> attempt = std::make_shared<Attempt>();
    PinVerdict verdict;
    CertificateFingerprint pin;
    QUICConnector::Configuration configuration;
    std::shared_ptr<Signal> peerGone = std::make_shared<Signal>();
    std::mutex mutex;
    std::weak_ptr<QuicConnection> connection;
    bool handshakeDone = false;

    Dial(const CertificateFingerprint& p, QUICConnector::Configuration c)
        : pin(p), configuration(std::move(c)) {}

    bool verifyPeerCertificate(std::span<const std::uint8_t> leaf) override {
        const std::array<std::span<const std::uint8_t>, 1> chain{leaf};
        const bool ok = CertificatePin::matches(chain, pin);
        verdict.record(ok);
        // Settled here, ahead of the failed handshake that follows: connectionEnded() would
        // otherwise be first and report a plain connectionFailed.
        if (!ok) attempt->resolveError(error(Kind::hostCertificateMismatch));
        return ok;
    }

    void handshakeCompleted() override {
        std::shared_ptr<QuicConnection> c;
        {
            // Setting the flag and reading the connection form one critical section, and attach()
            // mirrors it. So just one of the two sees both halves present, and hold() is started
            // once, not twice or never.
            std::lock_guard lock(mutex);
            handshakeDone = true;
            c = connection.lock();
        }
        if (c) asio::co_spawn(c->executor(), hold(shared_from_this(), c), asio::detached);
    }

    // The connection is known only once the dial call returns, which on a thread pool may be after the
    // handshake has already completed.
    void attach(const std::shared_ptr<QuicConnection>& c) {
        bool done = false;
        {
            std::lock_guard lock(mutex);
            connection = c;
            done = handshakeDone;
        }
        if (done) asio::co_spawn(c->executor(), hold(shared_from_this(), c), asio::detached);
    }

    // Also runs when an established connection ends: peerGone then tells the transport, while the
    // attempt has already been settled.
    void connectionEnded(QuicConnectionEnd) override {
        peerGone->fire();
        attempt->resolveError(error(Kind::connectionFailed));
    }

    static asio::awaitable<std::optional<std::int64_t>> openTagged(std::shared_ptr<Dial> self,
                                                                   std::shared_ptr<QuicConnection> c,
                                                                   QUICByteChannel::Kind kind) {
        // A host that gives no stream credit yet is waited for, up to the dial's own limit.
        auto id = c->openBidiStream();
        asio::steady_timer retry(c->executor());
        // Tries again every 5 ms. The loop ends when a stream opens, when the timer or another
        // failure settles the attempt, or when the connection ends.
        while (!id && !self->attempt->isSettled() && !c->isEnded()) {
            retry.expires_after(std::chrono::milliseconds(5));
            co_await retry.async_wait(asio::use_awaitable);
            id = c->openBidiStream();
        }
        // QUIC numbers the streams a client opens in both directions 0, 4, 8 and so on, so control
        // has to be the first one opened and input the second. Any other number fails the dial.
        const std::int64_t expected = kind == QUICByteChannel::Kind::control ? 0 : 4;
        if (!id || *id != expected) co_return std::nullopt;
        // The stream's first byte is its kind; the write carries no FIN, so the stream stays open
        // for the session.
        std::vector<std::uint8_t> marker(1, static_cast<std::uint8_t>(kind));
        const auto ec = co_await writeToStream(c, *id, std::move(marker), false);
        if (ec) co_return std::nullopt;
        co_return id;
    }

    // Opens the two streams, builds the transport and keeps the connection until the transport lets go.
    static asio::awaitable<void> hold(std::shared_ptr<Dial> self, std::shared_ptr<QuicConnection> c) {
        const auto control = co_await openTagged(self, c, QUICByteChannel::Kind::control);
        std::optional<std::int64_t> input;
        if (control) input = co_await openTagged(self, c, QUICByteChannel::Kind::input);
        if (!control || !input) {
            self->attempt->resolveError(error(Kind::connectionFailed));
            c->abandon();
            co_return;
        }
        // Also catches notChecked: a handshake that completed without the pin having been compared
        // gives no transport.
        if (self->verdict.stage() != PinVerdict::Stage::accepted) {
            self->attempt->resolveError(error(Kind::hostCertificateMismatch));
            c->abandon();
            co_return;
        }
        const auto remote = c->remoteEndpoint();
        const auto local = c->localEndpoint();
        auto released = std::make_shared<Signal>();
        QUICTransport::Parts parts;
        parts.connection = c;
        parts.controlStream = *control;
        parts.inputStream = *input;
        parts.remoteAddress = ipAddressOf(remote);
        parts.peerGone = self->peerGone;
        parts.released = released;
        parts.closeLinger = self->configuration.closeLinger;
        parts.remoteInterface = linkLocalScope(remote, local, {});
        auto transport = QUICTransport::make(std::move(parts));
        // False when the timer or a failure settled the attempt while the streams were being
        // opened; nobody is waiting for the transport then.
        const bool won = self->attempt->resolveValue(std::move(transport));
        if (won) co_await released->wait(asio::use_awaitable);
        // Let the connection go: politely after a release, at once when the attempt had already failed.
        if (won) {
            c->close();
        } else {
            c->abandon();
        }
    }
};

}  // namespace

std::optional<udp::endpoint> QUICConnector::endpoint(const IPAddress& address, std::uint16_t port,
                                                     const AddressPolicy& policy) {
    if (port == 0 || !policy.allows(address)) return std::nullopt;
    const auto bytes = address.bytes();
    if (bytes.size() == 4) {
        asio::ip::address_v4::bytes_type b;
        std::copy(bytes.begin(), bytes.end(), b.begin());
        return udp::endpoint(asio::ip::address_v4(b), port);
    }
    asio::ip::address_v6::bytes_type b;
    std::copy(bytes.begin(), bytes.end(), b.begin());
    const asio::ip::address_v6 v6(b);
    return unmappedEndpoint(udp::endpoint(v6, port));
}

asio::awaitable<std::shared_ptr<QUICTransport>> QUICConnector::connect(IPAddress address, std::uint16_t port,
                                                                       AddressPolicy policy,
                                                                       CertificateFingerprint pin,
                                                                       Configuration configuration) {
    const auto to = endpoint(address, port, policy);
    if (!to) throw QUICTransportError(Kind::invalidEndpoint);
    co_return co_await connect(*to, pin, std::move(configuration));
}

asio::awaitable<std::shared_ptr<QUICTransport>> QUICConnector::connect(udp::endpoint to,
                                                                       CertificateFingerprint pin,
                                                                       Configuration configuration) {
    auto ex = co_await asio::this_coro::executor;
    auto dial = std::make_shared<Dial>(pin, configuration);
    std::optional<udp::endpoint> local;
    // With neither set, `local` stays empty and the engine binds the wildcard address of the
    // target's family.
    if (configuration.localPort || configuration.localAddress) {
        local = udp::endpoint(configuration.localAddress.value_or(asio::ip::address_v4::loopback()),
                              configuration.localPort.value_or(0));
    }
    std::shared_ptr<QuicConnection> connection;
    try {
        // Socket and set-up failures arrive as standard exceptions and are turned into the one
        // error type callers are promised.
        connection = QuicEndpoint::dial(ex, to, local, configuration.engine, dial);
    } catch (const std::exception&) {
        throw QUICTransportError(Kind::connectionFailed);
    }
    dial->attach(connection);

    // The timer lives on the connection's executor, a strand, so its expiry does not run at the
    // same time as the connection's own work.
    auto timer =
        std::make_shared<asio::basic_waitable_timer<support::ContinuousClock>>(connection->executor());
    timer->expires_after(configuration.timeout);
    timer->async_wait([dial](std::error_code ec) {
        if (ec) return;
        dial->attempt->resolveError(error(
            dial->verdict.stage() == PinVerdict::Stage::notChecked ? Kind::noResponse : Kind::timedOut));
    });

    try {
        auto transport = co_await dial->attempt->value();
        // Posted because this coroutine may run on another executor than the timer, and a timer
        // must not be used from two threads at once.
        asio::post(connection->executor(), [timer] { timer->cancel(); });
        co_return transport;
    } catch (...) {  // gives the dial up on any failure and passes the failure on
        // The task owns the connection, which therefore lives until abandon() has run on its
        // strand.
        asio::post(connection->executor(), [timer, connection] {
            timer->cancel();
            connection->abandon();
        });
        throw;
    }
}

}  // namespace velmor::transport::quic
