#pragma once
// Serves every connection that reaches a QUIC listener: checks the peer's address, holds a connection slot,
// waits within set limits for the device's two tagged streams, publishes the transport and follows the
// connection's path while it lives.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "kit/support/clocks.hpp"
#include "kit/support/event_stream.hpp"
#include "kit/support/sleep.hpp"
#include "kit/transport/admission/connection_slots.hpp"
#include "kit/transport/quic/quic_support.hpp"
#include "kit/transport/quic/quic_transport.hpp"

namespace velmor::transport::quic {

// When a new connection must first prove its address with a stateless Retry round trip.
enum class QUICAddressValidation : std::uint8_t {
    // Once more than a quarter of the setup slots are taken or awaited by unproven connections, where every
    // unproven connection counts for as long as it could have waited for its proof, even one that ended at
    // once: a stream of junk Initials, each making and losing a connection, switches Retry on too.
    automatic,
    always,
    never,      // no Retry; a connection takes its slot with its first packet
};

struct QUICListenerConfiguration {
    std::optional<std::uint16_t> port;           // none lets the system choose
    std::optional<IPAddress> localAddress;       // none binds to all addresses
    std::optional<std::string> advertisedName;   // advertise "_velmor._udp" under this name
    AddressPolicy addressPolicy;
    int maxConnections = 32;
    int maxSetupPerSource = 4;
    std::chrono::nanoseconds minEvictionAge = std::chrono::milliseconds(250);
    std::chrono::nanoseconds handshakeTimeout = std::chrono::seconds(2);  // first valid stream by then
    std::chrono::nanoseconds setupTimeout = std::chrono::seconds(5);      // both streams by then
    std::chrono::nanoseconds closeLinger = std::chrono::milliseconds(500);
    QUICAddressValidation addressValidation = QUICAddressValidation::automatic;
    // The clock the setup limits and slot ages are measured on: its reading and its wait. None: the
    // continuous clock.
    std::function<support::ContinuousClock::time_point()> now;
    support::Sleep sleep;
    // The listening side's option set; tests shorten the idle time-out here.
    QuicEngineParameters engine = QUICSettings::server();
    // How many stateless Retries the listener sends; tests shrink the budgets.
    QuicRetryLimits retryLimits;
    // For a listener that relayed peers reach through loopback: the address of the peer a relay stands
    // for, by the endpoint the connection comes from. The per-source set-up limits count the connection
    // under that address; without a lookup, or when it knows none, under the connection's own address.
    std::function<asio::awaitable<std::optional<IPAddress>>(asio::ip::udp::endpoint)> relayedSource;
};

struct QUICListenerStatistics {
    int refusedByAddress = 0;
    int refusedByLimit = 0;
    int evictedDuringSetup = 0;
    int failedSetup = 0;
    int accepted = 0;
    int closedAfterMoving = 0;
    friend bool operator==(const QUICListenerStatistics&, const QUICListenerStatistics&) = default;
};

using AdmissionTest = std::function<bool(const IPAddress&)>;
using TransportStream = support::EventStream<std::shared_ptr<QUICTransport>>;

// The two streams of a session as they arrive in any order, each checked for its identifier and marker.
class QUICStreamCollector {
public:
    struct Streams {
        std::int64_t control = 0;
        std::int64_t input = 4;
    };
    OneShot<Streams> streams;

    // Whether the stream may belong to a session: bidirectional, opened by the device, identifier 0 or 4.
    static bool isSessionStream(std::int64_t id) { return id == 0 || id == 4; }
    static std::uint8_t markerFor(std::int64_t id) { return id == 0 ? 0x00 : 0x01; }

    // Records a stream whose marker was read; resolves once both are there. False for a stream that fails
    // the setup (the collector is then resolved with connectionFailed).
    bool adopt(std::int64_t id, std::optional<std::uint8_t> marker);
    bool hasAny() const;
    void fail();

private:
    mutable std::mutex mutex_;
    std::set<std::int64_t> found_;
};

// Follows one connection's path: keeps the latest allowed address for the transport, and rejects a move
// to an address that is not allowed.
template <class Watched>
class PathWatch {
public:
    using Update = std::function<void(Watched&, const IPAddress&)>;
    explicit PathWatch(Update update) : update_(std::move(update)) {}

