// The acceptor against devices that misbehave: streams that never come, wrong markers, floods from one
// source, and the slot limits of the listener.

#include <gtest/gtest.h>

#include <asio/post.hpp>

#include "kit/transport/quic/quic_listener.hpp"
#include "tests/transport/quic/quic_harness.hpp"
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
    std::shared_ptr<QUICListener> listener;
    std::vector<std::shared_ptr<QuicConnection>> devices;
    std::vector<std::shared_ptr<RawDevice>> recorders;

    explicit Acceptance(QUICListener::Configuration c, AdmissionTest admit = {}) {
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

    void openWith(std::size_t device, std::vector<std::vector<std::uint8_t>> firstBytes, bool finish = false) {
        auto c = devices[device];
        asio::post(c->executor(), [c, firstBytes, finish] {
            for (const auto& bytes : firstBytes) {
                auto id = c->openBidiStream();
                if (id) c->asyncWrite(*id, bytes, finish, [](std::error_code) {});
            }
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
    struct Case {
        const char* what;
        std::vector<std::vector<std::uint8_t>> streams;
        bool finish;
    };
    const Case cases[] = {
        {"no stream at all (handshake limit)", {}, false},
        {"only the control stream (setup limit)", {{0x00, 1, 2}}, false},
        {"swapped markers", {{0x01}, {0x00}}, false},
        {"a marker for another stream", {{0x00}, {0x07}}, false},
        {"a stream that ends before its marker", {{}, {0x01}}, true},
    };
    for (const auto& c : cases) {
        Acceptance a(quickSetup());
        const auto d = a.connect();
        a.openWith(d, c.streams, c.finish);
        EXPECT_TRUE(pump(a.io, [&] { return a.recorders[d]->ended.has_value(); })) << c.what;
        const auto stats = a.listener->statistics();
        EXPECT_EQ(stats.failedSetup, 1) << c.what;
        EXPECT_EQ(stats.accepted, 0) << c.what;
        EXPECT_EQ(a.listener->core()->settingUpCount(), 0u) << c.what;
        EXPECT_EQ(a.listener->connections().bufferedCount(), 0u) << c.what;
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
        transport::testing::FakeClock clock;
        config.now = [&clock] { return support::ContinuousClock::time_point(clock.now); };
        config.sleep = clock.sleep();
        Acceptance a(config);
        const auto d = a.connect();
        auto device = a.devices[d];
        if (c.opensControl) {
            // Until the host has acknowledged the marker, and handled what came with it.
            bool written = false;
            asio::post(device->executor(), [device, &written] {
                auto id = device->openBidiStream();
                ASSERT_TRUE(id);
                device->asyncWrite(*id, {0x00, 'c'}, false, [&written](std::error_code ec) { written = !ec; });
            });
            ASSERT_TRUE(pump(a.io, [&] { return written && device->stats().bytesInFlight == 0; }));
            drain(a.io);
        }
        clock.advance(c.dropsAfter - 1ns);
        drain(a.io);
        EXPECT_FALSE(a.recorders[d]->ended);
        EXPECT_EQ(a.listener->core()->settingUpCount(), 1u);
        EXPECT_EQ(a.listener->statistics().failedSetup, 0);

        clock.advance(1ns);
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
        config.handshakeTimeout = std::chrono::seconds(10);
        config.setupTimeout = std::chrono::seconds(10);
        config.minEvictionAge = c.minEvictionAge;
        Acceptance a(config);
        for (int i = 0; i < 5; ++i) a.connect();
        settle(a.io, std::chrono::milliseconds(30));
        const auto stats = a.listener->statistics();
        EXPECT_EQ(stats.refusedByLimit, c.refused);
        EXPECT_EQ(stats.evictedDuringSetup, c.evicted);
        EXPECT_EQ(stats.failedSetup, 0);
        EXPECT_EQ(a.listener->core()->settingUpCount(), 4u);
    }
}

TEST(QUICAcceptor, AtMostThirtyTwoConnectionsInAll) {
    auto config = quickSetup();
    config.handshakeTimeout = std::chrono::seconds(10);
    config.setupTimeout = std::chrono::seconds(10);
    config.minEvictionAge = std::chrono::seconds(10);
    Acceptance a(config);
    // Nine sources of four each: every source is within its own limit, the total is not.
    for (int source = 1; source <= 9; ++source) {
        const std::string from = "127.0.0." + std::to_string(source);
        for (int i = 0; i < 4; ++i) a.connect(from.c_str());
    }
    settle(a.io, std::chrono::milliseconds(30));
    EXPECT_EQ(a.listener->core()->settingUpCount(), 32u);
    EXPECT_EQ(a.listener->statistics().refusedByLimit, 4);
}

TEST(QUICAcceptor, StopFailsSetupsAndRefusesLateConnections) {
    auto config = quickSetup();
    config.handshakeTimeout = std::chrono::seconds(10);
    config.setupTimeout = std::chrono::seconds(10);
    auto a = std::make_unique<Acceptance>(config);
    a->connect();
    run(a->io, a->listener->core()->stop());
    settle(a->io, std::chrono::milliseconds(20));
    EXPECT_EQ(a->listener->statistics().failedSetup, 1);
    a->connect();
    settle(a->io, std::chrono::milliseconds(20));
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
