/*
 * Takes a QUIC connection from arrival to a published transport and cleans up after it. serve
 * starts serveBody on the connection's executor, which waits in turn for address proof, a slot and
 * two marked streams, then hands over to run until the transport is released. Engine events reach
 * Served, which settles the one-shot results serveBody waits on; deadlines, evictions and stop
 * settle the same results, so the first to come decides. mutex_ guards the maps, slots and
 * statistics, and is let go before anything is settled, pushed or closed.
 */
#include "kit/transport/quic/quic_acceptor.hpp"

#include <algorithm>
#include <system_error>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "kit/support/error.hpp"

namespace velmor::transport::quic {

namespace {
// Application error codes a refused connection is closed with; the device only sees the connection end.
constexpr std::uint64_t refusedAddress = 0x101;
constexpr std::uint64_t refusedLimit = 0x102;

std::exception_ptr setupFailed() {
    return std::make_exception_ptr(QUICTransportError(QUICTransportError::Kind::connectionFailed));
}
}  // namespace

// An empty marker means the read failed or the stream ended without a byte. Stream 4 with marker
// 0x01 is taken; stream 4 with 0x00, or with no marker, fails the whole setup, not just that
// stream.
bool QUICStreamCollector::adopt(std::int64_t id, std::optional<std::uint8_t> marker) {
    if (!isSessionStream(id) || !marker || *marker != markerFor(id)) {
        fail();
        return false;
    }
    bool both = false;
    {
        std::lock_guard lock(mutex_);
        found_.insert(id);
        // A set, so adopting the same identifier twice still leaves one entry and cannot pass for
        // both streams.
        both = found_.count(0) && found_.count(4);
    }
    // Settled after the lock is let go, so that whatever this sets off can call hasAny without
    // finding mutex_ held.
    if (both) streams.resolveValue(Streams{0, 4});
    return true;
}

// Counts streams whose marker was read and matched; one that is open but still silent does not
// count.
bool QUICStreamCollector::hasAny() const {
    std::lock_guard lock(mutex_);
    return !found_.empty();
}

// Can run several times and even after success, since connectionEnded calls it for live
// connections too; the callers count on the first result standing.
void QUICStreamCollector::fail() { streams.resolveError(setupFailed()); }

namespace {

asio::awaitable<void> readMarker(std::shared_ptr<QuicConnection> c, std::int64_t id,
                                 std::shared_ptr<QUICStreamCollector> collector) {
    // Asks for one byte only, so that what follows the marker stays in the stream for the channel
    // that reads it later.
    const auto r = co_await readFromStream(c, id, 1);
    std::optional<std::uint8_t> marker;
    if (!r.ec && r.bytes.size() == 1) marker = r.bytes[0];
    collector->adopt(id, marker);
}

// Runs `expired` once `delay` has passed on the acceptor's clock, unless the returned signal is emitted
// first. The signal is emitted on `executor`, where the wait runs.
std::shared_ptr<asio::cancellation_signal> startDeadline(const asio::any_io_executor& executor,
                                                         const support::Sleep& sleep, std::chrono::nanoseconds delay,
                                                         std::function<asio::awaitable<void>()> expired) {
    auto signal = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(
        executor,
        // Holds the signal too: the wait's cancellation slot lives in it until the wait ends.
        [signal, sleep, delay, expired = std::move(expired)]() -> asio::awaitable<void> {
            try {
                // The delay is a difference of clock readings and may be negative: with a 2 s
                // limit and 2.1 s already gone it is -0.1 s, which becomes an immediate expiry.
                co_await sleep(std::max(delay, std::chrono::nanoseconds::zero()));
            } catch (const std::system_error&) {
                co_return;  // emitted: the setup ended first
            }
            co_await expired();
        },
        asio::bind_cancellation_slot(signal->slot(), asio::detached));
    return signal;
}

// Takes the transport by value, so the coroutine's frame owns it until the close is done, even
// when spawned detached.
asio::awaitable<void> closeTransport(std::shared_ptr<QUICTransport> transport, TransportCloseReason reason) {
    co_await transport->close(reason);
}

}  // namespace

// One connection as the acceptor serves it, and the receiver of its engine events.
struct QUICAcceptor::Served : QuicConnectionHandler, std::enable_shared_from_this<Served> {
    // Both are weak because this object is handed to the connection as its handler and must not
    // itself keep the connection or the acceptor alive; each use locks first and gives up if that
    // fails.
    std::weak_ptr<QUICAcceptor> acceptor;
    std::weak_ptr<QuicConnection> connection;
    std::shared_ptr<QUICStreamCollector> collector = std::make_shared<QUICStreamCollector>();
    std::shared_ptr<Signal> peerGone = std::make_shared<Signal>();
    PathWatch<QUICTransport> path{[](QUICTransport& t, const IPAddress& a) { t.setRemoteAddress(a); }};
    std::shared_ptr<asio::cancellation_signal> deadline;
    // Settled true once the handshake completes (the peer has proven its address), false when the
    // connection ends or the setup fails first.
    std::shared_ptr<OneShot<bool>> proven = std::make_shared<OneShot<bool>>();
    // serveBody clears this on each way out of the setup, successful or not; from then on
    // streamOpened ignores new streams.
    bool settingUp = true;

