#pragma once
// A server endpoint and dialing connections joined without a network: each side's datagram port records
// what it sends, the link carries it across, and one hand-moved clock drives both sides' time-outs.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "kit/transport/quic/quic_engine.hpp"

namespace velmor::transport::quic::testing {

struct SentDatagram {
    asio::ip::udp::endpoint from;
    asio::ip::udp::endpoint to;
    std::vector<std::uint8_t> bytes;
};

class RecordingPort : public QuicDatagramPort {
public:
    std::deque<SentDatagram> sent;
    std::optional<std::chrono::nanoseconds> wake;
    bool closed = false;

    bool send(const asio::ip::udp::endpoint& local, const asio::ip::udp::endpoint& remote,
              std::span<const std::uint8_t> datagram) override {
        sent.push_back({local, remote, {datagram.begin(), datagram.end()}});
        return true;
    }
    void wakeAt(std::chrono::nanoseconds when) override { wake = when; }
    void close() override { closed = true; }
};

// The clock both ends read; starts well above zero so that no stamp is ever 0.
struct ManualClock {
    std::shared_ptr<std::chrono::nanoseconds> now = std::make_shared<std::chrono::nanoseconds>(std::chrono::hours(1));
    QuicClock clock() const {
        return [now = now] { return *now; };
    }
    void advance(std::chrono::nanoseconds d) { *now += d; }
};

// One end's view of its connection.
struct LinkPeer : QuicConnectionHandler {
    bool handshake = false;
    std::optional<QuicConnectionEnd> ended;
    void handshakeCompleted() override { handshake = true; }
    void connectionEnded(QuicConnectionEnd why) override { ended = why; }
    bool verifyPeerCertificate(std::span<const std::uint8_t>) override { return true; }
};

class MemoryLink {
public:
    asio::io_context io;
    // The server's connections, in arrival order, each with its recorder.
    std::vector<std::shared_ptr<QuicConnection>> accepted;
    std::vector<std::shared_ptr<LinkPeer>> acceptedPeers;
    ManualClock clock;
    asio::ip::udp::endpoint serverAddress{asio::ip::make_address("192.0.2.1"), 4433};
    std::shared_ptr<RecordingPort> serverPort = std::make_shared<RecordingPort>();
    std::shared_ptr<QuicEndpoint> server;

    struct Client {
        asio::ip::udp::endpoint address;
        std::shared_ptr<RecordingPort> port;
        std::shared_ptr<QuicConnection> connection;
        std::shared_ptr<QuicEndpoint> endpoint;
    };
    std::vector<Client> clients;
    // Every datagram a client sent to the server, in order (a fuzz seed is made of these).
    std::vector<SentDatagram> toServer;
    std::uint8_t seedControl = 0;  // the fuzz target's bit that asks for Retry, when this link does
    // Handed each server connection once it is recorded (an acceptor that serves it, say).
    std::function<void(const std::shared_ptr<QuicConnection>&)> onAccepted;
    // A client's datagram for which this gives true is lost on its way to the server.
    std::function<bool(const SentDatagram&)> lose;

    MemoryLink(QuicEngineParameters serverParams, std::shared_ptr<const QuicServerCredentials> credentials,
               QuicServerOptions options = {}) {
        serverParams.clock = clock.clock();
        if (options.requireAddressValidation && options.requireAddressValidation()) seedControl = 0x08;
        auto record = [this](const std::shared_ptr<QuicConnection>& c) {
            auto p = std::make_shared<LinkPeer>();
            c->setHandler(p);
            accepted.push_back(c);
            acceptedPeers.push_back(p);
            if (onAccepted) onAccepted(c);
        };
        server = QuicEndpoint::serve(io.get_executor(), serverAddress, serverParams, std::move(credentials), record,
                                     serverPort, std::move(options));
    }

    ~MemoryLink() {
        recordSeed();
        for (auto& c : clients) c.connection->abandon();
        server->shutdown();
        io.poll();
        clients.clear();
        accepted.clear();
        server.reset();
        io.poll();
    }

    std::shared_ptr<QuicConnection> dial(const asio::ip::udp::endpoint& from, QuicEngineParameters params,
                                         std::shared_ptr<QuicConnectionHandler> handler) {
        params.clock = clock.clock();
        Client c{from, std::make_shared<RecordingPort>(), nullptr, nullptr};
        c.connection = QuicEndpoint::dialOver(io.get_executor(), from, serverAddress, params, std::move(handler), c.port);
        c.endpoint = QuicEndpoint::endpointOf(c.connection);
        clients.push_back(c);
        return c.connection;
    }

    // Carries every queued datagram across and runs the handlers, until nothing moves.
    void flush() {
        for (int round = 0; round < 10000; ++round) {
            io.poll();
            io.restart();
            bool moved = false;
            for (auto& c : clients) {
                while (!c.port->sent.empty()) {
                    auto d = std::move(c.port->sent.front());
                    c.port->sent.pop_front();
                    if (lose && lose(d)) continue;
                    toServer.push_back(d);
                    server->receive(serverAddress, d.from, d.bytes);
                    moved = true;
                }
            }
            while (!serverPort->sent.empty()) {
                auto d = std::move(serverPort->sent.front());
                serverPort->sent.pop_front();
                for (auto& c : clients) {
                    if (c.address == d.to) c.endpoint->receive(c.address, serverAddress, d.bytes);
                }
                moved = true;
            }
            if (!moved && io.poll() == 0) return;
            io.restart();
        }
    }

    // Moves the clock by `d` and lets every endpoint handle what fell due.
    void elapse(std::chrono::nanoseconds d) {
        clock.advance(d);
        server->advance();
        for (auto& c : clients) c.endpoint->advance();
        flush();
    }

    // With VELMOR_QUIC_SEED_DIR set, writes what the clients sent to the server as one input of the QUIC
    // endpoint fuzz target (a control byte naming the client, a 16-bit length, the datagram), named after
    // the running test.
    void recordSeed() const {
        const char* dir = std::getenv("VELMOR_QUIC_SEED_DIR");
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        if (!dir || !test || toServer.empty()) return;
        std::string name = std::string(test->test_suite_name()) + "." + test->name();
        for (auto& ch : name) {
            if (ch == '/') ch = '_';
        }
        std::ofstream out(std::string(dir) + "/" + name, std::ios::binary);
        bool first = true;
        for (const auto& d : toServer) {
            std::uint8_t source = first ? seedControl : 0;
            first = false;
            for (std::size_t i = 0; i < clients.size(); ++i) {
                if (clients[i].address == d.from) source |= static_cast<std::uint8_t>(i & 0x03);
            }
            const std::uint8_t head[3] = {source, static_cast<std::uint8_t>(d.bytes.size() >> 8),
                                          static_cast<std::uint8_t>(d.bytes.size())};
            out.write(reinterpret_cast<const char*>(head), 3);
            out.write(reinterpret_cast<const char*>(d.bytes.data()), static_cast<std::streamsize>(d.bytes.size()));
        }
    }

    template <class Pred>
    bool runUntil(Pred pred, std::chrono::nanoseconds step = std::chrono::milliseconds(5), int steps = 2000) {
        flush();
        for (int i = 0; i < steps && !pred(); ++i) elapse(step);
        return pred();
    }
};

}  // namespace velmor::transport::quic::testing
