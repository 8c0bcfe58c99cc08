#pragma once
// A flood of genuine-looking handshakes that never finish, for the flood tests and the memory benchmark: real
// first Initials, sent from many loopback addresses, and this process's resident memory.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "kit/transport/quic/quic_engine.hpp"
#include "tests/transport/quic/quic_memory_link.hpp"

namespace velmor::transport::quic::testing {

using asio::ip::udp;
using namespace std::chrono_literals;

// Resident memory of this process, in kB.
inline long residentKilobytes() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long kb = 0;
            status >> kb;
            return kb;
        }
        status.ignore(4096, '\n');
    }
    return 0;
}

// First Initials of real dials (each its own connection IDs and ClientHello), made without a network.
inline std::vector<std::vector<std::uint8_t>> realInitials(std::size_t count) {
    asio::io_context io;
    std::vector<std::vector<std::uint8_t>> out;
    const udp::endpoint host(asio::ip::make_address("127.0.0.1"), 9);
    for (std::size_t i = 0; i < count; ++i) {
        auto port = std::make_shared<RecordingPort>();
        auto c = QuicEndpoint::dialOver(io.get_executor(), udp::endpoint(asio::ip::make_address("127.0.0.2"), 5000), host,
                                        QUICSettings::client(), std::make_shared<LinkPeer>(), port);
        io.poll();
        io.restart();
        if (!port->sent.empty()) out.push_back(port->sent.front().bytes);
        c->abandon();
        io.poll();
        io.restart();
    }
    return out;
}

// Sends the Initials round-robin from 50 addresses of 127.0.0.0/8 at about 1,000 a second (1.2 MB/s) until
// told to stop or the budget (10,000 datagrams, 10 s) is spent.
class Flood {
public:
    Flood(udp::endpoint target, const std::vector<std::vector<std::uint8_t>>& initials)
        : thread_([this, target, &initials] { run(target, initials); }) {}
    ~Flood() {
        stop_ = true;
        thread_.join();
    }
    std::size_t sent() const { return sent_.load(); }
    // The budget is spent (or the flood was told to stop).
    bool finished() const { return finished_.load(); }

private:
    void run(udp::endpoint target, const std::vector<std::vector<std::uint8_t>>& initials) {
        asio::io_context io;
        std::vector<udp::socket> sockets;
        for (int i = 0; i < 50; ++i) {
            sockets.emplace_back(io, udp::endpoint(asio::ip::make_address_v4(0x7f000a01u + static_cast<unsigned>(i)), 0));
            sockets.back().non_blocking(true);
        }
        const auto start = std::chrono::steady_clock::now();
        auto next = start;
        std::size_t n = 0;
        while (!stop_ && n < 10000 && std::chrono::steady_clock::now() - start < 10s) {
            for (int burst = 0; burst < 10; ++burst, ++n) {
                std::error_code ec;
                sockets[n % sockets.size()].send_to(asio::buffer(initials[n % initials.size()]), target, 0, ec);
            }
            sent_ = n;
            next += 10ms;  // the flood's own rate, not a wait for anything
            std::this_thread::sleep_until(next);
        }
        finished_ = true;
    }

    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> sent_{0};
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

}  // namespace velmor::transport::quic::testing
