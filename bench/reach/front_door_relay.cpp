// Datagrams relayed in through the front door's public port, along a lane to an inner echo and back out,
// beside a plain relay of two sockets doing the same hops in one loop. Each iteration is one round trip of
// a 1200-byte datagram from the device's socket.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kit/reach/udp_front.hpp"
#include "tests/reach/reach_test_support.hpp"

using namespace velmor::reach;
using namespace velmor::reach::testing;

namespace {

// A blocking loopback UDP socket that gives up a receive after 100 ms.
struct Socket {
    // Port 0 stays in the zeroed address, so the kernel picks a free port when the constructor
    // binds; port() reads it back.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    explicit Socket(const char* address = "127.0.0.1") {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &local.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
        // The limit also lets the threads that receive on such a socket look at their stop flag
        // while no traffic comes; without it their joins could wait forever.
        timeval tv{0, 100'000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Socket() { ::close(fd); }
    std::uint16_t port() const {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
        return ntohs(local.sin_port);
    }
    // Only the port is read from the socket. The address is the caller's word, so a socket made
    // with another address than the default must be given that same address here.
    ReachEndpoint endpoint(const char* address = "127.0.0.1") const {
        sockaddr_in a{};
        ::inet_pton(AF_INET, address, &a.sin_addr);
        return *ReachEndpoint::normalizing({reinterpret_cast<const std::uint8_t*>(&a.sin_addr), 4}, port());
    }
    static sockaddr_in to(std::uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
};

// Echoes every datagram to its sender until stopped.
struct Echo {
    Socket socket;
    std::atomic<bool> stop{false};
    // Declared last, so the socket and the stop flag exist before the thread starts using them.
    // The destructor joins before the members go, which keeps the descriptor open for as long as
    // the loop may read it.
    std::thread thread{[this] {
        std::vector<std::uint8_t> buffer(65536);
        while (!stop) {
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const auto n = ::recvfrom(socket.fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
            // A receive that timed out gives -1 and sends nothing; the loop then checks the stop
            // flag again.
            if (n > 0) ::sendto(socket.fd, buffer.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), length);
        }
    }};
    ~Echo() {
        stop = true;
        thread.join();
    }
};

// One datagram out and one back, in step. A receive that timed out (-1) and a reply of another
// length both count as a failed trip; the contents are not compared.
bool roundTrip(Socket& device, std::uint16_t port, const std::vector<std::uint8_t>& datagram, std::vector<std::uint8_t>& buffer) {
    const auto to = Socket::to(port);
    ::sendto(device.fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    return ::recv(device.fd, buffer.data(), buffer.size(), 0) == static_cast<ssize_t>(datagram.size());
}

void ThroughTheFrontDoor(benchmark::State& state) {
    Echo inner;
    Socket service;
    Socket device("127.0.0.2");
    TestDevice phone(1);
    asio::io_context io;
    // The loop thread starts before anything is queued; without the guard run() would find no work
    // and return at once.
    auto work = asio::make_work_guard(io);
    std::thread loop([&] { io.run(); });

    // The router is set up completely before it is moved into the front, since this function has
    // no hold on it afterwards.
    FrontRouter router(0, MoveGate(cookieKey()));
    router.knocks().setAdmissible([](const ReachAddress&) { return true; });
    router.knocks().setDevices(keysOf({&phone}), ReachNow::current());
    router.setVoruEndpoints({service.endpoint()});
    UDPFront::Configuration configuration;
    // The inner side is the echo's port, so a datagram relayed inwards comes straight back for the
    // return hops.
    configuration.quicPort = inner.socket.port();
    configuration.loopbackOnly = true;
    configuration.bindsIPv6 = false;
    const auto front = UDPFront::open(io.get_executor(), configuration, std::move(router));

    const auto now = ReachNow::current();
    TestDevice::Knock knock;
    // The candidate is the very endpoint the measured datagrams are sent from, and the time and
    // day come from the current clock, as for setDevices above.
    knock.candidates = {quicAt(device.endpoint("127.0.0.2"))};
    knock.sentAt = now.wallMillis;
    knock.day = now.day();
    const auto sealed = phone.knock(knock);
    const auto frontAddress = Socket::to(front->port());
    ::sendto(service.fd, sealed.data(), sealed.size(), 0, reinterpret_cast<const sockaddr*>(&frontAddress), sizeof frontAddress);
    std::vector<std::uint8_t> buffer(65536);
    // Left unread, these would be taken for the first echoes. If fewer than three come, each
    // missing one costs the 100 ms receive limit before timing starts.
    for (int i = 0; i < 3; ++i) (void)::recv(device.fd, buffer.data(), buffer.size(), 0);  // the punches

    const std::vector<std::uint8_t> datagram(1200, 0x4C);
    std::size_t lost = 0;
    for (auto _ : state) {
        // A lost trip stays in the measured time with its wait of about 100 ms, so read the time
        // together with the lost counter.
        if (!roundTrip(device, front->port(), datagram, buffer)) ++lost;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["lost"] = static_cast<double>(lost);

    asio::co_spawn(io, front->stop(), asio::detached);
    work.reset();
    io.stop();
    // Once the loop thread has ended, no handler can touch the locals that are about to be
    // destroyed.
    loop.join();
}
// The relaying happens on other threads, so the benchmark thread's own CPU time would leave most
// of the trip out.
BENCHMARK(ThroughTheFrontDoor)->UseRealTime();

void PlainTwoSocketRelay(benchmark::State& state) {
    Echo inner;
    Socket publicSide;
    Socket laneSide;
    // The lane socket is connected to the echo, so send needs no address and recv accepts
    // datagrams from the echo alone.
    const auto echo = Socket::to(inner.socket.port());
    ::connect(laneSide.fd, reinterpret_cast<const sockaddr*>(&echo), sizeof echo);
    std::atomic<bool> stop{false};
    std::thread relay([&] {
        std::vector<std::uint8_t> buffer(65536);
        while (!stop) {
            sockaddr_in from{};
            socklen_t length = sizeof from;
            auto n = ::recvfrom(publicSide.fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n <= 0) continue;
            ::send(laneSide.fd, buffer.data(), static_cast<std::size_t>(n), 0);
            // The relay waits for this answer before it takes the next datagram, which is enough
            // because the device has one in flight at a time. On a timeout nothing goes back and
            // the device counts the trip as lost.
            n = ::recv(laneSide.fd, buffer.data(), buffer.size(), 0);
            if (n > 0) ::sendto(publicSide.fd, buffer.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), length);
        }
    });
    Socket device("127.0.0.2");
    const std::vector<std::uint8_t> datagram(1200, 0x4C);
    std::vector<std::uint8_t> buffer(65536);
    std::size_t lost = 0;
    for (auto _ : state) {
        if (!roundTrip(device, publicSide.port(), datagram, buffer)) ++lost;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["lost"] = static_cast<double>(lost);
    // The relay sees the flag once its current receive ends or times out; it must be joined before
    // the sockets it uses close.
    stop = true;
    relay.join();
}
BENCHMARK(PlainTwoSocketRelay)->UseRealTime();

}  // namespace
