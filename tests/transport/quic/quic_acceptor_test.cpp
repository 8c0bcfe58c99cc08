// The acceptor against devices that misbehave: streams that never come, wrong markers, floods from one
// source, and the slot limits of the listener.

#include <algorithm>

#include <gtest/gtest.h>

#include <asio/post.hpp>

#include "kit/transport/quic/quic_listener.hpp"
#include "tests/transport/quic/handshake_flood.hpp"
#include "tests/transport/quic/quic_harness.hpp"
#include "tests/transport/quic/quic_memory_link.hpp"
#include "tests/transport/session/session_test_support.hpp"

namespace velmor::transport::quic {
namespace {

using namespace testing;
using asio::ip::udp;

// A device that speaks QUIC but does whatever the test says with its streams.
struct RawDevice : QuicConnectionHandler {
    bool handshake = false;
    std::optional<QuicConnectionEnd> ended;
    void handshakeCompleted() override { handshake = true; }
    void connectionEnded(QuicConnectionEnd why) override { ended = why; }
    bool verifyPeerCertificate(std::span<const std::uint8_t>) override { return true; }
};

struct Acceptance {
    asio::io_context io;
    // The listener's setup limits and slot ages run on this clock: they pass only when the test moves it,
    // however slowly the handshakes go on a busy machine.
    transport::testing::FakeClock clock;
    std::shared_ptr<QUICListener> listener;
    std::vector<std::shared_ptr<QuicConnection>> devices;
    std::vector<std::shared_ptr<RawDevice>> recorders;

    explicit Acceptance(QUICListener::Configuration c, AdmissionTest admit = {}) {
        c.now = [this] { return support::ContinuousClock::time_point(clock.now); };
        c.sleep = clock.sleep();
        listener = run(io, QUICListener::start(hostIdentity(), std::move(c), std::move(admit)));
    }
    ~Acceptance() {
        for (auto& d : devices) asio::post(d->executor(), [d] { d->abandon(); });
        run(io, listener->stop());
        drain(io);
    }

    // Dials from the given loopback address and waits for the handshake.
    std::size_t connect(const char* from = "127.0.0.1") {
        auto r = std::make_shared<RawDevice>();
        auto c = QuicEndpoint::dial(io.get_executor(), udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), listener->port()),
                                    udp::endpoint(asio::ip::make_address(from), 0), QUICSettings::client(), r);
        devices.push_back(c);
        recorders.push_back(r);
        // Until the host has decided about it: a slot (possibly by eviction) or a refusal.
        const auto decided = [this] {
            const auto s = listener->statistics();
            return listener->core()->settingUpCount() + static_cast<std::size_t>(s.refusedByLimit + s.refusedByAddress +
                                                                                 s.evictedDuringSetup + s.accepted);
        };
        const auto before = decided();
        EXPECT_TRUE(pump(io, [&] { return r->handshake || r->ended; }));
        EXPECT_TRUE(pump(io, [&] { return decided() > before || r->ended; }));
        return devices.size() - 1;
    }

    // Opens a stream for each of `firstBytes` and writes them (with the stream's end when `finish`), then
    // waits until the host has acknowledged and handled them all, or the connection has ended.
    void openWith(std::size_t device, std::vector<std::vector<std::uint8_t>> firstBytes, bool finish = false) {
        auto c = devices[device];
        auto written = std::make_shared<std::size_t>(0);
        asio::post(c->executor(), [c, firstBytes, finish, written] {
            for (const auto& bytes : firstBytes) {
                auto id = c->openBidiStream();
                if (!id) {
                    ++*written;
                    continue;
                }
                c->asyncWrite(*id, bytes, finish, [written](std::error_code) { ++*written; });
            }
        });
        EXPECT_TRUE(pump(io, [&] {
            return recorders[device]->ended || (*written == firstBytes.size() && c->stats().bytesInFlight == 0);
        }));
        drain(io);
    }

    // Until `count` of the devices have seen their connections end.
    bool endedCount(std::size_t count) {
        return pump(io, [&] {
            return static_cast<std::size_t>(std::ranges::count_if(recorders, [](const auto& r) {
                       return r->ended.has_value();
                   })) >= count;
        });
    }
};

