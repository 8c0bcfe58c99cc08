/*
 * Drives VoruClient against an in-memory service with clocks moved by hand. Rig supplies the
 * secrets, the reflected address and the send hook, and the tests look at what the service was
 * asked and what was sent. Apart from the tick loop test, clients are started without a period, so
 * due work is done by calling step() after advance(). A registration yields a key and a handle;
 * challenge() and ack() build the service's answers from them, and received() or offer() delivers
 * those. Replies still held must finish before the client can stop, which Rig's destructor sees
 * to.
 */
#include "kit/reach/voru_client.hpp"

#include <deque>
#include <future>
#include <stdexcept>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>

#include "kit/protocol/voru_keepalive.hpp"
#include "tests/reach/voru_test_support.hpp"
#include "tests/support/run_until.hpp"
#include "tests/support/slow_cancelled_sleep.hpp"

namespace velmor::reach {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using protocol::ReachEndpoint;
using protocol::VoruKeepalive;
using testing::counterOf;
using testing::handleOf;

constexpr std::uint32_t clientDay = 20454;
// Milliseconds since the epoch: 20454 × 86,400,000 + 43,200,000 = 1,767,268,800,000. Noon leaves
// twelve hours to either day boundary, so the advances of a minute or so in these tests never
// change the day.
constexpr std::uint64_t clientNoon = std::uint64_t{clientDay} * 86'400'000 + 43'200'000;

ReachEndpoint endpoint(std::uint8_t last, std::uint16_t port) {
    return *ReachEndpoint::normalizing(std::array<std::uint8_t, 4>{198, 51, 100, last}, port);
}

const ReachEndpoint serviceA = endpoint(1, 443);
const ReachEndpoint serviceB = endpoint(2, 443);
const ReachEndpoint publicEndpoint = endpoint(50, 40000);

// A service whose answers the test sets; registration replies can be held until the test releases them.
struct FakeService : VoruService {
    std::optional<VoruAddresses> addresses = VoruAddresses{serviceA, serviceB};
    int resolves = 0;
    struct Call {
        std::uint32_t day;
        std::vector<Bytes> secrets;
        Bytes key;
    };
    std::vector<Call> calls;
    std::deque<VoruReply> replies;  // next replies; a fresh handle when empty
    bool hold = false;
    support::EventStream<VoruReply> held;
    int heldReturned = 0;  // held calls that have answered their caller
    // Goes up with each fresh reply, so two registrations in one test get different handles.
    std::uint8_t nextHandle = 0x10;

