/*
 * Checks how a connection is given a slot while it is being set up, and whose slot it may take
 * when there is no room. An address is first reduced to a source, a tally of sources then decides
 * who may replace whom, and the slot table applies both under limits for one source, one prefix
 * and the total. Slots that are set up leave the first two counts but stay in the total. Each call
 * is given its time as an argument, so ages are exact and nothing waits.
 */
#include "kit/transport/admission/connection_slots.hpp"
#include "tests/support/case_names.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmor::transport {
namespace {

using namespace std::chrono_literals;
using Clock = ConnectionSlots::Clock;

// The parse result is dereferenced unchecked, so pass only literals that are valid addresses.
IPAddress ip(const char* text) { return *IPAddress::parse(text); }
ConnectionSource src(const char* text) { return ConnectionSource::from(ip(text)); }

// Two addresses that compare equal here draw on the same per-source allowance. A group is a looser
// tie: its members stay separate sources but share a prefix cap.
TEST(ConnectionSource, DerivationAndGrouping) {
    EXPECT_EQ(src("192.0.2.7"), ConnectionSource::v4(0xC0000207));
    EXPECT_EQ(src("::ffff:192.0.2.7"), src("192.0.2.7"));
    EXPECT_EQ(src("2001:db8:1:2::5"), src("2001:db8:1:2::6"));
    // A /64 source keeps only the upper half of the address: 2001, 0db8, 0001 and 0002 packed into
    // 64 bits.
    EXPECT_EQ(src("2001:db8:1:2::5"), ConnectionSource::v6Prefix(0x20010DB800010002ULL));
    EXPECT_FALSE(src("2001:db8:1:2::5").group());

    // Unique-local and link-local addresses stay distinct within a /64, and the shared upper 64
    // bits become their group.
    EXPECT_NE(src("fd12:3456:789a:1::5"), src("fd12:3456:789a:1::6"));
    EXPECT_EQ(src("fd12:3456:789a:1::5").group(), src("fd12:3456:789a:1::6").group());
    EXPECT_NE(src("fe80::1"), src("fe80::2"));
    EXPECT_EQ(src("fe80::1").group(), std::optional<std::uint64_t>(0xFE80000000000000ULL));

    // This range also starts with fd, yet it must not be grouped like the unique-local addresses
    // above.
    EXPECT_NE(src("fd7a:115c:a1e0::1"), src("fd7a:115c:a1e0::2"));
    EXPECT_FALSE(src("fd7a:115c:a1e0::1").group());
    EXPECT_EQ(src("::1"), ConnectionSource::v6Exact(0, 1));
    EXPECT_FALSE(src("::1").group());
    EXPECT_EQ(src("::"), ConnectionSource::v6Exact(0, 0));
}

TEST(SourceTally, WeightAndReplacementRules) {
    const std::vector<ConnectionSource> sources{src("fe80::1"), src("fe80::2"), src("fe80::2"), src("10.0.0.1")};
    const SourceTally tally(sources);
    EXPECT_EQ(tally.total, 4);
    EXPECT_EQ(tally.count(src("fe80::2")), 2);
    EXPECT_EQ(tally.weight(src("fe80::1")), 3);  // its prefix's count
    EXPECT_EQ(tally.weight(src("10.0.0.1")), 1);
    EXPECT_EQ(tally.weight(src("10.0.0.2")), 0);

    using Room = SourceTally::Room;
    struct Case {
        const char* existing;
        const char* newcomer;
        Room room;
        bool may;
    };
    const Case cases[] = {
        {"fe80::2", "fe80::2", Room::sourceFull, true},   {"fe80::1", "fe80::2", Room::sourceFull, false},
        {"fe80::1", "fe80::9", Room::prefixFull, true},   {"10.0.0.1", "fe80::9", Room::prefixFull, false},
        {"10.0.0.1", "10.0.0.2", Room::prefixFull, true},  // both ungrouped
        {"fe80::2", "10.0.0.2", Room::totalFull, true},   {"10.0.0.1", "10.0.0.2", Room::totalFull, true},
        {"10.0.0.1", "10.0.0.1", Room::totalFull, false}, {"10.0.0.1", "fe80::9", Room::totalFull, true},
        {"fe80::1", "fe80::9", Room::totalFull, true},   // count 1 above the newcomer's 0
        {"fe80::1", "fe80::2", Room::totalFull, false},  // count 1 below 2, weights equal
        {"10.0.0.1", "fe80::2", Room::totalFull, false},  // count 1 below 2, weight 1 below 3
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tally.mayReplace(src(c.existing), src(c.newcomer), c.room), c.may)
            << c.existing << " for " << c.newcomer << " room " << static_cast<int>(c.room);
    }
}