    // False when the path was already rejected.
    bool attach(const std::shared_ptr<Watched>& watched) {
        std::lock_guard lock(mutex_);
        if (rejected_) return false;
        attached_ = watched;
        if (latest_) update_(*watched, *latest_);
        return true;
    }
    void detach() {
        std::lock_guard lock(mutex_);
        attached_.reset();
    }
    // An allowed address: remembered and handed on. Nothing more to do.
    void moved(const IPAddress& address) {
        std::lock_guard lock(mutex_);
        latest_ = address;
        if (attached_) update_(*attached_, address);
    }
    // A refused address: marks the watch rejected and gives back the attached object, if any.
    std::shared_ptr<Watched> reject() {
        std::lock_guard lock(mutex_);
        rejected_ = true;
        return std::exchange(attached_, nullptr);
    }
    bool isRejected() const {
        std::lock_guard lock(mutex_);
        return rejected_;
    }

private:
    Update update_;
    mutable std::mutex mutex_;
    std::shared_ptr<Watched> attached_;
    bool rejected_ = false;
    std::optional<IPAddress> latest_;
};

class QUICAcceptor : public std::enable_shared_from_this<QUICAcceptor> {
public:
    using Clock = support::ContinuousClock;

    QUICAcceptor(QUICListenerConfiguration configuration, AdmissionTest admit, TransportStream connections);

    // Serves one new connection; runs on the connection's strand until the connection is let go.
    void serve(const std::shared_ptr<QuicConnection>& connection);

    // Refuses further connections, fails those in setup, closes every live transport with `normal` and
    // finishes the connections stream. Gives the released signals of the transports it closed.
    asio::awaitable<std::vector<std::shared_ptr<Signal>>> stop();

    QUICListenerStatistics statistics() const;
    // Whether an Initial without a valid Retry token is to be answered with Retry. Any thread.
    bool wantsAddressValidation() const;
    // Connections still being served (in setup, live, or cleaning up).
    std::size_t servingCount() const noexcept { return serving_.load(); }
    std::size_t liveCount() const;
    std::size_t settingUpCount() const;

private:
    struct Served;
    asio::awaitable<void> serveBody(std::shared_ptr<QUICAcceptor> self, std::shared_ptr<QuicConnection> connection,
                                    std::shared_ptr<Served> served);
    std::optional<std::uint64_t> reserve(const std::shared_ptr<QUICStreamCollector>& collector, const IPAddress& from);
    // The address a connection from `remote` is counted under.
    asio::awaitable<IPAddress> countedSource(asio::ip::udp::endpoint remote, IPAddress address);
    asio::awaitable<void> run(std::shared_ptr<QuicConnection> connection, std::shared_ptr<Served> served,
                              QUICStreamCollector::Streams streams);
    bool publish(const std::shared_ptr<QUICTransport>& transport);
    // More connections waiting for their setup or their proof than this asks for Retry.
    std::size_t retryThreshold() const;
    void noteUnprovenArrival();
    void watchPath(const std::shared_ptr<Served>& served, const asio::ip::udp::endpoint& remote);

    QUICListenerConfiguration configuration_;
    AdmissionTest admit_;
    TransportStream connections_;
    std::function<Clock::time_point()> now_;
    support::Sleep sleep_;

    std::atomic<std::size_t> serving_{0};
    std::atomic<std::size_t> unproven_{0};  // connections waiting to prove their address, holding no slot
    mutable std::mutex mutex_;
    // When the latest unproven connections arrived, as many as it takes to pass the Retry threshold (a ring).
    std::vector<Clock::time_point> unprovenArrivals_;
    std::size_t nextArrival_ = 0;
    QUICListenerStatistics statistics_;
    bool stopped_ = false;
    ConnectionSlots slots_;
    std::map<std::uint64_t, std::shared_ptr<QUICStreamCollector>> settingUp_;
    std::map<const QUICTransport*, std::shared_ptr<QUICTransport>> live_;
};

}  // namespace velmor::transport::quic
