/*
 * Checks the pairing rules of FrontRouter by calling it directly, with no sockets and with the
 * time passed in as an argument. beginPairing gives a generation, admitPairing admits a peer's
 * endpoints under it, and the first QUIC datagram from an admitted endpoint opens a lane.
 * bindPairing confirms the lanes of an admission; stopping, ending or closing then returns the
 * actions for the lanes that must go. Device knocks and lanes run through the same router, so the
 * tests also check where the two kinds share limits and where they must leave each other alone.
 */
#include "kit/reach/front_router.hpp"

#include <gtest/gtest.h>

#include "tests/reach/router_test_support.hpp"

using namespace velmor::reach;
using namespace velmor::reach::testing;
using velmor::protocol::TypedPairing;

namespace {

using FrontRouterPairingTest = RouterFixture;

TypedPairing::Candidate pairingQuic(const ReachEndpoint& endpoint) {
    return {TypedPairing::CandidateKind::quic, TypedPairing::Endpoint(endpoint)};
}
// Eight endpoints that no other round uses: the round picks the address, and the ports run from
// 2000 to 2007.
std::vector<TypedPairing::Candidate> eightNew(std::uint8_t round) {
    std::vector<TypedPairing::Candidate> candidates;
    for (std::uint8_t i = 0; i < 8; ++i) candidates.push_back(pairingQuic(globalV4(round, 2000 + i)));
    return candidates;
}

}  // namespace

TEST_F(FrontRouterPairingTest, OnlyTheNewestOpenGenerationAdmits) {
    EXPECT_FALSE(router.admitPairing(eightNew(1), at(), 1));  // none open
    EXPECT_EQ(router.beginPairing(), 1u);
    EXPECT_EQ(router.beginPairing(), 2u);
    EXPECT_EQ(router.pairingGeneration(), 2u);
    EXPECT_FALSE(router.admitPairing(eightNew(1), at(), 1));
    // A call with an old generation, or with none open, is refused as a whole and counts no drop.
    EXPECT_EQ(router.drops().total(), 0u);
    const auto admitted = router.admitPairing(eightNew(1), at(), 2);
    ASSERT_TRUE(admitted);
    // Number 1, since the refused calls used none up, under generation 2.
    EXPECT_EQ(admitted->admission, (PairingAdmissionID{1, 2}));
    EXPECT_EQ(admitted->endpoints.size(), 8u);
}

