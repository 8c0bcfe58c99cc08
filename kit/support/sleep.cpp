/*
 * Suspends the calling coroutine on a timer of its own executor, so no thread is blocked; a zero
 * or negative duration ends the wait at once.
 */
#include "kit/support/sleep.hpp"

#include <asio/basic_waitable_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "kit/support/clocks.hpp"

namespace velmor::support {

asio::awaitable<void> sleepContinuous(std::chrono::nanoseconds duration) {
    asio::basic_waitable_timer<ContinuousClock> timer(co_await asio::this_coro::executor);
    timer.expires_after(duration);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace velmor::support
