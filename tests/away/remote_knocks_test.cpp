/*
 * Checks how sealed knocks and their replies are matched, and how received datagrams reach the
 * coroutines waiting for them. The knock tests seal a knock, build a reply from its bytes with
 * sealReply and pass that to accept, varying source, key, age or timestamp. The inbox tests start
 * waiters on an io_context and poll it before delivering, since a waiter is registered once its
 * coroutine has run. Time comes from a VirtualClock, so limits of several seconds need no real
 * waiting.
 */
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "kit/away/remote_inbox.hpp"
#include "kit/away/remote_knocks.hpp"
#include "tests/away/away_test_support.hpp"

namespace velmor::away {
namespace {

using namespace testing;

KnockReply replyWith(std::vector<KnockReply::Candidate> candidates = {{KnockReply::Origin::reflected,
                                                                       endpoint({198, 18, 0, 2}, 47860)}}) {
    KnockReply reply;
    reply.routerKind = RouterKind::endpointIndependent;
    reply.candidates = std::move(candidates);
    return reply;
}

// One RemoteKnocks covers one dial and remembers an acceptance, so a test that needs several
// independent verdicts has to make its own, as SkewTable does.
struct KnocksFixture : ::testing::Test {
    // Must stay above knocks, whose initializer calls clock->reader(); members are built in
    // declaration order.
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    RemoteKnocks knocks{testKey(), 10'000, clock->reader()};
    std::vector<KnockCandidate> candidates{{KnockCandidate::Kind::quic, endpoint({81, 2, 3, 4}, 5000)}};

    // Dereferences the result of seal unchecked, so the arguments must be ones it can seal. The
    // knock names voruA, which is also the default source in datagram().
    Bytes knock() { return *knocks.seal(RouterKind::none, candidates, std::nullopt, {voruA}); }
    RemoteDatagram datagram(Bytes bytes, KnockCandidate::Kind port = KnockCandidate::Kind::quic,
                            ReachEndpoint from = voruA) {
        return RemoteDatagram{port, from, std::move(bytes)};
    }
};

TEST_F(KnocksFixture, RefusalTable) {
    const auto first = knock();
    const auto good = sealReply(testKey(), first, replyWith(), noon);
    struct Case {
        const char* name;
        RemoteDatagram datagram;
    };
    // One byte short of the 52 that the case name gives as the minimum.
    Bytes shortOne(good.begin(), good.begin() + 51);
    Bytes otherMagic = good;
    otherMagic[3] = '2';
    const Case refused[] = {
        {"video socket", datagram(good, KnockCandidate::Kind::video)},
        {"other source", datagram(good, KnockCandidate::Kind::quic, endpoint({198, 18, 0, 11}, 443))},
        {"under 52 bytes", datagram(shortOne)},
        {"other magic", datagram(otherMagic)},
        {"other key", datagram(sealReply(testKey(8), first, replyWith(), noon))},
    };
    // The refusals run before the good reply: once a reply is accepted everything later is
    // refused, and these cases would then pass for the wrong reason.
    for (const auto& c : refused) EXPECT_FALSE(knocks.accept(c.datagram)) << c.name;
    EXPECT_EQ(knocks.clockSkew(), 0);
    EXPECT_TRUE(knocks.accept(datagram(good)));
    EXPECT_TRUE(knocks.accepted());
    // Every later reply of the dial is refused, even a valid one.
    const auto second = knock();
    // Key, source and timestamp are all right here, so the earlier acceptance is what refuses it.
    EXPECT_FALSE(knocks.accept(datagram(sealReply(testKey(), second, replyWith(), noon))));
    EXPECT_EQ(knocks.sentCount(), 2);
}

TEST_F(KnocksFixture, RepliesMatchTheirOwnKnock) {
    const auto first = knock();
    const auto second = knock();
    // Sealing a second knock must not displace the first: a reply to the older one still counts.
    auto forFirst = sealReply(testKey(), first, replyWith(), noon);
    EXPECT_TRUE(knocks.accept(datagram(forFirst)));
    (void)second;
}

TEST_F(KnocksFixture, ReplyAfterLifetimeRefused) {
    const auto first = knock();
    asio::io_context context;
    bool slept = false;
    asio::co_spawn(context, [&]() -> asio::awaitable<void> {
        // One millisecond past the 10'000 given to knocks.
        co_await clock->sleep(std::chrono::milliseconds(10'001));
        slept = true;
    }, asio::detached);
    ASSERT_TRUE(clock->runUntil(context, [&] { return slept; }));
    // Stamped with the advanced clock, so the reply itself is fresh and the age of the knock is
    // what refuses it.
    EXPECT_FALSE(knocks.accept(datagram(sealReply(testKey(), first, replyWith(), clock->now().wallMillis))));
}

TEST_F(KnocksFixture, SkewTable) {
    struct Case {
        std::int64_t offset;
        bool accepted;
        int skew;
    };
    // Offsets are milliseconds from noon: two minutes either way is accepted, 121 seconds is
    // refused and counted as skew.
    const Case cases[] = {{120'000, true, 0}, {-120'000, true, 0}, {121'000, false, 1}, {-121'000, false, 1}};
    for (const auto& c : cases) {
        RemoteKnocks fresh(testKey(), 10'000, clock->reader());
        const auto k = *fresh.seal(RouterKind::none, candidates, std::nullopt, {voruA});
        const auto reply = sealReply(testKey(), k, replyWith(), noon + c.offset);
        EXPECT_EQ(fresh.accept(datagram(reply)), c.accepted) << c.offset;
        // In the accepted rows the dial is already over; in the skewed rows the repeat is refused
        // again while the count stays at 1.
        EXPECT_FALSE(fresh.accept(datagram(reply)));  // twice: counted once
        EXPECT_EQ(fresh.clockSkew(), c.skew) << c.offset;
    }
}

TEST(RemoteInboxTest, OldestMatchingWaiterTakesTheDatagram) {
    auto clock = std::make_shared<VirtualClock>();
    auto inbox = RemoteInbox::make(clock->sleeper());
    asio::io_context context;
    std::vector<std::pair<int, bool>> results;
    int registered = 0;
    const auto any = [](const RemoteDatagram&) { return true; };
    for (int i = 0; i < 2; ++i) {
        asio::co_spawn(context, [&, i]() -> asio::awaitable<void> {
            // Waiter 0 allows 1 s and waiter 1 allows 2 s, and both match anything, so order of
            // registration decides who gets the single datagram.
            const auto got = co_await inbox->next(std::chrono::seconds(1 + i), any, [&] { ++registered; });
            results.emplace_back(i, got.has_value());
        }, asio::detached);
    }
    // Runs both coroutines up to their wait; a delivery before this would find nobody registered.
    context.poll();
    EXPECT_EQ(registered, 2);
    inbox->deliver(RemoteDatagram{KnockCandidate::Kind::quic, voruA, {1}});
    ASSERT_TRUE(clock->runUntil(context, [&] { return results.size() == 2; }));
    EXPECT_EQ(results[0], std::make_pair(0, true));
    EXPECT_EQ(results[1], std::make_pair(1, false));  // timed out after 2 s
    EXPECT_EQ(clock->elapsed(), 2000u);
}

TEST(RemoteInboxTest, CancelledWaiterGivesNothingAndLateTimeOutDoesNothing) {
    auto clock = std::make_shared<VirtualClock>();
    auto inbox = RemoteInbox::make(clock->sleeper());
    asio::io_context context;
    asio::cancellation_signal signal;
    std::optional<bool> result;
    int registered = 0;
    signal.emit(asio::cancellation_type::terminal);  // nothing connected yet: no effect
    asio::co_spawn(context, [&]() -> asio::awaitable<void> {
        const auto got = co_await inbox->next(std::chrono::seconds(5), [](const RemoteDatagram&) { return true; },
                                              [&] { ++registered; });
        // A cancelled wait comes back as an empty optional, not as an exception, or result would
        // stay unset.
        result = got.has_value();
    }, asio::bind_cancellation_slot(signal.slot(), asio::detached));
    context.poll();
    signal.emit(asio::cancellation_type::terminal);
    ASSERT_TRUE(clock->runUntil(context, [&] { return result.has_value(); }));
    EXPECT_FALSE(*result);
    EXPECT_EQ(registered, 1);
    inbox->deliver(RemoteDatagram{KnockCandidate::Kind::quic, voruA, {1}});  // nobody waits: dropped
    // The predicate never holds, so this just lets anything still pending run out; false is the
    // expected answer.
    ASSERT_TRUE(clock->runUntil(context, [] { return false; }) == false);
    EXPECT_LT(clock->elapsed(), 5000u);  // the waiter's timer was cancelled, not left to fire
}

}  // namespace
}  // namespace velmor::away
