#pragma once
// Runs an io_context's handlers on the test's thread until a condition holds, for work that also waits on
// timers, sockets or other threads: in rounds of `step`, the condition checked between rounds. A context
// that has stopped (out of work, or stopped by a handler) is restarted before each round, so that work
// queued later still runs. False when the condition does not hold within `limit`.
#include <chrono>

#include <asio/io_context.hpp>

namespace velmor::testing {

template <typename Condition>
bool runUntil(asio::io_context& io, Condition condition, std::chrono::milliseconds limit,
              std::chrono::milliseconds step = std::chrono::milliseconds(2)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (io.stopped()) io.restart();
        io.run_for(step);
    }
    return true;
}

}  // namespace velmor::testing
