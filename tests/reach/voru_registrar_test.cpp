/*
 * Exercises VoruRegistrar as a plain state machine: its calls take a clock reading, and tick(),
 * registered(), received() and probe() return the actions to carry out. The tests play the caller,
 * picking registrations and keepalives out of those actions and feeding grants, failures and
 * datagrams back in. The usual path is a tick that yields an attempt, a grant for that attempt's
 * number, a first keepalive and then an acknowledgement that marks the registration as routed.
 * Wall time picks the day and uptime paces the attempts, so some tests move only one of them.
 */
#include "kit/reach/voru_registrar.hpp"

#include <gtest/gtest.h>

#include "kit/protocol/move_message.hpp"
#include "tests/reach/voru_test_support.hpp"

namespace velmor::reach {
namespace {

using Bytes = std::vector<std::uint8_t>;
using protocol::VoruKeepalive;
using R = VoruRegistrar;
using testing::counterOf;
using testing::handleOf;

constexpr std::uint32_t registrarDay = 20454;
constexpr std::uint64_t midnight = std::uint64_t{registrarDay} * R::dayMillis;
constexpr std::uint64_t registrarNoon = midnight + 43'200'000;

ReachNow registrarAt(std::uint64_t wall, std::uint64_t uptime) {
    return {wall, uptime};
}

// A clock the test moves: both readings advance together.
struct Clock {
    std::uint64_t wall = registrarNoon;
    std::uint64_t uptime = 1'000'000;
    ReachNow now() const { return registrarAt(wall, uptime); }
    ReachNow advance(std::uint64_t ms) {
        wall += ms;
        uptime += ms;
        return now();
    }
};

R registrar(double random = 0.5) {
    int keys = 0;
    // The random source is a constant, which makes delays exact, and the n-th key is 32 bytes of
    // n, counted afresh for each registrar.
    return R([random] { return random; },
             [keys]() mutable { return Bytes(32, static_cast<std::uint8_t>(++keys)); });
}

std::vector<R::RegisterDay> registersOf(const std::vector<R::Action>& actions) {
    std::vector<R::RegisterDay> out;
    for (const auto& a : actions) {
        if (const auto* r = std::get_if<R::RegisterDay>(&a)) out.push_back(*r);
    }
    return out;
}

std::vector<Bytes> sendsOf(const std::vector<R::Action>& actions) {
    std::vector<Bytes> out;
    for (const auto& a : actions) {
        if (const auto* s = std::get_if<R::Send>(&a)) out.push_back(s->datagram);
    }
    return out;
}

Bytes challengeFor(const R::Registration& r, std::uint64_t counter, std::uint8_t cookieByte = 0x77) {
    VoruKeepalive::Cookie cookie{};
    cookie.fill(cookieByte);
    const auto d = VoruKeepalive::challenge(r.key, handleOf(r), counter, cookie);
    return {d.begin(), d.end()};
}

// With `held` false the registrar drops the registration and backs off instead of marking it as
// routed.
Bytes ackFor(const R::Registration& r, std::uint64_t counter, bool held = true) {
    const auto d = VoruKeepalive::ack(r.key, handleOf(r), counter, held);
    return {d.begin(), d.end()};
}

// Runs the first attempt and accepts it with a lease reaching past the day's end.
int registerOnce(R& reg, Clock& clock, std::uint8_t handleByte = 0xAA,
                 std::uint64_t leaseMillis = 2 * R::dayMillis) {
    // The second argument lets new registrations go out; with false, tick() still sends keepalives
    // and updates `wanted`.
    const auto attempts = registersOf(reg.tick(clock.now(), true));
    EXPECT_EQ(attempts.size(), 1u);
    // An EXPECT does not leave the function, so this keeps attempts[0] from being read when there
    // is none; 0 is no attempt number, as they start at 1.
    if (attempts.empty()) return 0;
    const VoruHandle handle{Bytes(16, handleByte), (clock.wall + leaseMillis) / 1000};
    const auto first = sendsOf(reg.registered(attempts[0].attempt, handle, clock.wall, clock.now()));
    EXPECT_EQ(first.size(), 1u);
    return attempts[0].attempt;
}

TEST(VoruRegistrar, WantsTomorrowFromElevenAtNightOnce) {
    struct Case {
        std::uint64_t timeOfDay;
        double random;  // spreads this host's start over 45 minutes
        std::set<std::uint32_t> wanted;
    };
    // The window opens at 23:00, or 82'800'000 ms, plus the random share of 45 minutes. With 0.5
    // that is 1'350'000 ms, so tomorrow is first wanted at 23:22:30; with 0.999999 it opens just
    // before 23:45, so the day's last millisecond is inside it.
    const std::vector<Case> cases = {
        {82'799'999, 0.0, {registrarDay}},
        {82'800'000, 0.0, {registrarDay, registrarDay + 1}},
        {82'800'000, 0.5, {registrarDay}},
        {82'800'000 + 1'350'000, 0.5, {registrarDay, registrarDay + 1}},
        {86'399'999, 0.999999, {registrarDay, registrarDay + 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timeOfDay);
        auto reg = registrar(c.random);
        EXPECT_TRUE(reg.tick(registrarAt(midnight + c.timeOfDay, 5'000), false).empty());
        EXPECT_EQ(reg.wanted, c.wanted);
        // Clearing the set by hand shows that a day is added once: a second tick at the same time
        // of day does not bring it back.
        reg.wanted.clear();
        reg.tick(registrarAt(midnight + c.timeOfDay, 6'000), false);
        EXPECT_TRUE(reg.wanted.empty());
    }
}

TEST(VoruRegistrar, OneAttemptAtATime) {
    auto reg = registrar();
    Clock clock;
    const auto first = registersOf(reg.tick(clock.now(), true));
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].attempt, 1);
    EXPECT_EQ(first[0].day, registrarDay);
    EXPECT_EQ(first[0].key, Bytes(32, 1));
    EXPECT_TRUE(registersOf(reg.tick(clock.advance(1'000), true)).empty());
    // Attempt 7 was never handed out, so its failure is ignored: it neither counts nor frees the
    // place of attempt 1, which is still in flight.
    reg.failed(7, VoruFailure::serverError, clock.now());
    EXPECT_EQ(reg.failures, 0);
    EXPECT_TRUE(reg.inFlight);
}

TEST(VoruRegistrar, BackoffRows) {
    struct Row {
        int failures;
        VoruFailure failure;
        std::uint64_t baseSeconds;
    };
    // Server and network failures wait 5 s, doubled for each failure after the first, so the sixth
    // gives 5 * 32 = 160 s and the seventh, 320 s, is cut to 300 s. Rate limiting starts at 60 s
    // under the same cap. Over capacity stays at 5 s through the twelfth failure and doubles from
    // there: the sixteenth gives 5 * 16 = 80 s. Zero failures count as one.
    const std::vector<Row> rows = {
        {0, VoruFailure::serverError, 5},     {1, VoruFailure::serverError, 5},
        {2, VoruFailure::serverError, 10},    {3, VoruFailure::network, 20},
        {6, VoruFailure::network, 160},       {7, VoruFailure::network, 300},
        {40, VoruFailure::network, 300},      {1, VoruFailure::rateLimited, 60},
        {2, VoruFailure::rateLimited, 120},   {3, VoruFailure::rateLimited, 240},
        {4, VoruFailure::rateLimited, 300},   {20, VoruFailure::rateLimited, 300},
        {1, VoruFailure::overCapacity, 5},    {12, VoruFailure::overCapacity, 5},
        {13, VoruFailure::overCapacity, 10},  {16, VoruFailure::overCapacity, 80},
        {17, VoruFailure::overCapacity, 160}, {18, VoruFailure::overCapacity, 300},
        {30, VoruFailure::overCapacity, 300},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(name(row.failure)) + " " + std::to_string(row.failures));
        const std::uint64_t base = row.baseSeconds * 1000;
        // The random number scales the delay from 0.8 to 1.2 and is clamped to 0..1, so -1.0 acts
        // as 0.0 and 7.0 as 1.0. For 5 s that is 4000 to 6000 ms.
        EXPECT_EQ(R::backoffMillis(row.failures, row.failure, 0.0), base * 8 / 10);
        EXPECT_EQ(R::backoffMillis(row.failures, row.failure, -1.0), base * 8 / 10);
        EXPECT_EQ(R::backoffMillis(row.failures, row.failure, 1.0), base * 12 / 10);
        EXPECT_EQ(R::backoffMillis(row.failures, row.failure, 7.0), base * 12 / 10);
        EXPECT_EQ(R::backoffMillis(row.failures, row.failure, 0.5), base);
    }
}

TEST(VoruRegistrar, LostFiveSecondsAfterTheThirdUnansweredKeepalive) {
    auto reg = registrar(0.5);
    Clock clock;
    registerOnce(reg, clock);  // first keepalive now
    // Keepalives leave at 0, 25 and 50 s; the limit of 5 s after the third puts the loss at 55 s,
    // which the 4'999 ms and 1 ms steps meet from both sides. Passing false keeps the replacement
    // from going out before the test looks.
    EXPECT_EQ(sendsOf(reg.tick(clock.advance(25'000), false)).size(), 1u);
    EXPECT_EQ(sendsOf(reg.tick(clock.advance(25'000), false)).size(), 1u);
    ASSERT_EQ(reg.registrations[0].unacked, 3);
    reg.tick(clock.advance(4'999), false);
    EXPECT_EQ(reg.registrations.size(), 1u);
    reg.tick(clock.advance(1), false);
    EXPECT_TRUE(reg.registrations.empty());
    EXPECT_EQ(reg.lastFailure, VoruFailure::noKeepaliveAnswer);
    EXPECT_EQ(reg.lost, 1);
    // The first loss registers again at once.
    const auto again = registersOf(reg.tick(clock.now(), true));
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].day, registrarDay);

    // A second loss in a row waits about 10 s.
    const VoruHandle handle{Bytes(16, 0xBB), (clock.wall + 2 * R::dayMillis) / 1000};
    reg.registered(again[0].attempt, handle, clock.wall, clock.now());
    reg.tick(clock.advance(25'000), false);
    reg.tick(clock.advance(25'000), false);
    reg.tick(clock.advance(5'000), false);
    EXPECT_TRUE(reg.registrations.empty());
    // A grant alone does not end the row: the second registration was granted but never answered.
    EXPECT_EQ(reg.lostInRow, 2);
    EXPECT_EQ(reg.dueAt, clock.uptime + 10'000);
    EXPECT_TRUE(registersOf(reg.tick(clock.advance(9'999), true)).empty());
    EXPECT_EQ(registersOf(reg.tick(clock.advance(1), true)).size(), 1u);
}

TEST(VoruRegistrar, ChallengeAnsweredAndAcknowledgementRoutesAndRetires) {
    auto reg = registrar();
    Clock clock;
    const int first = registerOnce(reg, clock, 0xA1);
    // A device change makes today wanted again although it is registered; the new attempt is held
    // back until 1000 ms have passed.
    reg.devicesChanged(clock.now());
    EXPECT_TRUE(registersOf(reg.tick(clock.advance(999), true)).empty());  // not within 1 s of the change
    clock.advance(1);
    const int third = registerOnce(reg, clock, 0xA3);
    ASSERT_GT(third, first);
    ASSERT_EQ(reg.registrations.size(), 2u);

    const auto& fresh = reg.registrations[1];
    const auto answer = sendsOf(reg.received(challengeFor(fresh, 1), clock.now()));
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(counterOf(answer[0]), 2u);
    VoruKeepalive::Cookie cookie{};
    cookie.fill(0x77);
    const auto h = handleOf(reg.registrations[1]);
    const auto expected = VoruKeepalive::keepalive(reg.registrations[1].key, h, 2, cookie);
    EXPECT_EQ(answer[0], Bytes(expected.begin(), expected.end()));
    // The same challenge again is no longer outstanding.
    EXPECT_TRUE(reg.received(challengeFor(reg.registrations[1], 1), clock.now()).empty());

    reg.received(ackFor(reg.registrations[1], 2), clock.now());
    // The older registration stands beside the new one until the new one is acknowledged; then it
    // is removed and the new one moves to index 0.
    ASSERT_EQ(reg.registrations.size(), 1u);
    EXPECT_EQ(reg.registrations[0].attempt, third);
    EXPECT_TRUE(reg.registrations[0].routed);
    EXPECT_EQ(reg.answers, 2);
}

TEST(VoruRegistrar, StaleCountersAndForeignDatagramsChangeNothing) {
    auto reg = registrar();
    Clock clock;
    registerOnce(reg, clock);
    // No tick runs in these 61 s, so the registration itself is still there and it is received()
    // that discards the record of keepalive 1, now too old to be answered.
    clock.advance(61'000);
    const auto before = reg.registrations;
    EXPECT_TRUE(reg.received(challengeFor(reg.registrations[0], 1), clock.now()).empty());
    EXPECT_EQ(reg.answers, 0);
    EXPECT_TRUE(reg.registrations[0].sent.empty());  // pruned
    auto forged = ackFor(reg.registrations[0], 1);
    forged.back() ^= 1;
    EXPECT_TRUE(reg.received(forged, clock.now()).empty());
    EXPECT_TRUE(reg.received(Bytes(19, 0), clock.now()).empty());
    EXPECT_EQ(reg.answers, 0);
}

TEST(VoruRegistrar, NotHeldRemovesOnlyThatRegistrationAndBacksOff) {
    auto reg = registrar(0.5);
    Clock clock;
    registerOnce(reg, clock, 0xA1);
    reg.received(ackFor(reg.registrations[0], 1), clock.now());
    ASSERT_TRUE(reg.registrations[0].routed);
    reg.devicesChanged(clock.now());
    clock.advance(1'000);
    registerOnce(reg, clock, 0xA2);
    ASSERT_EQ(reg.registrations.size(), 2u);

    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        // Refers into the vector and is dangling once received() removes that entry, so the checks
        // after the call go through index 0.
        const auto& fresh = reg.registrations.back();
        reg.received(ackFor(fresh, fresh.nextCounter - 1, false), clock.now());
        ASSERT_EQ(reg.registrations.size(), 1u);
        EXPECT_EQ(reg.registrations[0].handle, Bytes(16, 0xA1));  // the held one stays
        EXPECT_TRUE(reg.registrations[0].routed);
        // Each round is granted before it is refused, so a grant alone does not reset the count.
        EXPECT_EQ(reg.failures, round);
        EXPECT_EQ(reg.lastFailure, VoruFailure::overCapacity);
        EXPECT_TRUE(reg.wanted.contains(registrarDay));
        EXPECT_GE(reg.dueAt, clock.uptime + 5'000);
        EXPECT_TRUE(registersOf(reg.tick(clock.advance(4'999), true)).empty());
        clock.advance(1);
        registerOnce(reg, clock, static_cast<std::uint8_t>(0xB0 + round));
    }
}

TEST(VoruRegistrar, AnOlderRegistrationsAcknowledgementsKeepTheBackoffAndTheFailure) {
    auto reg = registrar(0.5);  // jitter 1.0: the table's delays exactly
    Clock clock;
    registerOnce(reg, clock, 0xA1);
    reg.received(ackFor(reg.registrations[0], 1), clock.now());
    ASSERT_TRUE(reg.registrations[0].routed);
    reg.devicesChanged(clock.now());

    // Fails the next attempt once it is due; answers the held registration's keepalives meanwhile.
    auto failNext = [&] {
        clock.advance(reg.dueAt - clock.uptime);
        const auto actions = reg.tick(clock.now(), true);
        const auto attempts = registersOf(actions);
        ASSERT_EQ(attempts.size(), 1u);
        for (const auto& keepalive : sendsOf(actions))
            reg.received(ackFor(reg.registrations[0], counterOf(keepalive)), clock.now());
        reg.failed(attempts[0].attempt, VoruFailure::serverError, clock.now());
    };
    for (const std::uint64_t delay : {5'000u, 10'000u, 20'000u}) {
        failNext();
        EXPECT_EQ(reg.dueAt, clock.uptime + delay);
    }
    // The fourth attempt goes out together with the held registration's routine keepalive, acknowledged
    // before the attempt fails.
    failNext();
    // This attempt ran 36 s after the first registration, so the keepalive due at 25 s was still
    // waiting to go with it. Its acknowledgement left the count alone: the fourth failure waits 5
    // * 8 = 40 s.
    EXPECT_EQ(reg.failures, 4);
    EXPECT_EQ(reg.dueAt, clock.uptime + 40'000);
    EXPECT_EQ(reg.lastFailure, VoruFailure::serverError);
    EXPECT_EQ(reg.registrations[0].handle, Bytes(16, 0xA1));

    // A registration made after the failures began, once held, ends them.
    clock.advance(reg.dueAt - clock.uptime);
    registerOnce(reg, clock, 0xA2);
    auto& fresh = reg.registrations.back();
    // nextCounter is the number for the next keepalive, so one less names the latest sent.
    reg.received(ackFor(fresh, fresh.nextCounter - 1), clock.now());
    EXPECT_EQ(reg.failures, 0);
    EXPECT_FALSE(reg.lastFailure);
    ASSERT_EQ(reg.registrations.size(), 1u);
    EXPECT_EQ(reg.registrations[0].handle, Bytes(16, 0xA2));
}

TEST(VoruRegistrar, RateLimitSurvivesWakeNetworkChangeAcknowledgementAndLoss) {
    auto reg = registrar(1.0);
    Clock clock;
    registerOnce(reg, clock, 0xA1);
    reg.devicesChanged(clock.now());
    clock.advance(1'000);
    const auto attempt = registersOf(reg.tick(clock.now(), true));
    ASSERT_EQ(attempt.size(), 1u);
    reg.failed(attempt[0].attempt, VoruFailure::rateLimited, clock.now());
    // 60 s for the first rate limit, times 1.2 for a random number of 1.0.
    const std::uint64_t until = clock.uptime + 72'000;
    EXPECT_EQ(reg.dueAt, until);

    // The older registration's acknowledgement says nothing of the refused one: the failure stands.
    reg.received(ackFor(reg.registrations[0], 1), clock.now());
    EXPECT_EQ(reg.lastFailure, VoruFailure::rateLimited);
    reg.wake(clock.advance(1'000));
    EXPECT_EQ(reg.dueAt, until);
    reg.networkChanged(clock.advance(1'000), true);
    EXPECT_EQ(reg.dueAt, until);
    // The held registration goes quiet and is lost: the loss does not bring the next attempt forward.
    for (int i = 0; i < 3; ++i) reg.tick(clock.advance(i == 0 ? 0 : 25'000), false);
    // Keepalives left at 0, 25 and 50 s of this stretch, so this is 55 s; with the two seconds
    // before it, 57 of the 72 s are over and `until` still lies ahead.
    reg.tick(clock.advance(5'000), false);
    EXPECT_TRUE(reg.registrations.empty());
    EXPECT_EQ(reg.dueAt, until);
    clock.uptime = until - 1;
    EXPECT_TRUE(registersOf(reg.tick(clock.now(), true)).empty());
    clock.uptime = until;
    EXPECT_EQ(registersOf(reg.tick(clock.now(), true)).size(), 1u);
}

TEST(VoruRegistrar, NetworkChangeResetsBackoffOnlyForANewAddress) {
    auto reg = registrar(0.5);
    Clock clock;
    for (int i = 0; i < 3; ++i) {
        const auto attempt = registersOf(reg.tick(clock.now(), true));
        ASSERT_EQ(attempt.size(), 1u);
        reg.failed(attempt[0].attempt, VoruFailure::serverError, clock.now());
        // Jumps straight to each due time, so the delays of 5, 10 and 20 s pass and the fourth
        // failure meets 40 s.
        clock.uptime = reg.dueAt;
    }
    const auto attempt = registersOf(reg.tick(clock.now(), true));
    reg.failed(attempt[0].attempt, VoruFailure::serverError, clock.now());
    EXPECT_EQ(reg.dueAt, clock.uptime + 40'000);
    // The flag tells whether the address is new. Without one the back-off stays; with one the
    // count is cleared and the next attempt is due after 1 s instead of 40 s.
    reg.networkChanged(clock.now(), false);
    EXPECT_EQ(reg.failures, 4);
    EXPECT_EQ(reg.dueAt, clock.uptime + 40'000);
    reg.networkChanged(clock.now(), true);
    EXPECT_EQ(reg.failures, 0);
    EXPECT_EQ(reg.dueAt, clock.uptime + 1'000);
}

TEST(VoruRegistrar, ShortLeaseIsRenewedBeforeItEnds) {
    auto reg = registrar();
    Clock clock;
    // The host's clock runs 10 minutes fast; the service leases one hour.
    const auto attempt = registersOf(reg.tick(clock.now(), true));
    // Server time is handed over with the grant so that the lease can be measured as a length,
    // here one hour, rather than against a host clock ten minutes ahead.
    const std::uint64_t serverNow = clock.wall - 600'000;
    reg.registered(attempt[0].attempt, VoruHandle{Bytes(16, 0xA1), (serverNow + 3'600'000) / 1000}, serverNow,
                   clock.now());
    reg.tick(clock.advance(1'000), true);
    ASSERT_EQ(reg.registrations.size(), 1u);
    EXPECT_TRUE(reg.wanted.empty());

    // Renewal is due ten minutes before the lease ends, 3'000'000 ms after the grant. With the
    // 1'000 ms already gone this stops 1 ms short of that; going by the fast host clock it would
    // have come ten minutes sooner.
    clock.advance(3'600'000 - 600'000 - 1'000 - 1);
    reg.received(ackFor(reg.registrations[0], reg.registrations[0].nextCounter - 1), clock.now());
    EXPECT_TRUE(registersOf(reg.tick(clock.now(), true)).empty());
    const auto renewal = registersOf(reg.tick(clock.advance(1), true));
    ASSERT_EQ(renewal.size(), 1u);
    EXPECT_EQ(renewal[0].day, registrarDay);
    reg.registered(renewal[0].attempt, VoruHandle{Bytes(16, 0xA2), (clock.wall + R::dayMillis) / 1000},
                   clock.wall, clock.now());
    reg.tick(clock.advance(600'000), true);
    ASSERT_EQ(reg.registrations.size(), 1u);  // the old lease ended
    EXPECT_EQ(reg.registrations[0].handle, Bytes(16, 0xA2));
    EXPECT_FALSE(reg.inFlight);
}

TEST(VoruRegistrar, MidnightDoesNotRegisterADayAlreadyCovered) {
    auto reg = registrar(0.0);
    Clock clock;
    clock.wall = midnight + 82'000'000;
    registerOnce(reg, clock, 0xA1, 2 * R::dayMillis);
    clock.wall = midnight + R::tomorrowFrom;
    const auto tomorrow = registersOf(reg.tick(clock.now(), true));
    ASSERT_EQ(tomorrow.size(), 1u);
    EXPECT_EQ(tomorrow[0].day, registrarDay + 1);
    reg.registered(tomorrow[0].attempt, VoruHandle{Bytes(16, 0xA2), (clock.wall + 2 * R::dayMillis) / 1000},
                   clock.wall, clock.now());
    // Tomorrow has become today with a registration made an hour before, so the change of day must
    // not ask for another.
    clock.wall = midnight + R::dayMillis;
    clock.uptime += 3'600'000;
    const auto actions = reg.tick(clock.now(), true);
    EXPECT_TRUE(registersOf(actions).empty());
    EXPECT_TRUE(reg.wanted.empty());
}

TEST(VoruRegistrar, NoSecretsKeepsADayADeviceChangeAdded) {
    for (const bool changed : {false, true}) {
        SCOPED_TRACE(changed);
        auto reg = registrar();
        Clock clock;
        const auto attempt = registersOf(reg.tick(clock.now(), true));
        if (changed) reg.devicesChanged(clock.now());
        reg.noSecrets(attempt[0].attempt);
        EXPECT_TRUE(reg.noDevices);
        EXPECT_FALSE(reg.inFlight);
        EXPECT_EQ(reg.wanted.contains(registrarDay), changed);
    }
}

TEST(VoruRegistrar, WakeRestartsKeepaliveState) {
    auto reg = registrar();
    Clock clock;
    registerOnce(reg, clock);
    reg.received(ackFor(reg.registrations[0], 1), clock.now());
    reg.tick(clock.advance(25'000), false);
    reg.wake(clock.advance(3'600'000));
    const auto& r = reg.registrations[0];
    EXPECT_EQ(r.handle, Bytes(16, 0xAA));
    EXPECT_TRUE(r.sent.empty());
    EXPECT_FALSE(r.lastSent);
    EXPECT_FALSE(r.routed);
    EXPECT_EQ(r.unacked, 0);
    // Counters 1 and 2 are used, and waking does not start them over, though the records of what
    // was sent and answered are cleared.
    EXPECT_EQ(r.nextCounter, 3u);
    EXPECT_TRUE(reg.wanted.contains(registrarDay));
}

TEST(VoruRegistrar, ProbeSendsForTodaysLatest) {
    auto reg = registrar();
    Clock clock;
    // Nothing to probe with before the first grant. Afterwards a probe sends counter 2 at once,
    // without waiting for the 25 s of the routine keepalive.
    EXPECT_TRUE(reg.probe(clock.now()).empty());
    registerOnce(reg, clock);
    const auto sent = sendsOf(reg.probe(clock.now()));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(counterOf(sent[0]), 2u);
}

}  // namespace
}  // namespace velmor::reach
