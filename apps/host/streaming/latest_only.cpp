#include "apps/host/streaming/latest_only.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "kit/support/sleep.hpp"
#include "kit/video/whole_micros.hpp"

namespace velmor::hoststreaming {

struct LatestOnly::Waiting {
    Job job;
    asio::cancellation_signal signal;
    bool isCancelled = false;
};

LatestOnly::LatestOnly(asio::any_io_executor executor, Sleep sleep, std::chrono::microseconds ceiling)
    : executor_(std::move(executor)), sleep_(std::move(sleep)), ceilingMicros_(video::wholeMicros(ceiling)) {}

LatestOnly::~LatestOnly() { cancel(); }

LatestOnly::Sleep LatestOnly::continuousSleep() {
    return [](std::uint64_t micros) -> asio::awaitable<void> {
        auto bounded = std::min<std::uint64_t>(micros, std::numeric_limits<std::int64_t>::max() / 1000);
        try {
            co_await support::sleepContinuous(std::chrono::microseconds(bounded));
        } catch (const std::system_error&) {
        }
    };
}

void LatestOnly::cancel() {
    if (waiting_) {
        waiting_->isCancelled = true;
        waiting_->signal.emit(asio::cancellation_type::all);
        waiting_.reset();
    }
    oldestWaitingMicros_.reset();
}

void LatestOnly::schedule(std::uint64_t afterMicros, std::uint64_t nowMicros, Job job) {
    if (waiting_) {
        waiting_->isCancelled = true;
        waiting_->signal.emit(asio::cancellation_type::all);
        waiting_.reset();
    }
    if (!oldestWaitingMicros_ || nowMicros < *oldestWaitingMicros_) {
        oldestWaitingMicros_ = nowMicros;
    }
    std::uint64_t latest = *oldestWaitingMicros_ + ceilingMicros_;
    std::uint64_t untilLatest = latest > nowMicros ? latest - nowMicros : 0;
    std::uint64_t delay = std::min(afterMicros, untilLatest);

    auto waiting = std::make_shared<Waiting>();
    waiting->job = std::move(job);
    waiting_ = waiting;
    asio::co_spawn(executor_, wait(waiting, delay),
                   asio::bind_cancellation_slot(waiting->signal.slot(), asio::detached));
}

asio::awaitable<void> LatestOnly::wait(std::shared_ptr<Waiting> waiting, std::uint64_t micros) {
    try {
        co_await sleep_(micros);
    } catch (const std::system_error&) {
    }
    if (waiting->isCancelled || waiting_ != waiting) {
        co_return;
    }
    waiting_.reset();
    oldestWaitingMicros_.reset();
    // The callable itself goes to co_spawn, which keeps the job's captures alive while it runs.
    asio::co_spawn(executor_, waiting->job, asio::detached);
}

}  // namespace velmor::hoststreaming
