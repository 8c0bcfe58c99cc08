#include "kit/reach/host_anywhere.hpp"

#include <gtest/gtest.h>

#include "tests/reach/anywhere_test_support.hpp"
#include "tests/reach/voru_test_support.hpp"

using namespace velmor::reach;
using namespace velmor::reach::testing;
using velmor::protocol::ReachInfo;
using velmor::transport::wiring::FrontPeerKind;
using velmor::transport::wiring::HostServer;
using velmor::transport::wiring::HostServerError;
using velmor::transport::wiring::ReachCandidates;


TEST(HostAnywhere, OnOffOnCalledTogetherRunInOrder) {
    AnywhereRig rig;
    auto first = asio::co_spawn(rig.loop.io, rig.anywhere->turnOn(std::nullopt), asio::use_future);
    auto off = asio::co_spawn(rig.loop.io, rig.anywhere->turnOff(), asio::use_future);
    auto second = asio::co_spawn(rig.loop.io, rig.anywhere->turnOn(std::nullopt), asio::use_future);
    const auto port1 = first.get();
    off.get();
    const auto port2 = second.get();
    EXPECT_NE(port1, 0);
    EXPECT_EQ(port2, port1);  // the last port again
    EXPECT_TRUE(rig.loop.await(rig.anywhere->isOn()));
    const auto status = rig.status();
    EXPECT_TRUE(status.isOn);
    EXPECT_EQ(status.port, port1);
    EXPECT_EQ(rig.loop.await(rig.reach->info()).port, port1);
    // A second switch-on while on gives the same port.
    EXPECT_EQ(rig.loop.await(rig.anywhere->turnOn(std::nullopt)), port1);
}

TEST(HostAnywhere, OnBeforeTheServerListensThrowsNotListeningAndLeavesItOff) {
    AnywhereRig rig(false);
    try {
        rig.loop.await(rig.anywhere->turnOn(std::nullopt));
        ADD_FAILURE() << "switched on";
    } catch (const HostServerError& e) {
        EXPECT_EQ(e.kind(), HostServerError::Kind::notListening);
    }
    EXPECT_EQ(rig.status(), HostAnywhere::Status{});
    EXPECT_EQ(rig.loop.await(rig.anywhere->currentFront()), nullptr);
    rig.loop.await(rig.server->listen(rig.identity));
    EXPECT_NE(rig.loop.await(rig.anywhere->turnOn(std::nullopt)), 0);
}

TEST(HostAnywhere, ATakenPreferredPortGivesAFreeOneThenThatPortAgain) {
    AnywhereRig rig;
    Peer squatter;
    const auto taken = squatter.socket.local_endpoint().port();
    const auto port = rig.loop.await(rig.anywhere->turnOn(taken));
    EXPECT_NE(port, taken);
    rig.loop.await(rig.anywhere->turnOff());
    EXPECT_EQ(rig.status(), HostAnywhere::Status{});
    EXPECT_EQ(rig.loop.await(rig.server->frontQUICPort()), std::nullopt);
    EXPECT_EQ(rig.loop.await(rig.anywhere->turnOn(std::nullopt)), port);
}

TEST(HostAnywhere, StatusWithoutARendezvousServiceAndRefreshedCandidates) {
    AnywhereRig rig;
    const auto port = rig.loop.await(rig.anywhere->turnOn(std::nullopt));
    auto status = rig.status();
    EXPECT_TRUE(status.voruRegions.empty());
    EXPECT_EQ(status.voru, VoruStatus{});
    EXPECT_EQ(status.voruDevicesLeftOut, 0);
    EXPECT_FALSE(status.isMapped);
    EXPECT_EQ(status.ipv6, (std::vector{v6(1, port)}));
    const auto info = rig.loop.await(rig.reach->info());
    EXPECT_TRUE(info.isOn);
    ASSERT_EQ(info.ipv6Addresses.size(), 1u);
    EXPECT_EQ(info.ipv6Addresses[0][15], 1);
    // Unchanged candidates publish nothing.
    EXPECT_FALSE(rig.loop.await(rig.anywhere->refreshCandidates()));
    EXPECT_FALSE(rig.loop.await(rig.anywhere->voruKnown(globalV4(1, 443), globalV4(2, 443), 1)));
}

