/*
 * Carries out Check Setup runs: `run` starts separate tasks for reach, sleep and the shared folder
 * on the strand, and each takes its readings under a time limit, passes them to the `SetupCheck`
 * rules and stores the rows through `set`. Every run has a number, and `set` drops a result whose
 * number is no longer current, so a superseded run cannot overwrite a newer one. Reach rows have a
 * second number that `switchTurnedOff` invalidates on its own. The snapshot is guarded by a mutex,
 * and changes go to the `changed_` callback after the lock is released.
 */
#include "apps/host/app/setup_check_state.hpp"

#include <cstdlib>
#include <limits>

#include <asio/cancellation_state.hpp>

namespace velmor::hostapp {

using namespace std::chrono_literals;

std::shared_ptr<SetupCheckTask> SetupCheckTask::start(asio::any_io_executor executor,
                                                      std::function<asio::awaitable<void>()> body) {
    // The coroutine and its completion handler both hold the task, so its cancellation signal and
    // end marker outlive the work even if the caller drops the returned pointer.
    auto task = std::make_shared<SetupCheckTask>();
    asio::co_spawn(
        executor,
        [task, body = std::move(body)]() -> asio::awaitable<void> {
            try {
                co_await body();
            } catch (const support::Error&) {
                // A task ends quietly; what it found is stored by its body.
            } catch (const std::system_error&) {
                // Cancelled, or the system failed it: the same.
            }
        },
        asio::bind_cancellation_slot(task->signal_.slot(), [task](std::exception_ptr failure) {
            // Set before the waiters are released, so a later `cancel` finds the task ended and
            // emits nothing.
            task->ended_ = true;
            task->end_.resolveValue(true);
            // A foreign exception such as std::bad_alloc is not a check's outcome: it goes on to the loop.
            if (failure) std::rethrow_exception(failure);
        }));
    return task;
}

void SetupCheckTask::cancel() {
    if (ended_ || isCancelled_) return;
    isCancelled_ = true;
    // A coroutine started with `co_spawn` reacts to terminal cancellation by default; a weaker
    // type would be filtered out.
    signal_.emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> SetupCheckTask::ended() {
    // Covers a waiter that was cancelled before the handler below is in place; the handler passes
    // on a cancellation that comes during the wait.
    if (co_await isCancelled()) cancel();
    end_.setCancelHandler([this] { cancel(); });
    co_await end_.value();
}

void HeldTasks::hold(std::vector<std::shared_ptr<SetupCheckTask>> tasks) {
    bool cancelled = false;
    {
        std::lock_guard lock(mutex_);
        // Copied rather than moved, because the loop after the lock still needs the list. Tasks
        // handed over after `cancelAll` are cancelled at once, since `cancelled_` stays set.
        tasks_ = tasks;
        cancelled = cancelled_;
    }
    if (cancelled)
        for (auto& task : tasks) task->cancel();
}

void HeldTasks::cancelAll() {
    std::vector<std::shared_ptr<SetupCheckTask>> tasks;
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        // The tasks are cancelled from a copy outside the lock, because emitting the signal can
        // run other code that may need this mutex.
        tasks = tasks_;
    }
    for (auto& task : tasks) task->cancel();
}

asio::awaitable<bool> isCancelled() {
    // The cancellation state belongs to the whole spawned coroutine, so a nested awaitable such as
    // `pollVoru` sees the cancellation of the task that runs it.
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

std::shared_ptr<SetupCheckState> SetupCheckState::make(asio::any_io_executor strand, SetupCheckClock clock,
                                                       std::function<void(const Snapshot&)> changed,
                                                       SetupCheckLimits limits) {
    // `run` uses `shared_from_this`, which needs an object owned by a shared pointer; the
    // `Private` tag steers construction through here.
    return std::make_shared<SetupCheckState>(Private{}, std::move(strand), std::move(clock), std::move(changed),
                                             limits);
}

SetupCheckState::SetupCheckState(Private, asio::any_io_executor strand, SetupCheckClock clock,
                                 std::function<void(const Snapshot&)> changed, SetupCheckLimits limits)
    : strand_(std::move(strand)), clock_(std::move(clock)), changed_(std::move(changed)), limits_(limits) {}

SetupCheckState::Snapshot SetupCheckState::snapshot() const {
    std::lock_guard lock(mutex_);
    return snapshot_;
}

void SetupCheckState::published() {
    // The callback gets a copy and runs without the mutex held, so it may call `snapshot` itself.
    if (changed_) changed_(snapshot());
}

// Stores without looking at the run number. Results of a check go through `set` instead; direct
// calls are for rows reset by `run` and `switchTurnedOff`.
void SetupCheckState::assign(SetupCheckItem item, SetupCheckResult result) {
    {
        std::lock_guard lock(mutex_);
        snapshot_.results[item] = std::move(result);
    }
    published();
}

void SetupCheckState::setRunning(bool running) {
    {
        std::lock_guard lock(mutex_);
        // A run that supersedes another finds the flag already true and publishes nothing for it.
        if (snapshot_.isRunning == running) return;
        snapshot_.isRunning = running;
    }
    published();
}

void SetupCheckState::set(SetupCheckItem item, SetupCheckResult result, long run) {
    // If run 2 has started, a late result of run 1 stops here. After `switchTurnedOff` in run 2,
    // its sleep result still passes while its reach results stop at the next test.
    if (run != generation_) return;
    if (isReachItem(item) && run != reachGeneration_) return;
    assign(item, std::move(result));
}

asio::awaitable<void> SetupCheckState::run(std::shared_ptr<SetupCheckSources> sources) {
    for (auto& task : work_) task->cancel();
    // Incrementing the largest `long` would be undefined behaviour, and a reused number could let
    // old results in.
    if (generation_ == std::numeric_limits<long>::max()) std::abort();
    const long run = ++generation_;
    reachGeneration_ = run;
    // The rows are reset after the number has moved on and before the new tasks start, so neither
    // old nor new results are lost or mixed.
    for (auto item : allSetupCheckItems) assign(item, SetupCheckResult::checking());
    setRunning(true);

    auto self = shared_from_this();
    auto reach = SetupCheckTask::start(strand_, [self, sources, run] { return self->checkReach(sources, run); });
    auto sleep = SetupCheckTask::start(strand_, [self, sources, run] { return self->checkSleep(sources, run); });
    auto iCloud = SetupCheckTask::start(strand_, [self, sources, run] { return self->checkICloud(sources, run); });
    work_ = {sleep, iCloud, reach};
    // Kept apart from `work_` so that switching reach off can cancel this task alone.
    reachWork_ = reach;

    // A local list, because another `run` may replace `work_` while this one is suspended in the
    // loop.
    const std::vector<std::shared_ptr<SetupCheckTask>> started{sleep, iCloud, reach};
    for (const auto& task : started) co_await task->ended();
    // A superseded run leaves the running flag and the task lists alone; they belong to the newer
    // run by then.
    if (generation_ == run) {
        setRunning(false);
        work_.clear();
        reachWork_.reset();
    }
}

void SetupCheckState::switchTurnedOff() {
    // -1 matches no run, so reach results that arrive later are dropped. It is set before the
    // cancel and before the rows are written, which keeps the ending task from replacing the "turn
    // on" sentence. Sleep and the shared folder carry on.
    reachGeneration_ = -1;
    if (reachWork_) reachWork_->cancel();
    for (auto item : reachSetupCheckItems)
        assign(item, SetupCheckResult::notChecked(std::string(CheckSetupWords::turnOn)));
}

asio::awaitable<void> SetupCheckState::checkReach(std::shared_ptr<SetupCheckSources> sources, long run) {
    // Without this, awaiting a nested coroutine after a cancellation would throw. Turned off, the
    // code can test `isCancelled` itself and still wait for its child tasks.
    co_await asio::this_coro::throw_if_cancelled(false);
    auto self = shared_from_this();

    std::optional<bool> hasNetwork;
    // Runs beside the reach reading, so the two cost the longer limit (3 s by default) and not the
    // sum (5 s).
    auto network = SetupCheckTask::start(strand_, [self, sources, &hasNetwork]() -> asio::awaitable<void> {
        std::function<asio::awaitable<bool>()> read = [sources] { return sources->networkIsSatisfied(); };
        hasNetwork = co_await self->limited<bool>(self->limits_.network, std::move(read));
    });
    std::function<asio::awaitable<SetupCheckAnywhere>()> readAnywhere = [sources] { return sources->readAnywhere(); };
    const auto anywhere = co_await limited<SetupCheckAnywhere>(limits_.anywhere, std::move(readAnywhere));
    // The network task writes to `hasNetwork` in this frame, so its end is awaited before any
    // return, including the one just below.
    co_await network->ended();
    if (!anywhere) {
        for (auto item : reachSetupCheckItems)
            set(item, SetupCheckResult::notChecked(std::string(CheckSetupWords::tryAgain)), run);
        co_return;
    }

    std::optional<RouterProbe> probe;
    if (SetupCheck::probesRouter(*anywhere, hasNetwork)) {
        // The outer optional is empty when no answer came in time, the inner one when the source
        // had no answer to give. Both leave `probe` empty for the rules.
        std::optional<std::optional<RouterProbe>> answer;
        auto router = SetupCheckTask::start(strand_, [self, sources, &answer]() -> asio::awaitable<void> {
            std::function<asio::awaitable<std::optional<RouterProbe>>()> ask = [sources] {
                return sources->probeRouter();
            };
            answer = co_await self->limited<std::optional<RouterProbe>>(self->limits_.probe, std::move(ask));
        });
        co_await checkService(sources, hasNetwork, *anywhere, run);
        // `answer` is captured by reference, so the task has to end before this block does.
        co_await router->ended();
        if (answer) probe = *answer;
    } else {
        co_await checkService(sources, hasNetwork, *anywhere, run);
    }
    // A cancelled check may hold partial readings, which would be judged as if they were complete.
    if (co_await isCancelled()) co_return;
    set(SetupCheckItem::router, SetupCheck::router(*anywhere, hasNetwork, probe), run);
    set(SetupCheckItem::network, SetupCheck::network(*anywhere, hasNetwork, probe), run);
}

asio::awaitable<void> SetupCheckState::checkService(std::shared_ptr<SetupCheckSources> sources,
                                                    std::optional<bool> hasNetwork, SetupCheckAnywhere anywhere,
                                                    long run) {
    std::optional<VoruAnswer> answer;
    // Otherwise `answer` stays empty, which does no harm: the service rule settles those cases
    // before it looks at the answer.
    if (anywhere.isSwitchOn && anywhere.isOpen && hasNetwork == true) {
        auto self = shared_from_this();
        std::function<asio::awaitable<VoruAnswer>()> poll = [self, sources] { return self->pollVoru(sources); };
        // One interval longer than the polling deadline (6.5 s against 6 s by default), which
        // leaves `pollVoru` room to return its last answer before the limit cuts it off.
        answer = co_await limited<VoruAnswer>(limits_.voru + limits_.voruEvery, std::move(poll));
    }
    if (co_await isCancelled()) co_return;
    set(SetupCheckItem::service, SetupCheck::service(hasNetwork, anywhere, answer), run);
}

asio::awaitable<VoruAnswer> SetupCheckState::pollVoru(std::shared_ptr<SetupCheckSources> sources) {
    co_await asio::this_coro::throw_if_cancelled(false);
    // Taken before the service is asked, so the time spent asking counts against the limit.
    const auto deadline = clock_.now() + limits_.voru;
    co_await sources->askVoru();
    auto answer = co_await sources->voruAnswer();
    // `failed` and `notAsked` are not stale, so they end the polling at once.
    auto stale = [](const VoruAnswer& a) {
        return a.kind == VoruAnswer::Kind::waiting || (a.kind == VoruAnswer::Kind::answered && a.ago > 30s);
    };
    // Another sleep starts only if it would finish before the deadline: with 6 s and 500 ms, none
    // starts at 5.5 s or later.
    while (stale(answer) && !(co_await isCancelled()) && clock_.now() + limits_.voruEvery < deadline) {
        try {
            co_await clock_.sleep(limits_.voruEvery);
        } catch (const std::system_error&) {
            // Cut short by cancellation: the loop sees it.
        }
        if (co_await isCancelled()) break;
        answer = co_await sources->voruAnswer();
    }
    co_return answer;
}

asio::awaitable<void> SetupCheckState::checkSleep(std::shared_ptr<SetupCheckSources> sources, long run) {
    co_await asio::this_coro::throw_if_cancelled(false);
    std::function<asio::awaitable<std::optional<PowerFacts>>()> read = [sources] { return sources->powerFacts(); };
    const auto facts = co_await limited<std::optional<PowerFacts>>(limits_.power, std::move(read));
    // Flattens a reading that timed out and one that came back empty into the same "no facts".
    // `keepsAwake` is asked afterwards, so the row reflects the hold at the moment of deciding.
    const std::optional<PowerFacts> power = facts ? *facts : std::nullopt;
    set(SetupCheckItem::sleep, SetupCheck::sleep(sources->keepsAwake(), power), run);
}

asio::awaitable<void> SetupCheckState::checkICloud(std::shared_ptr<SetupCheckSources> sources, long run) {
    co_await asio::this_coro::throw_if_cancelled(false);
    std::function<asio::awaitable<ICloudAnswer>()> ask = [sources] { return sources->iCloudAccount(); };
    // `wasSignedOut` is likewise read once the answer is in or the limit has passed. The result of
    // a superseded run is stopped by the number check in `set`.
    const auto answer = co_await limited<ICloudAnswer>(limits_.iCloud, std::move(ask));
    set(SetupCheckItem::iCloud, SetupCheck::iCloud(answer, sources->wasSignedOut()), run);
}

}  // namespace velmor::hostapp
