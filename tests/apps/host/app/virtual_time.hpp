#pragma once
// Continuous time that moves only when the test says: sleepers park until the clock passes their end, and
// advancing wakes them in order, running the loop after each wake so that what they start next can sleep
// too. A cancelled sleeper ends at once with operation_aborted. One thread: the test's loop.
#include <algorithm>
#include <chrono>
#include <memory>
#include <system_error>
#include <vector>

#include <asio/error.hpp>
#include <asio/io_context.hpp>

#include "kit/support/clocks.hpp"
#include "kit/support/one_shot.hpp"
#include "kit/support/sleep.hpp"

namespace velmor::hostapp::testing {

class VirtualTime {
  public:
    using TimePoint = support::ContinuousClock::time_point;

    explicit VirtualTime(asio::io_context& io) : io_(io) {}

    TimePoint now() const { return now_; }
    std::chrono::nanoseconds elapsed() const { return now_ - start_; }

    asio::awaitable<void> sleep(std::chrono::nanoseconds duration) {
        auto sleeper = std::make_shared<Sleeper>();
        sleeper->end = now_ + duration;
        sleepers_.push_back(sleeper);
        Sleeper* raw = sleeper.get();
        sleeper->shot.setCancelHandler([raw] { raw->shot.resolveValue(false); });
        const bool woke = co_await sleeper->shot.value();
        if (!woke) throw std::system_error(asio::error::operation_aborted);
    }
    support::Sleep sleeper() {
        return [this](std::chrono::nanoseconds duration) { return sleep(duration); };
    }

    // Runs what is ready without moving time.
    void settle() {
        for (int round = 0; round < 10000; ++round) {
            io_.restart();
            if (io_.poll() == 0) return;
        }
    }

    void advance(std::chrono::nanoseconds by) {
        const auto target = now_ + by;
        settle();
        for (;;) {
            std::erase_if(sleepers_, [](const auto& s) { return s->shot.isSettled(); });
            auto next = std::min_element(sleepers_.begin(), sleepers_.end(),
                                         [](const auto& a, const auto& b) { return a->end < b->end; });
            if (next == sleepers_.end() || (*next)->end > target) break;
            now_ = std::max(now_, (*next)->end);
            for (auto& s : sleepers_)
                if (s->end <= now_) s->shot.resolveValue(true);
            settle();
        }
        now_ = target;
        settle();
    }

    std::size_t sleeping() {
        std::erase_if(sleepers_, [](const auto& s) { return s->shot.isSettled(); });
        return sleepers_.size();
    }

  private:
    struct Sleeper {
        TimePoint end;
        support::OneShot<bool> shot;
    };
    asio::io_context& io_;
    TimePoint start_{std::chrono::hours(1)};
    TimePoint now_{std::chrono::hours(1)};
    std::vector<std::shared_ptr<Sleeper>> sleepers_;
};

}  // namespace velmor::hostapp::testing
