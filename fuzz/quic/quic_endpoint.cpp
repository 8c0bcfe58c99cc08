// A listening QUIC endpoint and its acceptor fed arbitrary datagram sequences, without a network.
//
// An input is a sequence of records: one control byte, a 16-bit big-endian length, then that many bytes
// of datagram (fewer when the input ends). Control bits 0-1 pick one of four source addresses, bit 2
// moves the clock 20 ms and lets the endpoint handle its time-outs before the datagram, bit 3 flips
// whether Initials without a token are answered with Retry.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "kit/hostsupport/host_identity_generator.hpp"
#include "kit/transport/quic/quic_acceptor.hpp"

namespace {

using namespace velmor::transport;
using namespace velmor::transport::quic;
using asio::ip::udp;

struct DiscardingPort : QuicDatagramPort {
    std::size_t sent = 0;
    bool send(const udp::endpoint&, const udp::endpoint&, std::span<const std::uint8_t> d) override {
        sent += d.size();
        return true;
    }
    void wakeAt(std::chrono::nanoseconds) override {}
};

const std::shared_ptr<const QuicServerCredentials>& credentials() {
    static const auto creds = velmor::hostsupport::HostIdentityGenerator::make("Fuzz Host").makeTLSIdentity();
    return creds;
}

const udp::endpoint sources[] = {
    udp::endpoint(asio::ip::make_address("192.0.2.10"), 50000),
    udp::endpoint(asio::ip::make_address("192.0.2.10"), 50001),
    udp::endpoint(asio::ip::make_address("2001:db8::5"), 443),
    udp::endpoint(asio::ip::make_address("127.0.0.1"), 60000),
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    asio::io_context io;
    auto now = std::make_shared<std::chrono::nanoseconds>(std::chrono::hours(1));
    bool requireRetry = false;

    QUICListenerConfiguration configuration;
    configuration.engine.clock = [now] { return *now; };
    TransportStream connections;
    auto acceptor = std::make_shared<QUICAcceptor>(configuration, [](const IPAddress&) { return true; }, connections);
    QuicServerOptions options;
    options.requireAddressValidation = [&requireRetry] { return requireRetry; };
    auto port = std::make_shared<DiscardingPort>();
    const udp::endpoint local(asio::ip::make_address("192.0.2.1"), 47860);
    auto endpoint = QuicEndpoint::serve(
        io.get_executor(), local, configuration.engine, credentials(),
        [acceptor](const std::shared_ptr<QuicConnection>& c) { acceptor->serve(c); }, port, options);

    std::size_t at = 0;
    while (at + 3 <= size) {
        const std::uint8_t control = data[at];
        const std::size_t length = std::min<std::size_t>((std::size_t{data[at + 1]} << 8) | data[at + 2], size - at - 3);
        at += 3;
        if (control & 0x08) requireRetry = !requireRetry;
        if (control & 0x04) {
            *now += std::chrono::milliseconds(20);
            endpoint->advance();
        }
        endpoint->receive(local, sources[control & 0x03], std::span<const std::uint8_t>(data + at, length));
        at += length;
        io.poll();
        io.restart();
    }

    asio::co_spawn(io, acceptor->stop(), asio::detached);
    endpoint->shutdown();
    for (int i = 0; i < 1000 && io.poll() > 0; ++i) io.restart();
    endpoint.reset();
    acceptor.reset();
    io.restart();
    io.poll();
    return 0;
}