    void handshakeCompleted() override { proven->resolveValue(true); }

    void streamOpened(std::int64_t id) override {
        auto c = connection.lock();
        if (!c || !settingUp) return;
        // During setup a stream such as 8 fails the connection. Session streams are each read in
        // their own coroutine, so they may come in either order and a silent one does not hold up
        // the other.
        if (!QUICStreamCollector::isSessionStream(id)) {
            collector->fail();
            return;
        }
        asio::co_spawn(c->executor(), readMarker(c, id, collector), asio::detached);
    }

    void connectionEnded(QuicConnectionEnd) override {
        // Wakes whichever wait the connection is in: the transport's, the one for the streams, or
        // the one for the address proof.
        peerGone->fire();
        collector->fail();
        proven->resolveValue(false);
    }

    void pathChanged(const asio::ip::udp::endpoint& remote) override {
        if (auto a = acceptor.lock()) a->watchPath(shared_from_this(), remote);
    }
};

// The later initialisers read configuration_, not the parameter, which has been moved from by
// then. This needs configuration_ to stay declared ahead of now_, sleep_ and slots_.
QUICAcceptor::QUICAcceptor(QUICListenerConfiguration configuration, AdmissionTest admit, TransportStream connections)
    : configuration_(std::move(configuration)),
      admit_(std::move(admit)),
      connections_(std::move(connections)),
      now_(configuration_.now ? configuration_.now : [] { return Clock::now(); }),
      sleep_(configuration_.sleep ? configuration_.sleep : support::Sleep(support::sleepContinuous)),
      slots_(ConnectionSlots::Limits{configuration_.maxConnections, configuration_.maxSetupPerSource,
                                     std::chrono::duration_cast<ConnectionSlots::Clock::duration>(
                                         configuration_.minEvictionAge),
                                     std::nullopt}) {}

QUICListenerStatistics QUICAcceptor::statistics() const {
    std::lock_guard lock(mutex_);
    return statistics_;
}

bool QUICAcceptor::wantsAddressValidation() const {
    switch (configuration_.addressValidation) {
        case QUICAddressValidation::always: return true;
        case QUICAddressValidation::never: return false;
        case QUICAddressValidation::automatic: break;
    }
    // An unproven connection waits at most the handshake limit for its proof; one that arrived within it
    // counts as waiting still, so that connections which come and go at once count as well.
    const auto since = now_() - std::min(configuration_.handshakeTimeout, configuration_.setupTimeout);
    std::lock_guard lock(mutex_);
    const auto recent = static_cast<std::size_t>(
        std::ranges::count_if(unprovenArrivals_, [since](Clock::time_point t) { return t > since; }));
    // The larger of the two, not their sum, as a connection still waiting is usually among the
    // recent arrivals too. With 32 slots the threshold is 8: 3 in setup, 2 waiting and 6 recent
    // give 3 + 6 = 9, so Retry is asked for.
    const auto waiting = settingUp_.size() + std::max(unproven_.load(), recent);
    return waiting > retryThreshold();
}

std::size_t QUICAcceptor::retryThreshold() const {
    // 32 connections give 8. Fewer than 4, including zero or a negative setting, give 0, so that a
    // single waiting connection is enough to ask for Retry.
    return static_cast<std::size_t>(std::max(configuration_.maxConnections, 1)) / 4;
}

void QUICAcceptor::noteUnprovenArrival() {
    const auto at = now_();
    std::lock_guard lock(mutex_);
    // The ring grows to one more than the threshold, 9 entries for a threshold of 8. That many
    // recent arrivals already pass it, so older ones need not be kept and a flood cannot grow the
    // vector.
    if (unprovenArrivals_.size() <= retryThreshold()) {
        unprovenArrivals_.push_back(at);
        return;
    }
    // Once full, nextArrival_ points at the oldest entry, which is the one to overwrite. The size
    // is at least 1 here, so the modulo never divides by zero.
    unprovenArrivals_[nextArrival_] = at;
    nextArrival_ = (nextArrival_ + 1) % unprovenArrivals_.size();
}

std::size_t QUICAcceptor::liveCount() const {
    std::lock_guard lock(mutex_);
    return live_.size();
}

std::size_t QUICAcceptor::settingUpCount() const {
    std::lock_guard lock(mutex_);
    return settingUp_.size();
}

void QUICAcceptor::serve(const std::shared_ptr<QuicConnection>& connection) {
    auto served = std::make_shared<Served>();
    served->acceptor = weak_from_this();
    served->connection = connection;
    connection->setHandler(served);
    if (configuration_.addressValidation == QUICAddressValidation::automatic && !connection->isAddressValidated()) {
        noteUnprovenArrival();
    }
    // The coroutine keeps the acceptor alive for as long as it serves the connection.
    ++serving_;
    // Counted before the coroutine is spawned, so that servingCount includes a connection whose
    // body has yet to start; Done in serveBody takes it off again.
    asio::co_spawn(connection->executor(), serveBody(shared_from_this(), connection, served), asio::detached);
}

std::optional<std::uint64_t> QUICAcceptor::reserve(const std::shared_ptr<QUICStreamCollector>& collector,
                                                   const IPAddress& from) {
    std::shared_ptr<QUICStreamCollector> evicted;
    std::optional<std::uint64_t> id;
    {
        std::lock_guard lock(mutex_);
        // Tested under the lock that stop takes to empty settingUp_, so no setup can be added
        // behind its back. Connections that were still proving their address when stop ran are
        // turned away here and count as refused by limit.
        if (stopped_) {
            ++statistics_.refusedByLimit;
            return std::nullopt;
        }
        const auto admission = slots_.reserve(from, now_());
        if (!admission.admitted) {
            ++statistics_.refusedByLimit;
            return std::nullopt;
        }
        settingUp_[admission.id] = collector;
        id = admission.id;
        if (admission.evicted) {
            ++statistics_.evictedDuringSetup;
            // The entry may be gone already: serveBody erases a failed setup from settingUp_
            // before it releases the slot, and an eviction can fall in between.
            if (auto it = settingUp_.find(*admission.evicted); it != settingUp_.end()) {
                evicted = it->second;
                settingUp_.erase(it);
            }
        }
    }
    if (evicted) evicted->fail();
    return id;
}

asio::awaitable<IPAddress> QUICAcceptor::countedSource(asio::ip::udp::endpoint remote, IPAddress address) {
    // Without a lookup, with an empty answer or after one of the errors caught below, the
    // connection is counted under its own address, so a failing lookup does not refuse it.
    if (!configuration_.relayedSource) co_return address;
    try {
        if (auto source = co_await configuration_.relayedSource(remote)) co_return *source;
    } catch (const support::Error&) {
    } catch (const std::system_error&) {
    }
    co_return address;
}

asio::awaitable<void> QUICAcceptor::serveBody(std::shared_ptr<QUICAcceptor> self,
                                              std::shared_ptr<QuicConnection> connection,
                                              std::shared_ptr<Served> served) {
    // Lowers the count on any exit, exceptions included. As a local it is destroyed before the
    // `self` parameter, so the acceptor still exists at that point.
    struct Done {
        QUICAcceptor& acceptor;
        ~Done() { --acceptor.serving_; }
    } done{*self};
    // Let the first packet be read, so that a refusal can be told to the device.
    co_await asio::post(connection->executor(), asio::use_awaitable);
    const auto address = ipAddressOf(connection->remoteEndpoint());
    // An endpoint that yields no address is treated like one the admission test turns down.
    if (!address || !admit_(*address)) {
        {
            std::lock_guard lock(mutex_);
            ++statistics_.refusedByAddress;
        }
        served->settingUp = false;
        connection->refuse(refusedAddress);
        co_return;
    }
    // At least one valid stream by the handshake limit, both by the setup limit, counted from arrival.
    const auto arrived = now_();
    // With the defaults this is 2 s, leaving 3 s more for the second stream. A handshake limit
    // longer than the setup limit is cut down to it.
    const auto first = std::min(configuration_.handshakeTimeout, configuration_.setupTimeout);

    // An address not yet proven by a Retry token takes no slot until the handshake proves it, so that
    // spoofed handshakes cannot hold the slots of real devices.
    if (configuration_.addressValidation != QUICAddressValidation::never && !connection->isAddressValidated()) {
        ++unproven_;
        // Expiry settles the same one-shot as handshakeCompleted and connectionEnded, so the wait
        // below has a single result to look at.
        const auto proofDeadline = startDeadline(connection->executor(), sleep_, arrived + first - now_(),
                                                 [proven = served->proven]() -> asio::awaitable<void> {
                                                     proven->resolveValue(false);
                                                     co_return;
                                                 });
        bool ok = false;
        try {
            ok = co_await served->proven->value();
        } catch (const support::Error&) {
        } catch (const std::system_error&) {
        }
        // Ends the sleep early; otherwise the deadline's coroutine would linger for the rest of
        // the delay.
        proofDeadline->emit(asio::cancellation_type::terminal);
        --unproven_;
        if (!ok) {
            // Told, not forgotten: the device's side of the handshake may have completed already (only its
            // last flight is missing here), and it would otherwise wait for its idle time-out.
            served->settingUp = false;
            connection->close();
            co_return;
        }
    }

    // The source lookup is awaited before the slot is taken, and its time counts against the
    // limits, which run from arrival.
    const auto slot = reserve(served->collector, co_await countedSource(connection->remoteEndpoint(), *address));
    if (!slot) {
        served->settingUp = false;
        connection->refuse(refusedLimit);
        co_return;
    }

    // No valid stream by the handshake limit fails the setup; with one by then, the other has until the
    // setup limit.
    served->deadline = startDeadline(
        connection->executor(), sleep_, arrived + first - now_(),
        [collector = served->collector, sleep = sleep_, now = now_,
         setupEnds = arrived + configuration_.setupTimeout]() -> asio::awaitable<void> {
            // Arriving at 0 and proven at 1.5 s, a connection gets here at 2 s by default; with
            // one stream adopted it sleeps 3 s more, up to 5 s. The captures are copies, so this
            // needs neither the acceptor nor Served.
            if (!collector->hasAny()) {
                collector->fail();
                co_return;
            }
            try {
                co_await sleep(std::max<std::chrono::nanoseconds>(setupEnds - now(), std::chrono::nanoseconds::zero()));
            } catch (const std::system_error&) {
                co_return;
            }
            collector->fail();
        });

    std::optional<QUICStreamCollector::Streams> streams;
    try {
        // A deadline, an eviction, a wrong stream, a lost connection and stop all arrive here as
        // an error on the collector, which leaves `streams` empty.
        streams = co_await served->collector->streams.value();
    } catch (const support::Error&) {
    } catch (const std::system_error&) {
    }
    served->deadline->emit(asio::cancellation_type::terminal);
    served->settingUp = false;
    if (!streams) {
        std::lock_guard lock(mutex_);
        settingUp_.erase(*slot);
        // An evicted setup has lost its slot and was counted by reserve, so it is not counted a
        // second time.
        if (slots_.slots().count(*slot)) ++statistics_.failedSetup;
    } else {
        bool stillHeld = false;
        {
            std::lock_guard lock(mutex_);
            settingUp_.erase(*slot);
            // Eviction can still win between the streams arriving and this lock; the connection is
            // then closed without becoming a transport.
            stillHeld = slots_.markSetUp(*slot);
        }
        if (stillHeld) co_await run(connection, served, *streams);
    }
    served->path.detach();
    {
        std::lock_guard lock(mutex_);
        settingUp_.erase(*slot);
        // The slot was held from reserve through the transport's whole life, so live connections
        // count against the limits as well.
        slots_.release(*slot);
    }
    connection->close();
}

asio::awaitable<void> QUICAcceptor::run(std::shared_ptr<QuicConnection> connection, std::shared_ptr<Served> served,
                                        QUICStreamCollector::Streams streams) {
    const auto remote = connection->remoteEndpoint();
    const auto address = ipAddressOf(remote);
    // Tested again because the peer may have moved during setup, and the transport is built with
    // the present address.
    if (!address || !admit_(*address)) {
        std::lock_guard lock(mutex_);
        ++statistics_.refusedByAddress;
        co_return;
    }
    auto released = std::make_shared<Signal>();
    QUICTransport::Parts parts;
    parts.connection = connection;
    parts.controlStream = streams.control;
    parts.inputStream = streams.input;
    parts.remoteAddress = address;
    parts.peerGone = served->peerGone;
    parts.released = released;
    parts.closeLinger = configuration_.closeLinger;
    parts.remotePort = portOf(remote);
    auto transport = QUICTransport::make(std::move(parts));
    // Fails if watchPath rejected a move during setup. Otherwise it also replays the latest
    // allowed move, so one that came after `remote` was read is not lost.
    if (!served->path.attach(transport)) {
        co_await transport->close(TransportCloseReason::addressRejected);
        co_return;
    }
    if (!publish(transport)) {
        served->path.detach();
        co_return;
    }
    // This frame now waits as long as the connection lives and should not own the transport
    // meanwhile; live_ and the path watch still do.
    transport.reset();
    co_await released->wait(asio::use_awaitable);
}

bool QUICAcceptor::publish(const std::shared_ptr<QUICTransport>& transport) {
    // The pointer is weak because live_ owns the transport, which holds this callback; a strong
    // one would close a cycle. After stop has emptied live_ the erase finds nothing.
    transport->setOnClose([weak = weak_from_this()](QUICTransport& t) {
        if (auto self = weak.lock()) {
            std::lock_guard lock(self->mutex_);
            self->live_.erase(&t);
        }
    });
    {
        std::lock_guard lock(mutex_);
        // Checked under the same lock as the insertion: either stop finds the transport in live_
        // or it is never published.
        if (stopped_) return false;
        live_[transport.get()] = transport;
        ++statistics_.accepted;
    }
    connections_.push(transport);
    return true;
}

void QUICAcceptor::watchPath(const std::shared_ptr<Served>& served, const asio::ip::udp::endpoint& remote) {
    const auto address = ipAddressOf(remote);
    if (address && admit_(*address)) {
        served->path.moved(*address);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        ++statistics_.closedAfterMoving;
    }
    // A refused move is handled for each stage: this fails a setup still under way, the rejected
    // mark makes a later attach fail, and an attached transport is closed. reject gives the
    // transport up once, so a second refused move does not close it again.
    served->collector->fail();
    if (auto transport = served->path.reject()) {
        auto c = served->connection.lock();
        if (!c) return;
        asio::co_spawn(c->executor(), closeTransport(transport, TransportCloseReason::addressRejected),
                       asio::detached);
    }
}

asio::awaitable<std::vector<std::shared_ptr<Signal>>> QUICAcceptor::stop() {
    std::map<const QUICTransport*, std::shared_ptr<QUICTransport>> live;
    std::map<std::uint64_t, std::shared_ptr<QUICStreamCollector>> collectors;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        // Swapped out so that the closing happens without the lock: the close callback set in
        // publish takes mutex_ itself. A second call finds both maps empty and returns no signals.
        live.swap(live_);
        collectors.swap(settingUp_);
    }
    connections_.finish();
    for (auto& [id, c] : collectors) c->fail();
    std::vector<std::shared_ptr<Signal>> released;
    for (auto& [key, t] : live) {
        // Transports are closed one after another, but their release is not awaited here; the
        // caller gets the signals to wait on.
        co_await t->close(TransportCloseReason::normal);
        released.push_back(t->released());
    }
    co_return released;
}

}  // namespace velmor::transport::quic
