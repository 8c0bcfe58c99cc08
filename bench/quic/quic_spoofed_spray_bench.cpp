// A genuine device's dial to a ready transport while spoofed sources spray first Initials at the host's
// listener on loopback (argument 0: sources a second, each datagram from another address of 127.64.0.0/10;
// argument 1: the Retry gate on from the start, or left to the host's own switch). The device resends its
// first Initial after 0.333 s. Traffic goes to loopback only, for at most 30 s and at most 30 s of the
// rate's datagrams.
//
// Counters: dials completed of 25 (completed), their median and slowest time to a ready transport
// (median_ms, max_ms), the spray's achieved rate (spray_per_s), what the host answered with a Retry
// (answered_per_s) and the datagrams the kernel dropped at the listener's socket for want of room
// (socket_drops).

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/ip/udp.hpp>

#include "bench/support/median.hpp"
#include "kit/transport/core/datagram_io.hpp"
#include "kit/transport/quic/quic_connector.hpp"
#include "kit/transport/quic/quic_listener.hpp"
#include "tests/transport/quic/handshake_flood.hpp"
#include "tests/transport/quic/quic_harness.hpp"

namespace {

using namespace velmor::transport;
using namespace velmor::transport::quic;
using namespace velmor::transport::quic::testing;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

// Datagrams the kernel dropped at the IPv4 UDP socket bound to `port` (the last column of /proc/net/udp).
long socketDrops(std::uint16_t port) {
    std::ifstream table("/proc/net/udp");
    std::string line;
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    std::getline(table, line);  // heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local;
        fields >> slot >> local;
        if (local.size() < 5 || local.substr(local.size() - 5) != wanted) continue;
        std::string field, last;
        while (fields >> field) last = field;
        return std::stol(last);
    }
    return -1;
}

// First Initials from a new address of 127.64.0.0/10 and with a new connection ID each, at `perSecond`, from one
// socket: each datagram
// leaves from its own address (packet info), which loopback accepts for any address of 127/8. Counts the
// Retries that come back to the sprayed addresses.
class Spray {
public:
    Spray(udp::endpoint target, const std::vector<std::vector<std::uint8_t>>& initials, int perSecond)
        : thread_([this, target, &initials, perSecond] { run(target, initials, perSecond); }) {}
    ~Spray() {
        stop_ = true;
        thread_.join();
    }
    std::size_t sent() const { return sent_.load(); }
    std::size_t answered() const { return answered_.load(); }

private:
    void run(udp::endpoint target, const std::vector<std::vector<std::uint8_t>>& initials, int perSecond) {
        asio::io_context io;
        udp::socket socket(io, udp::endpoint(asio::ip::address_v4::any(), 0));
        socket.non_blocking(true);
        const int fd = socket.native_handle();
        enablePacketInfo(fd, false);
        const auto start = Clock::now();
        const auto limit = std::chrono::seconds(30);
        const std::size_t most = static_cast<std::size_t>(perSecond) * 30;
        std::vector<std::uint8_t> reply(2048);
        std::size_t n = 0;
        while (!stop_ && n < most && Clock::now() - start < limit) {
            // Every datagram due by now, then a short pause: the rate holds on average.
            const auto due = static_cast<std::size_t>(
                std::chrono::duration<double>(Clock::now() - start).count() * perSecond);
            for (; n < due && n < most; ++n) {
                // A connection ID of its own, as a spoofer's Initials would carry: none is routed to a
                // connection an earlier one made.
                auto d = initials[n % initials.size()];
                for (std::size_t k = 0; k < 8 && 6 + k < d.size() && k < d[5]; ++k) d[6 + k] = static_cast<std::uint8_t>(n >> (8 * k));
                const IPAddress from = IPAddress::v4(0x7f400000u + static_cast<std::uint32_t>(n % 0x3fffffu));
                sendDatagram(fd, d, target.data(), static_cast<socklen_t>(target.size()), from, false, 0);
            }
            sent_ = n;
            std::error_code ec;
            while (socket.receive(asio::buffer(reply), 0, ec) > 0 && !ec) ++answered_;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        sent_ = n;
    }

    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> sent_{0};
    std::atomic<std::size_t> answered_{0};
    std::thread thread_;
};

void BM_DialUnderSpoofedSpray(benchmark::State& state) {
    const int perSecond = static_cast<int>(state.range(0));
    static const auto initials = realInitials(200);
    constexpr int kDials = 25;
    int completed = 0;
    std::vector<double> millis;
    double sprayRate = 0, answeredRate = 0, drops = 0;
    for (auto _ : state) {
        asio::io_context io;
        // The host's own configuration on loopback, with the Retry gate on from the start, as it is once a
        // flood of first Initials fills a quarter of the setup slots (argument 1), or left to switch on by
        // itself (argument 0).
        QUICListener::Configuration config;
        config.localAddress = IPAddress::loopback;
        if (state.range(1) != 0) config.addressValidation = QUICAddressValidation::always;
        auto listener = run(io, QUICListener::start(hostIdentity(), config));
        const udp::endpoint target(asio::ip::address_v4::loopback(), listener->port());
        const long dropsBefore = socketDrops(listener->port());
        {
            Spray spray(target, initials, perSecond);
            const auto sprayStart = Clock::now();
            settle(io, std::chrono::milliseconds(500));  // the spray is in full flow before the first dial
            QUICConnector::Configuration dial;
            dial.engine.initialRtt = std::chrono::milliseconds(111);  // first resend after 0.333 s
            dial.timeout = std::chrono::seconds(10);
            for (int i = 0; i < kDials; ++i) {
                const auto from = Clock::now();
                try {
                    auto t = run(io, QUICConnector::connect(target, hostIdentity().fingerprint(), dial));
                    millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - from).count());
                    ++completed;
                    run(io, t->close(TransportCloseReason::normal));
                } catch (const std::exception&) {
                }
                settle(io, std::chrono::milliseconds(40));
            }
            const double seconds = std::chrono::duration<double>(Clock::now() - sprayStart).count();
            sprayRate = static_cast<double>(spray.sent()) / seconds;
            answeredRate = static_cast<double>(spray.answered()) / seconds;
        }
        drops = static_cast<double>(socketDrops(listener->port()) - dropsBefore);
        run(io, listener->stop());
        drain(io);
    }
    state.counters["completed"] = completed;
    state.counters["median_ms"] = millis.empty() ? 0 : velmor::bench::median(millis);
    state.counters["max_ms"] = millis.empty() ? 0 : *std::max_element(millis.begin(), millis.end());
    state.counters["spray_per_s"] = sprayRate;
    state.counters["answered_per_s"] = answeredRate;
    state.counters["socket_drops"] = drops;
}
BENCHMARK(BM_DialUnderSpoofedSpray)
    ->ArgNames({"sources_per_s", "retry_on"})
    ->ArgsProduct({{20'000, 40'000}, {1, 0}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
