/*
 * Feeds hand-made datagrams and clock values to a router and checks the actions it returns, its
 * admission and lane tables and its drop counters. A knock that comes through the rendezvous
 * endpoint admits the device's endpoints, and the first QUIC datagram from an admitted endpoint
 * opens a numbered lane. Binding ties that lane to a session token, after which signed moves can
 * shift it or add a video lane. Replies, punches and lane closings come back as actions whose
 * order the tests compare. Counters add up within a test, so an expected count depends on the
 * calls before it.
 */
#include "kit/reach/front_router.hpp"

#include <gtest/gtest.h>

#include "tests/reach/router_test_support.hpp"

using namespace velmor::reach;
using namespace velmor::reach::testing;
using velmor::protocol::KnockReply;
using velmor::protocol::MoveMessage;

namespace {
using FrontRouterTest = RouterFixture;

// Gives a datagram the size and opening bytes of a knock while the rest is filler that no device
// key produced. The size must be at least the length of the magic, or the copy would write past
// the end.
Bytes withMagic(std::string_view magic, std::size_t size) {
    Bytes bytes(size, 0x41);
    std::copy(magic.begin(), magic.end(), bytes.begin());
    return bytes;
}
}  // namespace

TEST_F(FrontRouterTest, SortsRendezvousTrafficByShape) {
    struct Case {
        const char* what;
        Bytes datagram;
        std::size_t voru, stun;
    };
    // The rows sit on both sides of each boundary. Only exactly 600 bytes with the magic is taken
    // for a knock, so 599 and 601 go to the rendezvous client. A first byte of 0x3F still counts
    // as STUN and 0x40 no longer does. The parentheses in Bytes(20, 0x01) make twenty bytes of
    // 0x01, not a list of two.
    const std::vector<Case> cases = {
        {"empty", {}, 1, 0},
        {"599-byte knock", withMagic("VKN1", 599), 1, 0},
        {"601-byte knock", withMagic("VKN1", 601), 1, 0},
        {"first byte 0x3F", Bytes{0x3F, 1, 2}, 0, 1},
        {"STUN answer", Bytes(20, 0x01), 0, 1},
        {"first byte 0x40", Bytes{0x40, 1, 2}, 1, 0},
        {"600-byte knock nobody made", withMagic("VKN1", 600), 0, 0},
    };
    std::uint64_t consumed = 0;
    for (const auto& c : cases) {
        const auto actions = from(voru, c.datagram);
        EXPECT_EQ(actionsOf<VoruAction>(actions).size(), c.voru) << c.what;
        EXPECT_EQ(actionsOf<StunAction>(actions).size(), c.stun) << c.what;
        // The total rules out an action of some third kind. For the last row both counts are 0, so
        // the router must stay silent.
        EXPECT_EQ(actions.size(), c.voru + c.stun) << c.what;
        // Each datagram from the service counts as consumed, even the one that yields no action,
        // so the counter runs from 1 to 7.
        EXPECT_EQ(router.consumed(), ++consumed) << c.what;
    }
    // Only the 600-byte row got as far as the knock gate, where its filler matched no known
    // device.
    EXPECT_EQ(router.knocks().drops()[KnockGate::Drop::unknownVoruID], 1u);
    EXPECT_EQ(actionsOf<VoruAction>(from(voru, Bytes{0x40}))[0], (VoruAction{Bytes{0x40}, voru}));
}

TEST_F(FrontRouterTest, PairingKnocksGoOnlyToAnOpenGeneration) {
    const auto pairingKnock = withMagic(velmor::protocol::PairingKnock::magic, 600);
    EXPECT_TRUE(from(voru, pairingKnock).empty());
    // Without an open generation the pairing knock is still consumed; it is just not passed on.
    EXPECT_EQ(router.consumed(), 1u);
    router.beginPairing();
    // The datagram is handed on whole with its source; the router does not replace it with decoded
    // content.
    EXPECT_EQ(from(voru, pairingKnock), (FrontActions{PairingKnockAction{pairingKnock, voru}}));
    // From anywhere else it is an unknown source.
    EXPECT_TRUE(from(globalV4(5), pairingKnock).empty());
    EXPECT_EQ(router.drops()[FrontDrop::unknownSource], 1u);
}