// The limit counts what a generation has admitted in all, not what is still live: 3 rounds of 8
// make 24, and the fourth is refused although the earlier admissions have expired.
TEST_F(FrontRouterPairingTest, AGenerationAdmitsAtMostTwentyFourEndpoints) {
    const auto generation = router.beginPairing();
    auto now = at();
    for (std::uint8_t round = 1; round <= 3; ++round) {
        const auto admitted = router.admitPairing(eightNew(round), now, generation);
        ASSERT_TRUE(admitted) << int(round);
        EXPECT_EQ(admitted->admission.raw, round);
        EXPECT_EQ(admitted->endpoints.size(), 8u);
        // Each round moves on 30 seconds and expires the 8 admissions before it. Without that, two
        // rounds would fill all 16 places and the third would fail for want of room.
        now = now.advanced(30'000);
        router.expire(now);  // room for the next round among the 16 admissions
    }
    EXPECT_FALSE(router.admitPairing(eightNew(4), now, generation));
    // Drops are counted per endpoint, so one refused call of eight adds 8.
    EXPECT_EQ(router.drops()[FrontDrop::pairingCapReached], 8u);
    // A service address is named as such even past the cap.
    EXPECT_FALSE(router.admitPairing({pairingQuic(globalV4(200, 7))}, now, generation));
    EXPECT_EQ(router.drops()[FrontDrop::serviceAddress], 1u);
    EXPECT_EQ(router.drops()[FrontDrop::pairingCapReached], 8u);
    // A new generation starts its own count; the next admission takes the next number.
    const auto next = router.beginPairing();
    // Rounds 1 to 3 took the numbers 1 to 3 and the refused calls took none, so this is 4. The
    // numbers run on across generations; only the count of endpoints starts again.
    EXPECT_EQ(router.admitPairing(eightNew(5), now, next)->admission, (PairingAdmissionID{4, next}));
}

TEST_F(FrontRouterPairingTest, RepeatsDeviceAdmissionsAndLanesAreSkippedWithoutACount) {
    knock(phone, {quicAt(globalV4(1))});
    openLane(tablet, globalV4(2));
    const auto generation = router.beginPairing();
    // Of the five candidates only globalV4(3) is new, and it appears twice. globalV4(1) belongs to
    // the phone's admission, globalV4(2) to the tablet's lane, and the last is a service address.
    const auto admitted = router.admitPairing(
        {pairingQuic(globalV4(3)), pairingQuic(globalV4(3)), pairingQuic(globalV4(1)), pairingQuic(globalV4(2)),
         pairingQuic(globalV4(200, 9))},
        at(), generation);
    ASSERT_TRUE(admitted);
    EXPECT_EQ(admitted->endpoints, std::vector{globalV4(3)});
    EXPECT_EQ(router.admissions().at(globalV4(1)).device, phone.id);
    EXPECT_EQ(router.drops().total(), 1u);  // only the service address
    EXPECT_EQ(router.drops()[FrontDrop::serviceAddress], 1u);
    // A call that admits nothing uses up no number.
    EXPECT_FALSE(router.admitPairing({pairingQuic(globalV4(1))}, at(), generation));
    EXPECT_EQ(router.admitPairing({pairingQuic(globalV4(4))}, at(), generation)->admission.raw, 2u);
}

// The phone's 8 and the tablet's 7 leave one place of 16, so the first pairing endpoint gets in
// and the second counts as a drop for a full table.
TEST_F(FrontRouterPairingTest, PairingAdmissionsShareTheSixteen) {
    std::vector<velmor::protocol::KnockCandidate> phoneCandidates, tabletCandidates;
    for (std::uint8_t i = 0; i < 8; ++i) phoneCandidates.push_back(quicAt(globalV4(1, 1000 + i)));
    for (std::uint8_t i = 0; i < 7; ++i) tabletCandidates.push_back(quicAt(globalV4(2, 1000 + i)));
    knock(phone, phoneCandidates);
    knock(tablet, tabletCandidates);
    const auto generation = router.beginPairing();
    const auto admitted = router.admitPairing({pairingQuic(globalV4(3)), pairingQuic(globalV4(4))}, at(), generation);
    ASSERT_TRUE(admitted);
    EXPECT_EQ(admitted->endpoints.size(), 1u);
    EXPECT_EQ(router.drops()[FrontDrop::admissionFull], 1u);
    // A device's knock takes a pairing admission's endpoint over.
    knock(laptop, {quicAt(globalV4(3))});
    EXPECT_EQ(router.admissions().at(globalV4(3)).device, laptop.id);
}

TEST_F(FrontRouterPairingTest, StoppingKeepsOneAdmissionAndItsLanes) {
    const auto generation = router.beginPairing();
    const auto kept = router.admitPairing({pairingQuic(globalV4(1))}, at(), generation);
    // Two endpoints, of which only globalV4(2) gets a lane below, so that stopping has to clear
    // both an open lane and an admission that has none yet.
    const auto other = router.admitPairing({pairingQuic(globalV4(2)), pairingQuic(globalV4(3))}, at(), generation);
    ASSERT_TRUE(kept && other);
    const auto keptLane = actionsOf<ForwardAction>(from(globalV4(1), quicDatagram()))[0].lane;
    const auto otherLane = actionsOf<ForwardAction>(from(globalV4(2), quicDatagram()))[0].lane;
    EXPECT_EQ(router.pairingAdmission(keptLane), kept->admission);
    EXPECT_FALSE(router.lanes().at(keptLane).expiresAt);  // pairing lanes do not expire by time

    // Only the lane yields an action; the unused admission of globalV4(3) is removed without one.
    EXPECT_EQ(router.stopPairing(kept->admission, generation), FrontActions{CloseLaneAction{otherLane}});
    EXPECT_FALSE(router.isPairingOpen());
    EXPECT_TRUE(router.lanes().contains(keptLane));
    EXPECT_TRUE(router.admissions().contains(globalV4(1)));
    EXPECT_FALSE(router.admissions().contains(globalV4(3)));
    EXPECT_FALSE(router.admitPairing({pairingQuic(globalV4(5))}, at(), generation));
    // Once pairing has stopped, even a datagram that starts like a pairing knock and comes from
    // the rendezvous service leads to no action.
    Bytes pairingKnock(600, 0x41);
    std::copy_n("VPK1", 4, pairingKnock.begin());
    EXPECT_TRUE(from(voru, pairingKnock).empty());
}

TEST_F(FrontRouterPairingTest, AConfirmedLaneLivesSixtySecondsOrUntilClosed) {
    for (const bool untilClosed : {false, true}) {
        // A new router for each pass, so that the lane of one does not carry over into the other.
        FrontRouter fresh{quicPort, MoveGate{cookieKey()}};
        const auto generation = fresh.beginPairing();
        const auto admitted = fresh.admitPairing({pairingQuic(globalV4(1))}, at(), generation);
        const auto lane = actionsOf<ForwardAction>(fresh.inbound(quicDatagram(), globalV4(1), at()))[0].lane;
        const auto confirmedAt = at().advanced(10'000);
        fresh.bindPairing(admitted->admission, confirmedAt, untilClosed);
        EXPECT_TRUE(fresh.lanes().at(lane).pairingBound);
        // Confirming uses the admission up, and the lane lives on without it.
        EXPECT_EQ(fresh.admittedCount(), 0u);
        EXPECT_TRUE(fresh.expire(confirmedAt.advanced(59'999)).empty());
        // The sixty seconds run from the confirmation, not from the opening of the lane: it is
        // there at 59,999 ms and closed at 60,000 ms. With untilClosed set, that expiry does not
        // apply.
        EXPECT_EQ(fresh.expire(confirmedAt.advanced(60'000)).size(), untilClosed ? 0u : 1u) << untilClosed;
    }
}

TEST_F(FrontRouterPairingTest, EndingKeepsConfirmedLanesUntilTheyAreClosed) {
    const auto generation = router.beginPairing();
    const auto confirmed = router.admitPairing({pairingQuic(globalV4(1))}, at(), generation);
    router.admitPairing({pairingQuic(globalV4(2))}, at(), generation);
    const auto confirmedLane = actionsOf<ForwardAction>(from(globalV4(1), quicDatagram()))[0].lane;
    const auto otherLane = actionsOf<ForwardAction>(from(globalV4(2), quicDatagram()))[0].lane;
    router.bindPairing(confirmed->admission, at(), true);

    // The confirmed lane yields no action here, so the caller keeps it open until closePairingLane
    // is called for it.
    EXPECT_EQ(router.endPairing(generation), FrontActions{CloseLaneAction{otherLane}});
    EXPECT_EQ(router.admittedCount(), 0u);
    EXPECT_TRUE(router.lanes().contains(confirmedLane));
    const LaneNumber deviceLane = openLane(phone, globalV4(3));
    // Closing is limited to pairing lanes: a device's lane is left as it is, and a second close of
    // the same lane returns no action.
    EXPECT_TRUE(router.closePairingLane(deviceLane).empty());
    EXPECT_EQ(router.closePairingLane(confirmedLane), FrontActions{CloseLaneAction{confirmedLane}});
    EXPECT_TRUE(router.closePairingLane(confirmedLane).empty());
}

TEST_F(FrontRouterPairingTest, KeepOnlyPairingEndsDeviceTrafficAndItsSessions) {
    const auto token = moveToken(0x21);
    const LaneNumber deviceLane = openLane(phone, globalV4(1));
    ASSERT_TRUE(router.bind(deviceLane, token, phone.id));
    router.setVideoTarget(sessionOf(token), 50000);
    knock(tablet, {quicAt(globalV4(2))});
    const auto generation = router.beginPairing();
    const auto admitted = router.admitPairing({pairingQuic(globalV4(3)), pairingQuic(v6(4, 5000))}, at(), generation);
    const auto pairingLane = actionsOf<ForwardAction>(from(globalV4(3), quicDatagram()))[0].lane;
    router.bindPairing(admitted->admission, at(), true);
    // An admission without a lane, there to show that keepOnlyPairing keeps pairing admissions as
    // well as pairing lanes.
    router.admitPairing({pairingQuic(v6(5, 5000))}, at(), generation);

    // The tablet's admission goes too, but without an action, because no lane was opened for it.
    EXPECT_EQ(router.keepOnlyPairing(), FrontActions{CloseLaneAction{deviceLane}});
    EXPECT_FALSE(router.moves().knows(sessionOf(token)));
    EXPECT_TRUE(router.videoTargets().empty());
    EXPECT_TRUE(router.lanes().contains(pairingLane));
    EXPECT_FALSE(router.admissions().contains(globalV4(2)));
    EXPECT_TRUE(router.admissions().contains(v6(5, 5000)));
    EXPECT_TRUE(router.pairingNeedsIPv4());  // the confirmed lane is IPv4

    EXPECT_EQ(router.closePairingLane(pairingLane).size(), 1u);
    EXPECT_FALSE(router.pairingNeedsIPv4());  // only an IPv6 admission is left
}

// A mapping is needed when the peer has IPv4 endpoints only and at least one of them is global. An
// empty list counts as IPv4 only, as nothing in it says otherwise, but needs no mapping because it
// has no global endpoint.
TEST(FrontRouterPairingAdmitted, NeedsTheMappingOnlyForIPv4PeersWithAGlobalOne) {
    struct Case {
        std::vector<ReachEndpoint> endpoints;
        bool ipv4Only;
        bool needsMapping;
    };
    const std::vector<Case> cases = {
        {{v6(1, 5000)}, false, false},
        {{v4(192, 168, 1, 2, 5000), v4(10, 0, 0, 1, 5000)}, true, false},
        {{v4(192, 168, 1, 2, 5000), globalV4(1)}, true, true},
        {{globalV4(1), v6(1, 5000)}, false, false},
        {{}, true, false},
    };
    for (const auto& c : cases) {
        const FrontRouter::PairingAdmitted admitted{PairingAdmissionID{1, 1}, c.endpoints};
        EXPECT_EQ(admitted.ipv4Only(), c.ipv4Only) << c.endpoints.size();
        EXPECT_EQ(admitted.needsMapping(), c.needsMapping) << c.endpoints.size();
    }
}

TEST_F(FrontRouterPairingTest, ADeviceTakingOverAPairingEndpointStillHoldsAtMostEight) {
    const auto generation = router.beginPairing();
    ASSERT_TRUE(router.admitPairing({pairingQuic(globalV4(9))}, at(), generation));
    std::vector<velmor::protocol::KnockCandidate> candidates;
    for (std::uint8_t i = 0; i < 8; ++i) candidates.push_back(quicAt(globalV4(1, 1000 + i)));
    knock(phone, candidates);
    knock(phone, {quicAt(globalV4(9))}, at().advanced(1'000));
    EXPECT_EQ(router.admissions().at(globalV4(9)).device, phone.id);
    // Before the takeover there are 9 admissions, 8 of the phone and 1 of pairing. Taking over the
    // ninth endpoint alone would leave the phone with 9, so one of its earlier ones has to go.
    EXPECT_EQ(router.admittedCount(), 8u);
}