// The first three fields are the limits asked for, the last three what the slots should make of
// them. An empty maxSetupPerPrefix asks for a derived cap.
struct CapCase {
    int maxConnections;
    int maxSetupPerSource;
    std::optional<int> maxSetupPerPrefix;
    int wantConnections;
    int wantPerSource;
    int wantCap;
};

class ConnectionSlotsLimits : public ::testing::TestWithParam<CapCase> {};

TEST_P(ConnectionSlotsLimits, BoundsLimitsAndDerivesPrefixCap) {
    const auto& c = GetParam();
    ConnectionSlots slots({c.maxConnections, c.maxSetupPerSource, 250ms, c.maxSetupPerPrefix});
    EXPECT_EQ(slots.limits().maxConnections, c.wantConnections);
    EXPECT_EQ(slots.limits().maxSetupPerSource, c.wantPerSource);
    EXPECT_EQ(slots.prefixCap(), c.wantCap);
    EXPECT_TRUE(slots.slots().empty());
    EXPECT_EQ(slots.nextID(), 0u);
}

// The derived cap is three quarters of the connections, rounded down, but at least the per-source
// limit: 32 gives 24, 30 per source lifts it to 30, and 2 connections give 1. An explicit cap is
// held between 1 and the connection limit, so 0 becomes 1 and 99 becomes 32.
INSTANTIATE_TEST_SUITE_P(Limits, ConnectionSlotsLimits,
                         ::testing::Values(CapCase{32, 4, {}, 32, 4, 24},  // the main listener
                                           CapCase{32, 16, {}, 32, 16, 24},  // the loopback front listener
                                           CapCase{32, 30, {}, 32, 30, 30}, CapCase{0, 0, {}, 1, 1, 1},
                                           CapCase{-5, 9, {}, 1, 1, 1}, CapCase{4, 9, {}, 4, 4, 4},
                                           CapCase{2, 1, {}, 2, 1, 1}, CapCase{32, 4, 8, 32, 4, 8},
                                           CapCase{32, 4, 0, 32, 4, 1}, CapCase{32, 4, 99, 32, 4, 32}),
                         [](const auto& info) {
                             // An empty cap is spelled out as "derived", which keeps it apart from
                             // an explicit 0 in the test name.
                             const auto& c = info.param;
                             return velmor::testing::caseName(
                                 "connections " + std::to_string(c.maxConnections) + " per source " +
                                     std::to_string(c.maxSetupPerSource) + " per prefix " +
                                     (c.maxSetupPerPrefix ? std::to_string(*c.maxSetupPerPrefix) : "derived"),
                                 info.index);
                         });

class ConnectionSlotsTest : public ::testing::Test {
protected:
    Clock::time_point t0 = Clock::time_point(100s);
    // No prefix cap is given, so the derived 24 applies in the tests that use this member.
    ConnectionSlots slots{{32, 4, 250ms, {}}};

    ConnectionSlots::Admission reserve(const char* address, Clock::duration at) {
        return slots.reserve(ip(address), t0 + at);
    }
};

TEST_F(ConnectionSlotsTest, FifthFromOneSourceIsRefusedUntilOneIsOldEnough) {
    for (std::uint64_t i = 0; i < 4; ++i) {
        // The starts are 1 ms apart, which makes slot 0 the only one to reach 250 ms at that
        // moment.
        EXPECT_EQ(reserve("10.0.0.5", std::chrono::milliseconds(i)), (ConnectionSlots::Admission{true, i, {}}));
    }
    const auto before = slots.slots();
    EXPECT_EQ(reserve("10.0.0.5", 249ms), ConnectionSlots::Admission::refused());
    EXPECT_EQ(slots.slots(), before);  // a refusal changes nothing
    // A refusal must not use up an ID either. The next source therefore gets 4, and the eviction
    // below gets 5.
    EXPECT_EQ(slots.nextID(), 4u);
    // Another source still has room.
    EXPECT_TRUE(reserve("10.0.0.6", 249ms).admitted);
    // Slot 0 turns 0.25 s old: the newcomer evicts the oldest of its own source.
    EXPECT_EQ(reserve("::ffff:10.0.0.5", 250ms), (ConnectionSlots::Admission{true, 5, 0}));
    EXPECT_FALSE(slots.slots().contains(0));
    // Eviction removes the slot at once, so a late markSetUp for it has to report failure.
    EXPECT_FALSE(slots.markSetUp(0));
}

