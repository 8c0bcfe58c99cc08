#pragma once
// A debounce that runs only the newest of several scheduled jobs, each in a task of its own once its wait is
// over. A job that has begun runs to its end; a later schedule stops only a job still waiting. A burst of
// schedules never postpones a job past a ceiling counted from the oldest request still waiting, so a
// device that keeps asking cannot hold the owner's change back for ever.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>

#include "kit/support/sleep.hpp"

namespace velmor::hoststreaming {

class LatestOnly {
  public:
    using Job = std::function<asio::awaitable<void>()>;
    static constexpr std::chrono::microseconds defaultCeiling = std::chrono::seconds(1);

    // `executor` is the owner's strand; everything here runs on it.
    LatestOnly(asio::any_io_executor executor, support::Sleep sleep,
               std::chrono::microseconds ceiling = defaultCeiling);
    ~LatestOnly();
    LatestOnly(const LatestOnly&) = delete;
    LatestOnly& operator=(const LatestOnly&) = delete;

    // Cancels the waiting job, if any, and schedules this one `after` the uptime instant `nowMicros`
    // (shortened so that it runs no later than the ceiling after the oldest request still waiting). Call on
    // the owner's strand.
    void schedule(std::chrono::microseconds after, std::uint64_t nowMicros, Job job);
    // Cancels the waiting job without running it.
    void cancel();
    bool isWaiting() const { return waiting_ != nullptr; }

  private:
    struct Waiting;
    asio::awaitable<void> wait(std::shared_ptr<Waiting> waiting, std::chrono::microseconds delay);

    asio::any_io_executor executor_;
    support::Sleep sleep_;
    std::uint64_t ceilingMicros_;
    std::shared_ptr<Waiting> waiting_;
    std::optional<std::uint64_t> oldestWaitingMicros_;
};

}  // namespace velmor::hoststreaming
