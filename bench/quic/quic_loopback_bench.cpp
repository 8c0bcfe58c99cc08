// QUIC on loopback: dial to ready transport with and without the Retry round trip, one 1 MiB message
// across the control stream beside a plain UDP echo of the same bytes in the same iterations, and how large
// a socket buffer must be for a burst to arrive whole.

#include <benchmark/benchmark.h>

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <asio/detached.hpp>
#include <asio/ip/udp.hpp>

#include "bench/support/median.hpp"
#include "kit/transport/quic/quic_connector.hpp"
#include "kit/transport/quic/quic_listener.hpp"
#include "tests/transport/quic/handshake_flood.hpp"
#include "tests/transport/quic/quic_harness.hpp"

namespace {

using namespace velmor::transport;
using namespace velmor::transport::quic;
using namespace velmor::transport::quic::testing;
using asio::ip::udp;

QUICListener::Configuration withValidation(QUICAddressValidation validation) {
    QUICListener::Configuration c;
    c.addressValidation = validation;
    return c;
}

struct Loopback {
    asio::io_context io;
    std::shared_ptr<QUICListener> listener;

    explicit Loopback(QUICListener::Configuration c = {}) : listener(run(io, QUICListener::start(hostIdentity(), c))) {}

    std::shared_ptr<QUICTransport> dial() {
        return run(io, QUICConnector::connect(udp::endpoint(asio::ip::address_v4::loopback(), listener->port()),
                                              hostIdentity().fingerprint()));
    }
    std::shared_ptr<QUICTransport> accepted() {
        auto stream = listener->connections();
        return *run(io, stream.next());
    }
    ~Loopback() { run(io, listener->stop()); }
};

// Argument 0: no Retry; 1: every dial first answered with Retry. The host answers one source with at most
// 32 Retries a second, so the dials are spaced (outside the timing) to stay under that ration; otherwise
// the benchmark would measure the ration instead of the round trip.
void BM_DialToReadyTransport(benchmark::State& state) {
    const bool retry = state.range(0) != 0;
    Loopback l(withValidation(retry ? QUICAddressValidation::always : QUICAddressValidation::never));
    auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        started = std::chrono::steady_clock::now();
        auto device = l.dial();
        state.PauseTiming();
        auto host = l.accepted();
        run(l.io, host->close(TransportCloseReason::normal));
        run(l.io, device->close(TransportCloseReason::normal));
        device.reset();
        host.reset();
        settle(l.io, std::chrono::milliseconds(2));
        if (retry) {
            pump(l.io, [&] { return std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(40); });
        }
        state.ResumeTiming();
    }
}
BENCHMARK(BM_DialToReadyTransport)
    ->ArgName("retry")
    ->Arg(0)
    ->Arg(1)
    ->Repetitions(7)
    ->DisplayAggregatesOnly()
    ->Unit(benchmark::kMicrosecond);

asio::awaitable<void> readBytes(std::shared_ptr<ByteChannel> channel, std::size_t want) {
    auto stream = channel->incoming();
    std::size_t got = 0;
    while (got < want) {
        auto chunk = co_await stream.next();
        if (!chunk) break;
        got += chunk->size();
    }
}

// The same bytes as 1200-byte datagrams echoed back one by one over plain UDP sockets.
class UdpEcho {
  public:
    UdpEcho() : a_(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0)), b_(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
    void run(std::size_t total) {
        const auto toB = b_.local_endpoint(), toA = a_.local_endpoint();
        for (std::size_t sent = 0; sent < total; sent += chunk_.size()) {
            a_.send_to(asio::buffer(chunk_), toB);
            udp::endpoint from;
            const auto n = b_.receive_from(asio::buffer(buf_), from);
            b_.send_to(asio::buffer(buf_.data(), n), toA);
            a_.receive_from(asio::buffer(buf_), from);
        }
    }

  private:
    asio::io_context io_;
    udp::socket a_, b_;
    std::vector<std::uint8_t> chunk_ = std::vector<std::uint8_t>(1200, 0x5A), buf_ = std::vector<std::uint8_t>(2048);
};

// 1 MiB from the host to the device on the control stream, and in the same iteration the plain UDP echo of
// as many bytes: median milliseconds of each and their ratio (over_udp_echo).
void BM_ControlStreamMegabyte(benchmark::State& state) {
    Loopback l;
    auto device = l.dial();
    auto host = l.accepted();
    const std::vector<std::uint8_t> message(1 << 20, 0xA5);
    UdpEcho echo;
    std::vector<double> quicMillis, echoMillis;
    const auto millis = [](auto from) {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - from).count();
    };
    for (auto _ : state) {
        auto from = std::chrono::steady_clock::now();
        bool done = false;
        asio::co_spawn(l.io, readBytes(device->control(), message.size()), [&](std::exception_ptr) { done = true; });
        asio::co_spawn(l.io, host->control()->send(message), asio::detached);
        pump(l.io, [&] { return done; });
        quicMillis.push_back(millis(from));
        from = std::chrono::steady_clock::now();
        echo.run(message.size());
        echoMillis.push_back(millis(from));
    }
    const double quic = velmor::bench::median(quicMillis), plain = velmor::bench::median(echoMillis);
    state.counters["quic_ms"] = quic;
    state.counters["udp_echo_ms"] = plain;
    state.counters["over_udp_echo"] = plain > 0 ? quic / plain : 0;
    run(l.io, host->close(TransportCloseReason::normal));
}
BENCHMARK(BM_ControlStreamMegabyte)->Unit(benchmark::kMillisecond)->UseRealTime();