TEST_F(FrontRouterTest, KnocksCountOnlyThroughTheRendezvousService) {
    EXPECT_TRUE(from(globalV4(5), phone.knock()).empty());
    EXPECT_EQ(router.drops()[FrontDrop::unknownSource], 1u);
    EXPECT_EQ(router.admittedCount(), 0u);
    // The knock is a genuine one, yet the gate's own counters stay at zero: the source is checked
    // before the gate sees the datagram.
    EXPECT_EQ(router.knocks().drops().total(), 0u);
}

TEST_F(FrontRouterTest, AnAcceptedKnockAdmitsPunchesAndAnswersThroughTheService) {
    // The builder receives the reply as prepared so far and returns the one to send. The two
    // changes made here are looked for again once the device has opened the reply.
    router.setReplyBuilder([](KnockReply reply) {
        reply.mappingGranted = true;
        reply.candidates.push_back({KnockReply::Origin::reflected, globalV4(77, 47860)});
        return reply;
    });
    auto k = TestDevice::Knock{};
    // One public IPv4 endpoint, one IPv6 video endpoint and one private IPv4 endpoint. The private
    // one is ignored, which is why two endpoints are punched, two are admitted and one is counted
    // as ignored.
    k.candidates = {quicAt(globalV4(1)), videoAt(v6(1, 40002)), quicAt(v4(192, 168, 1, 2, 40003))};
    // The nonce is kept because opening the reply takes it, along with the device's reply key and
    // its tag for the day.
    const auto nonce = phone.freshNonce();
    k.nonce = nonce;
    const auto actions = router.inbound(phone.knock(k), voru, at());
    ASSERT_EQ(actions.size(), 3u);
    // The flag is false because an IPv6 endpoint was among those admitted; the tablet's IPv4-only
    // knock at the end gets true.
    EXPECT_EQ(std::get<AdmittedAction>(actions[0]), (AdmittedAction{phone.id, false}));
    EXPECT_EQ(std::get<PunchAction>(actions[1]), (PunchAction{{globalV4(1), v6(1, 40002)}}));
    const auto& send = std::get<SendAction>(actions[2]);
    EXPECT_EQ(send.to, voru);
    const auto opened = KnockReply::open(send.bytes, phone.derivation.replyKey(), phone.tag(testDay), nonce);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->reply.mappingGranted);
    EXPECT_EQ(opened->reply.candidates.size(), 1u);
    EXPECT_EQ(opened->sentAt, noon);
    EXPECT_EQ(router.admittedCount(), 2u);
    EXPECT_EQ(router.admissions().at(v6(1, 40002)).kind, KnockCandidate::Kind::video);
    EXPECT_EQ(router.knocks().ignoredCandidates(), 1u);

    // All IPv4: the controller may ask for a router mapping.
    EXPECT_EQ(actionsOf<AdmittedAction>(knock(tablet, {quicAt(globalV4(2))}))[0], (AdmittedAction{tablet.id, true}));
}

