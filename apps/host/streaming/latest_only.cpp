/*
 * Holds at most one waiting job and starts it when its sleep ends. schedule() replaces the waiting
 * job and spawns wait() for the new one; wait() checks that its job is still the current one
 * before handing it to the executor. The flag in the shared Waiting record, not the cancelled
 * sleep, is what decides that a replaced job does not run.
 */
#include "apps/host/streaming/latest_only.hpp"

#include <algorithm>
#include <system_error>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "kit/support/whole_micros.hpp"

namespace velmor::hoststreaming {

struct LatestOnly::Waiting {
    Job job;
    asio::cancellation_signal signal;
    bool isCancelled = false;
};

LatestOnly::LatestOnly(asio::any_io_executor executor, support::Sleep sleep, std::chrono::microseconds ceiling)
    : executor_(std::move(executor)), sleep_(std::move(sleep)), ceilingMicros_(support::wholeMicros(ceiling)) {
}

LatestOnly::~LatestOnly() { cancel(); }

void LatestOnly::cancel() {
    if (waiting_) {
        waiting_->isCancelled = true;
        waiting_->signal.emit(asio::cancellation_type::all);
        waiting_.reset();
    }
    oldestWaitingMicros_.reset();
}

void LatestOnly::schedule(std::chrono::microseconds after, std::uint64_t nowMicros, Job job) {
    // Unlike cancel(), this keeps oldestWaitingMicros_, so the ceiling still counts from the first
    // request of the burst.
    if (waiting_) {
        waiting_->isCancelled = true;
        waiting_->signal.emit(asio::cancellation_type::all);
        waiting_.reset();
    }
    if (!oldestWaitingMicros_ || nowMicros < *oldestWaitingMicros_) {
        oldestWaitingMicros_ = nowMicros;
    }
    // With a ceiling of 1,000,000, an oldest request at 0 and a new one at 800,000 asking for
    // 500,000, the delay is cut to 200,000. Past the ceiling it is 0.
    std::uint64_t latest = *oldestWaitingMicros_ + ceilingMicros_;
    std::uint64_t untilLatest = latest > nowMicros ? latest - nowMicros : 0;
    const auto delay = support::microsSpan(std::min(support::wholeMicros(after), untilLatest));

    auto waiting = std::make_shared<Waiting>();
    waiting->job = std::move(job);
    waiting_ = waiting;
    asio::co_spawn(executor_, wait(waiting, delay),
                   asio::bind_cancellation_slot(waiting->signal.slot(), asio::detached));
}

asio::awaitable<void> LatestOnly::wait(std::shared_ptr<Waiting> waiting, std::chrono::microseconds delay) {
    try {
        co_await sleep_(delay);
    } catch (const std::system_error&) {
    }
    // The flag is read first: after the destructor has cancelled the wait, waiting_ must not be
    // touched.
    if (waiting->isCancelled || waiting_ != waiting) {
        co_return;
    }
    // Cleared before the job starts, so a later schedule() cannot cancel it and begins a new
    // ceiling.
    waiting_.reset();
    oldestWaitingMicros_.reset();
    // The callable itself goes to co_spawn, which keeps the job's captures alive while it runs.
    asio::co_spawn(executor_, waiting->job, asio::detached);
}

}  // namespace velmor::hoststreaming
