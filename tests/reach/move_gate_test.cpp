/*
 * Tests a gate that takes a signed move datagram, its source endpoint and the time, and yields
 * either a drop reason or an outcome: live, moved or a challenge. A session must first be added
 * with its token, device and QUIC peer. A move from an unproven endpoint earns a challenge with a
 * cookie, and a new signed move carrying that cookie from the same endpoint shifts the session
 * there. Time is passed in as a value, so limits are tested to the millisecond without waiting.
 */
#include "kit/reach/move_gate.hpp"

#include <gtest/gtest.h>

#include "tests/reach/reach_test_support.hpp"

using namespace velmor::reach;
using namespace velmor::reach::testing;
using velmor::protocol::MoveMessage;
using Channel = MoveMessage::Channel;
using velmor::transport::DeviceID;

namespace {

const auto quicPeer = globalV4(1, 40000);
const auto elsewhere = globalV4(2, 41000);

// GoogleTest builds a new fixture for each test, so counters, challenge limits and budgets start
// afresh and no test depends on another.
struct MoveGateTest : ::testing::Test {
    MoveGate gate{cookieKey()};
    TestDevice phone{1};
    velmor::protocol::MoveToken token = moveToken(0x21);
    // Answers no for any device, which leaves moves from new endpoints subject to challenges and
    // to the budget.
    std::function<bool(const DeviceID&)> notAdmitted = [](const DeviceID&) { return false; };

    // The session starts with a QUIC peer and no video peer; the tests of a first video move rely
    // on that.
    void SetUp() override { gate.add(token, phone.id, quicPeer); }

