#pragma once
// Waiting for a duration as an injectable function, so that timers in tests can be driven by hand.

#include <chrono>
#include <functional>

#include <asio/awaitable.hpp>

namespace velmor::support {

// Waits for the duration; throws (operation_aborted) when the awaiting coroutine is cancelled.
using Sleep = std::function<asio::awaitable<void>(std::chrono::nanoseconds)>;

// Sleeps on the continuous clock, which keeps counting while the machine is suspended.
asio::awaitable<void> sleepContinuous(std::chrono::nanoseconds duration);

}  // namespace velmor::support
