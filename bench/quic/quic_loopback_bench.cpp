// QUIC on loopback: dial to ready transport, and one 1 MiB message across the control stream, beside a
// plain UDP echo of the same bytes.

#include <benchmark/benchmark.h>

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

struct Loopback {
    asio::io_context io;
    std::shared_ptr<QUICListener> listener = run(io, QUICListener::start(hostIdentity(), {}));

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

void BM_DialToReadyTransport(benchmark::State& state) {
    Loopback l;
    for (auto _ : state) {
        auto device = l.dial();
        state.PauseTiming();
        auto host = l.accepted();
        run(l.io, host->close(TransportCloseReason::normal));
        run(l.io, device->close(TransportCloseReason::normal));
        device.reset();
        host.reset();
        settle(l.io, std::chrono::milliseconds(2));
        state.ResumeTiming();
    }
}
BENCHMARK(BM_DialToReadyTransport)->Unit(benchmark::kMillisecond);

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

}  // namespace
