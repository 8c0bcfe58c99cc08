// The host model's quit sequence: the ordered quit, stop signals and their deadline, the terminate answer,
// the last put-back, saving the devices, and quit and reopen.

#include "apps/host/app/host_model.hpp"

#include <algorithm>
#include <exception>
#include <future>
#include <system_error>

#include <unistd.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "apps/host/app/anywhere_flow.hpp"
#include "apps/host/app/pairing_flow.hpp"
#include "apps/host/app/relaunch.hpp"
#include "apps/host/app/stop_deadline.hpp"
#include "kit/hostsupport/host_control_server.hpp"
#include "kit/support/blocking_pool.hpp"
#include "kit/transport/trust/paired_devices_file.hpp"

namespace velmor::hostapp {

asio::awaitable<void> HostModel::sleep(std::chrono::nanoseconds duration) {
    try {
        co_await services_.clock.sleep(duration);
    } catch (const std::system_error&) {
        // A cancelled sleep changes nothing: the waits end only on their condition or deadline.
    }
}

asio::awaitable<void> HostModel::waitForInputRelease(std::shared_ptr<StreamSessionHandle> session,
                                                     TimePoint deadline) {
    if (!session) co_return;
    while (session->unreleased() != 0 && services_.clock.now() < deadline) co_await sleep(pollInterval);
}

asio::awaitable<void> HostModel::waitForSessionEnd(TimePoint deadline) {
    while (session() && services_.clock.now() < deadline) co_await sleep(pollInterval);
}

// Stopping and quitting.

bool HostModel::hasQuitStarted() const {
    return core_.published().read([](const HostModelState& state) { return state.quitting.hasStarted; });
}

void HostModel::setQuitting(const std::function<void(QuitProgress&)>& change) {
    core_.published().change(Property::quitting, [&](HostModelState& state) { change(state.quitting); });
}

HostModel::TimePoint HostModel::budgetEnd(std::chrono::milliseconds reserve) const {
    support::MutexLock lock(handlesMutex_);
    return deadline_ ? *deadline_ - reserve : TimePoint::max();
}

std::chrono::milliseconds HostModel::left(std::chrono::milliseconds limit) const {
    const auto end = budgetEnd(endReserve);
    if (end == TimePoint::max()) return limit;
    const auto now = services_.clock.now();
    if (end <= now) return std::chrono::milliseconds(0);
    return std::min(limit, std::chrono::duration_cast<std::chrono::milliseconds>(end - now));
}
TerminateReply HostModel::shouldTerminate() {
    if (!startsServer_ || core_.published().read([](const HostModelState& state) { return state.quitting.hasFinished; }))
        return TerminateReply::now;
    setQuitting([](QuitProgress& q) { q.isTerminationPending = true; });
    quit(quitInputLimit);
    return TerminateReply::later;
}

void HostModel::quit(std::chrono::nanoseconds inputReleaseLimit) {
    onStrand([inputReleaseLimit](HostModel& model) { model.startQuit(inputReleaseLimit); });
}

void HostModel::startQuit(std::chrono::nanoseconds inputReleaseLimit) {
    if (hasQuitStarted()) return;
    setQuitting([](QuitProgress& q) { q.hasStarted = true; });
    // Every quit has a deadline: one no signal started gets the longer one.
    bool arms = false;
    {
        support::MutexLock lock(handlesMutex_);
        if (!deadline_) {
            deadline_ = services_.clock.now() + StopDeadline::afterQuit;
            arms = true;
        }
    }
    if (arms && services_.stopping.armDeadline) {
        services_.stopping.armDeadline(StopDeadline::afterQuit,
                                       "the app did not stop within 10 s of quitting; exiting now");
    }
    log_.notice("quitting");
    asio::co_spawn(strand_, quitBody(inputReleaseLimit), asio::detached);
}

asio::awaitable<void> HostModel::quitBody(std::chrono::nanoseconds inputReleaseLimit) {
    auto self = shared_from_this();
    const auto& stopping = services_.stopping;
    if (control_) {
        control_->stop();
        control_.reset();
        write(Property::control, &HostModelState::hasControl, false);
    }
    if (services_.quitStall) co_await services_.quitStall();
    // Closed before the front door goes, which the window's close gives its hold back to.
    if (auto window = pairing_->letGoOfTypedPairing()) co_await window->cancel();
    co_await pairing_->takeLinkBackNow();
    co_await anywhere_->stopOnStrand();
    co_await anywhere_->stopWatchingWakeAndNetwork();
    co_await core_.endWaits();
    if (auto server = this->server()) co_await server->stop();
    co_await followers_.ended();
    // Saved now as well: the waits below can outlast the stop deadline, and a removed device must not
    // come back.
    co_await saveBody();

    const auto inputDeadline = std::min(services_.clock.now() + inputReleaseLimit, budgetEnd());
    co_await waitForInputRelease(session(), inputDeadline);
    const auto sessionDeadline = std::min(services_.clock.now() + sessionEndLimit, inputDeadline);
    co_await waitForSessionEnd(sessionDeadline);

    co_await releaseInputAndRestoreSound(quitReleaseLimit, quitSoundLimit);
    co_await saveBody();
    co_await keepAwake(false);
    if (stopping.closeDisplay) co_await closeDisplayWithin(left(StopDeadline::afterQuit));

    bool pending = false;
    setQuitting([&](QuitProgress& q) {
        q.hasFinished = true;
        pending = q.isTerminationPending;
    });
    log_.notice("quit finished");
    if (stopping.quitFinished) stopping.quitFinished();
    core_.published().request(pending ? UIRequest::replyToTerminate : UIRequest::terminate);
    auto waiters = std::move(quitWaiters_);
    quitWaiters_.clear();
    for (auto& waiter : waiters) waiter->resolveValue(true);
}

asio::awaitable<void> HostModel::stop() {
    auto finished = co_await asio::co_spawn(strand_, stopBody(), asio::use_awaitable);
    if (finished) co_await finished->value();
}

asio::awaitable<std::shared_ptr<support::OneShot<bool>>> HostModel::stopBody() {
    if (state().quitting.hasFinished) co_return nullptr;
    auto waiter = std::make_shared<support::OneShot<bool>>();
    quitWaiters_.push_back(waiter);
    startQuit(quitInputLimit);
    co_return waiter;
}

void HostModel::stopSignal(int signal, TimePoint deadline) {
    onStrand([signal, deadline](HostModel& model) {
        {
            support::MutexLock lock(model.handlesMutex_);
            if (!model.deadline_ || deadline < *model.deadline_) model.deadline_ = deadline;
        }
        model.log_.info("stop signal {}: putting input and sound back, then quitting", signal);
        asio::co_spawn(model.strand_, model.stopSignalBody(), asio::detached);
    });
}

std::chrono::milliseconds HostModel::releaseBound(std::chrono::milliseconds limit) const {
    return std::max<std::chrono::milliseconds>(left(limit), StopDeadline::inputBound);
}

asio::awaitable<void> HostModel::releaseInputAndRestoreSound(std::chrono::milliseconds releaseLimit,
                                                             std::chrono::milliseconds soundLimit) {
    const auto& stopping = services_.stopping;
    if (stopping.releaseInput) {
        auto release = [release = stopping.releaseInput, bound = releaseBound(releaseLimit)] { release(bound); };
        co_await support::runBlocking(release);
    }
    if (stopping.restoreSound) {
        auto restore = [restore = stopping.restoreSound, limit = left(soundLimit)] { restore(limit); };
        co_await support::runBlocking(restore);
    }
}

// Removing the device's display can take seconds (on GNOME the compositor removes its virtual monitor and
// puts its own arrangement back, each answered late on a busy machine): the close runs on the blocking pool
// and is waited for at most the limit, after which the quit goes on while the close finishes by itself. The
// program's end waits for the pool's work, under its own guard.
asio::awaitable<void> HostModel::closeDisplayWithin(std::chrono::milliseconds limit) {
    displayClosing_ = true;
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future().share();
    auto close = [close = services_.stopping.closeDisplay, closed, log = log_] {
        try {
            close();
        } catch (const std::exception& error) {
            // Nothing more can be done about it while stopping; the restore watchdog puts the arrangement back.
            log.error("the display could not be closed: {}", error.what());
        }
        closed->set_value();
    };
    asio::co_spawn(
        strand_,
        [](std::function<void()> work) -> asio::awaitable<void> { co_await support::runBlocking(work); }(close),
        asio::detached);
    auto wait = [done, limit] { done.wait_for(limit); };
    co_await support::runBlocking(wait);
}

asio::awaitable<void> HostModel::stopSignalBody() {
    auto self = shared_from_this();
    co_await releaseInputAndRestoreSound(signalReleaseLimit, signalSoundLimit);
    startQuit(signalInputLimit);
}

void HostModel::willTerminate() {
    const auto& stopping = services_.stopping;
    if (stopping.releaseInput) stopping.releaseInput(releaseBound(quitReleaseLimit));
    if (stopping.restoreSound) stopping.restoreSound(left(terminateSoundLimit));
    // A close the quit started may still be under way on the blocking pool (the quit waits for it only as
    // long as its budget leaves): a second one here would take the display down itself, unbounded, if it
    // came first. The program's end waits for the pool's work under its own guard.
    if (stopping.closeDisplay && !displayClosing_.exchange(true)) stopping.closeDisplay();
}

bool HostModel::waitForSessionsToEnd(std::chrono::milliseconds limit) {
    auto ended = asio::co_spawn(
        strand_, [](std::shared_ptr<HostModel> self) -> asio::awaitable<void> { co_await self->sessions_.ended(); }(
                     shared_from_this()),
        asio::use_future);
    return ended.wait_for(limit) == std::future_status::ready;
}

asio::awaitable<void> HostModel::saveDevicesIfNeeded() {
    co_await asio::co_spawn(strand_, saveBody(), asio::use_awaitable);
}

asio::awaitable<void> HostModel::saveBody() {
    auto file = std::dynamic_pointer_cast<transport::FilePairedDeviceStore>(store_);
    if (!file) co_return;
    const bool reported = state().hasReportedUnsavedDevices;
    if (!file->hasUnsavedChanges() && !reported) co_return;
    auto save = [file] { return file->saveIfNeeded(); };
    const bool saved = co_await support::runBlocking(save);
    const bool reportedNow = state().hasReportedUnsavedDevices;
    if (saved && reportedNow) storageLog_.notice("paired devices saved");
    if (!saved && !reportedNow) {
        storageLog_.error("paired devices could not be saved; a removed device would return after a restart");
    }
    // Before the report, so that the notice it brings up is worded for what is unsaved.
    write(Property::hasUnsavedRemoval, &HostModelState::hasUnsavedRemoval,
          !saved && file->hasUnsavedRemoval());
    write(Property::hasReportedUnsavedDevices, &HostModelState::hasReportedUnsavedDevices, !saved);
}

// Quit and reopen.

void HostModel::relaunch() {
    onStrand([](HostModel& model) {
        const auto quitting = model.state().quitting;
        if (quitting.hasStarted || quitting.isOpeningNewCopy) return;
        model.setQuitting([](QuitProgress& q) { q.isOpeningNewCopy = true; });
        model.write(Property::couldNotReopen, &HostModelState::couldNotReopen, false);
        asio::co_spawn(model.strand_, model.relaunchBody(), asio::detached);
    });
}

asio::awaitable<void> HostModel::relaunchBody() {
    auto self = shared_from_this();
    const bool reopeningSetup = services_.isSetupGuideOpen && services_.isSetupGuideOpen();
    auto system = services_.system;
    auto arguments = Relaunch::arguments(reopeningSetup, static_cast<std::int32_t>(::getpid()));
    bool opened = false;
    try {
        auto open = [system, arguments] { return system->openNewCopy(arguments); };
        opened = co_await support::runBlocking(open);
    } catch (const std::exception&) {
    }
    setQuitting([](QuitProgress& q) { q.isOpeningNewCopy = false; });
    if (opened) {
        startQuit(quitInputLimit);
        co_return;
    }
    storageLog_.error("Quit and reopen Velmor: the new copy could not be opened; this one keeps running");
    write(Property::couldNotReopen, &HostModelState::couldNotReopen, true);
}

void HostModel::releaseInputWhenTheAppStops() {
    const auto& stopping = services_.stopping;
    if (stopping.putBackDisplays) asio::co_spawn(strand_, stopping.putBackDisplays(), asio::detached);
    if (stopping.startSound) {
        asio::co_spawn(
            strand_,
            [start = stopping.startSound]() -> asio::awaitable<void> {
                auto work = start;
                co_await support::runBlocking(work);
            },
            asio::detached);
    }
}
}  // namespace velmor::hostapp
