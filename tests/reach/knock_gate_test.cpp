/*
 * Feeds KnockGate knocks made by TestDevice, with the wall clock and the uptime passed in as
 * milliseconds, so minutes go by without waiting. Every check changes the gate: it may record a
 * nonce, spend one of a device's ten tokens, use up one of the openings shared by the whole door,
 * or raise a drop counter. The order and the times of the calls are therefore part of each test.
 * Much of the suite pins down which refusals cost nothing, so that copied or stale knocks cannot
 * crowd out genuine ones.
 */
#include "kit/reach/knock_gate.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "tests/reach/reach_test_support.hpp"

using namespace velmor::reach;
using namespace velmor::reach::testing;
using velmor::protocol::KnockRelayBlock;

namespace {

// Each test starts with a new gate that knows two devices, so one can be held back while the other
// shows that it is unaffected.
struct KnockGateTest : ::testing::Test {
    TestDevice phone{1};
    TestDevice tablet{2};
    KnockGate gate;

    void SetUp() override { gate.setDevices(keysOf({&phone, &tablet}), at()); }

    // Gives nullopt for an accepted knock. This is a real check with its usual effects, so calling
    // it twice on one datagram makes the second call a replay.
    std::optional<KnockGate::Drop> dropOf(const Bytes& datagram, const ReachNow& now = at()) {
        auto result = gate.check(datagram, now);
        if (auto* drop = std::get_if<KnockGate::Drop>(&result)) return *drop;
        return std::nullopt;
    }
    KnockGate::Accepted accept(const Bytes& datagram, const ReachNow& now = at()) {
        auto result = gate.check(datagram, now);
        if (auto* drop = std::get_if<KnockGate::Drop>(&result)) {
            // Records the failure without stopping the test, then hands back an empty result so
            // that the caller's loop can go on.
            ADD_FAILURE() << "refused: " << name(*drop);
            return {};
        }
        return std::get<KnockGate::Accepted>(result);
    }
};

TEST_F(KnockGateTest, AcceptsAnAuthenticKnockWithWhatTheReplyNeeds) {
    TestDevice::Knock k;
    k.candidates = {quicAt(globalV4(1)), videoAt(v6(9, 40001))};
    // Chosen here rather than inside the knock, because opening the reply below needs the same
    // value.
    const auto nonce = phone.freshNonce();
    k.nonce = nonce;
    const auto accepted = accept(phone.knock(k));
    EXPECT_EQ(accepted.device, phone.id);
    EXPECT_EQ(accepted.candidates, k.candidates);
    EXPECT_EQ(accepted.ignoredCandidates, 0u);
    EXPECT_EQ(accepted.voruID, phone.tag(testDay));
    EXPECT_EQ(accepted.nonce, nonce);
    EXPECT_EQ(accepted.replyKey, phone.derivation.replyKey());
    EXPECT_EQ(accepted.knock.routerKind, velmor::protocol::RouterKind::endpointIndependent);

    velmor::protocol::KnockReply reply;
    reply.routerKind = velmor::protocol::RouterKind::symmetric;
    const auto sealed = accepted.reply(reply, at(), velmor::protocol::KnockReply::Nonce{7});
    ASSERT_TRUE(sealed);
    // Opened with the phone's own key, the tag and the nonce of its knock, so the reply is tied to
    // that one knock.
    const auto opened = velmor::protocol::KnockReply::open(*sealed, phone.derivation.replyKey(), accepted.voruID, nonce);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->reply, reply);
    // The reply carries the wall time given to reply(), which is noon for at().
    EXPECT_EQ(opened->sentAt, noon);
    EXPECT_EQ(gate.drops().total(), 0u);
}

// A changed magic byte, one byte too few, one too many and nothing at all: the length must match
// exactly, and an empty datagram is an ordinary drop.
TEST_F(KnockGateTest, RefusesWrongShapes) {
    auto knock = phone.knock();
    auto otherMagic = knock;
    otherMagic[3] = '2';
    const Bytes short599(knock.begin(), knock.end() - 1);
    auto long601 = knock;
    long601.push_back(0);
    for (const auto& datagram : {otherMagic, short599, long601, Bytes{}}) {
        EXPECT_EQ(dropOf(datagram), KnockGate::Drop::wrongShape);
    }
    EXPECT_EQ(gate.drops()[KnockGate::Drop::wrongShape], 4u);
}

