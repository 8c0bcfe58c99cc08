/*
 * Exercises UDPFront over real loopback sockets: peers send datagrams to its port, and the tests
 * check what comes back, what reaches the inner listener and what the counters say. Where a knock
 * is involved, the router gets its rendezvous endpoint, and any device keys, before it is moved
 * into the front. The front works on the loop while the test thread waits, so results are awaited
 * or polled; the drain test instead runs its io_context by hand. Tests on the loop end by awaiting
 * stop().
 */
#include "kit/reach/udp_front.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_future.hpp>

#include "kit/protocol/punch.hpp"
#include "kit/protocol/stun.hpp"
#include "kit/reach/reach_reflector.hpp"
#include "tests/reach/front_door_support.hpp"

using namespace velmor::reach;
using namespace velmor::reach::testing;
using asio::ip::udp;
using namespace std::chrono_literals;


TEST(UDPFront, PortZeroGivesOneNumberOnBothFamilies) {
    Loop loop;
    const auto front = UDPFront::open(loop.io.get_executor(), loopbackConfiguration());
    ASSERT_NE(front->port(), 0);
    EXPECT_TRUE(front->hasIPv6());
    EXPECT_EQ(front->counters(), FrontCounters{});
    EXPECT_EQ(front->counters().dropped(), 0u);
    Peer v4;
    Peer v6("::1");
    v4.sendTo(Bytes{1, 2, 3}, "127.0.0.1", front->port());
    v6.sendTo(Bytes{1, 2, 3}, "::1", front->port());
    EXPECT_TRUE(waitUntil([&] { return front->counters().received == 2; }));
    EXPECT_EQ(front->counters().front[FrontDrop::unknownSource], 2u);
    loop.await(front->stop());
}

TEST(UDPFront, WithTheIPv6PortTakenItRunsOnIPv4Alone) {
    Loop loop;
    // Holds a port on ::1 first and then asks the front for the same number, so its IPv6 bind
    // fails while the IPv4 one can still succeed.
    Peer squatter("::1");
    const std::uint16_t port = squatter.socket.local_endpoint().port();
    std::shared_ptr<UDPFront> front;
    try {
        front = UDPFront::open(loop.io.get_executor(), loopbackConfiguration(port));
    } catch (const FrontSocket::Failure&) {
        // The system picked the number for IPv6, so another socket may already hold it on IPv4.
        // That says nothing about the front, so the test is skipped, not failed.
        GTEST_SKIP() << "the IPv4 port of the same number is taken too";
    }
    EXPECT_EQ(front->port(), port);
    EXPECT_FALSE(front->hasIPv6());
    // There is no IPv6 socket to carry this datagram, so it counts as one send failure.
    front->send(Bytes{1}, v6(1, 9));
    loop.await(front->stop());  // publishes
    EXPECT_EQ(front->counters().sendFailures, 1u);
    // Stopped twice is stopped once; nothing is sent or counted after.
    loop.await(front->stop());
    front->send(Bytes{1}, v4(127, 0, 0, 1, 9));
    loop.await(front->stop());
    EXPECT_EQ(front->counters().sendFailures, 1u);
}

// The 300 datagrams are queued before any handler runs. The first drain stops at 256 and publishes
// that count, and the next takes the remaining 44, so the published totals are 256 and then 300.
TEST(UDPFront, ADrainTakesAtMost256DatagramsThenPublishes) {
    asio::io_context io;  // run by hand, one handler at a time
    const auto front = UDPFront::open(io.get_executor(), loopbackConfiguration());
    Peer peer;
    for (int i = 0; i < 300; ++i) peer.sendTo(Bytes{0x40, static_cast<std::uint8_t>(i)}, "127.0.0.1", front->port());
    std::vector<std::uint64_t> seen;
    // run_one_for gives 0 when nothing runs within 2 s, so a lost datagram ends the loop and fails
    // the comparison below instead of hanging the test.
    while (front->counters().received < 300 && io.run_one_for(2s) > 0) {
        const auto received = front->counters().received;
        if (seen.empty() || seen.back() != received) seen.push_back(received);
    }
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{256, 300}));
}

