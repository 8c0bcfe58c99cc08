// The router port mapper over a scripted router protocol and a hand-driven continuous clock.

#include "kit/hostsupport/dns_service_port_mapper.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <memory>
#include <system_error>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace velmor::hostsupport {
namespace {

using namespace std::chrono_literals;
using Mapped = reach::PortMapping::Mapped;

// A router protocol whose replies the test gives by hand.
class ScriptedRouter final : public RouterMappingProtocol {
  public:
    struct Request {
        std::uint16_t port;
        std::uint32_t ttl;
        Deliver deliver;
    };
    std::string_view name() const override { return "scripted"; }
    // Only records the request. To the mapper the router stays silent until the test calls reply()
    // with this request's index.
    void request(std::uint16_t port, std::uint32_t ttl, Deliver deliver) override {
        requests.push_back({port, ttl, std::move(deliver)});
    }
    void withdraw(std::uint16_t internalPort, std::uint16_t externalPort) override {
        withdrawals.emplace_back(internalPort, externalPort);
    }
    // Runs the mapper's callback directly, so a withdrawal made inside it is visible as soon as
    // this returns. The request stays in the list, which keeps later indexes stable and lets a
    // test answer an old request after a newer one. An index with no request throws.
    void reply(std::size_t index, RouterReply reply) { requests.at(index).deliver(reply); }

    std::vector<Request> requests;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> withdrawals;
};

// Continuous time that moves only when the test says; sleeps end when it passes their deadline, and end
// early (throwing) when the sleeping coroutine is cancelled.
class ManualTime {
  public:
    explicit ManualTime(asio::io_context& io) : io_(io) {}
    support::ContinuousClock::time_point now() const { return support::ContinuousClock::time_point(now_); }
    // Gives the sleep function the mapper is built with. It captures this object, so the
    // ManualTime must outlive the mapper and its coroutines.
    support::Sleep sleep() {
        return [this](std::chrono::nanoseconds d) -> asio::awaitable<void> {
            const auto deadline = now_ + d;
            // The timer never expires by itself. It is only something to wait on, and either
            // advance() or the coroutine's cancellation ends that wait.
            auto timer = std::make_shared<asio::steady_timer>(io_, asio::steady_timer::time_point::max());
            sleepers_.push_back({deadline, timer});
            // Counts through a local object so that the count also drops when the sleep throws or
            // its coroutine is destroyed while suspended.
            struct Asleep {
                int& count;
                explicit Asleep(int& c) : count(c) { ++count; }
                ~Asleep() { --count; }
            } asleep(sleeping_);
            std::error_code ignored;
            co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            // Both ways of waking end the wait with the same error, so the clock tells them apart:
            // at or past the deadline the sleep ended normally, before it the coroutine was
            // cancelled.
            if (now_ < deadline) throw std::system_error(asio::error::operation_aborted);
        };
    }
    // Runs what is ready without moving time.
    void settle() {
        // A poll that runs out of work leaves the context stopped, and later polls would then run
        // nothing without this restart.
        io_.restart();
        io_.poll();
    }
    // Moves time in one jump and runs the woken coroutines only afterwards. A sleep they begin
    // then counts from the new time: after advance(10min) a 60 s sleep ends once, and the
    // following one is due 60 s after the jump, not within it.
    void advance(std::chrono::nanoseconds d) {
        now_ += d;
        std::erase_if(sleepers_, [&](const Sleeper& s) {
            if (s.deadline > now_) return false;
            // Cancelling only queues the wake-up, which runs in settle(). The sleeping coroutine
            // holds its own reference to the timer, so erasing the entry here is harmless to it.
            s.timer->cancel();
            return true;
        });
        settle();
    }
    std::chrono::nanoseconds elapsed() const { return now_; }
    // Sleeps begun and not yet ended.
    int sleeping() const { return sleeping_; }