// The tag depends on the day. Since clocks may differ by up to two minutes, a knock sent close to
// midnight can carry the neighbouring day's tag.
TEST_F(KnockGateTest, KnowsTheDayBeforeAndAfterButNotTwoDaysAway) {
    struct Case {
        std::int64_t dayOffset;
        std::optional<KnockGate::Drop> drop;
    };
    for (const Case c : {Case{-2, KnockGate::Drop::unknownVoruID}, Case{-1, std::nullopt}, Case{0, std::nullopt},
                         Case{1, std::nullopt}, Case{2, KnockGate::Drop::unknownVoruID}}) {
        TestDevice::Knock k;
        k.day = static_cast<std::uint32_t>(testDay + c.dayOffset);
        EXPECT_EQ(dropOf(phone.knock(k)), c.drop) << c.dayOffset;
    }
}

TEST_F(KnockGateTest, ChecksTheRouteTagBeforeTheSeal) {
    TestDevice::Knock badRoute;
    // The wrong route key with the right knock key; the second knock has it the other way round,
    // so each one fails at its own check.
    badRoute.routeKey = Bytes(32, 0x11);
    EXPECT_EQ(dropOf(phone.knock(badRoute)), KnockGate::Drop::badRouteTag);
    TestDevice::Knock badSeal;
    badSeal.knockKey = tablet.derivation.knockKey();
    EXPECT_EQ(dropOf(phone.knock(badSeal)), KnockGate::Drop::badSeal);
    // Another device's knock key with this device's tag does not open it either.
    EXPECT_EQ(gate.drops()[KnockGate::Drop::badRouteTag], 1u);
    EXPECT_EQ(gate.drops()[KnockGate::Drop::badSeal], 1u);
}

TEST_F(KnockGateTest, AReplayIsRefusedUnopenedAndUncharged) {
    const auto first = phone.knock();
    accept(first);
    // Twenty is twice the burst, so replays that cost tokens would have emptied the bucket. The
    // first knock and the nine below make ten, and the next one is refused.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(dropOf(first), KnockGate::Drop::replay);
    // Nine more of the burst of ten are still there.
    for (int i = 0; i < 9; ++i) accept(phone.knock());
    EXPECT_EQ(dropOf(phone.knock()), KnockGate::Drop::rateLimited);
}