TEST_F(FrontRouterTest, StaleReplaysThroughTheServiceLockNoDeviceOut) {
    // Sealed once with noon as its time, so each replay below is the same datagram byte for byte.
    const auto captured = phone.knockFrom({quicAt(globalV4(1))}, noon);
    ASSERT_EQ(actionsOf<SendAction>(router.inbound(captured, voru, at())).size(), 1u);
    // 300'000 ms puts the wall clock five minutes past the time inside the captured knock, which
    // makes it stale.
    const auto later = at(noon + 300'000, 1'300'000);
    // If stale knocks used up an allowance, this many of them would exhaust it and the fresh
    // knocks below would fail.
    for (int i = 0; i < 4'000; ++i) ASSERT_TRUE(router.inbound(captured, voru, later).empty()) << i;
    // The tablet goes first and then the phone whose knock was replayed, so neither a shared limit
    // nor one of the phone's own may have been spent.
    for (TestDevice* device : {&tablet, &phone}) {
        const auto actions = knock(*device, {quicAt(globalV4(device == &phone ? 3 : 4))}, later);
        EXPECT_EQ(actionsOf<AdmittedAction>(actions).size(), 1u);
        EXPECT_EQ(actionsOf<SendAction>(actions).size(), 1u);
    }
}

TEST_F(FrontRouterTest, AKnockWithNothingAdmissibleIsStillAnswered) {
    const auto actions = knock(phone, {quicAt(v4(10, 0, 0, 1, 4000)), quicAt(globalV4(200, 999))});
    // A single action means there was neither an AdmittedAction nor a PunchAction; only the reply
    // is left.
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<SendAction>(actions[0]));
    EXPECT_EQ(router.knocks().ignoredCandidates(), 2u);  // private, and the service's own address
}

TEST_F(FrontRouterTest, SixteenAdmissionsAtOnceAndEightPerDevice) {
    std::vector<KnockCandidate> phoneCandidates, tabletCandidates;
    // The phone fills its own limit of 8 and the tablet adds 7, so 15 of the 16 places are taken
    // and exactly one is free.
    for (std::uint8_t i = 0; i < 8; ++i) phoneCandidates.push_back(quicAt(globalV4(1, 1000 + i)));
    for (std::uint8_t i = 0; i < 7; ++i) tabletCandidates.push_back(quicAt(globalV4(2, 1000 + i)));
    knock(phone, phoneCandidates);
    knock(tablet, tabletCandidates);
    ASSERT_EQ(router.admittedCount(), 15u);

    const auto actions = knock(laptop, {quicAt(globalV4(3, 1)), quicAt(globalV4(3, 2)), quicAt(globalV4(3, 3))});
    // Candidates are taken in order: the first gets the sixteenth place, and the other two each
    // count as admissionFull.
    EXPECT_EQ(actionsOf<PunchAction>(actions), std::vector{PunchAction{{globalV4(3, 1)}}});
    EXPECT_EQ(router.drops()[FrontDrop::admissionFull], 2u);
    EXPECT_EQ(router.admittedCount(), 16u);

    // Repeating an admitted endpoint while full refreshes it.
    const auto later = at(noon + 20'000, 1'020'000);
    EXPECT_EQ(actionsOf<PunchAction>(knock(phone, {quicAt(globalV4(1, 1000))}, later)).size(), 1u);
    // Expiry is reckoned from uptime, not wall time: 1'020'000 + 30'000 = 1'050'000.
    EXPECT_EQ(router.admissions().at(globalV4(1, 1000)).expiresAt, later.uptimeMillis + 30'000);
    EXPECT_EQ(router.drops()[FrontDrop::admissionFull], 2u);

    // A device never takes over another device's admission.
    const auto takeover = knock(laptop, {quicAt(globalV4(1, 1001))}, later);
    EXPECT_TRUE(actionsOf<PunchAction>(takeover).empty());
    EXPECT_EQ(router.admissions().at(globalV4(1, 1001)).device, phone.id);
}

TEST_F(FrontRouterTest, ADevicesNewKnockReplacesItsOwnOldestAdmission) {
    std::vector<KnockCandidate> first;
    for (std::uint8_t i = 0; i < 8; ++i) first.push_back(quicAt(globalV4(1, 1000 + i)));
    knock(phone, first, at());
    const auto later = at(noon + 5'000, 1'005'000);
    const auto actions = knock(phone, {quicAt(globalV4(9, 1)), quicAt(globalV4(9, 2))}, later);
    EXPECT_EQ(actionsOf<PunchAction>(actions), (std::vector{PunchAction{{globalV4(9, 1), globalV4(9, 2)}}}));
    // Eight old and two new endpoints would make ten. Two of the old ones give way, so the device
    // stays at its limit and nothing is counted as full.
    EXPECT_EQ(router.admittedCount(), 8u);
    EXPECT_EQ(router.drops()[FrontDrop::admissionFull], 0u);
}

TEST_F(FrontRouterTest, AnAdmissionLivesThirtySecondsAndSoDoesItsUnboundLane) {
    const auto t = at();
    knock(phone, {quicAt(globalV4(1)), quicAt(globalV4(2))}, t);
    const auto lane = actionsOf<ForwardAction>(from(globalV4(1), quicDatagram(), t));
    // Lanes are numbered from 1, and a QUIC admission forwards to the QUIC port.
    EXPECT_EQ(lane, (std::vector{ForwardAction{1, quicPort}}));
    EXPECT_EQ(router.forwardedIn(), 1u);

    // One millisecond before the limit the second admission still opens a lane. That lane gets no
    // thirty seconds of its own: it closes at 30'000 together with the first, because an unbound
    // lane takes over the expiry of its admission.
    EXPECT_EQ(actionsOf<ForwardAction>(from(globalV4(2), quicDatagram(), t.advanced(29'999))),
              (std::vector{ForwardAction{2, quicPort}}));
    // Lanes 1 and 2 go with their admission.
    EXPECT_EQ(router.expire(t.advanced(30'000)), (FrontActions{CloseLaneAction{1}, CloseLaneAction{2}}));
    EXPECT_EQ(router.admittedCount(), 0u);
    EXPECT_TRUE(from(globalV4(1), quicDatagram(), t.advanced(30'001)).empty());
    EXPECT_EQ(router.drops()[FrontDrop::unknownSource], 1u);
}

TEST_F(FrontRouterTest, LaneNumbersAreNeverReused) {
    EXPECT_EQ(openLane(phone, globalV4(1)), 1);
    EXPECT_EQ(router.close(1), FrontAction{CloseLaneAction{1}});
    EXPECT_EQ(router.close(1), FrontAction{CloseLaneAction{1}});  // also for a lane that is gone
    EXPECT_EQ(openLane(phone, globalV4(2)), 2);
    // The first source's admission still stands: its next datagram opens lane 3.
    EXPECT_EQ(actionsOf<ForwardAction>(from(globalV4(1), quicDatagram())), (std::vector{ForwardAction{3, quicPort}}));
    // Outbound turns a lane number into the endpoint to send to. Lane 1 had the same source, but
    // its number stays dead after closing.
    EXPECT_EQ(router.outbound(3), globalV4(1));
    EXPECT_EQ(router.outbound(1), std::nullopt);
}

TEST_F(FrontRouterTest, PunchesAreAbsorbedAndVideoAdmissionsOpenNoLane) {
    knock(phone, {quicAt(globalV4(1)), videoAt(globalV4(2))});
    EXPECT_TRUE(from(globalV4(1), punch()).empty());
    // openLane sends a knock of its own, which is the second of the two knocks counted below. The
    // punches on either side show that one is absorbed both before and after a lane exists.
    openLane(phone, globalV4(1));
    EXPECT_TRUE(from(globalV4(1), punch()).empty());
    EXPECT_EQ(router.consumed(), 2u + 2u);  // two knocks, two punches
    EXPECT_TRUE(from(globalV4(2), quicDatagram()).empty());
    // Being admitted for video is not enough to open a lane here; that takes a signed move from a
    // bound session.
    EXPECT_EQ(router.drops()[FrontDrop::videoWithoutPeer], 1u);
    EXPECT_EQ(router.drops()[FrontDrop::punchIgnored], 0u);
}

TEST_F(FrontRouterTest, ARelayBlockIsOnlyCounted) {
    router.setRelayAddresses({globalV4(50).address()});
    struct Case {
        std::vector<ReachAddress> addresses;
        std::uint64_t ignored;
    };
    std::uint64_t expected = 0;
    // The second row lists the known relay address next to an unknown one: a single unknown
    // address is enough, and the block counts once, not once per address.
    for (const auto& c : {Case{{globalV4(50).address()}, 0}, Case{{globalV4(50).address(), v6(5, 1).address()}, 1},
                          Case{{globalV4(51).address()}, 1}}) {
        velmor::protocol::KnockRelayBlock relay;
        relay.macQuicPort = 3478;
        relay.macVideoPort = 3479;
        relay.addresses = c.addresses;
        TestDevice::Knock k;
        k.relay = relay;
        const auto actions = router.inbound(phone.knock(k), voru, at());
        // Whatever becomes of the relay block, the knock around it is admitted and answered as
        // usual.
        EXPECT_EQ(actionsOf<PunchAction>(actions).size(), 1u);
        EXPECT_EQ(actionsOf<SendAction>(actions).size(), 1u);
        // The rows share one router, so the expected count runs 0, 1, 2.
        expected += c.ignored;
        EXPECT_EQ(router.drops()[FrontDrop::relayBlockIgnored], expected);
    }
}

TEST_F(FrontRouterTest, BindRefusesWhatIsNotAnUnboundQuicLaneOfTheDevice) {
    const LaneNumber lane = openLane(phone, globalV4(1));
    const auto token = moveToken(0x21);
    struct Case {
        const char* what;
        LaneNumber lane;
        const TestDevice* device;
    };
    for (const Case c : {Case{"no such lane", 99, &phone}, Case{"another device's lane", lane, &tablet}}) {
        EXPECT_FALSE(router.bind(c.lane, token, c.device->id)) << c.what;
    }
    ASSERT_TRUE(router.bind(lane, token, phone.id));
    EXPECT_FALSE(router.bind(lane, moveToken(0x22), phone.id));  // bound already
    EXPECT_TRUE(router.moves().knows(sessionOf(token)));
    // Binding removes the deadline, so the lane no longer ends with the admission that opened it.
    EXPECT_FALSE(router.lanes().at(lane).expiresAt);

    // A video lane (made by a move from the QUIC peer's address) cannot be bound.
    from(globalV4(1, 40002), signedMove(token, 1, MoveMessage::Channel::video));
    ASSERT_EQ(router.laneCount(), 2u);
    // Lanes are ordered by number and numbers only grow, so the last entry is the newest lane.
    EXPECT_EQ(router.lanes().rbegin()->second.kind, LaneKind::video);
    EXPECT_FALSE(router.bind(router.lanes().rbegin()->first, moveToken(0x23), phone.id));

    // A device-less pairing lane can be bound only once its pairing was confirmed.
    const auto generation = router.beginPairing();
    const std::vector candidates{velmor::protocol::TypedPairing::Candidate{
        velmor::protocol::TypedPairing::CandidateKind::quic, velmor::protocol::TypedPairing::Endpoint(globalV4(8))}};
    const auto admitted = router.admitPairing(candidates, at(), generation);
    ASSERT_TRUE(admitted);
    const auto pairingLane = actionsOf<ForwardAction>(from(globalV4(8), quicDatagram()))[0].lane;
    // The same call succeeds two lines further on; only bindPairing in between makes the
    // difference.
    EXPECT_FALSE(router.bind(pairingLane, moveToken(0x24), laptop.id));
    router.bindPairing(admitted->admission, at(), true);
    EXPECT_TRUE(router.bind(pairingLane, moveToken(0x24), laptop.id));
    // Binding gives the lane its device and clears its pairing mark, so from here on it is an
    // ordinary device lane.
    EXPECT_EQ(router.lanes().at(pairingLane).device, laptop.id);
    EXPECT_FALSE(router.lanes().at(pairingLane).pairing);
}

TEST_F(FrontRouterTest, UnbindClosesTheSessionsLanesInAscendingOrder) {
    openLane(phone, globalV4(1));
    openLane(phone, globalV4(2));
    // Only the third of six lanes is bound. The video lane added later becomes lane 7, so the
    // session's lanes are not neighbours, and unbinding must leave 1, 2, 4, 5 and 6 alone.
    const LaneNumber bound = openLane(phone, globalV4(3));
    openLane(phone, globalV4(4));
    openLane(phone, globalV4(5));
    openLane(phone, globalV4(6));
    const auto token = moveToken(0x21);
    ASSERT_TRUE(router.bind(bound, token, phone.id));
    // The target is stored per session, and datagrams on the session's video lane go to this port
    // instead of the QUIC port.
    router.setVideoTarget(sessionOf(token), 50000);
    from(globalV4(3, 40002), signedMove(token, 1, MoveMessage::Channel::video));
    ASSERT_EQ(router.lanes().rbegin()->first, 7);
    EXPECT_EQ(actionsOf<ForwardAction>(from(globalV4(3, 40002), Bytes{1, 2, 3})), (std::vector{ForwardAction{7, 50000}}));

    EXPECT_EQ(router.unbind(sessionOf(token)), (FrontActions{CloseLaneAction{3}, CloseLaneAction{7}}));
    EXPECT_FALSE(router.moves().knows(sessionOf(token)));
    EXPECT_TRUE(router.videoTargets().empty());
}

TEST_F(FrontRouterTest, AVideoLaneWithoutATargetYieldsNone) {
    const auto token = moveToken(0x21);
    ASSERT_TRUE(router.bind(openLane(phone, globalV4(1)), token, phone.id));
    from(globalV4(1, 40002), signedMove(token, 1, MoveMessage::Channel::video));
    // The result is an explicit NoAction, not an empty list: the lane was found, but there is no
    // port to forward to.
    EXPECT_EQ(from(globalV4(1, 40002), Bytes{9, 9}), FrontActions{NoAction{}});
    EXPECT_EQ(router.drops()[FrontDrop::noVideoTarget], 1u);
}

TEST_F(FrontRouterTest, ABoundSessionFollowsItsDeviceToAProvenAddress) {
    const auto token = moveToken(0x21);
    const LaneNumber lane = openLane(phone, globalV4(1));
    ASSERT_TRUE(router.bind(lane, token, phone.id));
    // A move from the lane's own source is absorbed and changes nothing.
    EXPECT_TRUE(from(globalV4(1), signedMove(token, 1)).empty());
    EXPECT_EQ(router.moves().accepted(), 1u);

    // The device's new address was admitted by a knock and has opened a lane of its own.
    const auto moved = globalV4(2, 41000);
    // This unbound lane already occupies the endpoint the session wants to move to, so the move
    // has to close it.
    const LaneNumber inTheWay = openLane(phone, moved);
    // The first move from a new address only draws a challenge; the lane stays where it is until
    // the cookie comes back.
    const auto challenge = actionsOf<SendAction>(from(moved, signedMove(token, 2)));
    ASSERT_EQ(challenge.size(), 1u);
    EXPECT_EQ(challenge[0].to, moved);
    const auto cookie = MoveMessage::verify(challenge[0].bytes, token.token())->cookie;
    // Repeating number 2 with the cookie is accepted, so the challenged attempt did not use that
    // number up.
    EXPECT_EQ(from(moved, signedMove(token, 2, MoveMessage::Channel::quic, cookie)),
              FrontActions{CloseLaneAction{inTheWay}});
    EXPECT_EQ(router.outbound(lane), moved);
    // The session keeps its lane number and only the endpoint behind it changes, so traffic from
    // the new address arrives on the original lane.
    EXPECT_EQ(actionsOf<ForwardAction>(from(moved, quicDatagram())), (std::vector{ForwardAction{lane, quicPort}}));
    // The old source is nobody's now.
    EXPECT_TRUE(from(globalV4(1), quicDatagram(), at().advanced(30'000)).empty());
}

TEST_F(FrontRouterTest, AVideoMoveFromTheQuicLanesEndpointLeavesTheQuicLaneReachable) {
    const auto token = moveToken(0x21);
    const LaneNumber lane = openLane(phone, globalV4(1));
    ASSERT_TRUE(router.bind(lane, token, phone.id));
    router.setVideoTarget(sessionOf(token), 50000);
    // The move is validly signed but names the video channel from the very endpoint the QUIC lane
    // uses. Accepting it would turn that endpoint into a video source and cut off the QUIC lane.
    EXPECT_TRUE(from(globalV4(1), signedMove(token, 1, MoveMessage::Channel::video)).empty());
    EXPECT_EQ(router.moves().drops()[MoveGate::Drop::otherLanesEndpoint], 1u);
    EXPECT_EQ(actionsOf<ForwardAction>(from(globalV4(1), quicDatagram())), (std::vector{ForwardAction{lane, quicPort}}));
}

TEST_F(FrontRouterTest, AMoveOntoAnotherSessionsLaneIsLaneTaken) {
    const auto a = moveToken(0x21);
    const auto b = moveToken(0x31);
    ASSERT_TRUE(router.bind(openLane(phone, globalV4(1)), a, phone.id));
    ASSERT_TRUE(router.bind(openLane(tablet, globalV4(2)), b, tablet.id));
    // The token belongs to the first session but the datagram comes from the second one's
    // endpoint. It gets no challenge, and both lanes keep their endpoints.
    EXPECT_TRUE(from(globalV4(2), signedMove(a, 1)).empty());
    EXPECT_EQ(router.drops()[FrontDrop::laneTaken], 1u);
    EXPECT_EQ(router.outbound(1), globalV4(1));
    EXPECT_EQ(router.outbound(2), globalV4(2));
}

TEST_F(FrontRouterTest, AnUnknownSourceGetsNothingButAMoveChallenge) {
    const auto token = moveToken(0x21);
    ASSERT_TRUE(router.bind(openLane(phone, globalV4(1)), token, phone.id));
    EXPECT_TRUE(from(globalV4(9), quicDatagram()).empty());
    EXPECT_TRUE(from(globalV4(9), signedMove(moveToken(0x44), 1)).empty());
    const auto actions = from(globalV4(9), signedMove(token, 1));
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(std::get<SendAction>(actions[0]).to, globalV4(9));
    // Only the plain datagram is counted here; neither the move with an unknown token nor the
    // challenged one adds to this counter.
    EXPECT_EQ(router.drops()[FrontDrop::unknownSource], 1u);
    EXPECT_EQ(router.consumed(), 1u);  // only the knock
}

TEST_F(FrontRouterTest, ForgetKeepsBoundLanesAndPairingAdmissions) {
    const auto token = moveToken(0x21);
    const LaneNumber bound = openLane(phone, globalV4(1));
    ASSERT_TRUE(router.bind(bound, token, phone.id));
    const LaneNumber unbound = openLane(phone, globalV4(2));
    // This admission never opens a lane, so forgetting the phone must remove it without a close
    // action.
    knock(phone, {quicAt(globalV4(3))});
    knock(tablet, {quicAt(globalV4(4))});
    const auto generation = router.beginPairing();
    const std::vector candidates{velmor::protocol::TypedPairing::Candidate{
        velmor::protocol::TypedPairing::CandidateKind::quic, velmor::protocol::TypedPairing::Endpoint(globalV4(5))}};
    ASSERT_TRUE(router.admitPairing(candidates, at(), generation));

    EXPECT_EQ(router.forget(phone.id), FrontActions{CloseLaneAction{unbound}});
    EXPECT_TRUE(router.lanes().contains(bound));
    EXPECT_TRUE(router.moves().knows(sessionOf(token)));
    // The bound lane outlives its admission: once bound, it does not need one.
    EXPECT_FALSE(router.admissions().contains(globalV4(1)));
    EXPECT_FALSE(router.admissions().contains(globalV4(3)));
    EXPECT_TRUE(router.admissions().contains(globalV4(4)));
    EXPECT_TRUE(router.admissions().contains(globalV4(5)));
}

TEST(FrontDrops, PrintTheirCaseNames) {
    FrontRouter::Drops drops;
    drops.add(FrontDrop::unknownSource);
    drops.add(FrontDrop::serviceAddress);
    drops.add(FrontDrop::serviceAddress);
    const auto entries = drops.entries();
    // Causes that were never added are left out, and the two equal ones merge into a single entry
    // with count 2.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], (std::pair<std::string_view, std::uint64_t>{"unknownSource", 1}));
    EXPECT_EQ(entries[1], (std::pair<std::string_view, std::uint64_t>{"serviceAddress", 2}));
}
