/*
 * Takes the host from a quit request, a stop signal or a reopen to the program's end, putting
 * input, sound and the display back on the way. These routes meet in start(), which lets the quit
 * begin once and spawns quitBody() on the model's strand. The steps share one deadline, kept under
 * the mutex, and cut their own limits to the time left before it. Blocking steps go to the
 * blocking pool so that the strand stays free, whereas willTerminate() runs them on its caller's
 * thread. Progress is published in the model's state, and callers waiting in stop() are resolved
 * at the end.
 */
#include "apps/host/app/quit_sequence.hpp"

#include <algorithm>
#include <exception>
#include <future>
#include <system_error>

#include <unistd.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "apps/host/app/relaunch.hpp"
#include "apps/host/app/stop_deadline.hpp"
#include "kit/support/blocking_pool.hpp"

namespace velmor::hostapp {

asio::awaitable<void> QuitSequence::sleep(std::chrono::nanoseconds duration) {
    try {
        co_await model_.clock.sleep(duration);
    } catch (const std::system_error&) {
        // A cancelled sleep changes nothing: the waits end only on their condition or deadline.
    }
}

// Polls until the session holds no input or the deadline passes; running out of time is not
// reported. The shared pointer keeps the session valid even if the model lets go of it meanwhile.
asio::awaitable<void> QuitSequence::waitForInputRelease(std::shared_ptr<StreamSessionHandle> session,
                                                     TimePoint deadline) {
    if (!session) co_return;
    while (session->unreleased() != 0 && model_.clock.now() < deadline) co_await sleep(pollInterval);
}

QuitSequence::QuitSequence(ModelCore& core, HostStopServices services, Model model)
    : core_(core), published_(core.published()), services_(std::move(services)), model_(std::move(model)) {}

// Asks the model for its session at every poll, so the wait ends as soon as the model has none.
asio::awaitable<void> QuitSequence::waitForSessionEnd(TimePoint deadline) {
    while (model_.session() && model_.clock.now() < deadline) co_await sleep(pollInterval);
}

bool QuitSequence::hasStarted() const {
    return published_.read([](const HostModelState& state) { return state.quitting.hasStarted; });
}

void QuitSequence::setQuitting(const std::function<void(QuitProgress&)>& change) {
    // The change runs under the published state's mutex, so it must stay short and touch just the
    // progress it is given.
    published_.change(Property::quitting, [&](HostModelState& state) { change(state.quitting); });
}

// The moment by which a step must be done, the reserve being kept for what follows it. With no
// deadline set yet it is TimePoint::max(), which callers read as unlimited.
QuitSequence::TimePoint QuitSequence::budgetEnd(std::chrono::milliseconds reserve) const {
    support::MutexLock lock(mutex_);
    return deadline_ ? *deadline_ - reserve : TimePoint::max();
}

// Cuts a limit to the remaining budget and never returns a negative wait. With a limit of 2000 ms
// and 500 ms to the budget's end it gives 500 ms; past the end it gives 0.
std::chrono::milliseconds QuitSequence::left(std::chrono::milliseconds limit) const {
    const auto end = budgetEnd(endReserve);
    if (end == TimePoint::max()) return limit;
    const auto now = model_.clock.now();
    if (end <= now) return std::chrono::milliseconds(0);
    return std::min(limit, std::chrono::duration_cast<std::chrono::milliseconds>(end - now));
}

TerminateReply QuitSequence::shouldTerminate() {
    if (!model_.startsServer || published_.read([](const HostModelState& state) { return state.quitting.hasFinished; }))
        return TerminateReply::now;
    // Set before the quit is asked for, because quitBody() reads it at its end to choose between
    // answering this pending termination and requesting a new one.
    setQuitting([](QuitProgress& q) { q.isTerminationPending = true; });
    quit(quitInputLimit);
    return TerminateReply::later;
}

void QuitSequence::quit(std::chrono::nanoseconds inputReleaseLimit) {
    core_.onStrand([this, inputReleaseLimit] { start(inputReleaseLimit); });
}

void QuitSequence::start(std::chrono::nanoseconds inputReleaseLimit) {
    // The test and the set below need no lock between them, since start() runs on the strand and
    // does not suspend. A second call therefore changes nothing, not even the input limit.
    if (hasStarted()) return;
    setQuitting([](QuitProgress& q) { q.hasStarted = true; });
    // Every quit has a deadline: one no signal started gets the longer one.
    bool arms = false;
    {
        support::MutexLock lock(mutex_);
        // A deadline already here came from stopSignal(); it is kept, and no second one is armed.
        if (!deadline_) {
            deadline_ = model_.clock.now() + StopDeadline::afterQuit;
            arms = true;
        }
    }
    if (arms && services_.armDeadline) {
        services_.armDeadline(StopDeadline::afterQuit,
                                       "the app did not stop within 10 s of quitting; exiting now");
    }
    log_.notice("quitting");
    asio::co_spawn(core_.strand(), quitBody(inputReleaseLimit), asio::detached);
}

asio::awaitable<void> QuitSequence::quitBody(std::chrono::nanoseconds inputReleaseLimit) {
    // Holds the model across the suspensions below, as this coroutine is detached and nobody else
    // waits for it.
    auto owner = core_.owner();
    const auto& stopping = services_;
    model_.closeControl();
    if (services_.quitStall) co_await services_.quitStall();
    co_await model_.stopServing();
    // Saved now as well: the waits below can outlast the stop deadline, and a removed device must not
    // come back.
    co_await model_.saveDevices();

    const auto inputDeadline = std::min(model_.clock.now() + inputReleaseLimit, budgetEnd());
    co_await waitForInputRelease(model_.session(), inputDeadline);
    // The session wait shares the input wait's deadline instead of adding to it. With limits of 3
    // s for input and 2 s for the session, input released after 0.5 s lets the session wait run to
    // 2.5 s; released after 2 s, it stops at 3 s, not 4 s.
    const auto sessionDeadline = std::min(model_.clock.now() + sessionEndLimit, inputDeadline);
    co_await waitForSessionEnd(sessionDeadline);

    // Runs even when the waits above ran out, so input still held by then is released here.
    co_await releaseInputAndRestoreSound(quitReleaseLimit, quitSoundLimit);
    co_await model_.saveDevices();
    co_await model_.letGoOfKeepAwake();
    // The limit passed is just a ceiling; the remaining budget normally decides how long the close
    // is waited for.
    if (stopping.closeDisplay) co_await closeDisplayWithin(left(StopDeadline::afterQuit));

    bool pending = false;
    // Marking the end and reading the pending flag happen under one lock, so both belong to the
    // same state.
    setQuitting([&](QuitProgress& q) {
        q.hasFinished = true;
        pending = q.isTerminationPending;
    });
    log_.notice("quit finished");
    if (stopping.quitFinished) stopping.quitFinished();
    published_.request(pending ? UIRequest::replyToTerminate : UIRequest::terminate);
    // Nothing suspends between publishing hasFinished and this point, so on the strand stopBody()
    // either sees the quit finished or has its waiter in this list; none is left unresolved.
    auto waiters = std::move(quitWaiters_);
    quitWaiters_.clear();
    for (auto& waiter : waiters) waiter->resolveValue(true);
}

asio::awaitable<void> QuitSequence::stop() {
    // Only the registration runs on the strand; the wait itself is the caller's. A null result
    // means the quit had already finished.
    auto finished = co_await asio::co_spawn(core_.strand(), stopBody(), asio::use_awaitable);
    if (finished) co_await finished->value();
}

asio::awaitable<std::shared_ptr<support::OneShot<bool>>> QuitSequence::stopBody() {
    if (core_.state().quitting.hasFinished) co_return nullptr;
    auto waiter = std::make_shared<support::OneShot<bool>>();
    // Registered before start(), which does nothing if a quit is under way; the waiter then joins
    // that quit.
    quitWaiters_.push_back(waiter);
    start(quitInputLimit);
    co_return waiter;
}

void QuitSequence::stopSignal(int signal, TimePoint deadline) {
    core_.onStrand([this, signal, deadline] {
        {
            support::MutexLock lock(mutex_);
            // A signal can only bring the deadline forward. A quit already running feels it at its
            // next budget calculation, while waits whose deadline was already computed keep
            // theirs.
            if (!deadline_ || deadline < *deadline_) deadline_ = deadline;
        }
        log_.info("stop signal {}: putting input and sound back, then quitting", signal);
        asio::co_spawn(core_.strand(), stopSignalBody(), asio::detached);
    });
}

std::chrono::milliseconds QuitSequence::releaseBound(std::chrono::milliseconds limit) const {
    // Releasing input gets at least inputBound even when the budget is spent, because keys left
    // held would outlast the host.
    return std::max<std::chrono::milliseconds>(left(limit), StopDeadline::inputBound);
}

asio::awaitable<void> QuitSequence::releaseInputAndRestoreSound(std::chrono::milliseconds releaseLimit,
                                                             std::chrono::milliseconds soundLimit) {
    const auto& stopping = services_;
    if (stopping.releaseInput) {
        auto release = [release = stopping.releaseInput, bound = releaseBound(releaseLimit)] { release(bound); };
        co_await support::runBlocking(release);
    }
    if (stopping.restoreSound) {
        // The sound's limit is worked out after the release has finished, so it reflects the time
        // the release used.
        auto restore = [restore = stopping.restoreSound, limit = left(soundLimit)] { restore(limit); };
        co_await support::runBlocking(restore);
    }
}

// Removing the device's display can take seconds (on GNOME the compositor removes its virtual monitor and
// puts its own arrangement back, each answered late on a busy machine): the close runs on the blocking pool
// and is waited for at most the limit, after which the quit goes on while the close finishes by itself. The
// program's end waits for the pool's work, under its own guard.
asio::awaitable<void> QuitSequence::closeDisplayWithin(std::chrono::milliseconds limit) {
    // Set before the close is spawned, so that willTerminate() on another thread leaves the
    // display to this close.
    displayClosing_ = true;
    // Shared between the close and the wait, since the close may outlive this coroutine. For the
    // same reason the work captures copies and not this object.
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future().share();
    auto close = [close = services_.closeDisplay, closed, log = log_] {
        try {
            close();
        } catch (const std::exception& error) {
            // Nothing more can be done about it while stopping; the restore watchdog puts the arrangement back.
            log.error("the display could not be closed: {}", error.what());
        }
        // Reached after a logged failure too, so the wait does not sit out its limit when the
        // close has failed.
        closed->set_value();
    };
    asio::co_spawn(
        core_.strand(),
        [](std::function<void()> work) -> asio::awaitable<void> { co_await support::runBlocking(work); }(close),
        asio::detached);
    // The timed wait also runs on the pool; on the strand it would block the rest of the model.
    // Its result is ignored, as the quit goes on either way.
    auto wait = [done, limit] { done.wait_for(limit); };
    co_await support::runBlocking(wait);
}

asio::awaitable<void> QuitSequence::stopSignalBody() {
    auto owner = core_.owner();
    // Input and sound are put back before the quit starts, whose own waits come ahead of its
    // release step. The quit repeats both steps later.
    co_await releaseInputAndRestoreSound(signalReleaseLimit, signalSoundLimit);
    start(signalInputLimit);
}

// Blocks the calling thread and does not use the strand, so it works even when the quit there is
// stuck.
void QuitSequence::willTerminate() {
    const auto& stopping = services_;
    if (stopping.releaseInput) stopping.releaseInput(releaseBound(quitReleaseLimit));
    if (stopping.restoreSound) stopping.restoreSound(left(terminateSoundLimit));
    // A close the quit started may still be under way on the blocking pool (the quit waits for it only as
    // long as its budget leaves): a second one here would take the display down itself, unbounded, if it
    // came first. The program's end waits for the pool's work under its own guard.
    if (stopping.closeDisplay && !displayClosing_.exchange(true)) stopping.closeDisplay();
}

// Blocks its caller, so it must not be called on the strand: the spawned wait could not run and
// the limit would simply pass. After a timeout the spawned wait carries on by itself.
bool QuitSequence::waitForSessionsToEnd(std::chrono::milliseconds limit) {
    auto ended = asio::co_spawn(
        core_.strand(),
        // Holds the model while it waits.
        [](std::shared_ptr<void>, std::function<asio::awaitable<void>()> ended) -> asio::awaitable<void> {
            co_await ended();
        }(core_.owner(), model_.sessionsEnded),
        asio::use_future);
    return ended.wait_for(limit) == std::future_status::ready;
}

// Quit and reopen.

void QuitSequence::relaunch() {
    core_.onStrand([this] {
        const auto quitting = core_.state().quitting;
        // Checked and set on the strand, so repeated requests open one new copy at a time, and
        // none once a quit has begun.
        if (quitting.hasStarted || quitting.isOpeningNewCopy) return;
        setQuitting([](QuitProgress& q) { q.isOpeningNewCopy = true; });
        published_.write(Property::couldNotReopen, &HostModelState::couldNotReopen, false);
        asio::co_spawn(core_.strand(), relaunchBody(), asio::detached);
    });
}

asio::awaitable<void> QuitSequence::relaunchBody() {
    auto owner = core_.owner();
    const bool reopeningSetup = services_.isSetupGuideOpen && services_.isSetupGuideOpen();
    auto system = model_.system;
    auto arguments = Relaunch::arguments(reopeningSetup, static_cast<std::int32_t>(::getpid()));
    // Stays false when opening throws as well as when it reports failure, so both end in the same
    // published error.
    bool opened = false;
    try {
        auto open = [system, arguments] { return system->openNewCopy(arguments); };
        opened = co_await support::runBlocking(open);
    } catch (const std::exception&) {
    }
    setQuitting([](QuitProgress& q) { q.isOpeningNewCopy = false; });
    if (opened) {
        // This copy quits only after the new one has opened; otherwise a failure would leave the
        // owner with no host running.
        start(quitInputLimit);
        co_return;
    }
    storageLog_.error("Quit and reopen Velmor: the new copy could not be opened; this one keeps running");
    published_.write(Property::couldNotReopen, &HostModelState::couldNotReopen, true);
}

void QuitSequence::putBackWhatAnEarlierRunLeft() {
    const auto& stopping = services_;
    // Both tasks are detached: the caller gets control back without waiting for either, and
    // neither waits for the other.
    if (stopping.putBackDisplays) asio::co_spawn(core_.strand(), stopping.putBackDisplays(), asio::detached);
    if (stopping.startSound) {
        asio::co_spawn(
            core_.strand(),
            [start = stopping.startSound]() -> asio::awaitable<void> {
                auto work = start;
                co_await support::runBlocking(work);
            },
            asio::detached);
    }
}
}  // namespace velmor::hostapp