    MoveGate::Result check(const Bytes& datagram, const ReachEndpoint& source, const ReachNow& now = at()) {
        return gate.check(datagram, source, now, notAdmitted);
    }
    // An outcome becomes nullopt, so comparing with EXPECT_EQ to a drop fails on it, while
    // EXPECT_NE passes.
    std::optional<MoveGate::Drop> dropOf(const Bytes& datagram, const ReachEndpoint& source, const ReachNow& now = at()) {
        auto result = check(datagram, source, now);
        if (auto* drop = std::get_if<MoveGate::Drop>(&result)) return *drop;
        return std::nullopt;
    }
    // The cookie of a challenge answered to a move, checked as the device checks it.
    MoveMessage::Cookie challengeCookie(const MoveGate::Result& result) {
        const auto* outcome = std::get_if<MoveGate::Outcome>(&result);
        const auto* challenge = outcome ? std::get_if<MoveGate::Challenge>(outcome) : nullptr;
        if (!challenge) {
            ADD_FAILURE() << "no challenge";
            return {};
        }
        // Verifying with the session's own token also proves that the gate signed the challenge
        // for this session.
        const auto opened = MoveMessage::verify(challenge->bytes, token.token());
        EXPECT_TRUE(opened && opened->kind == MoveMessage::Kind::challenge);
        return opened ? opened->cookie : MoveMessage::Cookie{};
    }
};

// The result is nested: the outer variant must hold an outcome before the inner one can be asked
// for a challenge. A drop gives false.
bool isChallenge(const MoveGate::Result& result) {
    const auto* outcome = std::get_if<MoveGate::Outcome>(&result);
    return outcome && std::holds_alternative<MoveGate::Challenge>(*outcome);
}

TEST_F(MoveGateTest, RefusesUnknownSessionsAndChallengesSentToIt) {
    EXPECT_EQ(dropOf(signedMove(moveToken(0x55), 1), quicPeer), MoveGate::Drop::unknownSession);
    auto challenge = signedMove(token, 1);
    // The leading bytes are overwritten after signing, yet malformed is expected and not badHMAC:
    // the form is judged before the signature.
    std::copy_n("VMC1", 4, challenge.begin());
    EXPECT_EQ(dropOf(challenge, quicPeer), MoveGate::Drop::malformed);
    EXPECT_EQ(dropOf(Bytes(76, 0), quicPeer), MoveGate::Drop::malformed);
    EXPECT_EQ(dropOf(signedMove(moveToken(0x22), 1), quicPeer), MoveGate::Drop::unknownSession);
    auto forged = signedMove(token, 1);
    // One flipped bit at the end leaves the form and the session ID intact, so the signature check
    // is what fails.
    forged.back() ^= 1;
    EXPECT_EQ(dropOf(forged, quicPeer), MoveGate::Drop::badHMAC);
}

TEST_F(MoveGateTest, AMoveFromTheCurrentPeerIsLiveAndCountersOnlyGrow) {
    const auto move = signedMove(token, 5);
    EXPECT_EQ(check(move, quicPeer), MoveGate::Result(MoveGate::Outcome(MoveGate::Live{sessionOf(token), Channel::quic})));
    EXPECT_EQ(gate.accepted(), 1u);
    EXPECT_EQ(dropOf(move, quicPeer), MoveGate::Drop::staleCounter);
    EXPECT_EQ(dropOf(signedMove(token, 4), quicPeer), MoveGate::Drop::staleCounter);
    // Each channel keeps its own counter; a first counter of 0 is stale.
    EXPECT_EQ(dropOf(signedMove(token, 0, Channel::video), quicPeer), MoveGate::Drop::staleCounter);
    EXPECT_EQ(gate.session(sessionOf(token))->quicPeer, quicPeer);
}

TEST_F(MoveGateTest, AnUnprovenEndpointEarnsOneChallengeAtATime) {
    EXPECT_TRUE(isChallenge(check(signedMove(token, 1), elsewhere)));
    // Another move from the same address within a second, even from another port.
    EXPECT_EQ(dropOf(signedMove(token, 2), globalV4(2, 41001), at(noon + 500, 1'000'500)),
              MoveGate::Drop::challengeLimited);
    // Exactly 1,000 ms after the first challenge the address may be challenged again; at 500 ms it
    // could not.
    EXPECT_TRUE(isChallenge(check(signedMove(token, 2), elsewhere, at(noon + 1'000, 1'001'000))));
    // The same move again within a minute.
    EXPECT_EQ(dropOf(signedMove(token, 1), elsewhere, at(noon + 30'000, 1'030'000)), MoveGate::Drop::challengeLimited);
    // Counter 1 is taken after counter 2 without being stale, so a challenged move does not
    // advance the session's counter.
    EXPECT_TRUE(isChallenge(check(signedMove(token, 1), elsewhere, at(noon + 60'000, 1'060'000))));
    EXPECT_EQ(gate.session(sessionOf(token))->quicPeer, quicPeer);
}

TEST_F(MoveGateTest, TheCookieOfAChallengeMovesTheSessionInTheSameOrNextMinute) {
    struct Case {
        std::uint64_t laterMillis;
        bool moved;
    };
    const std::uint64_t minuteStart = noon;  // noon begins a minute
    // The offsets sit on the edges of minutes: 59,999 is still minute 0, 60,000 and 119,999 are
    // minute 1, and 120,000 is minute 2, where the cookie has expired.
    for (const Case c : {Case{0, true}, Case{59'999, true}, Case{60'000, true}, Case{119'999, true},
                         Case{120'000, false}}) {
        // A new gate for each case, because a successful move makes elsewhere the QUIC peer and
        // later cases would no longer start unproven.
        MoveGate fresh{cookieKey()};
        fresh.add(token, phone.id, quicPeer);
        const auto first = fresh.check(signedMove(token, 1), elsewhere, at(minuteStart, 1'000'000), notAdmitted);
        const auto cookie = challengeCookie(first);
        const auto answer = fresh.check(signedMove(token, 1, Channel::quic, cookie), elsewhere,
                                        at(minuteStart + c.laterMillis, 1'000'000 + c.laterMillis), notAdmitted);
        if (c.moved) {
            EXPECT_EQ(answer, MoveGate::Result(MoveGate::Outcome(MoveGate::Moved{sessionOf(token), Channel::quic, elsewhere})))
                << c.laterMillis;
            EXPECT_EQ(fresh.session(sessionOf(token))->quicPeer, elsewhere);
        } else {
            // An expired cookie is treated like none: the sender gets a new challenge, not a drop,
            // and can try again.
            EXPECT_TRUE(isChallenge(answer)) << c.laterMillis;
        }
    }
    // A cookie made for one endpoint proves no other.
    const auto cookie = challengeCookie(check(signedMove(token, 1), elsewhere));
    EXPECT_TRUE(isChallenge(check(signedMove(token, 2, Channel::quic, cookie), globalV4(3))));
}

TEST_F(MoveGateTest, TheFirstVideoMoveFromTheQuicPeersAddressNeedsNoChallenge) {
    const auto videoSource = globalV4(1, 40002);
    EXPECT_EQ(check(signedMove(token, 1, Channel::video), videoSource),
              MoveGate::Result(MoveGate::Outcome(MoveGate::Moved{sessionOf(token), Channel::video, videoSource})));
    EXPECT_EQ(gate.session(sessionOf(token))->videoPeer, videoSource);
    // Once there is a video peer, another port of that address must prove itself.
    EXPECT_TRUE(isChallenge(check(signedMove(token, 2, Channel::video), globalV4(1, 40004))));
}

TEST_F(MoveGateTest, CopiesOfAChallengedMoveAreNeitherChargedNorChallengedAgain) {
    const auto move = signedMove(token, 1);
    const auto cookie = challengeCookie(check(move, elsewhere));
    // Copied on the way and resent at once from forty other addresses.
    for (std::uint8_t i = 0; i < 40; ++i) {
        // The first move was charged, so charging these 40 copies too would make 41 and pass the
        // burst of 40 that the budget test below measures.
        EXPECT_EQ(dropOf(move, globalV4(static_cast<std::uint8_t>(10 + i))), MoveGate::Drop::challengeLimited) << int(i);
    }
    EXPECT_EQ(gate.drops()[MoveGate::Drop::overBudget], 0u);
    // Counter 1 is still good here, as neither the challenge nor the copies used it up.
    EXPECT_EQ(check(signedMove(token, 1, Channel::quic, cookie), elsewhere),
              MoveGate::Result(MoveGate::Outcome(MoveGate::Moved{sessionOf(token), Channel::quic, elsewhere})));
}

TEST_F(MoveGateTest, NoLaneMovesOntoTheOtherLanesEndpoint) {
    const auto videoPeer = globalV4(1, 40002);
    ASSERT_TRUE(std::holds_alternative<MoveGate::Outcome>(check(signedMove(token, 1, Channel::video), videoPeer)));
    struct Case {
        Channel channel;
        ReachEndpoint source;
    };
    // Starts above the video counter 1 already used, so the cases send 11 and 12 and staleCounter
    // cannot hide the drop under test.
    std::uint64_t counter = 10;
    for (const Case c : {Case{Channel::video, quicPeer}, Case{Channel::quic, videoPeer}}) {
        // Even with a cookie for that endpoint.
        const auto cookie = MoveMessage::makeCookie(cookieKey(), sessionOf(token), c.channel, c.source, at().minute());
        EXPECT_EQ(dropOf(signedMove(token, ++counter, c.channel, cookie), c.source), MoveGate::Drop::otherLanesEndpoint);
    }
    EXPECT_EQ(gate.session(sessionOf(token))->quicPeer, quicPeer);
    EXPECT_EQ(gate.session(sessionOf(token))->videoPeer, videoPeer);
    // Without a video peer, the first video move from the QUIC peer's own endpoint is refused too.
    MoveGate fresh{cookieKey()};
    fresh.add(token, phone.id, quicPeer);
    auto result = fresh.check(signedMove(token, 1, Channel::video), quicPeer, at(), notAdmitted);
    EXPECT_EQ(result, MoveGate::Result(MoveGate::Drop::otherLanesEndpoint));
    EXPECT_FALSE(fresh.session(sessionOf(token))->videoPeer);
}

TEST_F(MoveGateTest, TheFortyFirstChargedMoveIsOverBudgetAndFiftyMillisecondsBringOneMore) {
    for (std::uint8_t i = 0; i < 40; ++i) {
        // New counters and addresses 10 to 49 keep the repeat and per-address limits out of the
        // way, so the budget alone is measured.
        EXPECT_NE(dropOf(signedMove(token, 1 + i), globalV4(static_cast<std::uint8_t>(10 + i))), MoveGate::Drop::overBudget)
            << int(i);
    }
    EXPECT_EQ(dropOf(signedMove(token, 41), globalV4(60)), MoveGate::Drop::overBudget);
    // The refused counter 41 is sent again and challenged, so an over-budget move is not
    // remembered as already challenged. One move per 50 ms is 20 a second.
    EXPECT_TRUE(isChallenge(check(signedMove(token, 41), globalV4(61), at(noon + 50, 1'000'050))));
}

TEST_F(MoveGateTest, ForgedMovesSpendNothing) {
    // The session ID travels in clear: anyone can name it, nobody else can sign.
    for (std::uint8_t i = 0; i < 100; ++i) {
        auto forged = signedMove(moveToken(0x21), 1);
        forged[40] ^= 0xFF;
        EXPECT_EQ(dropOf(forged, globalV4(static_cast<std::uint8_t>(i + 1))), MoveGate::Drop::badHMAC);
    }
    // The forgeries also came from this address (i = 1 gives address 2), so they used up neither
    // the budget nor the address's challenge limit.
    EXPECT_TRUE(isChallenge(check(signedMove(token, 1), elsewhere)));
    EXPECT_EQ(gate.drops()[MoveGate::Drop::overBudget], 0u);
}

TEST_F(MoveGateTest, MovesFromAnEndpointAdmittedForTheDeviceAreNeverCharged) {
    const auto admitted = [&](const DeviceID& device) { return device == phone.id; };
    // 60 moves exceed the burst of 40, so charging them would show. Other drops are allowed, since
    // the same move is repeated.
    for (std::uint8_t i = 0; i < 60; ++i) {
        auto result = gate.check(signedMove(token, 1), globalV4(static_cast<std::uint8_t>(i + 1)), at(), admitted);
        const auto* drop = std::get_if<MoveGate::Drop>(&result);
        EXPECT_TRUE(!drop || *drop != MoveGate::Drop::overBudget) << int(i);
    }
}

TEST(MoveGateBudget, AFullWindowStillServesASessionBelowItsFairShare) {
    MoveGate gate{cookieKey()};
    const TestDevice phone{1};
    const auto none = [](const DeviceID&) { return false; };
    // 100 sessions charge 20 moves each: the window's 2000 are used.
    std::vector<velmor::protocol::MoveToken> tokens;
    for (int s = 0; s < 101; ++s) {
        Bytes id(16, 0);
        id[0] = static_cast<std::uint8_t>(s);
        id[1] = static_cast<std::uint8_t>(s >> 8);
        tokens.push_back(*velmor::protocol::MoveToken::make(id, Bytes(16, 0x33)));
        gate.add(tokens.back(), phone.id, globalV4(1));
    }
    int port = 1;
    // A new counter for each move matters: an exact copy of a challenged move is not charged and
    // would not fill the window.
    std::vector<std::uint64_t> counters(tokens.size(), 0);
    const auto chargedMove = [&](int session, const ReachNow& now) {
        auto result = gate.check(signedMove(tokens[session], ++counters[session]),
                                 v4(81, 3, 0, 1, static_cast<std::uint16_t>(port++)), now, none);
        const auto* drop = std::get_if<MoveGate::Drop>(&result);
        // True means not refused for budget. A move dropped for another reason, such as the
        // challenge limit, still counts as true.
        return !drop || *drop != MoveGate::Drop::overBudget;
    };
    for (int s = 0; s < 100; ++s) {
        for (int i = 0; i < 20; ++i) ASSERT_TRUE(chargedMove(s, at())) << s << " " << i;
    }
    // Session 100 has used nothing of the window: fair share 2000 / 100 = 20.
    EXPECT_TRUE(chargedMove(100, at()));
    // Session 0 used 20, more than 2000 / 101, though its own bucket still holds 20.
    EXPECT_FALSE(chargedMove(0, at(noon + 999, 1'000'999)));
    // At 1,000 ms the charges made at the start have left the window, so session 0 is served
    // again; at 999 ms they still counted.
    EXPECT_TRUE(chargedMove(0, at(noon + 1'000, 1'001'000)));
    // Pins the constant behind the figures above: 100 sessions times 20 moves must fill the window
    // exactly.
    EXPECT_EQ(MoveGate::globalBudgetPerSecond, 2000);
}

TEST(MoveGateDrops, PrintTheirCaseNames) {
    EXPECT_EQ(name(MoveGate::Drop::challengeLimited), "challengeLimited");
    EXPECT_EQ(name(MoveGate::Drop::badHMAC), "badHMAC");
    EXPECT_EQ(name(MoveGate::Drop::otherLanesEndpoint), "otherLanesEndpoint");
}

}  // namespace
