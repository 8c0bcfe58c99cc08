/*
 * Checks the records that limit how often a source may push out the connections of others. Three
 * are kept: the last take-over of each source, the recent charges against a shared prefix, and the
 * sign-ins that open a spare place for a while. A caller asks whether there is budget or grace,
 * then notes the use, and can undo a noted take-over with the reservation it got back. Times are
 * passed in, so the tests never wait.
 */
#include "kit/transport/admission/take_over_ration.hpp"

#include <gtest/gtest.h>

namespace velmor::transport {
namespace {

using namespace std::chrono_literals;
using Clock = TakeOverRation::Clock;

const Clock::time_point t0 = Clock::time_point(std::chrono::hours(10));

// The arguments are a 4 s cooldown, a budget of 8 charges per shared prefix, and a grace of 1800 s
// after a sign-in.
TakeOverRation defaultRation() { return TakeOverRation(4s, 8, 1800s); }

ConnectionSource source(const char* text) { return ConnectionSource::from(*IPAddress::parse(text)); }

TEST(TakeOverRation, RemembersEachSourcesLastTakeOver) {
    auto ration = defaultRation();
    const auto a = source("192.0.2.7");
    EXPECT_FALSE(ration.lastTakeOver(a));
    ration.noteTakeOver(a, true, t0);
    // This comes within the 4 s cooldown and is still recorded: noting a take-over does not
    // enforce the ration.
    ration.noteTakeOver(a, true, t0 + 3900ms);
    EXPECT_EQ(ration.lastTakeOver(a), t0 + 3900ms);
}

TEST(TakeOverRation, SharedPrefixSpendsItsBudgetOnOutsideTakeOvers) {
    auto ration = defaultRation();
    const auto prefix = *source("fd12:3456:789a:1::5").group();
    // Nine different members draw on one budget. The ninth asks at 800 ms, when the eight charges
    // from 0 to 700 ms are all inside the cooldown, and is turned down. At 5 s even a charge from
    // 800 ms would be 4.2 s old, so there is budget again.
    for (int i = 0; i < 9; ++i) {
        const auto member = ConnectionSource::v6Exact(prefix, static_cast<std::uint64_t>(i + 1));
        EXPECT_EQ(ration.prefixHasBudget(member, t0 + i * 100ms), i < 8) << i;
        ration.noteTakeOver(member, true, t0 + i * 100ms);
    }
    EXPECT_EQ(ration.prefixCharges(prefix).size(), 8u);  // never more than the budget
    // A take-over from inside its own group is not charged; ungrouped sources always have budget.
    ration.noteTakeOver(ConnectionSource::v6Exact(prefix, 99), false, t0 + 1s);
    EXPECT_EQ(ration.prefixCharges(prefix).size(), 8u);
    EXPECT_TRUE(ration.prefixHasBudget(source("192.0.2.1"), t0 + 1s));
    // The charges age out after the cooldown.
    EXPECT_TRUE(ration.prefixHasBudget(ConnectionSource::v6Exact(prefix, 1), t0 + 5s));
}

TEST(TakeOverRation, RollBackRestoresTheSourceAndThePrefix) {
    auto ration = defaultRation();
    const auto member = source("fe80::1");
    ration.noteTakeOver(member, true, t0);
    const auto reservation = ration.noteTakeOver(member, true, t0 + 1s);
    // The reservation has to carry the earlier time, because the source must return to t0 and not
    // to having no record. Only the charge from 1 s is taken back.
    ration.rollBack(reservation);
    EXPECT_EQ(ration.lastTakeOver(member), t0);
    EXPECT_EQ(ration.prefixCharges(*member.group()), std::vector{t0});

    const auto fresh = source("192.0.2.9");
    // With no earlier take-over to return to, the entry is removed altogether.
    ration.rollBack(ration.noteTakeOver(fresh, true, t0));
    EXPECT_FALSE(ration.lastTakeOver(fresh));
}

TEST(TakeOverRation, RollBackLeavesALaterTakeOverAlone) {
    auto ration = defaultRation();
    const auto a = source("192.0.2.7");
    const auto first = ration.noteTakeOver(a, true, t0);
    ration.noteTakeOver(a, true, t0 + 1s);
    // The source's record has moved on to 1 s since this reservation was made, so restoring the
    // older state would wipe out a newer take-over.
    ration.rollBack(first);
    EXPECT_EQ(ration.lastTakeOver(a), t0 + 1s);
}

TEST(TakeOverRation, SignInOpensSparePlacesOncePerCooldownWithinTheGrace) {
    auto ration = defaultRation();
    const auto home = source("192.0.2.7");
    const DeviceID device{1, 2};
    ration.noteSignIn(device, home, t0);
    const auto later = t0 + 29min;
    EXPECT_TRUE(ration.mayUseGrace(home, later));
    ration.noteGraceUse(home, later);
    // One use blocks the next until the 4 s cooldown has fully passed; exactly 4 s is enough.
    EXPECT_FALSE(ration.mayUseGrace(home, later + 2s));
    EXPECT_TRUE(ration.mayUseGrace(home, later + 4s));
    // The last use is two minutes back by now, so this refusal comes from the 30 minute grace
    // having run out.
    EXPECT_FALSE(ration.mayUseGrace(home, t0 + 31min));
}

TEST(TakeOverRation, SomeSourcesNeverRecordSignIns) {
    auto ration = defaultRation();
    // Loopback and unspecified addresses are left out, and so is a public IPv6 /64, where one
    // source covers many addresses.
    for (const char* text : {"127.0.0.1", "0.0.0.0", "::1", "::", "2001:db8:1:2::5"}) {
        ration.noteSignIn(DeviceID{1, 1}, source(text), t0);
        EXPECT_FALSE(ration.mayUseGrace(source(text), t0 + 1s)) << text;
    }
    EXPECT_TRUE(ration.signedIn().empty());
}

TEST(TakeOverRation, ForgettingTheOnlyDeviceOfASourceDropsItsRecord) {
    auto ration = defaultRation();
    const auto home = source("192.0.2.7");
    ration.noteSignIn(DeviceID{1, 1}, home, t0);
    ration.noteSignIn(DeviceID{2, 2}, source("192.0.2.8"), t0);
    // The second device moves to the first one's source, so that record must outlive the first
    // device and keep the time of 1 s.
    ration.noteSignIn(DeviceID{2, 2}, home, t0 + 1s);
    ration.forget(DeviceID{1, 1});
    ASSERT_TRUE(ration.signedIn().contains(home));
    EXPECT_EQ(ration.signedIn().at(home).at, t0 + 1s);
    ration.forget(DeviceID{2, 2});
    EXPECT_TRUE(ration.signedIn().empty());
}

TEST(TakeOverRation, PrunesTheSourceTableOnlyOnceItHolds64) {
    auto ration = defaultRation();
    for (std::uint32_t i = 0; i < 63; ++i) ration.noteTakeOver(ConnectionSource::v4(0x0A000000 + i), false, t0);
    // At 10 s the 63 earlier entries are past the cooldown, but the table is still one short of
    // the size that starts pruning.
    ration.noteTakeOver(ConnectionSource::v4(0x0B000000), false, t0 + 10s);
    EXPECT_EQ(ration.lastBySourceCount(), 64u);  // nothing dropped with 63 entries before
    ration.noteTakeOver(ConnectionSource::v4(0x0B000001), false, t0 + 10s);
    EXPECT_EQ(ration.lastBySourceCount(), 2u);  // the 63 stale ones went first
}

}  // namespace
}  // namespace velmor::transport