TEST(HostAnywhere, ADeviceLaneIsRefusedWhilePairingAloneHoldsTheDoor) {
    AnywhereRig rig;
    auto front = rig.openForPairing();
    EXPECT_EQ(rig.status(), HostAnywhere::Status{});  // pairing only reports off

    // Any inner port that is not a lane is refused, and a door that is not the open one too.
    EXPECT_EQ(rig.loop.await(rig.anywhere->peerKind(1, front)).kind, FrontPeerKind::Kind::refused);
    const auto other = UDPFront::open(rig.loop.io.get_executor(), loopbackConfiguration());
    EXPECT_EQ(rig.loop.await(rig.anywhere->peerKind(1, other)).kind, FrontPeerKind::Kind::refused);
    rig.loop.await(other->stop());

    // Switching off keeps the door for the pairing; the last hold given back closes it.
    rig.loop.await(rig.anywhere->turnOff());
    EXPECT_EQ(rig.loop.await(rig.anywhere->currentFront()), front);
    rig.loop.await(rig.anywhere->givePairingHoldBack());
    EXPECT_EQ(rig.loop.await(rig.anywhere->currentFront()), nullptr);
    EXPECT_EQ(rig.loop.await(rig.server->frontQUICPort()), std::nullopt);
    rig.loop.await(rig.anywhere->givePairingHoldBack());  // never below 0
    EXPECT_EQ(rig.loop.await(rig.anywhere->pairingHolds()), 0);
}

TEST(HostAnywhere, PairingListenersAreNumberedAndOnlyTheOpenDoorTakesThem) {
    AnywhereRig rig;
    rig.loop.await(rig.anywhere->turnOn(std::nullopt));
    auto front = rig.loop.await(rig.anywhere->currentFront());
    const VoruAddresses addresses{globalV4(1, 443), globalV4(2, 443)};
    const auto ignore = [](std::span<const std::uint8_t>, const ReachEndpoint&) {};
    EXPECT_EQ(rig.loop.await(rig.anywhere->attachPairingVoru(front, addresses, ignore)), std::optional<std::uint64_t>(0));
    EXPECT_EQ(rig.loop.await(rig.anywhere->attachPairingVoru(front, addresses, ignore)), std::optional<std::uint64_t>(1));
    const auto other = UDPFront::open(rig.loop.io.get_executor(), loopbackConfiguration());
    EXPECT_EQ(rig.loop.await(rig.anywhere->attachPairingVoru(other, addresses, ignore)), std::nullopt);
    rig.loop.await(other->stop());
    rig.loop.await(rig.anywhere->detachPairingVoru(0, front));
    EXPECT_FALSE(rig.loop.await(rig.anywhere->probeVoru()));  // no rendezvous client
    EXPECT_EQ(rig.loop.await(rig.anywhere->voruDevicesLeftOut()), 0);
}

// A reflection the door started for a pairing while reach is off has ended when closing the door returns:
// nothing the door started outlives it, holding the door.
TEST(HostAnywhere, ClosingTheDoorWaitsForTheReflectionItStartedForPairing) {
    AnywhereRig rig;
    auto front = rig.openForPairing();
    Peer silent;  // a rendezvous endpoint that never answers: the reflection runs to its own time limit
    const auto ignore = [](std::span<const std::uint8_t>, const ReachEndpoint&) {};
    ASSERT_TRUE(rig.loop.await(rig.anywhere->attachPairingVoru(front, {silent.endpoint(), silent.endpoint()}, ignore)));
    ASSERT_TRUE(silent.receive()) << "no reflection began";

    const std::weak_ptr<UDPFront> door = front;
    front.reset();
    rig.loop.await(rig.anywhere->givePairingHoldBack());
    EXPECT_EQ(rig.loop.await(rig.anywhere->currentFront()), nullptr);
    EXPECT_TRUE(door.expired()) << "the reflection still holds the closed door";
}

// The rendezvous client's datagram handler and devices-changed callback both watch the client weakly; both
// go when reach is switched off, whichever order the client and they are let go in.
TEST(HostAnywhere, SwitchingOffWithARendezvousServiceLetsTheClientGoCleanly) {
    velmor::testing::VoruStandIn standIn(standInOptions());
    AnywhereRig rig(true, nullptr, [&](HostAnywhereParts& parts) {
        parts.voru = std::make_shared<VoruHTTPS>(standInHTTPS(standIn));
        parts.voruRegions = {standInRegion(standIn)};
    });
    for (int round = 0; round < 2; ++round) {
        rig.loop.await(rig.anywhere->turnOn(std::nullopt));
        EXPECT_NE(rig.loop.await(rig.anywhere->currentVoru()).first, nullptr);
        rig.loop.await(rig.anywhere->turnOff());
        EXPECT_EQ(rig.loop.await(rig.anywhere->currentVoru()).first, nullptr);
    }
    HTTPSClient::pool().waitUntilIdle();
    velmor::support::BlockingPool::shared().waitUntilIdle();
}

namespace {

// The controller with a phone paired and its reach key kept, a stand-in rendezvous endpoint, and the
// router mapping on a clock the test moves.
struct MappingControllerRig {
    LoopHandClock clock;
    std::unique_ptr<AnywhereRig> rig;
    TestDevice phone{1};
    Peer service;
    std::shared_ptr<UDPFront> front;