  private:
    struct Sleeper {
        std::chrono::nanoseconds deadline;
        std::shared_ptr<asio::steady_timer> timer;
    };
    asio::io_context& io_;
    std::chrono::nanoseconds now_{1h};
    std::vector<Sleeper> sleepers_;
    // Kept apart from the size of sleepers_, because a cancelled sleep leaves its entry there
    // until time passes its deadline.
    int sleeping_ = 0;
};

constexpr std::uint32_t publicAddress = 0xC6336401;  // 198.51.100.1
constexpr std::uint16_t reachPort = 47860;

// A usable reply: error 0, the address in network byte order, the outside port and the lifetime in
// seconds. The address bytes C6 33 64 01 read as 198, 51, 100, 1.
RouterReply grant(std::uint32_t lifetime = 120, std::uint16_t port = reachPort) {
    return {0, htonl(publicAddress), port, lifetime};
}

// Drives a mapper on the test's own thread: nothing runs except inside time.settle() or
// time.advance(). The mapper's clock and sleeps refer to `time`, which refers to `io`, hence the
// order of the members. Mappers are locals of the tests and so go before both.
class PortMapperTest : public ::testing::Test {
  protected:
    PortMapperTest() : time(io) {}

    std::unique_ptr<DNSServicePortMapper> makeMapper(
        std::vector<std::shared_ptr<RouterMappingProtocol>> protocols) {
        return std::make_unique<DNSServicePortMapper>(
            std::move(protocols), 3s, [this] { return time.now(); }, time.sleep());
    }

    // A map call in flight; `result` is set once it returns.
    struct Call {
        // The outer optional is empty while the call is in flight. The inner one is empty when the
        // call returned without a mapping, so tests check the outer before they read the inner.
        std::optional<std::optional<Mapped>> result;
        asio::cancellation_signal cancel;
    };
    std::shared_ptr<Call> startMap(DNSServicePortMapper& mapper, std::uint16_t port = reachPort,
                                   std::uint32_t ttl = 120) {
        auto call = std::make_shared<Call>();
        // The coroutine shares ownership of the call, which keeps the result and the cancellation
        // signal alive until it ends. The mapper is held by reference only, so it must outlive the
        // call.
        asio::co_spawn(
            io,
            [&mapper, call, port, ttl]() -> asio::awaitable<void> {
                call->result = co_await mapper.map(port, ttl);
            },
            asio::bind_cancellation_slot(call->cancel.slot(), [](std::exception_ptr e) {
                // An exception from map() comes out of the poll in settle() and fails the test
                // there, instead of leaving a call that never gets a result.
                if (e) std::rethrow_exception(e);
            }));
        // Runs the call up to its first wait, so its requests are already recorded when startMap
        // returns. A call that needs no wait has its result by then.
        time.settle();
        return call;
    }
    // Polls by polls until the call returns; gives the continuous time it took from now.
    std::chrono::nanoseconds finish(Call& call) {
        // Time moves one poll interval at a time, so the returned duration is a whole number of
        // intervals, and zero if the call had already returned. The cap of 1000 rounds turns a
        // call that never ends into a failed expectation rather than a hang.
        const auto start = time.elapsed();
        for (int i = 0; i < 1000 && !call.result; ++i) time.advance(DNSServicePortMapper::pollInterval);
        EXPECT_TRUE(call.result.has_value());
        return time.elapsed() - start;
    }
    void release(DNSServicePortMapper& mapper, std::uint64_t lease) {
        asio::co_spawn(io, mapper.release(lease), [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
        // Lets the release run as far as it can without time passing, so tests can check its
        // withdrawals straight after.
        time.settle();
    }

    asio::io_context io;
    ManualTime time;
    std::shared_ptr<ScriptedRouter> router = std::make_shared<ScriptedRouter>();
};

TEST_F(PortMapperTest, RouterThatNeverAnswersGivesNoneAfterTheWaitAndTheNextMapAsksAgain) {
    auto mapper = makeMapper({router});
    auto call = startMap(*mapper);
    ASSERT_EQ(router->requests.size(), 1u);
    EXPECT_EQ(router->requests[0].port, reachPort);
    EXPECT_EQ(router->requests[0].ttl, 120u);
    const auto took = finish(*call);
    EXPECT_FALSE(*call->result);
    EXPECT_GE(took, 3s);
    // One poll interval of slack, because time here advances in whole intervals and may step past
    // the 3 s.
    EXPECT_LE(took, 3s + DNSServicePortMapper::pollInterval);

    auto again = startMap(*mapper);
    EXPECT_EQ(router->requests.size(), 2u);
    // The first request's late grant is withdrawn at once.
    router->reply(0, grant());
    EXPECT_EQ(router->withdrawals.size(), 1u);
    // The late grant to request 0 must not have used up the new call: it still takes its own
    // answer from request 1.
    router->reply(1, grant());
    finish(*again);
    ASSERT_TRUE(*again->result);
}

TEST_F(PortMapperTest, ErrorZeroPortOrZeroAddressGivesNoneAndReleases) {
    // Each row spoils one thing and leaves the rest usable: an error code beside a good address
    // and port, then a zero port, then a zero address. A check of the error code alone would let
    // the last two through.
    const RouterReply unusable[] = {
        {3, htonl(publicAddress), reachPort, 120}, {0, htonl(publicAddress), 0, 120}, {0, 0, reachPort, 120}};
    for (const auto& reply : unusable) {
        SCOPED_TRACE(reply.error);
        // The router is shared by all rows, so clearing makes index 0 this row's request and the
        // count of 2 below hold for each row.
        router->requests.clear();
        auto mapper = makeMapper({router});
        auto call = startMap(*mapper);
        router->reply(0, reply);
        EXPECT_LE(finish(*call), DNSServicePortMapper::pollInterval);
        EXPECT_FALSE(*call->result);
        auto next = startMap(*mapper);
        EXPECT_EQ(router->requests.size(), 2u) << "the next map asks afresh";
        // Ends the unanswered call before the mapper goes out of scope, since the waiting
        // coroutine refers to that mapper.
        next->cancel.emit(asio::cancellation_type::terminal);
        time.settle();
    }
    EXPECT_TRUE(router->withdrawals.empty()) << "nothing was granted";
}

TEST_F(PortMapperTest, SecondMapGetsTheHeldAnswerWithoutARequest) {
    auto mapper = makeMapper({router});
    auto first = startMap(*mapper);
    router->reply(0, grant());
    finish(*first);
    ASSERT_TRUE(*first->result);
    const auto& mapped = **first->result;
    ASSERT_TRUE(mapped.endpoint.address().isV4());
    const std::vector<std::uint8_t> bytes(mapped.endpoint.address().bytes().begin(),
                                          mapped.endpoint.address().bytes().end());
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{198, 51, 100, 1}));
    EXPECT_EQ(mapped.endpoint.port(), reachPort);

