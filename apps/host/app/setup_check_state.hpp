#pragma once
// Check Setup's runner. A run asks the host (through SetupCheckSources) five questions at once, each probe
// under its own time limit, and stores each item's result as it comes; a probe that gives nothing in time
// becomes "try again", never a row that waits for ever. A newer run, or reach from anywhere switched off,
// drops the older run's late results by their run number. Lives on the host model's strand: run(),
// switchTurnedOff() and every source call run there; snapshot() may be read from any thread.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "apps/host/app/setup_check_items.hpp"
#include "kit/support/clocks.hpp"
#include "kit/support/error.hpp"
#include "kit/support/one_shot.hpp"
#include "kit/support/sleep.hpp"

namespace velmor::hostapp {

// What a run asks of the host; every call comes on the runner's strand.
class SetupCheckSources {
  public:
    virtual ~SetupCheckSources() = default;
    // The network has a usable default route.
    virtual asio::awaitable<bool> networkIsSatisfied() = 0;
    virtual asio::awaitable<SetupCheckAnywhere> readAnywhere() = 0;
    // Has the rendezvous client ask the service once; its answer shows in voruAnswer().
    virtual asio::awaitable<void> askVoru() = 0;
    virtual asio::awaitable<VoruAnswer> voruAnswer() = 0;
    // One port-mapping request for a spare port; none when no request could be made.
    virtual asio::awaitable<std::optional<RouterProbe>> probeRouter() = 0;
    virtual asio::awaitable<std::optional<PowerFacts>> powerFacts() = 0;
    virtual bool keepsAwake() = 0;
    virtual asio::awaitable<ICloudAnswer> iCloudAccount() = 0;
    // Fallback when the account check gives nothing: the last publication found no place to write.
    virtual bool wasSignedOut() = 0;
};

// The runner's clock: the continuous clock and sleeping on it; tests move time by hand.
struct SetupCheckClock {
    std::function<support::ContinuousClock::time_point()> now = support::ContinuousClock::now;
    support::Sleep sleep = support::sleepContinuous;
};

// A coroutine started on an executor that can be cancelled and awaited once. Cancel on its executor.
class SetupCheckTask {
  public:
    static std::shared_ptr<SetupCheckTask> start(asio::any_io_executor executor,
                                                 std::function<asio::awaitable<void>()> body);
    // Cancels the coroutine's current wait and marks it cancelled; nothing once it has ended.
    void cancel();
    bool hasEnded() const { return ended_; }
    // Waits for the end; cancelling the waiter cancels the task (whose end still comes).
    asio::awaitable<void> ended();

  private:
    asio::cancellation_signal signal_;
    support::OneShot<bool> end_;
    bool ended_ = false;
    bool isCancelled_ = false;
};

// The tasks of one time-limited call; whichever side finishes first cancels the rest.
class HeldTasks {
  public:
    void hold(std::vector<std::shared_ptr<SetupCheckTask>> tasks);
    void cancelAll();

  private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<SetupCheckTask>> tasks_;
    bool cancelled_ = false;
};

// Whether the calling coroutine has been cancelled.
asio::awaitable<bool> isCancelled();

// Runs the job under the limit: its value, or none when the limit passes first or the calling coroutine is
// cancelled (at once, also when it already was). A job still running then is cancelled and its value dropped.
template <typename T>
asio::awaitable<std::optional<T>> within(std::chrono::nanoseconds limit, std::function<asio::awaitable<T>()> job,
                                         support::Sleep sleep = support::sleepContinuous) {
    if (co_await isCancelled()) co_return std::nullopt;
    auto executor = co_await asio::this_coro::executor;
    auto shot = std::make_shared<support::OneShot<std::optional<T>>>();
    auto held = std::make_shared<HeldTasks>();
    auto finish = [shot, held](std::optional<T> value) {
        if (shot->resolveValue(std::move(value))) held->cancelAll();
    };
    auto jobTask = SetupCheckTask::start(executor, [job = std::move(job), finish]() -> asio::awaitable<void> {
        std::optional<T> value;
        try {
            value.emplace(co_await job());
        } catch (const support::Error&) {
            // A job that failed gives nothing.
        } catch (const std::system_error&) {
            // Nor one that was cancelled or met a system failure.
        }
        finish(std::move(value));
    });
    auto timerTask =
        SetupCheckTask::start(executor, [limit, sleep = std::move(sleep), finish]() -> asio::awaitable<void> {
            try {
                co_await sleep(limit);
            } catch (const std::system_error&) {
                // Cut short: counts as elapsed.
            }
            finish(std::nullopt);
        });
    held->hold({jobTask, timerTask});
    std::weak_ptr<support::OneShot<std::optional<T>>> weakShot = shot;
    shot->setCancelHandler([weakShot, held] {
        if (auto shot = weakShot.lock(); shot && shot->resolveValue(std::nullopt)) held->cancelAll();
    });
    co_return co_await shot->value();
}

class SetupCheckState : public std::enable_shared_from_this<SetupCheckState> {
  public:
    using Results = SetupCheckResults;
    using Snapshot = SetupCheckSnapshot;

    // `changed` is called on the strand after every change of a result or of isRunning.
    static std::shared_ptr<SetupCheckState> make(asio::any_io_executor strand, SetupCheckClock clock = {},
                                                 std::function<void(const Snapshot&)> changed = nullptr,
                                                 SetupCheckLimits limits = {});

    // Starts a run, superseding an older one, and returns when its checks have ended.
    asio::awaitable<void> run(std::shared_ptr<SetupCheckSources> sources);
    // Reach from anywhere was switched off: the reach rows say so at once and stay so for this run.
    void switchTurnedOff();

    Snapshot snapshot() const;
    const SetupCheckLimits& limits() const { return limits_; }

  private:
    struct Private {};

  public:
    SetupCheckState(Private, asio::any_io_executor strand, SetupCheckClock clock,
                    std::function<void(const Snapshot&)> changed, SetupCheckLimits limits);

  private:
    void set(SetupCheckItem item, SetupCheckResult result, long run);
    void assign(SetupCheckItem item, SetupCheckResult result);
    void setRunning(bool running);
    void published();
    template <typename T>
    asio::awaitable<std::optional<T>> limited(std::chrono::nanoseconds limit, std::function<asio::awaitable<T>()> job) {
        return within<T>(limit, std::move(job), clock_.sleep);
    }
    asio::awaitable<void> checkReach(std::shared_ptr<SetupCheckSources> sources, long run);
    asio::awaitable<void> checkService(std::shared_ptr<SetupCheckSources> sources, std::optional<bool> hasNetwork,
                                       SetupCheckAnywhere anywhere, long run);
    asio::awaitable<VoruAnswer> pollVoru(std::shared_ptr<SetupCheckSources> sources);
    asio::awaitable<void> checkSleep(std::shared_ptr<SetupCheckSources> sources, long run);
    asio::awaitable<void> checkICloud(std::shared_ptr<SetupCheckSources> sources, long run);

    asio::any_io_executor strand_;
    SetupCheckClock clock_;
    std::function<void(const Snapshot&)> changed_;
    const SetupCheckLimits limits_;

    mutable std::mutex mutex_;  // guards snapshot_ for readers off the strand; written on the strand only
    Snapshot snapshot_;
    long generation_ = 0;
    long reachGeneration_ = 0;  // -1 once reach was switched off
    std::vector<std::shared_ptr<SetupCheckTask>> work_;
    std::shared_ptr<SetupCheckTask> reachWork_;
};

}  // namespace velmor::hostapp
