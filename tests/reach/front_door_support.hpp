#pragma once
// Fixtures of the tests that run a real front door on loopback: an io_context on its own thread, blocking
// test peers, and waiting for a condition.

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_future.hpp>

#include "kit/reach/udp_front.hpp"
#include "tests/reach/reach_test_support.hpp"
#include "tests/support/wait_until.hpp"

namespace velmor::reach::testing {

using velmor::testing::waitUntil;

using asio::ip::udp;
using namespace std::chrono_literals;

// An io_context on its own thread for the front door under test.
struct Loop {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::thread thread{[this] { io.run(); }};
    ~Loop() {
        work.reset();
        io.stop();
        thread.join();
    }
    template <class T>
    T await(asio::awaitable<T> body) {
        return asio::co_spawn(io, std::move(body), asio::use_future).get();
    }
    void await(asio::awaitable<void> body) { asio::co_spawn(io, std::move(body), asio::use_future).get(); }
};

// A blocking test peer on a loopback address; every receive gives up after two seconds.
struct Peer {
    asio::io_context io;
    udp::socket socket{io};
    explicit Peer(const std::string& address = "127.0.0.1", std::uint16_t port = 0) {
        const auto local = udp::endpoint(asio::ip::make_address(address), port);
        socket.open(local.protocol());
        socket.bind(local);
        timeval tv{2, 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ReachEndpoint endpoint() const {
        const auto local = socket.local_endpoint();
        if (local.address().is_v4()) {
            const auto b = local.address().to_v4().to_bytes();
            return *ReachEndpoint::normalizing(b, local.port());
        }
        const auto b = local.address().to_v6().to_bytes();
        return *ReachEndpoint::normalizing(b, local.port());
    }
    void sendTo(const Bytes& bytes, const std::string& address, std::uint16_t port) {
        socket.send_to(asio::buffer(bytes), udp::endpoint(asio::ip::make_address(address), port));
    }
    // The next datagram and who sent it; nothing after two seconds.
    std::optional<std::pair<Bytes, udp::endpoint>> receive() {
        Bytes buffer(65536);
        udp::endpoint from;
        std::error_code ec;
        const auto n = socket.receive_from(asio::buffer(buffer), from, 0, ec);
        if (ec) return std::nullopt;
        buffer.resize(n);
        return std::pair{buffer, from};
    }
};

inline UDPFront::Configuration loopbackConfiguration(std::uint16_t port = 0, std::uint16_t quicPort = 1) {
    UDPFront::Configuration configuration;
    configuration.port = port;
    configuration.quicPort = quicPort;
    configuration.loopbackOnly = true;
    return configuration;
}


}  // namespace velmor::reach::testing