    // Port 5000 and 60 s differ from the held mapping on purpose. The answer still names the first
    // endpoint and lease, so a held mapping is shared whatever the second caller asks for.
    auto second = startMap(*mapper, 5000, 60);
    ASSERT_TRUE(second->result) << "answered at once";
    ASSERT_TRUE(*second->result);
    EXPECT_EQ((*second->result)->endpoint, mapped.endpoint);
    EXPECT_EQ((*second->result)->lease, mapped.lease);
    EXPECT_EQ(router->requests.size(), 1u);

    // The first lease is enough to withdraw the mapping, although two calls were given it, and the
    // withdrawal names the port that was requested from the router, not 5000.
    release(*mapper, mapped.lease);
    EXPECT_EQ(router->withdrawals,
              (std::vector<std::pair<std::uint16_t, std::uint16_t>>{{reachPort, reachPort}}));
}

TEST_F(PortMapperTest, ReleaseWithNothingHeldDoesNothing) {
    auto mapper = makeMapper({router});
    release(*mapper, 1);
    release(*mapper, 0);
    EXPECT_TRUE(router->withdrawals.empty());
    EXPECT_TRUE(router->requests.empty());
}

TEST_F(PortMapperTest, CancellingEndsTheWaitAtTheNextPoll) {
    auto mapper = makeMapper({router});
    auto call = startMap(*mapper);
    // Moves one poll on, so that the cancellation meets a call in the middle of its wait and not
    // at its first step.
    time.advance(DNSServicePortMapper::pollInterval);
    ASSERT_FALSE(call->result);
    call->cancel.emit(asio::cancellation_type::terminal);
    time.settle();
    ASSERT_TRUE(call->result) << "ended without time passing";
    EXPECT_FALSE(*call->result);

    // An answer that already arrived is still returned.
    auto answered = startMap(*mapper);
    ASSERT_EQ(router->requests.size(), 2u);
    router->reply(1, grant());
    // The grant is already delivered but the call has not run since, so the cancellation and the
    // answer are both pending when it wakes. The answer has to win, or a granted mapping would be
    // lost to the caller.
    answered->cancel.emit(asio::cancellation_type::terminal);
    time.settle();
    ASSERT_TRUE(answered->result);
    ASSERT_TRUE(*answered->result);
    EXPECT_EQ((*answered->result)->endpoint.port(), reachPort);
}

TEST_F(PortMapperTest, RenewsAtHalfTheGrantedLeaseUntilRefusedThenAsksAfresh) {
    auto mapper = makeMapper({router});
    auto call = startMap(*mapper);
    router->reply(0, grant(120));
    finish(*call);
    ASSERT_TRUE(*call->result);

    // Half of 120 s is 60 s: nothing may be asked after 59 s, and the renewal goes out with the
    // next second.
    time.advance(59s);
    EXPECT_EQ(router->requests.size(), 1u);
    time.advance(1s);
    ASSERT_EQ(router->requests.size(), 2u);
    EXPECT_EQ(router->requests[1].port, reachPort);
    EXPECT_EQ(router->requests[1].ttl, 120u);
    router->reply(1, grant(40));  // the router shortened the lease
    // Gives the waiting renewal one poll to see its answer, so the new half-lease of 20 s (40 / 2)
    // begins here and is measured by the 19 s and 1 s steps that follow.
    time.advance(DNSServicePortMapper::pollInterval);
    time.advance(19s);
    EXPECT_EQ(router->requests.size(), 2u);
    time.advance(1s);
    ASSERT_EQ(router->requests.size(), 3u);
    // Any error code other than 0 is a refusal. The ten minutes after it are far longer than any
    // half-lease granted here, so a renewal still alive would have shown itself.
    router->reply(2, {2, 0, 0, 0});
    time.advance(10min);
    EXPECT_EQ(router->requests.size(), 3u) << "no renewal after a refusal";

    // The next map gives up the refused mapping and asks afresh.
    auto next = startMap(*mapper);
    EXPECT_EQ(router->withdrawals.size(), 1u);
    ASSERT_EQ(router->requests.size(), 4u);
    router->reply(3, grant());
    finish(*next);
    ASSERT_TRUE(*next->result);
    // A new grant gets a new lease number even for the same port, which is how an old holder's
    // release is told from the current one.
    EXPECT_NE((*next->result)->lease, (*call->result)->lease);
}

TEST_F(PortMapperTest, ReleaseStopsRenewals) {
    auto mapper = makeMapper({router});
    auto call = startMap(*mapper);
    router->reply(0, grant(120));
    finish(*call);
    release(*mapper, (*call->result)->lease);
    // Far beyond the 60 s at which the first renewal was due, so a surviving one would raise the
    // request count to 2.
    time.advance(10min);
    EXPECT_EQ(router->requests.size(), 1u);
}

// A release ends the renewal at once, whether it was sleeping towards the next renewal or waiting for a
// renewal's answer: nothing of it is left waiting, and a grant answering that renewal is withdrawn.
TEST_F(PortMapperTest, ReleaseEndsTheRenewalWithoutTimePassing) {
    // The two moments differ by where 30 s and 60 s fall against half of the 120 s lease: before
    // it only the first request exists, at it the renewal's request is out as well.
    struct Case {
        const char* name;
        std::chrono::nanoseconds beforeRelease;
        std::size_t requestsAtRelease;
    };
    for (const auto& c :
         {Case{"sleeping until half the lease", 30s, 1}, Case{"awaiting the renewal's answer", 60s, 2}}) {
        SCOPED_TRACE(c.name);
        // A new router for each case, so that the request indexes and the withdrawal count start
        // from zero.
        router = std::make_shared<ScriptedRouter>();
        auto mapper = makeMapper({router});
        auto call = startMap(*mapper);
        router->reply(0, grant(120));
        finish(*call);
        ASSERT_TRUE(*call->result);
        time.advance(c.beforeRelease);
        ASSERT_EQ(router->requests.size(), c.requestsAtRelease);
        ASSERT_EQ(time.sleeping(), 1) << "the renewal waits";

        release(*mapper, (*call->result)->lease);
        // No time has passed since the release, so a count of zero means the release itself ended
        // the sleeping coroutine.
        EXPECT_EQ(time.sleeping(), 0) << "the renewal still waits after the release";
        EXPECT_EQ(router->withdrawals.size(), 1u);
        // The first withdrawal was for the held mapping. The renewal's grant arrives after nobody
        // holds it any more and would keep the port open at the router, so it needs a second one.
        if (c.requestsAtRelease == 2) {
            router->reply(1, grant(120));
            EXPECT_EQ(router->withdrawals.size(), 2u) << "the renewal's late grant stays at the router";
        }
        time.advance(10min);
        EXPECT_EQ(router->requests.size(), c.requestsAtRelease);
    }
}

TEST_F(PortMapperTest, LateReleaseDoesNotWithdrawANewerGrant) {
    auto mapper = makeMapper({router});
    auto old = startMap(*mapper);
    router->reply(0, grant());
    finish(*old);
    const auto oldLease = (*old->result)->lease;
    release(*mapper, oldLease);
    ASSERT_EQ(router->withdrawals.size(), 1u);

    auto fresh = startMap(*mapper);
    router->reply(1, grant());
    finish(*fresh);
    ASSERT_TRUE(*fresh->result);
    // Both grants have the same port, so only the lease number shows that this release belongs to
    // the earlier mapping. Matching by port would close the newer one under its user.
    release(*mapper, oldLease);
    EXPECT_EQ(router->withdrawals.size(), 1u);
    // Answered without a third request, which shows that the newer mapping is still held after the
    // stale release.
    auto shared = startMap(*mapper);
    ASSERT_TRUE(shared->result && *shared->result);
    EXPECT_EQ((*shared->result)->lease, (*fresh->result)->lease);
    EXPECT_EQ(router->requests.size(), 2u);
}

TEST_F(PortMapperTest, BothProtocolsAskedFirstUsableGrantWinsSecondIsWithdrawn) {
    auto other = std::make_shared<ScriptedRouter>();
    auto mapper = makeMapper({router, other});
    auto call = startMap(*mapper);
    ASSERT_EQ(router->requests.size(), 1u);
    ASSERT_EQ(other->requests.size(), 1u);
    router->reply(0, {1, 0, 0, 0});  // one fails: the wait goes on for the other
    time.advance(DNSServicePortMapper::pollInterval);
    ASSERT_FALSE(call->result);
    other->reply(0, grant(120, 40000));
    finish(*call);
    ASSERT_TRUE(*call->result);
    EXPECT_EQ((*call->result)->endpoint.port(), 40000);

    // A second mapper on the same two routers, so its requests are at index 1.
    auto both = makeMapper({router, other});
    auto second = startMap(*both);
    // The port 40001 grant is delivered first and wins. The later one, for another port, is
    // withdrawn on delivery, before the call has even run again.
    other->reply(1, grant(120, 40001));
    router->reply(1, grant());
    EXPECT_EQ(router->withdrawals,
              (std::vector<std::pair<std::uint16_t, std::uint16_t>>{{reachPort, reachPort}}));
    finish(*second);
    EXPECT_EQ((*second->result)->endpoint.port(), 40001);
    EXPECT_TRUE(other->withdrawals.empty());
}

// A router that serves both protocols from one table grants the same port twice: that is one mapping, and
// withdrawing the second grant would remove it.
TEST_F(PortMapperTest, ASecondGrantOfTheSamePortIsNotWithdrawn) {
    auto other = std::make_shared<ScriptedRouter>();
    auto mapper = makeMapper({router, other});
    auto call = startMap(*mapper);
    router->reply(0, grant());
    other->reply(0, grant());
    finish(*call);
    ASSERT_TRUE(*call->result);
    EXPECT_TRUE(router->withdrawals.empty());
    EXPECT_TRUE(other->withdrawals.empty());
    // The mapping goes back through the protocol whose grant was used, here the first to answer,
    // and only once.
    release(*mapper, (*call->result)->lease);
    EXPECT_EQ(router->withdrawals,
              (std::vector<std::pair<std::uint16_t, std::uint16_t>>{{reachPort, reachPort}}));
    EXPECT_TRUE(other->withdrawals.empty());
}

TEST_F(PortMapperTest, EveryProtocolFailingGivesNoneBeforeTheWaitEnds) {
    auto other = std::make_shared<ScriptedRouter>();
    auto mapper = makeMapper({router, other});
    auto call = startMap(*mapper);
    router->reply(0, {1, 0, 0, 0});
    // upnpOnlyPermanentLeases counts as a failure like any other error. With both protocols failed
    // nothing is left to wait for, so the call must end within one poll instead of after 3 s.
    other->reply(0, {upnpOnlyPermanentLeases, 0, 0, 0});
    EXPECT_LE(finish(*call), DNSServicePortMapper::pollInterval);
    EXPECT_FALSE(*call->result);
}

}  // namespace
}  // namespace velmor::hostsupport
