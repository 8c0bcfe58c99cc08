/*
 * Plays the far end of a PairingKeepalive: a test passes in the time, asks tick for a datagram to
 * send, and hands received an acknowledgement or challenge built from the same key and handle.
 * Retry spacing and the lease run on the uptime reading, which starts at 1'000'000 ms; the wall
 * clock matters when a grant's expiry is turned into a lease. Acknowledgements and challenges name
 * the counter of a keepalive, so a test ticks before it answers. The object compares by value,
 * which is how a test shows that a datagram changed nothing.
 */
#include "kit/reach/pairing_keepalive.hpp"

#include <gtest/gtest.h>

#include "tests/reach/reach_test_support.hpp"

using namespace velmor::reach;
using namespace velmor::reach::testing;
using velmor::protocol::VoruKeepalive;

namespace {

const Bytes keepaliveKey(32, 0x4B);
// The expiry is in epoch seconds, unlike the millisecond times around it. Granted at noon, it
// gives a 300 s lease that ends at uptime 1'300'000.
const VoruHandle grant{Bytes(16, 0x48), noon / 1000 + 300};

PairingKeepalive fresh(const ReachNow& now = at()) {
    return *PairingKeepalive::granted(grant, keepaliveKey, noon, now);
}
VoruKeepalive::Handle handle() {
    VoruKeepalive::Handle h{};
    h.fill(0x48);
    return h;
}
Bytes keepaliveAck(std::uint64_t counter, bool held = true) {
    const auto a = VoruKeepalive::ack(keepaliveKey, handle(), counter, held);
    return Bytes(a.begin(), a.end());
}
Bytes keepaliveChallenge(std::uint64_t counter, const VoruKeepalive::Cookie& cookie) {
    const auto c = VoruKeepalive::challenge(keepaliveKey, handle(), counter, cookie);
    return Bytes(c.begin(), c.end());
}

// Ticks every millisecond-exact due time: the gaps between the keepalives sent.
std::vector<std::uint64_t> gaps(PairingKeepalive& k, ReachNow now, int count) {
    std::vector<std::uint64_t> out;
    std::uint64_t last = now.uptimeMillis;
    // lastSent is dereferenced below, so a keepalive must have gone out first.
    EXPECT_TRUE(k.tick(now));
    for (int i = 0; i < count; ++i) {
        const auto due = *k.lastSent + k.intervalMillis();
        EXPECT_FALSE(k.tick(at(noon, due - 1))) << i;
        EXPECT_TRUE(k.tick(at(noon, due))) << i;
        out.push_back(due - last);
        last = due;
    }
    return out;
}

}  // namespace

TEST(PairingKeepalive, AtOnceThenDoublingGapsUpTo25Seconds) {
    auto k = fresh();
    EXPECT_EQ(gaps(k, at(), 8), (std::vector<std::uint64_t>{1000, 2000, 4000, 8000, 16000, 25000, 25000, 25000}));
    // The first tick and the eight gaps used counters 1 to 9.
    EXPECT_EQ(k.nextCounter, 10u);
}