// A flood of 10,000 first Initials that never finish, from 50 loopback addresses at about 1,000 a second,
// at a listener without address validation (every Initial makes a connection; argument 0) and with the
// host's (Retry once a flood shows; 1); its handshakes give up after a second. Resident memory of the
// process in MB, sampled every 100 ms: before, the most after the flood (kept_MB: what the allocator keeps
// until the trim) and the least in the 40 s after it (trimmed_MB), their ratio, and how long after the
// flood's end the resident memory fell under half of kept (trim_after_s; 0 when it never did).
void BM_HandshakeFloodMemory(benchmark::State& state) {
    static const auto initials = realInitials(500);
    const auto megabytes = [] { return static_cast<double>(residentKilobytes()) / 1024.0; };
    double before = 0, kept = 0, trimmed = 0, trimAfter = 0;
    for (auto _ : state) {
        QUICListener::Configuration config;
        config.localAddress = IPAddress::loopback;
        config.addressValidation = state.range(0) != 0 ? QUICAddressValidation::automatic : QUICAddressValidation::never;
        config.handshakeTimeout = std::chrono::seconds(1);
        config.setupTimeout = std::chrono::seconds(1);
        Loopback l(config);
        before = megabytes();
        {
            Flood flood(udp::endpoint(asio::ip::address_v4::loopback(), l.listener->port()), initials);
            pump(l.io, [&] { return flood.finished(); }, std::chrono::seconds(30));
        }
        const auto ended = std::chrono::steady_clock::now();
        auto sample = ended;
        kept = trimmed = megabytes();
        pump(l.io, [&] {
            const auto now = std::chrono::steady_clock::now();
            if (now < sample) return false;
            sample += std::chrono::milliseconds(100);
            const double resident = megabytes();
            if (trimAfter == 0) kept = std::max(kept, resident);
            trimmed = std::min(trimmed, resident);
            if (trimAfter == 0 && resident < kept / 2) trimAfter = std::chrono::duration<double>(now - ended).count();
            return trimAfter > 0 && now - ended > std::chrono::seconds(1) + std::chrono::duration<double>(trimAfter);
        }, std::chrono::seconds(40));
    }
    state.counters["before_MB"] = before;
    state.counters["kept_MB"] = kept;
    state.counters["trimmed_MB"] = trimmed;
    state.counters["trimmed_over_kept"] = kept > 0 ? trimmed / kept : 0;
    state.counters["trim_after_s"] = trimAfter;
}
BENCHMARK(BM_HandshakeFloodMemory)->ArgName("retry")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A burst of 1200-byte datagrams (argument 0: bytes in the burst) sent at once into a socket with the
// given receive buffer (argument 1: bytes asked of the kernel; 0 keeps its default) that reads only after
// the burst; the "lost" counter is what the kernel dropped.
void BM_BurstIntoReceiveBuffer(benchmark::State& state) {
    const auto burst = static_cast<std::size_t>(state.range(0));
    const int asked = static_cast<int>(state.range(1));
    std::vector<std::uint8_t> chunk(1200, 0x5A), buf(2048);
    double lost = 0;
    int granted = 0;
    for (auto _ : state) {
        asio::io_context io;
        udp::socket rx(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
        udp::socket tx(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
        if (asked > 0) ::setsockopt(rx.native_handle(), SOL_SOCKET, SO_RCVBUF, &asked, sizeof asked);
        socklen_t len = sizeof granted;
        ::getsockopt(rx.native_handle(), SOL_SOCKET, SO_RCVBUF, &granted, &len);
        const std::size_t count = (burst + chunk.size() - 1) / chunk.size();
        for (std::size_t i = 0; i < count; ++i) tx.send_to(asio::buffer(chunk), rx.local_endpoint());
        rx.non_blocking(true);
        std::size_t got = 0;
        std::error_code ec;
        while (rx.receive(asio::buffer(buf), 0, ec) > 0 && !ec) ++got;
        lost = static_cast<double>(count - got);
    }
    state.counters["lost"] = lost;
    state.counters["granted"] = granted;
}
BENCHMARK(BM_BurstIntoReceiveBuffer)
    ->ArgNames({"burst", "rcvbuf"})
    ->ArgsProduct({{200 * 1000, 1 << 20}, {0, 256 * 1024, 512 * 1024, 1 << 20, 2 << 20}})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
