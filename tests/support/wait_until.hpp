#pragma once
// Waits for a condition another thread or process brings about: checks it every 5 ms until it holds or the
// limit passes (never a sleep for a guess).
#include <chrono>
#include <thread>

namespace velmor::testing {

template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace velmor::testing