TEST(PairingKeepalive, AnAcknowledgementMovesTo25SecondsAndCountsOnce) {
    auto k = fresh();
    gaps(k, at(), 2);  // counters 1 to 3 sent, the last at 3 s
    ASSERT_EQ(k.unacked, 3);
    EXPECT_FALSE(k.received(keepaliveAck(3), at(noon, 1'003'500)));
    EXPECT_TRUE(k.routed);
    EXPECT_EQ(k.unacked, 0);
    EXPECT_EQ(k.lastHeard, 1'003'500u);
    // The same acknowledgement comes again 500 ms later and must leave the copy equal, so even
    // lastHeard stays at 1'003'500.
    const auto once = k;
    k.received(keepaliveAck(3), at(noon, 1'004'000));
    EXPECT_EQ(k, once);
    // The 25 s run from the last send at 1'003'000, not from the acknowledgement at 1'003'500.
    EXPECT_FALSE(k.tick(at(noon, 1'003'000 + 24'999)));
    EXPECT_TRUE(k.tick(at(noon, 1'003'000 + 25'000)));

    // Not held any more: nothing is sent again.
    k.received(keepaliveAck(4, false), at(noon, 1'030'000));
    EXPECT_TRUE(k.dropped);
    EXPECT_FALSE(k.tick(at(noon, 2'000'000)));
}

TEST(PairingKeepalive, ChallengesAreAnsweredOnlyForKeepalivesOfTheLastMinute) {
    VoruKeepalive::Cookie cookie{};
    cookie.fill(0xC0);
    struct Case {
        const char* name;
        std::uint64_t after;  // since the keepalive was sent
        bool answered;
    };
    for (const Case& c : {Case{"10 s", 10'000, true}, Case{"59.999 s", 59'999, true}, Case{"60 s", 60'000, false},
                          Case{"61 s", 61'000, false}}) {
        auto k = fresh();
        ASSERT_TRUE(k.tick(at()));
        // The minute excludes its end: a challenge 59'999 ms after the send is answered, one at
        // 60'000 ms is not.
        const auto answer = k.received(keepaliveChallenge(1, cookie), at(noon, 1'000'000 + c.after));
        EXPECT_EQ(answer.has_value(), c.answered) << c.name;
        if (!answer) continue;
        // The answer is a fresh keepalive with the next counter, 2, that carries the cookie. It
        // does not raise unacked, which stays at 1.
        const auto expected = VoruKeepalive::keepalive(keepaliveKey, handle(), 2, cookie);
        EXPECT_EQ(*answer, Bytes(expected.begin(), expected.end())) << c.name;
        EXPECT_EQ(k.unacked, 1) << c.name;
        EXPECT_FALSE(k.received(keepaliveChallenge(1, cookie), at(noon, 1'000'000 + c.after))) << c.name;  // once
    }
}

TEST(PairingKeepalive, ForeignShortAndUnknownDatagramsChangeNothing) {
    auto k = fresh();
    ASSERT_TRUE(k.tick(at()));
    const auto before = k;
    const auto valid = keepaliveAck(1);
    auto otherHandle = valid;
    otherHandle[10] ^= 1;
    // In turn: a datagram cut to 19 bytes, one with a flipped bit, an acknowledgement of counter 7
    // when just 1 was sent, and 76 zero bytes.
    for (const auto& datagram : {Bytes(valid.begin(), valid.begin() + 19), otherHandle, keepaliveAck(7), Bytes(76, 0)}) {
        EXPECT_FALSE(k.received(datagram, at(noon, 1'000'500)));
        EXPECT_EQ(k, before);
    }
}

TEST(PairingKeepalive, TheLeaseRunsOnThisComputersContinuousClockWhateverItsWallClockSays) {
    struct Case {
        const char* name;
        std::uint64_t hostWall;                    // when the grant arrives
        std::optional<std::uint64_t> serverMillis;  // the reply's date
        std::uint64_t leaseMillis;
    };
    // The lease is the expiry, noon + 300 s, less the reply's date, or less the host's clock when
    // there is no date: 300'000 - 100'000 = 200'000. A date past the expiry gives 0, not a wrapped
    // unsigned difference.
    for (const Case& c : {Case{"host ten minutes fast", noon + 600'000, noon, 300'000},
                          Case{"host ten minutes slow", noon - 600'000, noon, 300'000},
                          Case{"no date: the host's clock", noon + 100'000, std::nullopt, 200'000},
                          Case{"expired on arrival", noon, noon + 400'000, 0}}) {
        auto k = *PairingKeepalive::granted(grant, keepaliveKey, c.serverMillis, at(c.hostWall));
        EXPECT_EQ(k.leaseEndsAt, 1'000'000 + c.leaseMillis) << c.name;
        EXPECT_EQ(k.tick(at(c.hostWall)).has_value(), c.leaseMillis > 0) << c.name;
        // The end itself already counts as expired.
        EXPECT_TRUE(k.hasExpired(at(c.hostWall, 1'000'000 + c.leaseMillis))) << c.name;
    }
    EXPECT_FALSE(PairingKeepalive::granted(VoruHandle{Bytes(15, 1), 1}, keepaliveKey, noon, at()));
}
