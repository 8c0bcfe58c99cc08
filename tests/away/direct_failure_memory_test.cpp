/*
 * Checks the memory that decides, for each network, whether dialing should go to the relay at once
 * because direct attempts keep failing. Failures are recorded with an uptime and a wall time, both
 * in milliseconds, and a later question passes the same two clocks. An old failure counts only
 * while both clocks agree that it is recent, so the tests move the clocks separately. The times
 * are plain numbers, and nothing waits. Further tests cover the saved JSON form, the choice of
 * remote start and the filtering of a host's IPv6 addresses.
 */
#include <gtest/gtest.h>

#include "kit/away/client_reach_info.hpp"
#include "kit/away/direct_failure_memory.hpp"
#include "tests/away/away_test_support.hpp"

namespace velmor::away {
namespace {

// The relay period, 86,400,000 ms. The same length also serves below as the age at which a single
// failure stops counting.
constexpr std::uint64_t day = DirectFailureMemory::relayMillis;
constexpr std::uint64_t wall = 1'800'000'000'000ULL;

TEST(DirectFailureMemoryTest, TwoFailuresSendToRelayForADay) {
    DirectFailureMemory memory;
    memory.directFailed("home", 1000, wall);
    // One failure is not enough; the second, four seconds later, starts the relay period.
    EXPECT_FALSE(memory.usesRelayAtOnce("home", 1001, wall));
    memory.directFailed("home", 5000, wall + 4000);
    EXPECT_TRUE(memory.usesRelayAtOnce("home", 5001, wall + 4001));
    // The wall clock is kept at half a day here and in the next check, so only the uptime can end
    // the period: its last millisecond still uses the relay, and the one after does not.
    EXPECT_TRUE(memory.usesRelayAtOnce("home", 5000 + day - 1, wall + 4000 + day / 2));
    EXPECT_FALSE(memory.usesRelayAtOnce("home", 5000 + day, wall + 4000 + day / 2));  // exactly at relayUntil
    EXPECT_FALSE(memory.usesRelayAtOnce("other", 5001, wall));

    memory.directFailed("home", 6000, wall + 5000);  // third: count rises, period unchanged
    EXPECT_EQ(memory.entries["home"].failures, 3);
    EXPECT_EQ(memory.entries["home"].relayUntil, 5000 + day);

    // The previous failure is less than a day old by both clocks, a day minus 1000 ms on each. The
    // count therefore restarts only because uptime has reached `relayUntil`.
    memory.directFailed("home", 5000 + day, wall + 5000 + day - 1000);  // period over: starts again at 1
    EXPECT_EQ(memory.entries["home"].failures, 1);
    EXPECT_FALSE(memory.entries["home"].relayUntil);
}

TEST(DirectFailureMemoryTest, RestartedUptimeClockKillsEntries) {
    DirectFailureMemory memory;
    memory.directFailed("home", 900'000, wall);
    memory.directFailed("home", 900'100, wall + 100);
    // Uptime 10 lies before the recorded 900,100, which cannot happen within one boot, so the
    // entry is ignored although only 100 ms of wall time have passed.
    EXPECT_FALSE(memory.usesRelayAtOnce("home", 10, wall + 200));  // before `updated`: written before a restart
    memory.directFailed("home", 20, wall + 300);
    EXPECT_EQ(memory.entries["home"].failures, 1);
}

TEST(DirectFailureMemoryTest, FailureWeeksAgoAfterRebootIsNotThePreviousOne) {
    // A failure saved weeks ago whose uptime happens to lie just below the new boot's uptime.
    DirectFailureMemory memory;
    memory.directFailed("home", 1000, wall);
    // By uptime the failures are only 1000 ms apart and would count as two in a row; the 21 days
    // on the wall clock separate them.
    memory.directFailed("home", 2000, wall + 21 * day);
    EXPECT_EQ(memory.entries["home"].failures, 1);
    EXPECT_FALSE(memory.usesRelayAtOnce("home", 2001, wall + 21 * day));
    // Also a single old failure a day old by the uptime clock alone is dead.
    DirectFailureMemory other;
    other.directFailed("cafe", 1000, wall);
    // The reverse case: the wall clock stands still while uptime moves on by exactly a day, which
    // is already too old.
    other.directFailed("cafe", 1000 + day, wall);
    EXPECT_EQ(other.entries["cafe"].failures, 1);
}

TEST(DirectFailureMemoryTest, ThirtyThirdNetworkDropsTheOldest) {
    DirectFailureMemory memory;
    // The wall time is the same for all, so age shows only in uptime, 1000 to 1032. The limit is
    // 32 networks, and `net0` has the smallest value.
    for (int i = 0; i < 33; ++i) memory.directFailed("net" + std::to_string(i), 1000 + i, wall);
    EXPECT_EQ(memory.entries.size(), 32u);
    EXPECT_FALSE(memory.entries.contains("net0"));
    EXPECT_TRUE(memory.entries.contains("net32"));
}

TEST(DirectFailureMemoryTest, SuccessRemovesOnlyThatNetwork) {
    DirectFailureMemory memory;
    memory.directFailed("a", 10, wall);
    memory.directFailed("b", 10, wall);
    // A copy for comparison: success on an unknown network must neither add an entry nor change
    // one.
    const auto before = memory;
    memory.directSucceeded("c");
    EXPECT_EQ(memory, before);
    memory.directSucceeded("a");
    EXPECT_FALSE(memory.entries.contains("a"));
    EXPECT_TRUE(memory.entries.contains("b"));
}

TEST(DirectFailureMemoryTest, JsonTable) {
    DirectFailureMemory memory;
    memory.directFailed("home", 10, wall);
    memory.directFailed("home", 20, wall + 10);
    memory.directFailed("cafe", 30, wall + 20);
    EXPECT_EQ(DirectFailureMemory::decode(memory.encoded()), memory);
    // Compares the exact text, so key order matters too. `relayUntil` is left out while unset, as
    // for `cafe`; for `home` it is the second failure's uptime plus a day, 20 + 86,400,000.
    EXPECT_EQ(memory.encoded(),
              R"({"entries":{"cafe":{"failures":1,"updated":30,"updatedWall":1800000000020},)"
              R"("home":{"failures":2,"relayUntil":86400020,"updated":20,"updatedWall":1800000000010}}})");

    struct Case {
        const char* json;
        bool decodes;
    };
    // An entry needs `failures` and `updated`, while `updatedWall` and `relayUntil` may be absent.
    // One bad entry rejects the whole text instead of being skipped.
    const Case cases[] = {
        {R"({"entries":{}})", true},
        {R"({"entries":{"x":{"failures":1,"updated":5}}})", true},
        {R"({})", false},
        {R"({"entries":{"x":{"updated":5}}})", false},
        {R"({"entries":{"x":{"failures":1}}})", false},
        {R"({"entries":{"x":{"failures":"1","updated":5}}})", false},
        {R"({"entries":[]})", false},
        {"not json", false},
    };
    for (const auto& c : cases) EXPECT_EQ(DirectFailureMemory::decode(c.json).has_value(), c.decodes) << c.json;
    // Two failures and a `relayUntil` of 99 would still send uptime 6 to the relay, so the refusal
    // below comes from the absent wall time alone.
    const auto old = DirectFailureMemory::decode(R"({"entries":{"x":{"failures":2,"updated":5,"relayUntil":99}}})");
    ASSERT_TRUE(old);
    EXPECT_EQ(old->entries.at("x").relayUntil, 99u);
    EXPECT_FALSE(old->usesRelayAtOnce("x", 6, wall));  // saved without a wall time: written long ago
    const auto noRelay = DirectFailureMemory::decode(R"({"entries":{"x":{"failures":1,"updated":5}}})");
    EXPECT_FALSE(noRelay->entries.at("x").relayUntil);
}

TEST(RemoteStartTest, Decide) {
    EXPECT_EQ(RemoteStart::decide(true), RemoteStart::never());
    EXPECT_EQ(RemoteStart::decide(false), RemoteStart::afterLocalSilence(1500));
}

TEST(ClientReachInfoTest, KeepsGlobalIPv6Once) {
    protocol::ReachInfo info;
    info.isOn = true;
    info.port = 47860;
    const auto global = testing::globalV6(9);
    // The braces zero the arrays, so only the bytes that mark an IPv4-mapped and a link-local
    // address need setting.
    protocol::ReachInfo::IPv6Address g{}, mapped{}, linkLocal{};
    std::copy(global.bytes().begin(), global.bytes().end(), g.begin());
    mapped[10] = mapped[11] = 0xFF;
    mapped[12] = 81;
    mapped[15] = 1;
    linkLocal[0] = 0xFE;
    linkLocal[1] = 0x80;
    linkLocal[15] = 1;
    info.ipv6Addresses = {g, g, mapped, linkLocal};
    const ClientReachInfo client(info);
    ASSERT_EQ(client.ipv6.size(), 1u);
    EXPECT_EQ(client.ipv6[0], global);
    // The repeated global address counts as ignored too, along with the mapped and the link-local
    // one.
    EXPECT_EQ(client.ignoredAddresses, 3);
}

}  // namespace
}  // namespace velmor::away
