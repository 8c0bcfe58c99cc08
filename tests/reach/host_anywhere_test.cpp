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
    rig.loop.await(rig.anywhere->beginTransition());
    auto front = rig.loop.await(rig.anywhere->openFront(std::nullopt));
    rig.loop.await(rig.anywhere->takePairingHold());
    rig.loop.await(rig.anywhere->endTransition());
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
