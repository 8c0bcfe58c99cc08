// The small helpers of the QUIC layer: option sets, endpoint conversions, Signal, OneShot, the stream
// collector and the path watch.

#include "kit/transport/quic/quic_support.hpp"

#include <gtest/gtest.h>

#include <net/if.h>

#include <asio/bind_executor.hpp>

#include "kit/transport/quic/quic_acceptor.hpp"
#include "tests/transport/quic/quic_harness.hpp"

namespace velmor::transport::quic {
namespace {

using namespace testing;
using asio::ip::udp;

udp::endpoint ep(const char* address, unsigned short port) { return udp::endpoint(asio::ip::make_address(address), port); }

TEST(QUICSettings, BothSidesShareTheBaseAndDifferInStreams) {
    const auto client = QUICSettings::client();
    const auto server = QUICSettings::server();
    for (const auto& p : {client, server}) {
        EXPECT_EQ(p.alpn, "velmor/1");
        EXPECT_EQ(p.idleTimeout, std::chrono::milliseconds(30000));
        EXPECT_EQ(p.maxUdpPayloadSize, 1232u);
        // The connection's credit is exactly twice the 2097152 bytes of one stream, so two streams
        // can both fill their windows without starving each other.
        EXPECT_EQ(p.initialMaxData, 4194304u);
        EXPECT_EQ(p.initialMaxStreamDataBidiLocal, 2097152u);
        EXPECT_EQ(p.initialMaxStreamDataBidiRemote, 2097152u);
        EXPECT_EQ(p.initialMaxStreamDataUni, 0u);
        EXPECT_EQ(p.initialMaxStreamsUni, 0u);
        EXPECT_GT(p.handshakeTimeout, std::chrono::seconds(10));  // above the dial limit
    }
    // The limits say how many streams the other side may open: the host may open none, and the
    // device two, one for control and one for input.
    EXPECT_EQ(client.initialMaxStreamsBidi, 0u);
    EXPECT_EQ(server.initialMaxStreamsBidi, 2u);
}

TEST(QUICEndpoints, AddressesAndPorts) {
    EXPECT_EQ(ipAddressOf(std::nullopt), std::nullopt);
    EXPECT_EQ(ipAddressOf(ep("10.0.0.5", 9)), IPAddress::parse("10.0.0.5"));
    // ipAddressOf does not unwrap a mapped address: the result is IPv6 and unequal to the plain
    // IPv4 address. Code that compares addresses has to apply unmapped to the endpoint first.
    const auto mapped = ipAddressOf(ep("::ffff:10.0.0.5", 9));
    ASSERT_TRUE(mapped);
    EXPECT_EQ(mapped->family(), IPAddress::Family::v6);
    EXPECT_NE(mapped, IPAddress::parse("10.0.0.5"));
    EXPECT_EQ(portOf(std::nullopt), std::nullopt);
    // A port of 0 counts as no port, just like a missing endpoint.
    EXPECT_EQ(portOf(ep("10.0.0.5", 0)), std::nullopt);
    EXPECT_EQ(portOf(ep("10.0.0.5", 47860)), 47860);
    EXPECT_EQ(unmapped(ep("::ffff:10.0.0.5", 7)), ep("10.0.0.5", 7));
    EXPECT_EQ(unmapped(ep("fe80::1", 7)), ep("fe80::1", 7));
}

TEST(QUICEndpoints, LinkLocalScope) {
    // The scope must belong to an interface that exists, because the expected result is its name;
    // the loopback interface is used for that.
    const unsigned lo = ::if_nametoindex("lo");
    ASSERT_NE(lo, 0u);
    auto scoped = [&](const char* address) {
        auto a = asio::ip::make_address_v6(address);
        a.scope_id(lo);
        return udp::endpoint(a, 1);
    };
    // Made-up interfaces for the path list. Their names differ from "lo", so the result shows
    // whether the scope came from an address or from the path.
    const NetworkInterface only{"only0", 77};
    const NetworkInterface second{"second0", 78};
    struct Case {
        const char* what;
        std::optional<udp::endpoint> peer;
        std::optional<udp::endpoint> local;
        std::vector<NetworkInterface> path;
        std::optional<std::string> expected;
    };
    // The order of preference is the peer's scope, the local end's scope, then the path's
    // interface if it is the only one. With two interfaces the choice would be a guess, so there
    // is no result. Addresses that are not link-local get none even with a single interface.
    const Case cases[] = {
        {"peer's own scope wins", scoped("fe80::1"), std::nullopt, {only, second}, "lo"},
        {"local scope next", ep("fe80::1", 1), scoped("fe80::2"), {}, "lo"},
        {"no scope, two interfaces", ep("fe80::1", 1), ep("fe80::2", 1), {only, second}, std::nullopt},
        {"no scope, one interface", ep("fe80::1", 1), std::nullopt, {only}, "only0"},
        {"global IPv6", ep("2001:db8::1", 1), std::nullopt, {only}, std::nullopt},
        {"IPv4", ep("192.168.1.2", 1), std::nullopt, {only}, std::nullopt},
        {"no peer", std::nullopt, std::nullopt, {only}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = linkLocalScope(c.peer, c.local, c.path);
        EXPECT_EQ(got ? std::optional<std::string>(got->name) : std::nullopt, c.expected) << c.what;
    }
}

TEST(Signal, WaitersResumeOnceItFires) {
    asio::io_context io;
    Signal signal;
    int resumed = 0;
    // Both handlers are bound to io, so they run only while the context is being run; that is why
    // the count is checked after a settle.
    for (int i = 0; i < 2; ++i) signal.wait(asio::bind_executor(io, [&] { ++resumed; }));
    settle(io, std::chrono::milliseconds(1));
    EXPECT_EQ(resumed, 0);
    signal.fire();
    signal.fire();  // harmless
    EXPECT_TRUE(signal.hasFired());
    settle(io, std::chrono::milliseconds(1));
    EXPECT_EQ(resumed, 2);
    run(io, [&]() -> asio::awaitable<void> { co_await signal.wait(); }());  // after firing: at once
}

TEST(OneShot, FirstResultWinsAndASecondWaitIsRefused) {
    asio::io_context io;
    OneShot<int> shot;
    // The resolve calls report whether they settled the value. Only the first does: the later
    // value and the late error return false and leave the 1 in place.
    EXPECT_TRUE(shot.resolveValue(1));
    EXPECT_FALSE(shot.resolveValue(2));
    EXPECT_FALSE(shot.resolveError(std::make_exception_ptr(std::runtime_error("late"))));
    EXPECT_EQ(run(io, shot.value()), 1);
    // The result can be taken once. A second wait fails with an error, even though the value had
    // been settled.
    EXPECT_THROW(run(io, shot.value()), std::system_error);

    OneShot<int> failing;
    int got = 0;
    // Here the wait begins before there is a result. The settle that follows lets the coroutine
    // reach its suspension, so the error has to wake a real waiter; -1 marks that it arrived as an
    // exception.
    asio::co_spawn(io, failing.value(), [&](std::exception_ptr e, int v) { got = e ? -1 : v; });
    settle(io, std::chrono::milliseconds(1));
    failing.resolveError(std::make_exception_ptr(QUICTransportError(QUICTransportError::Kind::timedOut)));
    settle(io, std::chrono::milliseconds(1));
    EXPECT_EQ(got, -1);
}

TEST(QUICStreamCollector, AdoptsOnlyTheTwoSessionStreamsWithTheirMarkers) {
    struct Case {
        const char* what;
        // Stream id and the marker byte read from it, in order of arrival; nullopt stands for a
        // stream without a marker.
        std::vector<std::pair<std::int64_t, std::optional<std::uint8_t>>> streams;
        bool ready;   // both streams collected
        bool failed;  // the setup failed
    };
    // In QUIC the lowest bit of a stream id tells who opened it and the next one whether it is
    // unidirectional. So 0 and 4 are the device's first two bidirectional streams and 8 its third,
    // 1 was opened by the host, and 2 is unidirectional. Arrival order is free, but each id needs
    // its own marker.
    const Case cases[] = {
        {"control then input", {{0, 0x00}, {4, 0x01}}, true, false},
        {"input then control", {{4, 0x01}, {0, 0x00}}, true, false},
        {"swapped markers", {{0, 0x01}}, false, true},
        {"missing marker", {{4, std::nullopt}}, false, true},
        {"a third stream", {{0, 0x00}, {8, 0x00}}, false, true},
        {"a host-opened stream", {{1, 0x00}}, false, true},
        {"a unidirectional stream", {{2, 0x00}}, false, true},
        {"one stream only", {{0, 0x00}}, false, false},
    };
    asio::io_context io;
    for (const auto& c : cases) {
        QUICStreamCollector collector;
        for (const auto& [id, marker] : c.streams) collector.adopt(id, marker);
        EXPECT_EQ(collector.streams.isSettled(), c.ready || c.failed) << c.what;
        // With one stream only, the collector is still waiting, and asking for its value would
        // block until run() gives up.
        if (!collector.streams.isSettled()) continue;
        bool threw = false;
        try {
            const auto s = run(io, collector.streams.value());
            EXPECT_EQ(s.control, 0);
            EXPECT_EQ(s.input, 4);
        } catch (const QUICTransportError& e) {
            threw = true;
            EXPECT_EQ(e.kind(), QUICTransportError::Kind::connectionFailed);
        }
        EXPECT_EQ(threw, c.failed) << c.what;
    }
}

// The least a path watch can act on: it just keeps the last address it was given.
struct Watched {
    std::optional<IPAddress> address;
};

TEST(PathWatch, FollowsAllowedMovesAndRejectsForGood) {
    PathWatch<Watched> watch([](Watched& w, const IPAddress& a) { w.address = a; });
    watch.moved(*IPAddress::parse("192.168.1.9"));  // before the transport exists
    auto watched = std::make_shared<Watched>();
    EXPECT_TRUE(watch.attach(watched));
    EXPECT_EQ(watched->address, IPAddress::parse("192.168.1.9"));
    watch.moved(*IPAddress::parse("192.168.1.10"));
    EXPECT_EQ(watched->address, IPAddress::parse("192.168.1.10"));
    // reject hands back the attached object, so the caller can act on it, and is final: later
    // attaches are refused, and a second reject returns nothing, so the object is handed out once.
    EXPECT_EQ(watch.reject(), watched);
    EXPECT_FALSE(watch.attach(std::make_shared<Watched>()));
    EXPECT_EQ(watch.reject(), nullptr);
}

}  // namespace
}  // namespace velmor::transport::quic