// Follows one device from knock to closed lane: the service delivers the knock, the front reports
// the admission, answers the service and punches towards the phone, and the phone's first datagram
// opens a lane to the inner listener.
TEST(UDPFront, ALaneRelaysBothWaysBetweenAnAdmittedPeerAndTheInnerListener) {
    Loop loop;
    Peer service;  // the rendezvous endpoint at 127.0.0.1
    Peer phone("127.0.0.2");
    Peer inner;  // echoes what the lane writes
    TestDevice device(1);

    FrontRouter router(0, MoveGate(cookieKey()));
    // The phone's candidate is a loopback address, so the test supplies a predicate that accepts
    // every address.
    router.knocks().setAdmissible([](const ReachAddress&) { return true; });
    router.knocks().setDevices(keysOf({&device}), ReachNow::current());
    router.setVoruEndpoints({service.endpoint()});
    const auto front = UDPFront::open(loop.io.get_executor(),
                                      loopbackConfiguration(0, inner.socket.local_endpoint().port()), std::move(router));
    // A promise can be set once, so a second admission report would throw instead of passing
    // unnoticed.
    std::promise<std::pair<velmor::transport::DeviceID, bool>> admitted;
    front->onAdmitted([&](const velmor::transport::DeviceID& id, bool ipv4Only) { admitted.set_value({id, ipv4Only}); });

    const auto now = ReachNow::current();
    // The knock leaves from the service's socket but names the phone's endpoint: the candidate is
    // admitted, not the sender.
    TestDevice::Knock knock;
    knock.candidates = {quicAt(phone.endpoint())};
    knock.sentAt = now.wallMillis;
    knock.day = now.day();
    service.sendTo(device.knock(knock), "127.0.0.1", front->port());
    auto admittedFuture = admitted.get_future();
    ASSERT_EQ(admittedFuture.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(admittedFuture.get(), std::pair(device.id, true));
    const auto reply = service.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->second.port(), front->port());
    for (int wave = 0; wave < 3; ++wave) {
        const auto punch = phone.receive();
        ASSERT_TRUE(punch) << wave;
        EXPECT_TRUE(velmor::protocol::Punch::isPunch(punch->first));
    }

    phone.sendTo(Bytes{0xC3, 1, 2, 3}, "127.0.0.1", front->port());
    const auto relayed = inner.receive();
    ASSERT_TRUE(relayed);
    EXPECT_EQ(relayed->first, (Bytes{0xC3, 1, 2, 3}));
    // The source port the inner listener sees belongs to the lane, which makes it the key for
    // lane() and innerPeer() below.
    const std::uint16_t innerPort = relayed->second.port();
    inner.socket.send_to(asio::buffer(Bytes{7, 7}), relayed->second);
    const auto back = phone.receive();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->first, (Bytes{7, 7}));
    // The phone must see the answer come from the front port it wrote to, not from the lane's
    // inner port.
    EXPECT_EQ(back->second, udp::endpoint(asio::ip::make_address("127.0.0.1"), front->port()));

    EXPECT_EQ(loop.await(front->lane(innerPort)), (std::optional<UDPFront::LaneOfPort>{{1, device.id}}));
    EXPECT_EQ(loop.await(front->innerPeer(innerPort)).kind, UDPFront::InnerPeer::Kind::device);
    EXPECT_EQ(loop.await(front->innerPeer(innerPort)).source, phone.endpoint());  // whom the lane relays
    EXPECT_EQ(loop.await(front->innerPeer(1)).kind, UDPFront::InnerPeer::Kind::unknown);
    EXPECT_TRUE(loop.await(front->bind(1, moveToken(0x21), device.id)));
    // The published counters can lag behind the datagram the phone already has, so the return
    // direction is polled before the snapshot is taken.
    EXPECT_TRUE(waitUntil([&] { return front->counters().forwardedOut == 1; }));
    const auto counters = front->counters();
    EXPECT_EQ(counters.forwardedIn, 1u);
    EXPECT_EQ(counters.openLanes, 1u);
    EXPECT_EQ(counters.admitted, 1u);
    EXPECT_EQ(counters.punchesSent, 3u);

    // The device is forgotten: its bound lane stays until its session is unbound.
    front->forget(device.id);
    front->unbind(sessionOf(moveToken(0x21)));
    EXPECT_TRUE(waitUntil([&] { return front->counters().openLanes == 0; }));
    EXPECT_EQ(loop.await(front->lane(innerPort)), std::nullopt);
    loop.await(front->stop());
}