    asio::awaitable<std::optional<VoruAddresses>> resolve(VoruServiceRegion) override {
        ++resolves;
        co_return addresses;
    }
    asio::awaitable<VoruReply> registerDay(VoruServiceRegion, std::uint32_t day, std::vector<Bytes> secrets,
                                           Bytes key) override {
        // Recorded before the reply can be held, so a test can see that a registration is under
        // way while it is still unanswered.
        calls.push_back({day, std::move(secrets), std::move(key)});
        if (hold) {
            // Like an HTTPS request already under way: it ends by itself, not when its caller stops.
            co_await asio::this_coro::reset_cancellation_state(
                [](asio::cancellation_type) { return asio::cancellation_type::none; });
            auto reply = co_await held.next();
            ++heldReturned;
            // Finishing the stream without a reply ends a held call as a network failure, which
            // lets Rig's destructor release it.
            co_return reply ? *reply : VoruReply{VoruFailure::network, std::nullopt};
        }
        if (!replies.empty()) {
            auto reply = replies.front();
            replies.pop_front();
            co_return reply;
        }
        // The handle carries a time in seconds, two days after clientNoon, while the service's
        // clock beside it is in milliseconds.
        co_return VoruReply{VoruHandle{Bytes(16, nextHandle++), clientNoon / 1000 + 2 * 86'400}, clientNoon};
    }
    asio::awaitable<VoruReply> registerPairing(VoruServiceRegion, protocol::TypedPairingKeys,
                                               Bytes) override {
        co_return VoruReply{VoruFailure::badRequest, std::nullopt};
    }
};

// Owns the event loop, the fake service and the values the client reads through its hooks. The
// hooks capture this, so a Rig must stay where it was built and outlive its client. Nothing runs
// on io until run() or wait() drives it.
struct Rig {
    asio::io_context io;
    std::shared_ptr<FakeService> service = std::make_shared<FakeService>();
    ReachNow now{clientNoon, 10'000'000};
    // A second clock that tests can move by less than now; the gap between the two is how the
    // client notices that the computer slept.
    std::uint64_t awake = 5'000'000;
    std::vector<Bytes> secrets{Bytes(32, 0x51)};
    int secretsAsked = 0;
    std::optional<ReachEndpoint> mapped = publicEndpoint;
    int reflections = 0;
    std::vector<std::pair<Bytes, ReachEndpoint>> sent;
    std::shared_ptr<VoruClient> client;

    explicit Rig(support::Sleep sleep = {}) {
        VoruClient::Hooks hooks;
        // An empty sleep leaves the hook's default in place; the tick loop test passes its own.
        if (sleep) hooks.sleep = std::move(sleep);
        hooks.secrets = [this](std::uint32_t) -> asio::awaitable<std::vector<Bytes>> {
            ++secretsAsked;
            co_return secrets;
        };
        hooks.known = [this](VoruServiceRegion,
                             VoruAddresses) -> asio::awaitable<std::optional<ReachEndpoint>> {
            ++reflections;
            co_return mapped;
        };
        hooks.send = [this](std::span<const std::uint8_t> bytes, const ReachEndpoint& to) {
            sent.emplace_back(Bytes(bytes.begin(), bytes.end()), to);
        };
        hooks.now = [this] { return now; };
        hooks.awake = [this] { return awake; };
        // A constant in place of randomness makes any delay the client derives from it the same in
        // every run.
        hooks.random = [] { return 0.5; };
        VoruServiceSettings settings;
        settings.domain = "voru.test";
        client = VoruClient::make(io.get_executor(), service, VoruServiceRegion::all(settings), hooks);
    }
    // The order matters: held calls are released, the client stops, and it is destroyed while the
    // captured members still exist. The last run lets handlers left on io finish before io itself
    // goes.
    ~Rig() {
        // A held call answers first: the stop waits for it.
        service->held.finish();
        run(client->stop());
        client.reset();
        io.restart();
        io.run();
    }

    template <class T>
    T run(asio::awaitable<T> work) {
        auto result = asio::co_spawn(io, std::move(work), asio::use_future);
        return wait(result);
    }
    template <class T>
    T wait(std::future<T>& result) {
        const auto ended = [&] { return result.wait_for(0s) == std::future_status::ready; };
        // Bounds the wait, so work that never ends becomes a test failure with a message instead
        // of a hang.
        if (!velmor::testing::runUntil(io, ended, 60s, 5ms)) {
            throw std::runtime_error("the client's work did not end");
        }
        // An io_context that ran out of work stays stopped until it is restarted. The poll then
        // runs handlers that are already due, such as sends that follow the awaited result,
        // without waiting for timers.
        io.restart();
        io.poll();
        return result.get();
    }
    // With one argument both clocks move alike. With two, the second is the time spent awake:
    // advance(31'000, 1'000) stands for 30 s of sleep.
    void advance(std::uint64_t ms, std::optional<std::uint64_t> awakeMs = {}) {
        now = now.advanced(ms);
        awake += awakeMs.value_or(ms);
    }
    void step() { run(client->step()); }
    VoruStatus status() { return run(client->status()); }
    VoruClient::Region region() { return run(client->regions()).at(0); }
    // Gives a reference into r, so with a temporary such as region() it is valid until the end of
    // that expression; callers that need it longer copy it. There must be at least one
    // registration.
    const VoruRegistrar::Registration& latest(const VoruClient::Region& r) {
        return r.registrar.registrations.back();
    }
};

// Made with the registration's own key and handle. The counter names the keepalive being answered;
// one that was never sent is ignored.
Bytes challenge(const VoruRegistrar::Registration& r, std::uint64_t counter) {
    VoruKeepalive::Cookie cookie{};
    cookie.fill(0x3C);
    const auto d = VoruKeepalive::challenge(r.key, handleOf(r), counter, cookie);
    return {d.begin(), d.end()};
}

Bytes ack(const VoruRegistrar::Registration& r, std::uint64_t counter) {
    const auto d = VoruKeepalive::ack(r.key, handleOf(r), counter, true);
    return {d.begin(), d.end()};
}

// Started, resolved, reflected and registered, its first keepalive answered and acknowledged.
void registerAndRoute(Rig& rig) {
    // A failed ASSERT in this helper returns from the helper alone, and the calling test goes on.
    rig.run(rig.client->start(std::nullopt));
    rig.step();
    ASSERT_EQ(rig.service->calls.size(), 1u);
    ASSERT_EQ(rig.sent.size(), 1u);
    auto r = rig.latest(rig.region());
    // The challenge answers keepalive 1 and draws out keepalive 2, which is why the
    // acknowledgement below carries counter 2.
    rig.run(rig.client->received(challenge(r, 1), serviceA));
    ASSERT_EQ(rig.sent.size(), 2u);
    rig.run(rig.client->received(ack(r, 2), serviceA));
}

TEST(VoruClient, RegistersThenKeepsAliveThroughChallengeAndAcknowledgement) {
    Rig rig;
    EXPECT_EQ(rig.status().state, VoruStatus::State::unknown);
    rig.run(rig.client->start(std::nullopt));
    rig.run(rig.client->start(std::nullopt));  // a second start changes nothing
    EXPECT_EQ(rig.status().state, VoruStatus::State::checking);
    rig.step();
    EXPECT_EQ(rig.service->resolves, 1);
    EXPECT_EQ(rig.reflections, 1);
    ASSERT_EQ(rig.service->calls.size(), 1u);
    EXPECT_EQ(rig.service->calls[0].day, clientDay);
    EXPECT_EQ(rig.service->calls[0].secrets, rig.secrets);

    // The first keepalive went out in the same step as the reply: counter 1, zero cookie, to A.
    ASSERT_EQ(rig.sent.size(), 1u);
    EXPECT_EQ(rig.sent[0].second, serviceA);
    auto r = rig.latest(rig.region());
    const auto first = VoruKeepalive::keepalive(r.key, handleOf(r), 1, protocol::MoveMessage::zeroCookie);
    EXPECT_EQ(rig.sent[0].first, Bytes(first.begin(), first.end()));

    // The same answers from address B are not the service's.
    rig.run(rig.client->received(challenge(r, 1), serviceB));
    EXPECT_EQ(rig.sent.size(), 1u);
    rig.run(rig.client->received(challenge(r, 1), serviceA));
    ASSERT_EQ(rig.sent.size(), 2u);
    EXPECT_EQ(counterOf(rig.sent[1].first), 2u);
    rig.run(rig.client->received(ack(r, 2), serviceA));
    const auto status = rig.status();
    EXPECT_EQ(status, (VoruStatus{VoruStatus::State::reachable, std::nullopt, 0ms, {}, false}));
    // Checked separately because comparing statuses ignores how long ago the answer came.
    EXPECT_EQ(status.answeredAgo, 0ms);

    // Keepalives every 25 s.
    rig.advance(24'999);
    rig.step();
    EXPECT_EQ(rig.sent.size(), 2u);
    rig.advance(1);
    rig.step();
    EXPECT_EQ(rig.sent.size(), 3u);
}

// The status is read without a step in between, so the age alone turns reachable into checking:
// 89,000 ms is still reachable, 91,000 ms no longer is.
TEST(VoruClient, AnswerYoungerThanNinetySecondsKeepsItReachable) {
    for (const auto& [age, state] : {std::pair{89'000u, VoruStatus::State::reachable},
                                     std::pair{91'000u, VoruStatus::State::checking}}) {
        SCOPED_TRACE(age);
        Rig rig;
        registerAndRoute(rig);
        rig.advance(age);
        const auto status = rig.status();
        EXPECT_EQ(status.state, state);
        EXPECT_EQ(status.answeredAgo, std::chrono::milliseconds(age));
    }
}

TEST(VoruClient, SleepSeenOnlyWhenTheClocksPartByThirtySeconds) {
    for (const auto& [extra, wakes] : {std::pair{30'000u, true}, std::pair{29'000u, false}}) {
        SCOPED_TRACE(extra);
        Rig rig;
        registerAndRoute(rig);
        // Makes sure the registration was routed before the sleep, or finding it unrouted
        // afterwards would prove nothing.
        ASSERT_TRUE(rig.latest(rig.region()).routed);
        const int resolves = rig.service->resolves;
        // Wall time moves by 1,000 + extra and awake time by 1,000, so the clocks part by exactly
        // extra. At 30,000 the client resolves again and the route is dropped; at 29,000 neither
        // happens.
        rig.advance(1'000 + extra, 1'000);
        rig.step();
        EXPECT_EQ(rig.service->resolves, resolves + (wakes ? 1 : 0));
        const auto region = rig.region();
        EXPECT_EQ(region.registrar.registrations.front().routed, !wakes);
    }
}

// The first change is handled at once. The second, 4,000 ms later, is put off: nothing happens at
// 9,999 ms, and at 10,000 ms after the first one further resolve covers it.
TEST(VoruClient, NetworkChangesCloseTogetherAreMerged) {
    Rig rig;
    registerAndRoute(rig);
    const int resolves = rig.service->resolves;
    rig.run(rig.client->networkChanged());
    EXPECT_EQ(rig.service->resolves, resolves + 1);
    rig.advance(4'000);
    rig.run(rig.client->networkChanged());
    EXPECT_EQ(rig.service->resolves, resolves + 1);
    rig.advance(5'999);
    rig.step();
    EXPECT_EQ(rig.service->resolves, resolves + 1);
    rig.advance(1);
    rig.step();
    EXPECT_EQ(rig.service->resolves, resolves + 2);
}

TEST(VoruClient, NewPublicAddressRegistersAgainSameAddressDoesNot) {
    for (const bool moved : {false, true}) {
        SCOPED_TRACE(moved);
        Rig rig;
        registerAndRoute(rig);
        // The address changes before networkChanged() so that the new reflection finds it. With
        // the old address the existing registration stays and no second call is made.
        if (moved) rig.mapped = endpoint(60, 40001);
        rig.run(rig.client->networkChanged());
        rig.advance(1'000);
        rig.step();
        EXPECT_EQ(rig.service->calls.size(), moved ? 2u : 1u);
    }
}

// A registration under way when the client stops is let finish: stop() returns once it has answered, and
// its answer, for the stopped run, is not taken into the next one.
TEST(VoruClient, ReplyFromBeforeStopAndStartIsIgnored) {
    Rig rig;
    rig.service->hold = true;
    rig.run(rig.client->start(std::nullopt));
    // The step returns although the registration is still held, so the client does not wait for
    // the service's reply inside a step.
    rig.step();
    ASSERT_EQ(rig.service->calls.size(), 1u);
    auto stopped = asio::co_spawn(
        rig.io,
        [](Rig& rig) -> asio::awaitable<bool> {
            // The rig comes in as a parameter because the closure is a temporary: a coroutine
            // keeps its parameters in its frame, but captures would die with the closure.
            // heldReturned is read right after stop() returns, before other handlers can change
            // it.
            co_await rig.client->stop();
            co_return rig.service->heldReturned == 1;
        }(rig),
        asio::use_future);
    EXPECT_FALSE(rig.run(rig.client->isRunning()));  // the stop has begun
    rig.service->held.push(VoruReply{VoruHandle{Bytes(16, 1), clientNoon / 1000 + 86'400}, clientNoon});
    EXPECT_TRUE(rig.wait(stopped)) << "stop returned before the registration under way had ended";
    rig.run(rig.client->start(std::nullopt));
    // No step is run in the new start, so any registration, address or datagram found below could
    // only have come from the old run.
    rig.run(rig.client->status());
    const auto region = rig.region();
    EXPECT_TRUE(region.registrar.registrations.empty());
    EXPECT_FALSE(region.addresses);
    EXPECT_EQ(rig.run(rig.client->counters()).registrationsMade, 0u);
    EXPECT_TRUE(rig.sent.empty());
}

// The tick loop's wait ends when the client stops, and stop() returns only once the loop has ended, even
// when its sleep takes a few turns of the event loop to unwind after the cancellation.
TEST(VoruClient, StopReturnsOnceTheTickLoopHasEnded) {
    // Declared before rig and so destroyed after it, once the rig's destructor has stopped the
    // client that uses this sleep.
    velmor::testing::SlowCancelledSleep sleep;
    Rig rig(sleep.sleep());
    rig.run(rig.client->start(1000ms));
    // The flag is read in the same coroutine as the stop. Reading it after run() would be too
    // late, since run() polls further handlers and could let a loop that was still unwinding
    // finish.
    EXPECT_TRUE(rig.run([&]() -> asio::awaitable<bool> {
        co_await rig.client->stop();
        co_return sleep.ended;
    }())) << "stop returned before the tick loop had ended";
}

TEST(VoruClient, FortyDevicesGiveTheFirstThirtyTwoSecrets) {
    Rig rig;
    rig.secrets.clear();
    // Each secret is filled with its own index, so the comparison checks the order and which ones
    // were left out: 0 to 31 are sent, 32 to 39 are not.
    for (int i = 0; i < 40; ++i) rig.secrets.emplace_back(32, static_cast<std::uint8_t>(i));
    rig.run(rig.client->start(std::nullopt));
    rig.step();
    ASSERT_EQ(rig.service->calls.size(), 1u);
    EXPECT_EQ(rig.service->calls[0].secrets,
              std::vector<Bytes>(rig.secrets.begin(), rig.secrets.begin() + 32));
}

// With no secrets there is nothing to register, so no call is made and none is left in flight. The
// state then rests on the reflection alone.
TEST(VoruClient, NoSecretsSendsNothingAndReportsByReflection) {
    Rig rig;
    rig.secrets.clear();
    rig.run(rig.client->start(std::nullopt));
    rig.step();
    EXPECT_EQ(rig.secretsAsked, 1);
    EXPECT_TRUE(rig.service->calls.empty());
    const auto region = rig.region();
    EXPECT_TRUE(region.registrar.noDevices);
    EXPECT_FALSE(region.registrar.inFlight);
    EXPECT_EQ(rig.status().state, VoruStatus::State::reachable);

    // A failing reflection makes it unreachable for the network.
    rig.mapped.reset();
    // wake() reflects again at once, so the missing address shows without moving the clock.
    rig.run(rig.client->wake());
    EXPECT_EQ(rig.status(),
              (VoruStatus{VoruStatus::State::unreachable, VoruFailure::network, 0ms, {}, false}));
}

// A refusal is put down to the clock when the service's time is far from the client's, in either
// direction: 180 s ahead or behind gives clockWrong, while 60 s stays a plain badRequest.
TEST(VoruClient, BadRequestWithAClockFarFromTheServiceIsClockWrong) {
    for (const auto& [offset, failure] :
         {std::pair{180'000, VoruFailure::clockWrong}, std::pair{-180'000, VoruFailure::clockWrong},
          std::pair{60'000, VoruFailure::badRequest}}) {
        SCOPED_TRACE(offset);
        Rig rig;
        // Queued before the step, since an empty queue would make the service hand out a fresh
        // handle. The sum is done in signed arithmetic so that a negative offset works.
        rig.service->replies.push_back(VoruReply{
            VoruFailure::badRequest, static_cast<std::uint64_t>(static_cast<std::int64_t>(clientNoon) + offset)});
        rig.run(rig.client->start(std::nullopt));
        rig.step();
        const auto status = rig.status();
        EXPECT_EQ(status.state, VoruStatus::State::unreachable);
        EXPECT_EQ(status.lastFailure, failure);
        EXPECT_EQ(status.clockOff, failure == VoruFailure::clockWrong);
    }
}

TEST(VoruClient, HandOffKeepsTheOldestServiceAnswersOnly) {
    Rig rig;
    registerAndRoute(rig);
    const auto r = rig.latest(rig.region());
    const auto sentBefore = rig.sent.size();
    // Before the strand runs, 100 challenges arrive: 64 are kept.
    rig.client->offer(challenge(r, 3), serviceA);  // counter 3 was never sent: ignored on arrival
    // One challenge above and 99 here make 100, of which 64 fit, so 36 are dropped. The two
    // malformed datagrams that follow add one drop each, for 38.
    for (int i = 0; i < 99; ++i) rig.client->offer(challenge(r, 3), serviceA);
    rig.client->offer(Bytes(75, 0), serviceA);
    Bytes wrongMagic = challenge(r, 3);
    wrongMagic[0] = 'X';
    rig.client->offer(wrongMagic, serviceA);
    const auto counters = rig.run(rig.client->counters());
    EXPECT_EQ(counters.datagramsDropped, 36u + 2u);
    EXPECT_EQ(rig.sent.size(), sentBefore);

    // A real answer still gets through the hand-off.
    rig.run(rig.client->step());
    rig.advance(25'000);
    rig.step();
    // The step at 25 s sent a new keepalive. Its counter is read back from the datagram, so the
    // challenge below names one that really went out and draws a reply with the next counter.
    const auto counter = counterOf(rig.sent.back().first);
    rig.client->offer(challenge(rig.latest(rig.region()), counter), serviceA);
    rig.run(rig.client->status());
    EXPECT_EQ(counterOf(rig.sent.back().first), counter + 1);
}

TEST(VoruClient, ARefusedNewRegistrationShowsWhileAnOlderOneKeepsItReachable) {
    Rig rig;
    registerAndRoute(rig);
    // The refusal has to be queued before the step that registers again. The older registration is
    // still routed, so the state stays reachable while lastFailure reports the new refusal.
    rig.service->replies.push_back(VoruReply{VoruFailure::serverError, std::nullopt});
    rig.run(rig.client->devicesChanged());
    rig.advance(1'000);
    rig.step();
    ASSERT_EQ(rig.service->calls.size(), 2u);
    const auto status = rig.status();
    EXPECT_EQ(status.state, VoruStatus::State::reachable);
    EXPECT_EQ(status.lastFailure, VoruFailure::serverError);
}

TEST(VoruClient, LostRegistrationResolvesAgainAndRegistersAnew) {
    Rig rig;
    registerAndRoute(rig);
    const int resolves = rig.service->resolves;
    // Keepalives at 25, 50 and 75 s go unanswered. Five seconds after the third, at 80 s, the
    // registration counts as lost, and that same step resolves and registers again.
    for (int i = 0; i < 3; ++i) {
        rig.advance(25'000);
        rig.step();
    }
    rig.advance(5'000);
    rig.step();
    EXPECT_EQ(rig.service->resolves, resolves + 1);
    EXPECT_EQ(rig.service->calls.size(), 2u);
    EXPECT_EQ(rig.region().registrar.lost, 1);
}

TEST(VoruClient, ProbeAsksTheServiceForAnAnswer) {
    {
        Rig rig;
        EXPECT_FALSE(rig.run(rig.client->probe(3s)));  // stopped
    }
    {
        // Nothing registered for today: a reflection answers.
        Rig rig;
        // Without secrets there is no registration to send a keepalive for, so the probe falls
        // back to a reflection and succeeds because that gives an address.
        rig.secrets.clear();
        rig.run(rig.client->start(std::nullopt));
        const int reflections = rig.reflections;
        EXPECT_TRUE(rig.run(rig.client->probe(3s)));
        EXPECT_EQ(rig.reflections, reflections + 1);
    }
    {
        // A keepalive for today's registration goes out; the service's challenge answers it.
        Rig rig;
        registerAndRoute(rig);
        const auto before = rig.sent.size();
        // Started without waiting for it, because it ends when the service answers and the test
        // gives that answer below.
        auto probing = asio::co_spawn(rig.io, rig.client->probe(3s), asio::use_future);
        // The challenge has to carry the counter of the probe's own keepalive, so the test waits
        // until that datagram has gone out.
        ASSERT_TRUE(velmor::testing::runUntil(rig.io, [&] { return rig.sent.size() != before; }, 60s, 5ms));
        const auto r = rig.latest(rig.region());
        rig.client->offer(challenge(r, counterOf(rig.sent.back().first)), serviceA);
        ASSERT_TRUE(velmor::testing::runUntil(
            rig.io, [&] { return probing.wait_for(0s) == std::future_status::ready; }, 60s, 5ms));
        EXPECT_TRUE(probing.get());
    }
}

// The ages and the fourth field may differ in value, 1 ms against 80,000 ms and 5 against 9, but
// not in presence: a status with both set is unequal to one with neither.
TEST(VoruClient, StatusesDifferingOnlyInAgeAreEqual) {
    EXPECT_EQ((VoruStatus{VoruStatus::State::reachable, {}, 1ms, 5, false}),
              (VoruStatus{VoruStatus::State::reachable, {}, 80'000ms, 9, false}));
    EXPECT_NE((VoruStatus{VoruStatus::State::reachable, {}, 1ms, 5, false}),
              (VoruStatus{VoruStatus::State::reachable, {}, {}, {}, false}));
}

}  // namespace
}  // namespace velmor::reach
