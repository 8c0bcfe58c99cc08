/*
 * Checks that runUntil keeps a context going after a handler stopped it or its work ran out, and
 * that it gives up at its limit while handlers are still running. The 10 s limits only bound a
 * failure, since a passing run ends as soon as its flag is set.
 */
#include "tests/support/run_until.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <system_error>
#include <thread>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace velmor::testing {
namespace {

using namespace std::chrono_literals;

TEST(RunUntil, WorkQueuedAfterAHandlerStoppedTheContextStillRuns) {
    asio::io_context io;
    asio::steady_timer later(io, 5ms);
    bool done = false;
    asio::post(io, [&] { io.stop(); });
    later.async_wait([&](std::error_code) { done = true; });
    EXPECT_TRUE(runUntil(io, [&] { return done; }, 10s));
}

TEST(RunUntil, WorkPostedFromAnotherThreadRunsWhetherOrNotTheContextHadRunOutOfWork) {
    asio::io_context io;
    std::atomic<bool> done = false;
    std::thread other([&] { asio::post(io, [&] { done = true; }); });
    EXPECT_TRUE(runUntil(io, [&] { return done.load(); }, 10s));
    other.join();
}

TEST(RunUntil, FalseWhenTheConditionDoesNotHoldWithinTheLimitThoughHandlersRan) {
    asio::io_context io;
    asio::steady_timer tick(io);
    int ticks = 0;
    // Each tick arms the next, so the context never runs out of work and only the limit can end
    // the call.
    std::function<void()> again = [&] {
        tick.expires_after(1ms);
        tick.async_wait([&](std::error_code e) {
            if (e) return;
            ++ticks;
            again();
        });
    };
    again();
    EXPECT_FALSE(runUntil(io, [] { return false; }, 30ms));
    EXPECT_GT(ticks, 0);
}

}  // namespace
}  // namespace velmor::testing