// Two pairing generations are open at once. A knock goes to g2 while it is open and falls back to
// g1 once g2 has ended, so ending a newer pairing does not cut off an older one.
TEST(UDPFront, PairingKnocksGoToTheNewestOpenGeneration) {
    Loop loop;
    Peer service;
    FrontRouter router(1, MoveGate(cookieKey()));
    router.setVoruEndpoints({service.endpoint()});
    const auto front = UDPFront::open(loop.io.get_executor(), loopbackConfiguration(), std::move(router));
    std::atomic<int> first{0}, second{0};
    const auto g1 = loop.await(front->beginPairing([&](std::span<const std::uint8_t>, const ReachEndpoint&) { ++first; }));
    const auto g2 = loop.await(front->beginPairing([&](std::span<const std::uint8_t>, const ReachEndpoint&) { ++second; }));
    EXPECT_EQ(g2, g1 + 1);
    // Everything after the four-byte prefix is filler, so the front has to hand the datagram on
    // without opening it.
    Bytes knock(600, 0x41);
    std::copy_n("VPK1", 4, knock.begin());
    service.sendTo(knock, "127.0.0.1", front->port());
    EXPECT_TRUE(waitUntil([&] { return second == 1; }));
    loop.await(front->endPairing(g2));
    service.sendTo(knock, "127.0.0.1", front->port());
    EXPECT_TRUE(waitUntil([&] { return first == 1; }));
    EXPECT_EQ(second, 1);

    // Only IPv6 pairing peers left: no IPv4 needed; one IPv4 peer: needed.
    const std::vector v6Peer{velmor::protocol::TypedPairing::Candidate{velmor::protocol::TypedPairing::CandidateKind::quic,
                                                                       velmor::protocol::TypedPairing::Endpoint(v6(1, 5000))}};
    ASSERT_TRUE(loop.await(front->admitPairing(v6Peer, g1)));
    EXPECT_FALSE(loop.await(front->keepOnlyPairing()));
    const std::vector v4Peer{velmor::protocol::TypedPairing::Candidate{velmor::protocol::TypedPairing::CandidateKind::quic,
                                                                       velmor::protocol::TypedPairing::Endpoint(globalV4(1))}};
    EXPECT_FALSE(loop.await(front->admitPairing(v4Peer, g2)));  // ended
    ASSERT_TRUE(loop.await(front->admitPairing(v4Peer, g1)));
    EXPECT_TRUE(loop.await(front->keepOnlyPairing()));
    loop.await(front->stop());
}

TEST(UDPFront, AnswersAKnockFromTheAddressItWasSentTo) {
    Loop loop;
    Peer service;
    Peer phone("127.0.0.2");
    TestDevice device(1);
    FrontRouter router(1, MoveGate(cookieKey()));
    router.knocks().setAdmissible([](const ReachAddress&) { return true; });
    router.knocks().setDevices(keysOf({&device}), ReachNow::current());
    router.setVoruEndpoints({service.endpoint()});
    auto configuration = loopbackConfiguration();
    configuration.loopbackOnly = false;  // the wildcard addresses: this computer's every address
    const auto front = UDPFront::open(loop.io.get_executor(), configuration, std::move(router));
    // The service writes to two further loopback addresses in turn, with a knock built on the
    // current time for each.
    for (const std::string second : {"127.0.0.3", "127.0.0.4"}) {
        const auto now = ReachNow::current();
        TestDevice::Knock knock;
        knock.candidates = {quicAt(phone.endpoint())};
        knock.sentAt = now.wallMillis;
        knock.day = now.day();
        service.sendTo(device.knock(knock), second, front->port());
        const auto reply = service.receive();
        ASSERT_TRUE(reply) << second;
        // A wildcard socket would otherwise let the system choose the source address by route, and
        // the sender could get its reply from an address it never wrote to.
        EXPECT_EQ(reply->second, udp::endpoint(asio::ip::make_address(second), front->port()));
    }
    loop.await(front->stop());
}

TEST(UDPFront, ReflectsOffTwoStunServersThroughItsPort) {
    Loop loop;
    Peer a;
    Peer b("127.0.0.5");
    const auto front = UDPFront::open(loop.io.get_executor(), loopbackConfiguration());
    front->setVoruEndpoints({a.endpoint(), b.endpoint()});
    const auto reflector = ReachReflector::forFront(front);
    // Runs as a future because the test itself plays both STUN servers: the reflection cannot end
    // until the loop below has answered.
    auto result = asio::co_spawn(loop.io, reflector->reflect(a.endpoint(), b.endpoint(), std::nullopt), asio::use_future);
    for (Peer* server : {&a, &b}) {
        const auto request = server->receive();
        ASSERT_TRUE(request);
        const auto seen = *ReachEndpoint::normalizing(request->second.address().to_v4().to_bytes(), request->second.port());
        // A STUN header is 20 bytes with the 12-byte transaction ID at offset 8; the response has
        // to repeat it to be matched to its request.
        server->socket.send_to(
            asio::buffer(velmor::protocol::Stun::response(std::span(request->first).subspan(8, 12), seen)),
            request->second);
    }
    const auto reflected = result.get();
    // No address translation lies between the front and the servers, so both report the front's
    // own port, and two equal mappings make the kind endpointIndependent.
    EXPECT_EQ(reflected.mapped, v4(127, 0, 0, 1, front->port()));
    EXPECT_EQ(reflected.kind, velmor::protocol::RouterKind::endpointIndependent);
    loop.await(front->stop());
}