    MappingControllerRig() {
        rig = std::make_unique<AnywhereRig>(true, nullptr, [this](HostAnywhereParts& parts) {
            parts.mappingTiming.now = clock.clock.clock();
            parts.mappingTiming.sleep = clock.clock.sleep();
        });
        rig->loop.await(rig->devices->add(velmor::transport::PairedDevice{phone.id, "Phone", {}, std::chrono::system_clock::now()}));
        rig->loop.await(rig->keys->store(phone.key, phone.id));
        rig->loop.await(rig->anywhere->turnOn(std::nullopt));
        front = rig->loop.await(rig->anywhere->currentFront());
        front->setVoruEndpoints({service.endpoint()});
    }
    ~MappingControllerRig() {
        rig->loop.await(rig->anywhere->turnOff());
        clock.cancelAll(rig->loop);
    }

    // The phone knocks through the service from a public IPv4 endpoint only; the host's reply as opened.
    std::optional<velmor::protocol::KnockReply> knock() {
        const auto now = ReachNow::current();
        TestDevice::Knock knock;
        knock.candidates = {quicAt(globalV4(3, 40000))};
        knock.sentAt = now.wallMillis;
        knock.day = now.day();
        knock.nonce = phone.freshNonce();
        service.sendTo(phone.knock(knock), "127.0.0.1", front->port());
        const auto reply = service.receive();
        if (!reply) return std::nullopt;
        return phone.openReply(reply->first, knock.day, *knock.nonce);
    }
    template <class T, class F>
    T onLoop(F read) {
        return rig->loop.await([](F f) -> asio::awaitable<T> { co_return f(); }(std::move(read)));
    }
    std::size_t asked() { return onLoop<std::size_t>([this] { return rig->router->asked.size(); }); }
    std::vector<std::uint64_t> released() {
        return onLoop<std::vector<std::uint64_t>>([this] { return rig->router->released; });
    }
};

std::optional<ReachEndpoint> mappingIn(const velmor::protocol::KnockReply& reply) {
    for (const auto& c : reply.candidates) {
        if (c.origin == velmor::protocol::KnockReply::Origin::routerMapping) return c.endpoint;
    }
    return std::nullopt;
}

}  // namespace

// A device reachable over IPv4 alone makes the controller ask the router for the front door's port: its
// reply does not wait for the router, the next one carries the mapping, and the mapping goes back to the
// router once nothing has needed it for a while.
TEST(HostAnywhere, AnIPv4OnlyAdmissionMapsTheRouterPortForTheNextReplyUntilIdle) {
    MappingControllerRig m;
    const auto first = m.knock();
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->mappingGranted);
    EXPECT_EQ(mappingIn(*first), std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return m.rig->status().isMapped; }));
    EXPECT_EQ(m.asked(), 1u);

    const auto second = m.knock();
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->mappingGranted);
    EXPECT_EQ(mappingIn(*second), m.rig->router->external);
    auto status = m.rig->status();
    EXPECT_TRUE(status.isMappedPublic);
    EXPECT_FALSE(status.routerRefused);

    // Nothing needs it for a minute: the next renewal releases it by its lease and the replies drop it.
    m.clock.advance(m.rig->loop, std::chrono::seconds(121));
    ASSERT_TRUE(waitUntil([&] { return m.released() == std::vector<std::uint64_t>{1}; }));
    EXPECT_FALSE(m.rig->status().isMapped);
    const auto third = m.knock();
    ASSERT_TRUE(third);
    EXPECT_FALSE(third->mappingGranted);
    EXPECT_EQ(mappingIn(*third), std::nullopt);
}

// A router that refuses: the status says so, and no reply offers a mapping.
TEST(HostAnywhere, ARefusedMappingIsReportedAndNeverOffered) {
    MappingControllerRig m;
    m.onLoop<bool>([&] { return m.rig->router->grantByDefault = false; });
    ASSERT_TRUE(m.knock());
    ASSERT_TRUE(waitUntil([&] { return m.rig->status().routerRefused; }));
    EXPECT_FALSE(m.rig->status().isMapped);
    EXPECT_EQ(m.asked(), 1u);
    const auto reply = m.knock();
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->mappingGranted);
    EXPECT_EQ(mappingIn(*reply), std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return m.asked() == 2; }));  // that knock's need found nothing mapped

    // The retry 5 s after the first refusal is granted: the refusal is over.
    m.onLoop<bool>([&] { return m.rig->router->grantByDefault = true; });
    m.clock.advance(m.rig->loop, std::chrono::seconds(5));
    ASSERT_TRUE(waitUntil([&] { return m.rig->status().isMapped; }));
    EXPECT_FALSE(m.rig->status().routerRefused);
    EXPECT_EQ(m.asked(), 3u);
}