QUICListener::Configuration quickSetup() {
    QUICListener::Configuration c;
    c.handshakeTimeout = std::chrono::milliseconds(400);
    c.setupTimeout = std::chrono::milliseconds(1000);
    return c;
}

TEST(QUICAcceptor, BadSetupsAreDroppedAndCounted) {
    const auto config = quickSetup();
    struct Case {
        const char* what;
        std::vector<std::vector<std::uint8_t>> streams;
        bool finish;
        // How far the listener's clock moves once the host has the streams: past the limit the case names.
        std::chrono::nanoseconds waited;
    };
    const Case cases[] = {
        {"no stream at all (handshake limit)", {}, false, config.handshakeTimeout},
        {"only the control stream (setup limit)", {{0x00, 1, 2}}, false, config.setupTimeout},
        {"swapped markers", {{0x01}, {0x00}}, false, {}},
        {"a marker for another stream", {{0x00}, {0x07}}, false, {}},
        {"a stream that ends before its marker", {{}, {0x01}}, true, {}},
    };
    for (const auto& c : cases) {
        Acceptance a(config);
        const auto d = a.connect();
        a.openWith(d, c.streams, c.finish);
        a.clock.advance(c.waited);
        EXPECT_TRUE(pump(a.io, [&] { return a.recorders[d]->ended.has_value(); })) << c.what;
        const auto stats = a.listener->statistics();
        EXPECT_EQ(stats.failedSetup, 1) << c.what;
        EXPECT_EQ(stats.accepted, 0) << c.what;
        EXPECT_EQ(a.listener->core()->settingUpCount(), 0u) << c.what;
        EXPECT_EQ(a.listener->connections().bufferedCount(), 0u) << c.what;
    }
}

// A device whose side of the handshake completed while the host's did not (the device's last flight was
// lost) learns that the host gave up at the handshake limit, instead of waiting for its idle time-out.
TEST(QUICAcceptor, AHandshakeGivenUpAtTheLimitIsToldToTheDevice) {
    const auto config = quickSetup();
    transport::testing::FakeClock clock;
    auto withClock = config;
    withClock.now = [&clock] { return support::ContinuousClock::time_point(clock.now); };
    withClock.sleep = clock.sleep();
    auto acceptor = std::make_shared<QUICAcceptor>(withClock, [](const IPAddress&) { return true; }, TransportStream{});
    MemoryLink link(QUICSettings::server(), hostIdentity().makeTLSIdentity());
    link.onAccepted = [&acceptor](const std::shared_ptr<QuicConnection>& c) { acceptor->serve(c); };
    auto device = std::make_shared<LinkPeer>();
    link.lose = [&device](const SentDatagram&) { return device->handshake; };
    link.dial(udp::endpoint(asio::ip::make_address("198.51.100.7"), 50000), QUICSettings::client(), device);
    link.flush();
    ASSERT_TRUE(device->handshake);
    ASSERT_EQ(link.accepted.size(), 1u);
    ASSERT_FALSE(link.accepted[0]->isHandshakeCompleted());
    EXPECT_EQ(acceptor->settingUpCount(), 0u);

    clock.advance(config.handshakeTimeout);
    link.flush();
    EXPECT_EQ(device->ended, QuicConnectionEnd::closedByPeer);
    EXPECT_EQ(acceptor->statistics(), QUICListenerStatistics{});
    run(link.io, acceptor->stop());
}

