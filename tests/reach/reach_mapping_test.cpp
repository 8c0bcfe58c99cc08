/*
 * Drives a ReachMapping through demands and sessions while a scripted router and a hand-moved
 * clock stand in for the network and time. A demand or a live session is a need: it has the
 * mapping ask the router for a lease, and a loop that sleeps on the clock then renews, retries or
 * releases it. What the router grants is published in the shared reply state and withdrawn on
 * release or turn-off. Each test moves the clock in whole seconds and reads back when the router
 * was asked and which leases it was given back.
 */
#include "kit/reach/reach_mapping.hpp"

#include <gtest/gtest.h>

#include "tests/reach/reach_actor_support.hpp"

using namespace velmor::reach;
using namespace velmor::reach::testing;
using namespace std::chrono_literals;

namespace {

struct MappingRig {
    asio::io_context io;
    HandClock clock;
    std::shared_ptr<ScriptedRouter> router = std::make_shared<ScriptedRouter>();
    std::shared_ptr<ReachReplyState> reply = std::make_shared<ReachReplyState>();
    std::shared_ptr<ReachMapping> mapping;
    // Copies the clock's first reading, so it must be declared after clock.
    TimePoint start = clock.now;

    MappingRig() {
        router->clock = &clock;
        // Replaces just the time source and the sleep. The retry and renewal spacing that the
        // tests count on are the defaults of Timing.
        ReachMapping::Timing timing;
        timing.now = clock.clock();
        timing.sleep = clock.sleep();
        mapping = ReachMapping::make(io.get_executor(), router, 47999, reply, timing);
    }
    ~MappingRig() {
        // Null when a test has given the mapping up itself.
        if (mapping) settle(io, mapping->turnOff());
        if (router->gate) router->gate->resolveValue(true);
        clock.cancelAll(io);
    }
    void advance(std::chrono::seconds by) { clock.advance(io, by); }
    std::vector<long> askedAt() const {
        std::vector<long> out;
        for (auto t : router->asked) out.push_back(static_cast<long>(clock.secondsSince(start, t).count()));
        return out;
    }
    ReachMapping::State state() { return settle(io, mapping->state()); }
    std::optional<velmor::protocol::ReachEndpoint> published() const { return reply->current().mapping; }
};

}  // namespace

TEST(ReachMapping, RefusalsAreRetriedFiveSecondsApartThreeTimesThenEveryMinute) {
    MappingRig rig;
    rig.router->grantByDefault = false;
    settle(rig.io, rig.mapping->sessionStarted());  // a live session keeps the need up
    rig.advance(200s);
    // Four requests 5 s apart, at 0, 5, 10 and 15, then one a minute: 75, 135 and 195 lie within
    // the 200 s, which makes seven refusals.
    EXPECT_EQ(rig.askedAt(), (std::vector<long>{0, 5, 10, 15, 75, 135, 195}));
    const auto s = rig.state();
    EXPECT_EQ(s.refusals, 7);
    EXPECT_TRUE(s.lastRequestRefused);
    EXPECT_FALSE(s.isMapped());
    EXPECT_TRUE(rig.router->released.empty());

    // One grant resets the spacing to a minute.
    rig.router->grantByDefault = true;
    // Moves from 200 s to 320 s. The request at 255 s is granted and its renewal follows at 315 s.
    rig.advance(60s + 60s);
    EXPECT_EQ(rig.askedAt().back() - rig.askedAt()[rig.askedAt().size() - 2], 60);
    EXPECT_EQ(rig.published(), rig.router->external);
}

// Turning off does not leave the renewal waiting for its next turn: its wait ends at once, and nothing of
// the mapping is held once turnOff returns.
TEST(ReachMapping, TurningOffEndsTheRenewalAtOnce) {
    MappingRig rig;
    settle(rig.io, rig.mapping->demand());
    ASSERT_EQ(rig.clock.sleepers.size(), 1u);  // the renewal's wait for its next turn
    settle(rig.io, rig.mapping->turnOff());
    EXPECT_TRUE(rig.clock.sleepers.empty());
    EXPECT_EQ(rig.router->released, (std::vector<std::uint64_t>{1}));
    // Takes the rig's reference away; the weak pointer expires only if no coroutine of the mapping
    // still holds one.
    std::weak_ptr<ReachMapping> held = std::exchange(rig.mapping, nullptr);
    EXPECT_TRUE(held.expired());
}

TEST(ReachMapping, EveryRequestAsksATwoMinuteLease) {
    MappingRig rig;
    settle(rig.io, rig.mapping->demand());
    rig.advance(50s);
    // Without this second need the mapping would be given back at 60 s instead of renewed, and
    // there would be one request to check, not two.
    settle(rig.io, rig.mapping->demand());
    rig.advance(30s);
    ASSERT_EQ(rig.router->ttls.size(), 2u);
    for (auto ttl : rig.router->ttls) EXPECT_EQ(ttl, 120u);
}

