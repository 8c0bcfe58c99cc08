#pragma once
// Waiting for a duration as an injectable function, so that timers in tests can be driven by hand.

#include <chrono>
#include <functional>

#include <asio/awaitable.hpp>
#include <asio/basic_waitable_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "kit/support/clocks.hpp"

namespace velmor::support {

// Waits for the duration; throws (operation_aborted) when the awaiting coroutine is cancelled.
using Sleep = std::function<asio::awaitable<void>(std::chrono::nanoseconds)>;

// Sleeps on the continuous clock, which keeps counting while the machine is suspended.
inline asio::awaitable<void> sleepContinuous(std::chrono::nanoseconds duration) {
    asio::basic_waitable_timer<ContinuousClock> timer(co_await asio::this_coro::executor);
    timer.expires_after(duration);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace velmor::support