// Junk first Initials, each from an address and with a connection ID of its own, make a connection that
// fails at once on its first packet, so none of them is still waiting when the next device dials. A stream
// of them still asks the next device for a Retry, until the handshake limit has passed since the last one.
TEST(QUICAcceptor, JunkInitialsThatComeAndGoSwitchRetryOn) {
    struct Case {
        const char* what;
        int junk;
        std::chrono::nanoseconds waitedAfter;
        bool retried;
    };
    const auto config = quickSetup();  // 32 connections: a Retry once more than 8 wait
    const Case cases[] = {
        {"a few junk Initials", 8, {}, false},
        {"a stream of junk Initials", 60, {}, true},
        {"a stream of junk Initials, past the handshake limit", 60, config.handshakeTimeout, false},
    };
    static const auto initial = realInitials(1).at(0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        transport::testing::FakeClock clock;
        auto withClock = config;
        withClock.now = [&clock] { return support::ContinuousClock::time_point(clock.now); };
        withClock.sleep = clock.sleep();
        auto acceptor = std::make_shared<QUICAcceptor>(withClock, [](const IPAddress&) { return true; }, TransportStream{});
        QuicServerOptions options;
        options.requireAddressValidation = [&acceptor] { return acceptor->wantsAddressValidation(); };
        MemoryLink link(QUICSettings::server(), hostIdentity().makeTLSIdentity(), options);
        link.onAccepted = [&acceptor](const std::shared_ptr<QuicConnection>& c) { acceptor->serve(c); };
        for (int i = 0; i < c.junk; ++i) {
            auto junk = initial;
            junk[6] = static_cast<std::uint8_t>(i);  // another destination ID: the Initial no longer opens
            junk[7] = static_cast<std::uint8_t>(i >> 8);
            const udp::endpoint from(asio::ip::address_v4(0xcb007100u + static_cast<unsigned>(i)), 40000);
            link.server->receive(link.serverAddress, from, junk);
            link.io.poll();
            link.io.restart();
            clock.advance(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(link.accepted.size(), static_cast<std::size_t>(std::min(c.junk, config.maxConnections / 4 + 1)));
        ASSERT_EQ(link.server->connectionCount(), 0u);
        clock.advance(c.waitedAfter);
        link.serverPort->sent.clear();

        auto device = std::make_shared<LinkPeer>();
        link.dial(udp::endpoint(asio::ip::make_address("198.51.100.7"), 50000), QUICSettings::client(), device);
        link.io.poll();
        link.io.restart();
        link.server->receive(link.serverAddress, link.clients[0].address, link.clients[0].port->sent.front().bytes);
        link.io.poll();
        link.io.restart();
        ASSERT_FALSE(link.serverPort->sent.empty());
        const auto& answer = link.serverPort->sent.front().bytes;
        const bool retry = (answer[0] & 0xf0) == 0xf0;  // a long header of type Retry
        EXPECT_EQ(retry, c.retried);
        run(link.io, acceptor->stop());
    }
}

// The setup limits on a clock the test moves: a connection that opens no stream is dropped once the handshake
// limit has passed, one that opened only its control stream once the setup limit has passed, neither a
// moment before, however long they really wait.
TEST(QUICAcceptor, SetupLimitsAreMeasuredOnTheListenersClock) {
    using namespace std::chrono_literals;
    struct Case {
        const char* what;
        bool opensControl;
        std::chrono::nanoseconds dropsAfter;
    };
    auto config = quickSetup();
    config.handshakeTimeout = 2s;
    config.setupTimeout = 5s;
    config.addressValidation = QUICAddressValidation::never;
    const Case cases[] = {
        {"no stream", false, config.handshakeTimeout},
        {"the control stream only", true, config.setupTimeout},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Acceptance a(config);
        const auto d = a.connect();
        if (c.opensControl) a.openWith(d, {{0x00, 'c'}});
        a.clock.advance(c.dropsAfter - 1ns);
        drain(a.io);
        EXPECT_FALSE(a.recorders[d]->ended);
        EXPECT_EQ(a.listener->core()->settingUpCount(), 1u);
        EXPECT_EQ(a.listener->statistics().failedSetup, 0);

        a.clock.advance(1ns);
        EXPECT_TRUE(pump(a.io, [&] { return a.recorders[d]->ended.has_value(); }));
        EXPECT_EQ(a.listener->core()->settingUpCount(), 0u);
        EXPECT_EQ(a.listener->statistics().failedSetup, 1);
        EXPECT_EQ(a.listener->statistics().accepted, 0);
    }
}

TEST(QUICAcceptor, StreamFourFirstStillMakesASession) {
    Acceptance a(quickSetup());
    const auto d = a.connect();
    auto c = a.devices[d];
    asio::post(c->executor(), [c] {
        auto s0 = c->openBidiStream();
        auto s4 = c->openBidiStream();
        c->asyncWrite(*s4, {0x01, 'i'}, false, [](std::error_code) {});
        c->asyncWrite(*s0, {0x00, 'c'}, false, [c, s0](std::error_code) {});
    });
    auto stream = a.listener->connections();
    auto transport = run(a.io, stream.next());
    ASSERT_TRUE(transport && *transport);
    EXPECT_EQ(a.listener->statistics().accepted, 1);
    // The bytes after each marker belong to the session.
    auto input = (*transport)->input()->incoming();
    EXPECT_EQ(run(a.io, input.next()), (std::optional<std::vector<std::uint8_t>>{{'i'}}));
}

TEST(QUICAcceptor, SetupsFromOneSourceAreBounded) {
    struct Case {
        std::chrono::milliseconds minEvictionAge;
        int refused;
        int evicted;
    };
    for (const Case c : {Case{std::chrono::milliseconds(10000), 1, 0}, Case{std::chrono::milliseconds(0), 0, 1}}) {
        auto config = quickSetup();
        config.minEvictionAge = c.minEvictionAge;
        Acceptance a(config);
        for (int i = 0; i < 5; ++i) a.connect();
        // The one refused or evicted is told once the host has counted it.
        ASSERT_TRUE(a.endedCount(1));
        const auto stats = a.listener->statistics();
        EXPECT_EQ(stats.refusedByLimit, c.refused);
        EXPECT_EQ(stats.evictedDuringSetup, c.evicted);
        EXPECT_EQ(stats.failedSetup, 0);
        EXPECT_EQ(a.listener->core()->settingUpCount(), 4u);
    }
}

TEST(QUICAcceptor, AtMostThirtyTwoConnectionsInAll) {
    auto config = quickSetup();
    config.minEvictionAge = std::chrono::seconds(10);
    Acceptance a(config);
    // Nine sources of four each: every source is within its own limit, the total is not.
    for (int source = 1; source <= 9; ++source) {
        const std::string from = "127.0.0." + std::to_string(source);
        for (int i = 0; i < 4; ++i) a.connect(from.c_str());
    }
    ASSERT_TRUE(a.endedCount(4));
    EXPECT_EQ(a.listener->core()->settingUpCount(), 32u);
    EXPECT_EQ(a.listener->statistics().refusedByLimit, 4);
}

TEST(QUICAcceptor, StopFailsSetupsAndRefusesLateConnections) {
    auto a = std::make_unique<Acceptance>(quickSetup());
    a->connect();
    run(a->io, a->listener->core()->stop());
    ASSERT_TRUE(a->endedCount(1));
    EXPECT_EQ(a->listener->statistics().failedSetup, 1);
    a->connect();
    ASSERT_TRUE(a->endedCount(2));
    EXPECT_EQ(a->listener->statistics().refusedByLimit, 1);
    EXPECT_EQ(a->listener->statistics().accepted, 0);
}

// A live session whose device moves: to an allowed address it follows, to a refused one it is closed.
TEST(QUICAcceptor, PathMovesAreFollowedOrRefused) {
    struct Case {
        const char* movedTo;
        bool refused;
    };
    for (const Case c : {Case{"127.0.0.3", false}, Case{"127.0.0.2", true}}) {
        Acceptance a(quickSetup(), [](const IPAddress& address) { return address != *IPAddress::parse("127.0.0.2"); });
        const auto d = a.connect();
        a.openWith(d, {{0x00}, {0x01}});
        auto stream = a.listener->connections();
        auto host = run(a.io, stream.next());
        ASSERT_TRUE(host && *host);
        auto device = a.devices[d];
        bool moved = false;
        asio::post(device->executor(), [&] { moved = device->migrate(udp::endpoint(asio::ip::make_address(c.movedTo), 0)); });
        ASSERT_TRUE(pump(a.io, [&] { return moved; })) << c.movedTo;
        if (c.refused) {
            EXPECT_TRUE(pump(a.io, [&] { return (*host)->closeReason().has_value(); }));
            EXPECT_EQ((*host)->closeReason(), TransportCloseReason::addressRejected);
            EXPECT_EQ(a.listener->statistics().closedAfterMoving, 1);
        } else {
            EXPECT_TRUE(pump(a.io, [&] { return (*host)->remoteAddress() == IPAddress::parse(c.movedTo); }));
            EXPECT_FALSE((*host)->closeReason().has_value());
            EXPECT_EQ(a.listener->statistics().closedAfterMoving, 0);
        }
    }
}

}  // namespace
}  // namespace velmor::transport::quic
