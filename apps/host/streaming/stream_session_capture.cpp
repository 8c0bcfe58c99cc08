// The streaming session's capture control: configuring the capture pipeline in serialised turns, restarting
// a failed capture with back-off, and following the display's sleep.
#include "apps/host/streaming/stream_session.hpp"

#include <algorithm>
#include <system_error>

#include <asio/use_awaitable.hpp>

#include "apps/host/streaming/stream_session_internal.hpp"
#include "kit/support/error.hpp"
#include "kit/support/whole_micros.hpp"
#include "kit/video/annex_b.hpp"

namespace velmor::hoststreaming {

using namespace std::chrono_literals;

// The capture lifecycle

asio::awaitable<void> StreamSession::configureUntilCapturing(bool force) {
    // Repeats configureOnce until it answers true, with waitBeforeRestart between attempts
    // deciding whether another may follow. `self` keeps the session alive while the coroutine is
    // suspended.
    auto self = shared_from_this();
    if (isOver()) co_return;
    // A capture already known to be down is rebuilt even when the caller did not force it, since
    // matching settings would otherwise let configureOnce take its shortcut.
    bool rebuild = force || state_.isCaptureDown;
    while (true) {
        if (co_await configureOnce(rebuild)) {
            co_await displayWasConfigured();
            co_return;
        }
        // Set before the wait: if the wait is cut short, the next configuration still knows it
        // must rebuild.
        state_.isCaptureDown = true;
        state_.movesPointerOnto = false;
        if (!co_await waitBeforeRestart()) co_return;
        if (isOver()) co_return;
        rebuild = true;
    }
}

// Lets one configuration run at a time. A call made meanwhile returns at once and leaves its wish
// in `waitingConfigure`, so returning does not mean the display is configured yet.
asio::awaitable<void> StreamSession::configureInTurn(bool force) {
    auto self = shared_from_this();
    if (state_.isConfiguring) {
        if (force) {
            // Empty means nobody waits, false a plain turn, true a forced one. Requests merge into
            // a single turn and force wins: plain, forced, plain leaves true, because a plain
            // request only fills an empty slot.
            state_.waitingConfigure = true;
        } else if (!state_.waitingConfigure) {
            state_.waitingConfigure = false;
        }
        co_return;
    }
    state_.isConfiguring = true;
    co_await configureUntilCapturing(force);
    while (state_.waitingConfigure && !isOver()) {
        bool next = *state_.waitingConfigure;
        // Emptied before the turn runs, so a request arriving during that turn is kept for another
        // round.
        state_.waitingConfigure.reset();
        co_await configureUntilCapturing(next);
    }
    state_.isConfiguring = false;
}

// True means there is nothing to retry: the capture runs, the session is over or the pipeline was
// stopped. False asks the caller to back off and try again.
asio::awaitable<bool> StreamSession::configureOnce(bool rebuild) {
    auto self = shared_from_this();
    if (isOver()) co_return true;
    // A copy, because members may join or leave while the loops below are suspended.
    auto members = state_.members;
    // Starts with every bit set and keeps what all members share. The frame limit falls to the
    // slowest member: devices allowing 120 and 30 give 30, and none raises it above 60.
    protocol::VideoCodecSet codecs(std::uint8_t{0xFF});
    int limit = 60;
    for (const auto& m : members) {
        auto caps = co_await m->connection->capabilities();
        codecs = codecs & (caps ? caps->codecs : protocol::VideoCodecSet());
        limit = std::min(limit, caps ? static_cast<int>(caps->maxFPS) : 60);
    }
    auto target = co_await displayTarget(limit, codecs);
    // The session may have ended while the target was being worked out, which can involve a
    // display made for it, so that display is removed here.
    if (isOver()) {
        state_.isShowingVirtualDisplay = false;
        co_await platform_.virtualDisplay->remove(owner_);
        co_return true;
    }
    auto settings = co_await captureSettings(target, codecs);
    // Nothing to change in the pipeline: the running capture is kept, and only the mapping and the
    // members' knowledge are refreshed. The comparison uses the display asked for, as the pipeline
    // may report a different one as captured.
    if (!rebuild && !target.mustRebuild && state_.applied && *state_.applied == settings && state_.wantedDisplay &&
        *state_.wantedDisplay == target.displayID) {
        co_await refreshMapping(state_.display, target);
        state_.lastTarget = target;
        co_await sendConfigured(state_.members);
        co_return true;
    }
    for (const auto& m : members) {
        co_await bestEffort(m->connection->setVideoPicture(settings.width, settings.height, settings.framesPerSecond));
    }
    platform_.pipeline->setBitrate(co_await video_->sharedBitrate());

    enum class Failure { none, stopped, refused, other } failure = Failure::none;
    DisplayID captured = 0;
    try {
        captured = co_await platform_.pipeline->apply(settings, target.displayID, rebuild || target.mustRebuild,
                                                      target.isMadeForSession);
    } catch (const CapturePipelineError& error) {
        failure = error.kind() == CapturePipelineError::Kind::stopped ? Failure::stopped : Failure::other;
        if (failure == Failure::other) log_.notice("capture could not start: {}", error.what());
    } catch (const CaptureError& error) {
        // Both code and domain must match; the same number from another domain counts as an
        // ordinary failure and is retried.
        failure = error.code() == captureDeclinedCode && error.domain() == x11CaptureDomain ? Failure::refused
                                                                                             : Failure::other;
        log_.notice("capture could not start: {} {} ({})", error.domain(), error.code(), error.what());
    } catch (const std::exception& error) {
        failure = Failure::other;
        log_.notice("capture could not start: {}", error.what());
    }
    switch (failure) {
        case Failure::stopped:
            co_return true;
        case Failure::refused:
            // With this set, waitBeforeRestart ends the connections instead of trying again.
            state_.captureWasRefused = true;
            [[fallthrough]];
        case Failure::other:
            // Forgets the settings, so that a later turn cannot mistake them for a running
            // capture.
            state_.applied.reset();
            co_return false;
        case Failure::none:
            break;
    }
    // Reached only after the pipeline has started. `display` holds what is really captured and
    // `wantedDisplay` what was asked for; the mapping below needs the former.
    state_.display = captured;
    state_.captureHasStarted = true;
    auto now = platform_.now();
    state_.restarts.started(now);
    state_.changeGate.applied(now);
    state_.isCaptureDown = false;
    state_.wantedDisplay = target.displayID;
    state_.applied = settings;
    video_->restart(state_.members);
    co_await refreshMapping(state_.display, target);
    state_.lastTarget = target;
    co_await sendConfigured(state_.members);
    co_return true;
}

asio::awaitable<void> StreamSession::refreshMapping(DisplayID display, DisplayTarget target) {
    auto bounds = co_await readInventory([display](DisplayInventory& inventory) { return inventory.bounds(display); });
    // The device's size is in points, not pixels: 2560 pixels wide at scale 2 gives 1280. A scale
    // or size of zero is raised to 1, which avoids dividing by zero and an empty mapping.
    double scale = std::max<int>(target.scale, 1);
    state_.mapping.displayBounds = bounds;
    state_.mapping.clientWidth = std::max(target.width, 1) / scale;
    state_.mapping.clientHeight = std::max(target.height, 1) / scale;
    if (platform_.inputFollows) platform_.inputFollows(display, bounds);
    for (const auto& m : state_.members) {
        if (m->injector) m->injector->setMapping(state_.mapping);
        // The same pointer position may now stand elsewhere in the device's picture.
        m->lastReportedCursor.reset();
    }
}

asio::awaitable<CaptureSettings> StreamSession::captureSettings(const DisplayTarget& target,
                                                                 protocol::VideoCodecSet codecs) {
    auto self = shared_from_this();
    auto settings = encoderSettings(target.width, target.height, target.framesPerSecond, codecs);
    // The pointer is drawn into the picture unless every member can draw its own, since all share
    // one capture.
    settings.showsCursor = !codecs.contains(protocol::VideoCodecSet::clientDrawsPointer);
    settings.capturesSound = co_await capturesSound();
    co_return settings;
}

// Once a member has asked for sound the answer stays true, so that member leaving does not change
// the settings and force a new configuration.
asio::awaitable<bool> StreamSession::capturesSound() {
    auto self = shared_from_this();
    if (state_.capturesSound) co_return true;
    if (!co_await sound_->anyMemberAsked()) co_return false;
    state_.capturesSound = true;
    co_return true;
}

asio::awaitable<void> StreamSession::watchCapture() {
    auto self = shared_from_this();
    auto interruptions = platform_.pipeline->interruptions();
    while (true) {
        auto item = co_await nextOrEnd(interruptions);
        // Checked after waking, as the session may have ended or the worker been cancelled while
        // it waited.
        if (!item || state_.isEnding || co_await isCancelled()) co_return;
        state_.isCaptureDown = true;
        // A moment without a live member (a device's connection being replaced) skips this interruption;
        // the capture stays down and the next configuration rebuilds it.
        if (!hasLiveMember()) continue;
        if (!co_await waitBeforeRestart()) {
            // A false answer without the session ending, such as a cut-off pause, only skips this
            // interruption; the watch goes on.
            if (state_.isEnding) co_return;
            continue;
        }
        co_await configureInTurn(true);
    }
}

asio::awaitable<bool> StreamSession::endedWithTheDesktop() {
    if (!platform_.desktopHasGone || !platform_.desktopHasGone()) co_return false;
    // Nothing was refused and nothing is to be made again: the program stops with the desktop. The desktop's
    // end was said where it was found.
    state_.dropsDisplayAtEnd = true;
    co_await closeAll(protocol::Disconnect::Reason::hostShuttingDown);
    co_return true;
}

asio::awaitable<bool> StreamSession::waitBeforeRestart() {
    auto self = shared_from_this();
    if (isOver()) co_return false;
    // Must come before the permission test: a log-out can also make capture unavailable, and
    // devices would then be told that permission is missing.
    if (co_await endedWithTheDesktop()) co_return false;
    if (!platform_.captureAllowed() || state_.captureWasRefused || platform_.pipeline->wasRefused()) {
        state_.dropsDisplayAtEnd = true;
        log_.notice("screen capture is not allowed; ending every device's connection");
        co_await closeAll(protocol::Disconnect::Reason::screenRecordingPermissionMissing);
        co_return false;
    }
    // No delay means the restart policy has given up, so the connections end rather than retrying
    // for ever.
    auto delay = state_.restarts.nextDelay(platform_.now());
    if (!delay) {
        log_.notice("the capture kept failing; ending every device's connection");
        co_await closeAll(protocol::Disconnect::Reason::internalError);
        co_return false;
    }
    if (!co_await pause(*delay)) co_return false;
    // Activity is declared before waiting, to prompt a sleeping display to wake.
    platform_.declareUserActivity();
    co_await waitForDisplayToWake();
    co_return !isOver();
}

// True only when the whole span has passed; false if the session ended or the task was cancelled.
asio::awaitable<bool> StreamSession::pause(std::chrono::microseconds span) {
    auto self = shared_from_this();
    std::uint64_t deadline = platform_.now() + support::wholeMicros(span);
    while (true) {
        if (isOver()) co_return false;
        auto now = platform_.now();
        // Also guards the unsigned subtraction below, which would wrap around once the deadline
        // had passed.
        if (now >= deadline) co_return true;
        bool cancelled = false;
        try {
            const auto left = support::microsSpan(deadline - now);
            // Sleeps in slices of at most 50 ms so that the session's end is noticed soon. A span
            // of 120 ms takes about 50, 50 and 20; measuring against the deadline keeps late
            // wake-ups from adding up.
            co_await platform_.sleep(std::min<std::chrono::microseconds>(left, 50ms));
        } catch (const std::system_error&) {
            cancelled = true;
        }
        if (cancelled || co_await isCancelled()) co_return false;
    }
}

// Makes one check per call and relies on being called repeatedly. `sawDisplayAsleep` carries the
// sleep from one call to the next.
asio::awaitable<void> StreamSession::watchDisplay() {
    auto self = shared_from_this();
    if (isOver()) co_return;
    bool isAsleep = co_await isWatchedDisplayAsleep();
    if (isOver()) co_return;
    if (isAsleep) {
        state_.sawDisplayAsleep = true;
        platform_.declareUserActivity();
        co_return;
    }
    if (state_.sawDisplayAsleep) {
        // Cleared before the await, so one wake-up causes one forced rebuild even if another check
        // runs meanwhile.
        state_.sawDisplayAsleep = false;
        co_await configureInTurn(true);
        co_return;
    }
    if (state_.applied && !state_.isConfiguring) {
        // The session's own display has vanished while being shown. It is made again, unless the
        // whole desktop has ended.
        if (state_.isShowingVirtualDisplay && !platform_.virtualDisplay->displayID(owner_)) {
            if (co_await endedWithTheDesktop()) co_return;
            co_await configureInTurn(true);
        } else {
            co_await checkShownDisplay();
        }
    }
}

asio::awaitable<bool> StreamSession::isWatchedDisplayAsleep() {
    std::optional<DisplayID> own;
    // Read here on the strand and passed by value, because the lambda runs elsewhere and must not
    // touch the session's state.
    if (state_.isShowingVirtualDisplay) own = platform_.virtualDisplay->displayID(owner_);
    co_return co_await readInventory([own](DisplayInventory& inventory) {
        auto watched = [&] {
            DisplayID main = inventory.mainDisplay();
            // If the main display 5 is the session's own and 2 and 3 exist, a built-in 3 is
            // watched, else 2, the first listed. With no other display, 5 itself is watched.
            if (!own || *own != main) return main;
            std::vector<DisplayID> others;
            for (const auto& d : inventory.displays()) {
                if (d.id != main) others.push_back(d.id);
            }
            for (auto id : others) {
                if (inventory.isBuiltIn(id)) return id;
            }
            return others.empty() ? main : others.front();
        };
        return inventory.isAsleep(watched());
    });
}

asio::awaitable<void> StreamSession::waitForDisplayToWake() {
    auto self = shared_from_this();
    // The wait is bounded: a display that stays asleep costs 30 sleeps of 100 ms, about three
    // seconds, and then the caller goes on regardless.
    for (int check = 0; check < 30; ++check) {
        if (isOver()) continue;
        if (!co_await isWatchedDisplayAsleep()) continue;
        try {
            co_await platform_.sleep(100ms);
        } catch (const std::system_error&) {
        }
    }
}

}  // namespace velmor::hoststreaming