TEST_F(KnockGateTest, TheEleventhKnockInASecondIsRateLimitedAndATokenReturnsEveryTwoSeconds) {
    // Ten knocks in ten milliseconds empty the bucket.
    for (int i = 0; i < 10; ++i) accept(phone.knock(), at(noon + i, 1'000'000 + i));
    EXPECT_EQ(dropOf(phone.knock(), at(noon + 10, 1'000'010)), KnockGate::Drop::rateLimited);
    // The other device has its own bucket.
    accept(tablet.knock());
    // A token takes 2,000 ms to return, and after 1,900 ms just 0.95 of one is back. At 2,010 ms
    // it is whole and gets spent, so the knock at 2,020 ms is refused again.
    EXPECT_EQ(dropOf(phone.knock(), at(noon + 1'900, 1'001'900)), KnockGate::Drop::rateLimited);
    accept(phone.knock(), at(noon + 2'010, 1'002'010));
    EXPECT_EQ(dropOf(phone.knock(), at(noon + 2'020, 1'002'020)), KnockGate::Drop::rateLimited);
    EXPECT_EQ(gate.drops()[KnockGate::Drop::rateLimited], 3u);
}

TEST_F(KnockGateTest, AcceptsExactlyTheClockWindow) {
    struct Case {
        std::int64_t skew;
        bool accepted;
    };
    std::uint64_t skewed = 0;
    // The limit of 120,000 ms is inclusive on both sides; one millisecond more is refused.
    for (const Case c : {Case{-120'000, true}, Case{120'000, true}, Case{-120'001, false}, Case{120'001, false}}) {
        const auto knock = phone.knockFrom({quicAt(globalV4(1))}, static_cast<std::uint64_t>(noon + c.skew));
        EXPECT_EQ(dropOf(knock), c.accepted ? std::nullopt : std::optional(KnockGate::Drop::clockSkew)) << c.skew;
        if (!c.accepted) ++skewed;
    }
    // Skew is counted for the device that the knock's tag names, so the tablet's count stays at 0.
    EXPECT_EQ(gate.clockSkew(phone.id), skewed);
    EXPECT_EQ(gate.clockSkew(tablet.id), 0u);
}

TEST_F(KnockGateTest, RemembersAtMost128NoncesUntilTheyAgeOut) {
    // Ten at once, then one every two seconds as the bucket allows: 128 within 236 s.
    std::uint64_t t = 0;
    for (int i = 0; i < 128; ++i) {
        // The first ten go out at offset 0 on the full bucket. The other 118 come 2,000 ms apart,
        // which puts the last one at 236,000.
        if (i >= 10) t += 2'000;
        accept(phone.knockFrom({quicAt(globalV4(1))}, noon + t), at(noon + t, 1'000'000 + t));
    }
    // At 238,000 the bucket has a token again, so the refusal comes from the full memory. The gate
    // turns the new knock away instead of forgetting an older nonce.
    t += 2'000;
    EXPECT_EQ(dropOf(phone.knockFrom({quicAt(globalV4(1))}, noon + t), at(noon + t, 1'000'000 + t)),
              KnockGate::Drop::nonceCacheFull);
    // 250 s after the first ten, they are forgotten.
    t = 250'000;
    accept(phone.knockFrom({quicAt(globalV4(1))}, noon + t), at(noon + t, 1'000'000 + t));
}

TEST_F(KnockGateTest, AReplayAfterItsNonceWasForgottenTakesNoToken) {
    const auto captured = phone.knock();
    accept(captured);
    // Long after, the nonce is gone; the replay opens but is stale and must not spend the device's tokens.
    const auto later = at(noon + 300'000, 1'300'000);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(dropOf(captured, later), KnockGate::Drop::clockSkew);
    // After 300 s the bucket is full again. Ten passes and a refused eleventh show that the stale
    // copies took nothing from it.
    for (int i = 0; i < 10; ++i) accept(phone.knockFrom({quicAt(globalV4(1))}, later.wallMillis), later);
    EXPECT_EQ(dropOf(phone.knockFrom({quicAt(globalV4(1))}, later.wallMillis), later), KnockGate::Drop::rateLimited);
}

TEST_F(KnockGateTest, StaleReplaysSpendNoOpeningsOfTheDoor) {
    const auto captured = phone.knock();
    accept(captured);
    // Two replays a millisecond of a knock whose nonce is forgotten: the send time refuses each before it
    // is opened, so the door's openings stay for the devices' own knocks.
    const auto later = at(noon + 300'000, 1'300'000);
    // Twice the 2,000 openings the door has at one moment. The assertion is fatal so that a fault
    // stops at the first copy instead of printing thousands.
    for (int i = 0; i < 4'000; ++i) ASSERT_EQ(dropOf(captured, later), KnockGate::Drop::clockSkew) << i;
    accept(tablet.knockFrom({quicAt(globalV4(2))}, later.wallMillis), later);
    accept(phone.knockFrom({quicAt(globalV4(1))}, later.wallMillis), later);
    EXPECT_EQ(gate.drops()[KnockGate::Drop::rateLimited], 0u);
}

TEST_F(KnockGateTest, AWallClockStepBackDoesNotMakeAForgottenKnockFresh) {
    const auto captured = phone.knock();
    accept(captured);
    // Uptime ran past the nonce lifetime, but the wall clock was set back: the knock is inside the window.
    EXPECT_EQ(dropOf(captured, at(noon + 5'000, 1'000'000 + 251'000)), KnockGate::Drop::replay);
}

TEST_F(KnockGateTest, OpeningsOfTheWholeDoorAreRationed) {
    TestDevice::Knock forged;
    forged.knockKey = Bytes(32, 0x99);  // passes the route tag (the service holds the secret) but never opens
    // Made now but not sent until the openings are used up, so its refusal cannot be a replay.
    const auto forgedKnock = phone.knock(forged);
    const auto genuine = tablet.knock();
    for (int i = 0; i < 2'000; ++i) {
        // Without a set nonce each forged knock gets its own, which keeps the replay check from
        // catching it first. None of the 2,000 is rate limited, so a knock that fails to open
        // costs the named device no token.
        forged.nonce.reset();
        ASSERT_EQ(dropOf(phone.knock(forged)), KnockGate::Drop::badSeal) << i;
    }
    EXPECT_EQ(dropOf(forgedKnock), KnockGate::Drop::rateLimited);
    // The tablet's own bucket is untouched; what has run out is the budget shared by all devices.
    EXPECT_EQ(dropOf(genuine), KnockGate::Drop::rateLimited);
    // The same datagram passes a millisecond later, so a knock refused for want of openings does
    // not have its nonce remembered.
    accept(genuine, at(noon + 1, 1'000'001));  // two openings a millisecond
}

// A knock that opened but was refused, copied 2,000 times a millisecond later: each copy is a replay,
// refused before it is opened, so the door's openings stay for the other device's genuine knock.
TEST_F(KnockGateTest, CopiesOfARefusedKnockSpendNoOpeningsOfTheDoor) {
    struct Case {
        const char* name;
        KnockGate::Drop refusedAs;
        // Brings the phone to the point where its next knock is refused; gives that instant's offset.
        std::function<std::uint64_t(KnockGateTest&)> prepare;
    };
    const Case cases[] = {
        {"TheEleventhOfABurst", KnockGate::Drop::rateLimited,
         [](KnockGateTest& g) {
             for (int i = 0; i < 10; ++i) g.accept(g.phone.knock());
             return std::uint64_t{0};
         }},
        {"OneThatFindsTheNonceMemoryFull", KnockGate::Drop::nonceCacheFull,
         [](KnockGateTest& g) {
             std::uint64_t t = 0;
             for (int i = 0; i < 128; ++i) {
                 if (i >= 10) t += 2'000;
                 g.accept(g.phone.knockFrom({quicAt(globalV4(1))}, noon + t), at(noon + t, 1'000'000 + t));
             }
             // One more refill step, so that the full nonce memory refuses the next knock and not
             // an empty bucket.
             return t + 2'000;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the counters, buckets and nonces of the case before. SetUp runs once per test, not
        // per case, so the devices have to be set again.
        gate = KnockGate();
        gate.setDevices(keysOf({&phone, &tablet}), at());
        const std::uint64_t t = c.prepare(*this);
        const auto refused = phone.knockFrom({quicAt(globalV4(1))}, noon + t);
        // This knock is opened before it is refused, so its nonce is kept, unlike that of a knock
        // the door had no opening left for.
        ASSERT_EQ(dropOf(refused, at(noon + t, 1'000'000 + t)), c.refusedAs);
        const auto copies = at(noon + t + 1, 1'000'000 + t + 1);
        // If the copies were opened, 2,000 of them would use up the door's budget and the tablet's
        // knock below would fail.
        for (int i = 0; i < 2'000; ++i) ASSERT_EQ(dropOf(refused, copies), KnockGate::Drop::replay) << i;
        accept(tablet.knockFrom({quicAt(globalV4(2))}, copies.wallMillis), copies);
        // The copies count as replays, so the first refusal stays the only one of its kind.
        EXPECT_EQ(gate.drops()[c.refusedAs], 1u);
    }
}

TEST_F(KnockGateTest, ADeviceRemovedAndAddedBackKeepsItsReplayMemoryAndBucket) {
    const auto first = phone.knock();
    accept(first);
    for (int i = 0; i < 9; ++i) accept(phone.knock());
    accept(tablet.knockFrom({quicAt(globalV4(1))}), at());

    // Removed half a second after its ten knocks; the phone's tag is then unknown to the gate.
    gate.setDevices(keysOf({&tablet}), at(noon + 500, 1'000'500));
    EXPECT_EQ(gate.deviceCount(), 1u);
    EXPECT_EQ(dropOf(phone.knock(), at(noon + 600, 1'000'600)), KnockGate::Drop::unknownVoruID);

    gate.setDevices(keysOf({&phone, &tablet}), at(noon + 1'000, 1'001'000));
    EXPECT_EQ(dropOf(first, at(noon + 1'000, 1'001'000)), KnockGate::Drop::replay);
    // One second after the burst just half a token is back, so coming back has not refilled the
    // bucket.
    EXPECT_EQ(dropOf(phone.knock(), at(noon + 1'000, 1'001'000)), KnockGate::Drop::rateLimited);

    // Removed for longer than the nonce lifetime, it comes back with a fresh memory and a full bucket.
    gate.setDevices(keysOf({&tablet}), at(noon + 2'000, 1'002'000));
    const auto back = at(noon + 300'000, 1'300'000);
    gate.setDevices(keysOf({&phone, &tablet}), back);
    for (int i = 0; i < 10; ++i) accept(phone.knockFrom({quicAt(globalV4(1))}, back.wallMillis), back);
}

TEST_F(KnockGateTest, RemovingADeviceClearsItsSkewCount) {
    EXPECT_EQ(dropOf(phone.knockFrom({quicAt(globalV4(1))}, noon + 200'000)), KnockGate::Drop::clockSkew);
    EXPECT_EQ(gate.clockSkew(phone.id), 1u);
    gate.setDevices(keysOf({&tablet}), at());
    // Unlike the nonces and the bucket, this count does not outlive the removal.
    EXPECT_EQ(gate.clockSkew(phone.id), 0u);
}

TEST_F(KnockGateTest, AnUndecodableBodyUsesItsNonce) {
    TestDevice::Knock k;
    k.plaintext = velmor::protocol::KnockPlaintext::Bytes{};  // no candidates
    k.nonce = phone.freshNonce();
    const auto knock = phone.knock(k);
    // The seal is right, so the knock is opened before its body fails to decode. Its nonce is kept
    // all the same, and a copy is refused without being opened again.
    EXPECT_EQ(dropOf(knock), KnockGate::Drop::badPlaintext);
    EXPECT_EQ(dropOf(knock), KnockGate::Drop::replay);
}

TEST_F(KnockGateTest, RemovesPrivateAndServiceAddressesFromTheCandidates) {
    // Given without a port: globalV4(9, 1234) below is removed whatever port it names.
    gate.setServiceAddresses({globalV4(9).address()});
    const std::vector<velmor::protocol::KnockCandidate> candidates = {
        quicAt(v4(10, 0, 0, 2, 4000)),  quicAt(globalV4(1)),           videoAt(v4(192, 168, 1, 5, 4001)),
        quicAt(globalV4(9, 1234)),      videoAt(v6(3, 4002)),          quicAt(v4(100, 64, 0, 1, 4003)),
        quicAt(v4(127, 0, 0, 1, 4004)), quicAt(v4(169, 254, 1, 1, 4005))};
    const auto accepted = accept(phone.knockFrom(candidates));
    // Of eight candidates, the service's address and five from private, shared, loopback and
    // link-local ranges go. The two left keep their order and their kind.
    EXPECT_EQ(accepted.candidates, (std::vector{quicAt(globalV4(1)), videoAt(v6(3, 4002))}));
    EXPECT_EQ(accepted.ignoredCandidates, 6u);
    EXPECT_EQ(gate.ignoredCandidates(), 6u);

    const auto allPrivate = accept(phone.knockFrom({quicAt(v4(192, 168, 0, 9, 5000))}));
    // A knock with no usable candidate is still accepted, so callers must expect an empty list.
    // The gate's running count goes from 6 to 7.
    EXPECT_TRUE(allPrivate.candidates.empty());
    EXPECT_EQ(gate.ignoredCandidates(), 7u);
}

TEST_F(KnockGateTest, GivesEveryDevicesSecretOfADay) {
    const auto secrets = gate.voruSecrets(testDay);
    ASSERT_EQ(secrets.size(), 2u);
    EXPECT_EQ(secrets[0], phone.derivation.voruSecret(testDay));
    EXPECT_EQ(secrets[1], tablet.derivation.voruSecret(testDay));
}

TEST(KnockGateDrops, PrintTheirCaseNames) {
    KnockGate gate;
    // Three bytes fail on shape before any device matters, so the gate needs none set.
    gate.check(Bytes(3, 0), at());
    const auto entries = gate.drops().entries();
    // Kinds that never occurred are left out of the entries.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].first, "wrongShape");
    EXPECT_EQ(name(KnockGate::Drop::nonceCacheFull), "nonceCacheFull");
}

}  // namespace