TEST_F(ConnectionSlotsTest, SetUpSlotsCountOnlyAgainstTheTotalAndAreNeverEvicted) {
    for (int i = 0; i < 32; ++i) {
        const auto a = reserve("10.0.0.5", 0ms);
        ASSERT_TRUE(a.admitted) << i;
        // Marking each slot before the next reserve is what lets one source pass its limit of 4;
        // without it the fifth round would be refused.
        EXPECT_TRUE(slots.markSetUp(a.id));
    }
    // The slots are 10 s old, far past the eviction age, so only their being set up protects them.
    EXPECT_EQ(reserve("10.0.0.7", 10s), ConnectionSlots::Admission::refused());
    slots.release(3);
    EXPECT_EQ(reserve("10.0.0.7", 10s), (ConnectionSlots::Admission{true, 32, {}}));
}

TEST_F(ConnectionSlotsTest, PrefixCapBoundsOneSharedSlash64) {
    std::vector<std::string> addresses;
    // Each address is used once, so the per-source limit of 4 plays no part and the refusal below
    // comes from the prefix cap.
    for (int i = 1; i <= 25; ++i) addresses.push_back("fd12:3456:789a:1::" + std::to_string(i));
    for (int i = 0; i < 24; ++i) ASSERT_TRUE(slots.reserve(ip(addresses[i].c_str()), t0).admitted) << i;
    EXPECT_FALSE(slots.reserve(ip(addresses[24].c_str()), t0 + 10ms).admitted);
    // Tailscale addresses and another /64 are outside that group.
    EXPECT_TRUE(reserve("fd7a:115c:a1e0::9", 10ms).admitted);
    // By now 26 of the 32 slots are taken, so the total limit is not involved either.
    EXPECT_TRUE(reserve("fd12:3456:789a:2::1", 10ms).admitted);
    // Once old enough, a member of the same /64 gives way.
    const auto late = slots.reserve(ip(addresses[24].c_str()), t0 + 250ms);
    EXPECT_TRUE(late.admitted);
    // All 24 members started at the same time, which leaves the smallest ID to decide.
    EXPECT_EQ(late.evicted, 0u);
}

TEST_F(ConnectionSlotsTest, TotalFullEvictsFromTheHeaviestSourceOnly) {
    // 4 sources fill 28 of 32 (4 each from 7 addresses), then 4 more from a fresh address.
    for (int s = 0; s < 8; ++s) {
        const std::string address = "10.0.1." + std::to_string(s);
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(slots.reserve(ip(address.c_str()), t0 + 1ms * s).admitted);
    }
    // Every source holds 4: a source that already holds 4 may not evict (count not above its own)...
    // ...but a new source (count 0) may, taking the earliest slot of the heaviest sources: slot 0.
    const auto a = reserve("10.0.2.1", 300ms);
    EXPECT_EQ(a, (ConnectionSlots::Admission{true, 32, 0}));
    // Too young to evict: refused.
    ConnectionSlots young{{32, 4, 250ms, {}}};
    for (int s = 0; s < 8; ++s) {
        const std::string address = "10.0.1." + std::to_string(s);
        for (int i = 0; i < 4; ++i) young.reserve(ip(address.c_str()), t0);
    }
    // The newcomer holds nothing and every source here holds 4, so only the age of 100 ms, below
    // the required 250 ms, stands in the way.
    EXPECT_FALSE(young.reserve(ip("10.0.2.1"), t0 + 100ms).admitted);
}

TEST_F(ConnectionSlotsTest, TiesGoToTheSmallerID) {
    // A minimum age of 0 lets a slot be evicted at the very moment it was reserved, which removes
    // age from the decision.
    ConnectionSlots two{{2, 2, 0ms, {}}};
    EXPECT_EQ(two.reserve(ip("10.0.0.1"), t0).id, 0u);
    EXPECT_EQ(two.reserve(ip("10.0.0.2"), t0).id, 1u);
    // Equal weight, count and start: slot 0 goes. A third source has count 0, below both.
    EXPECT_EQ(two.reserve(ip("10.0.0.3"), t0), (ConnectionSlots::Admission{true, 2, 0}));
}

TEST_F(ConnectionSlotsTest, IDsAreNeverReused) {
    const auto a = reserve("10.0.0.1", 0ms);
    slots.release(a.id);
    // The table is empty again after the release, yet numbering goes on, so an old ID cannot point
    // at a newer connection.
    EXPECT_EQ(reserve("10.0.0.1", 0ms).id, a.id + 1);
    slots.release(12345);  // unknown: nothing happens
    EXPECT_EQ(slots.slots().size(), 1u);
}

}  // namespace
}  // namespace velmor::transport
