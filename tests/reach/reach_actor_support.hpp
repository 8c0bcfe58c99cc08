#pragma once
// Fixtures of the reach actor tests: an io_context stepped by hand, a continuous clock whose sleeps end
// only when the test moves it (or they are cancelled), and a router that answers mapping requests as scripted.

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "kit/reach/port_mapping.hpp"
#include "kit/support/blocking_pool.hpp"
#include "kit/support/clocks.hpp"
#include "kit/support/one_shot.hpp"
#include "kit/support/sleep.hpp"
#include "tests/reach/reach_test_support.hpp"

namespace velmor::reach::testing {

using TimePoint = support::ContinuousClock::time_point;

// Runs the io_context until nothing is ready, then gives the coroutine's result (it must have finished).
template <class T>
T settle(asio::io_context& io, asio::awaitable<T> task) {
    auto result = asio::co_spawn(io, std::move(task), asio::use_future);
    for (int i = 0; i < 10000 && result.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++i) {
        io.restart();
        io.poll();
    }
    return result.get();
}

inline void pollAll(asio::io_context& io) {
    io.restart();
    io.poll();
}

// A continuous clock that only the test moves. Sleeps end when the clock passes their end.
struct HandClock {
    TimePoint now{std::chrono::hours(10)};
    struct Sleeper {
        TimePoint due;
        std::shared_ptr<support::OneShot<bool>> wake;
    };
    std::vector<Sleeper> sleepers;

    std::function<TimePoint()> clock() {
        return [this] { return now; };
    }
    // A cancelled sleep ends at once (operation_aborted), as a timer's wait does.
    support::Sleep sleep() {
        return [this](std::chrono::nanoseconds d) -> asio::awaitable<void> {
            auto wake = std::make_shared<support::OneShot<bool>>();
            sleepers.push_back({now + d, wake});
            wake->setCancelHandler([this, weak = std::weak_ptr(wake)] {
                auto cancelled = weak.lock();
                if (!cancelled) return;
                std::erase_if(sleepers, [&](const Sleeper& s) { return s.wake == cancelled; });
                cancelled->resolveError(std::make_exception_ptr(std::system_error(asio::error::operation_aborted)));
            });
            co_await wake->value();
        };
    }
    // Moves the clock forward, ending each sleep at its own time and letting its waker run.
    void advance(asio::io_context& io, std::chrono::nanoseconds by) {
        const auto target = now + by;
        pollAll(io);
        for (;;) {
            auto next = std::min_element(sleepers.begin(), sleepers.end(),
                                         [](const Sleeper& a, const Sleeper& b) { return a.due < b.due; });
            if (next == sleepers.end() || next->due > target) break;
            now = next->due;
            auto wake = next->wake;
            sleepers.erase(next);
            wake->resolveValue(true);
            pollAll(io);
        }
        now = target;
        pollAll(io);
    }
    // Ends every sleep with a cancellation.
    void cancelAll(asio::io_context& io) {
        auto all = std::move(sleepers);
        sleepers.clear();
        for (auto& s : all) s.wake->resolveError(std::make_exception_ptr(std::system_error(asio::error::operation_aborted)));
        pollAll(io);
    }
    std::chrono::seconds secondsSince(TimePoint start, TimePoint t) const {
        return std::chrono::duration_cast<std::chrono::seconds>(t - start);
    }
};

// A router that grants or refuses each request as scripted (grants when the script is empty), can hold
// its answer until the test lets it go, and records the requests and releases.
struct ScriptedRouter final : PortMapping {
    HandClock* clock = nullptr;
    std::deque<bool> script;
    bool grantByDefault = true;
    protocol::ReachEndpoint external = globalV4(9, 40000);
    std::vector<TimePoint> asked;
    std::vector<std::uint32_t> ttls;
    std::vector<std::uint64_t> released;
    std::uint64_t nextLease = 1;
    std::shared_ptr<support::OneShot<bool>> gate;  // set: answers wait until it is resolved

    asio::awaitable<std::optional<Mapped>> map(std::uint16_t, std::uint32_t ttlSeconds) override {
        asked.push_back(clock ? clock->now : TimePoint{});
        ttls.push_back(ttlSeconds);
        if (auto g = gate) co_await g->value();
        bool grant = grantByDefault;
        if (!script.empty()) {
            grant = script.front();
            script.pop_front();
        }
        if (!grant) co_return std::nullopt;
        co_return Mapped{nextLease++, external};
    }
    asio::awaitable<void> release(std::uint64_t lease) override {
        released.push_back(lease);
        co_return;
    }
};

}  // namespace velmor::reach::testing
