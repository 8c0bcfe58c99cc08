#pragma once
// A sleep for code under test that only a cancellation ends, and that then takes a few more turns of the
// event loop to return, as a wait handed over from another thread does: an owner whose stop returns
// before `ended` is set did not wait for its task.
#include <atomic>
#include <chrono>
#include <memory>

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "kit/support/sleep.hpp"

namespace velmor::testing {

struct SlowCancelledSleep {
    // Read by a test thread while the loop's thread writes them.
    std::atomic<bool> started = false;
    std::atomic<bool> ended = false;

    // The sleep; this object outlives every wait it starts.
    support::Sleep sleep() {
        return [this](std::chrono::nanoseconds) -> asio::awaitable<void> {
            started = true;
            co_await asio::this_coro::throw_if_cancelled(false);
            const auto executor = co_await asio::this_coro::executor;
            asio::steady_timer forever(executor, std::chrono::hours(1));
            co_await forever.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            for (int turn = 0; turn < 3; ++turn) co_await asio::post(executor, asio::use_awaitable);
            ended = true;
        };
    }
};

}  // namespace velmor::testing
