// QUIC on loopback: dial to ready transport with and without the Retry round trip, one 1 MiB message
// across the control stream beside a plain UDP echo of the same bytes, and how large a socket buffer must
// be for a burst to arrive whole.

#include <benchmark/benchmark.h>

#include <sys/socket.h>

#include <asio/detached.hpp>
#include <asio/ip/udp.hpp>

#include "kit/transport/quic/quic_connector.hpp"
#include "kit/transport/quic/quic_listener.hpp"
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

void BM_ControlStreamMegabyte(benchmark::State& state) {
    Loopback l;
    auto device = l.dial();
    auto host = l.accepted();
    const std::vector<std::uint8_t> message(1 << 20, 0xA5);
    for (auto _ : state) {
        bool done = false;
        asio::co_spawn(l.io, readBytes(device->control(), message.size()), [&](std::exception_ptr) { done = true; });
        asio::co_spawn(l.io, host->control()->send(message), asio::detached);
        pump(l.io, [&] { return done; });
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(message.size()));
    run(l.io, host->close(TransportCloseReason::normal));
}
BENCHMARK(BM_ControlStreamMegabyte)->Unit(benchmark::kMillisecond);

// The same megabyte as 1200-byte datagrams echoed back one by one.
void BM_PlainUdpEchoMegabyte(benchmark::State& state) {
    asio::io_context io;
    udp::socket a(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    udp::socket b(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto toB = b.local_endpoint();
    const auto toA = a.local_endpoint();
    std::vector<std::uint8_t> chunk(1200, 0x5A), buf(2048);
    const std::size_t total = 1 << 20;
    for (auto _ : state) {
        for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
            a.send_to(asio::buffer(chunk), toB);
            udp::endpoint from;
            const auto n = b.receive_from(asio::buffer(buf), from);
            b.send_to(asio::buffer(buf.data(), n), toA);
            a.receive_from(asio::buffer(buf), from);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(total));
}
BENCHMARK(BM_PlainUdpEchoMegabyte)->Unit(benchmark::kMillisecond);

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