TEST(ReachMapping, AnIdleMappingIsReleasedByItsLeaseBetweenOneAndTwoMinutesAfterTheLastNeed) {
    struct Case {
        std::vector<long> needs;  // seconds after the start
        long releasedAt;
    };
    // The loop looks once a minute whether there was a need since its last turn. With needs at 0
    // and 30 s it renews at 60 s and releases at 120 s, 90 s after the last need; with 59 s in
    // place of 30 it is 61 s.
    for (const auto& c : {Case{{0}, 60}, Case{{0, 30}, 120}, Case{{0, 59}, 120}, Case{{0, 45}, 120}}) {
        MappingRig rig;
        long t = 0;
        std::optional<long> releasedAt;
        for (auto need : c.needs) {
            rig.advance(std::chrono::seconds(need - t));
            t = need;
            settle(rig.io, rig.mapping->demand());
        }
        EXPECT_EQ(rig.published(), rig.router->external);
        // One-second steps give the release to the second; the bound of 300 s ends the loop if no
        // release comes.
        while (t < 300 && !releasedAt) {
            rig.advance(1s);
            ++t;
            if (!rig.router->released.empty()) releasedAt = t;
        }
        EXPECT_EQ(releasedAt, c.releasedAt);
        // nextLease - 1 is the lease granted last: 1 in the first case, 2 in the others, which
        // renewed once. The lease replaced by the renewal is not released.
        EXPECT_EQ(rig.router->released, (std::vector<std::uint64_t>{rig.router->nextLease - 1}));
        EXPECT_EQ(rig.published(), std::nullopt);
        EXPECT_FALSE(rig.state().isMapped());
    }
}

TEST(ReachMapping, ALiveSessionKeepsRenewingUntilItEnds) {
    MappingRig rig;
    settle(rig.io, rig.mapping->sessionStarted());  // nothing mapped: the session asks at once
    EXPECT_EQ(rig.askedAt(), (std::vector<long>{0}));
    rig.advance(600s);
    // One request at the start and one for each of the ten minutes.
    EXPECT_EQ(rig.askedAt().size(), 11u);
    EXPECT_TRUE(rig.router->released.empty());
    EXPECT_EQ(rig.state().liveSessions, 1);

    settle(rig.io, rig.mapping->sessionEnded());
    settle(rig.io, rig.mapping->sessionEnded());  // never below 0
    EXPECT_EQ(rig.state().liveSessions, 0);
    rig.advance(59s);
    EXPECT_TRUE(rig.router->released.empty());
    rig.advance(61s);
    EXPECT_EQ(rig.router->released.size(), 1u);
}

TEST(ReachMapping, AGrantArrivingAfterTurnOffIsReleasedAndNeverPublished) {
    MappingRig rig;
    rig.router->gate = std::make_shared<velmor::support::OneShot<bool>>();
    // Spawned, not settled: settle would end up blocking in get() for an answer that waits on the
    // gate below.
    auto demanded = asio::co_spawn(rig.io, rig.mapping->demand(), asio::use_future);
    pollAll(rig.io);
    ASSERT_EQ(rig.router->asked.size(), 1u);
    // Returns while the demand's request is still held by the router. The late grant is then given
    // back by the demand's own path.
    settle(rig.io, rig.mapping->turnOff());
    rig.router->gate->resolveValue(true);
    pollAll(rig.io);
    demanded.get();
    EXPECT_EQ(rig.router->released, (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(rig.published(), std::nullopt);
    EXPECT_FALSE(rig.state().isMapped());

    // Later needs complete without error but ask the router nothing, so the count stays at 1.
    settle(rig.io, rig.mapping->demand());  // off for good
    settle(rig.io, rig.mapping->sessionStarted());
    rig.advance(120s);
    EXPECT_EQ(rig.router->asked.size(), 1u);
}

// The request a starting session makes is not awaited by the session; turning off waits for the router's
// answer to it and gives the grant back before it returns.
TEST(ReachMapping, TurningOffWaitsForTheRequestASessionStarted) {
    MappingRig rig;
    rig.router->gate = std::make_shared<velmor::support::OneShot<bool>>();
    // Completes although the gate is closed, since the session does not wait for the router.
    settle(rig.io, rig.mapping->sessionStarted());
    ASSERT_EQ(rig.router->asked.size(), 1u);
    auto turnedOff = asio::co_spawn(rig.io, rig.mapping->turnOff(), asio::use_future);
    pollAll(rig.io);
    EXPECT_NE(turnedOff.wait_for(std::chrono::seconds(0)), std::future_status::ready)
        << "turned off while the router still held the request";
    rig.router->gate->resolveValue(true);
    pollAll(rig.io);
    ASSERT_EQ(turnedOff.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    turnedOff.get();
    EXPECT_EQ(rig.router->released, (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(rig.published(), std::nullopt);
}

TEST(ReachMapping, ADemandWhileMappedAsksNothingAndKeepsOneLoop) {
    MappingRig rig;
    settle(rig.io, rig.mapping->demand());
    settle(rig.io, rig.mapping->demand());
    settle(rig.io, rig.mapping->demand());
    EXPECT_EQ(rig.router->asked.size(), 1u);
    // A second loop would show up here as a second sleeper.
    EXPECT_EQ(rig.clock.sleepers.size(), 1u);
}

TEST(ReachMapping, TheRoutersAnswerOnlyChangesTheRefusedFlag) {
    MappingRig rig;
    settle(rig.io, rig.mapping->sessionStarted());
    pollAll(rig.io);
    // A refusal reported from outside sets the flag alone: the count of refusals and the lease
    // stay as they are, until the next granted renewal clears the flag.
    settle(rig.io, rig.mapping->routerAnswered(false));
    auto s = rig.state();
    EXPECT_TRUE(s.lastRequestRefused);
    EXPECT_EQ(s.refusals, 0);
    EXPECT_TRUE(s.isMapped());
    rig.advance(60s);  // the renewal was granted
    EXPECT_FALSE(rig.state().lastRequestRefused);
}
