/*
 * Decides from the members' wishes whether this computer's output is quieted, and carries that
 * decision out. `settingsChanged`, `forward` and the periodic `watch` feed events into `policy_`;
 * the change it returns goes to `apply`, which quiets or restores through `services_` and tells
 * the members. Most steps suspend, so they ask the roster again afterwards whether the session is
 * over or ending. The watch is started by `settingsChanged` when a member wants sound, and stops
 * by itself or through `end`.
 */
#include "apps/host/streaming/session_sound_feed.hpp"

#include <string_view>
#include <system_error>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "apps/host/streaming/stream_session_internal.hpp"
#include "kit/support/whole_micros.hpp"

namespace velmor::hoststreaming {

using namespace std::chrono_literals;

namespace {

constexpr std::chrono::microseconds soundWatchInterval = 250ms;
constexpr std::chrono::microseconds signalReportAfter = 1s;

}  // namespace

SessionSoundFeed::SessionSoundFeed(asio::strand<asio::any_io_executor> strand,
                                   std::shared_ptr<SessionSoundServices> services,
                                   transport::MonotonicMicros now, support::Sleep sleep, Roster roster)
    : strand_(std::move(strand)),
      services_(std::move(services)),
      now_(std::move(now)),
      sleep_(std::move(sleep)),
      roster_(std::move(roster)) {}

SessionSoundFeed::Instant SessionSoundFeed::now() const {
    return Instant(std::chrono::microseconds(now_()));
}

// The policy's wish alone isn't enough: while `apply` still waits for the output to be quieted,
// `outcome_` may be empty, and devices are then told that it is not quiet. An outcome other than
// these two reads the same way.
bool SessionSoundFeed::isToldQuiet() const {
    using Outcome = video::sound::MacQuieter::Outcome;
    return policy_.isQuiet() && outcome_ &&
           (*outcome_ == Outcome::quieted || *outcome_ == Outcome::alreadyQuiet);
}

// One member that asked for sound and keeps the computer playing overrules all the others, which
// is why the loop can return early. Members that didn't ask have no say, and with nobody asking
// the answer is false.
asio::awaitable<bool> SessionSoundFeed::wantsQuiet() {
    auto self = shared_from_this();
    bool someAsked = false;
    auto members = roster_.members();
    for (const auto& m : members) {
        if (!co_await m->connection->hasAskedForSound()) continue;
        if (co_await m->connection->keepsMacPlaying()) co_return false;
        someAsked = true;
    }
    co_return someAsked;
}

asio::awaitable<bool> SessionSoundFeed::anyMemberAsked() {
    auto self = shared_from_this();
    auto members = roster_.members();  // a copy: the members may change while a connection answers
    for (const auto& m : members) {
        if (co_await m->connection->hasAskedForSound()) co_return true;
    }
    co_return false;
}

asio::awaitable<void> SessionSoundFeed::settingsChanged() {
    auto self = shared_from_this();
    if (roster_.isOver()) co_return;
    const bool someAsked = co_await anyMemberAsked();
    bool wants = co_await wantsQuiet();
    if (roster_.isOver()) co_return;
    // Runs when nobody asks any more as well: sending is switched off and the policy hears that
    // quiet is unwanted, so the output can be put back. Only the watch and the call to
    // `soundWasAsked` need a member that asked.
    if (services_) services_->setSending(someAsked);
    co_await apply(policy_.setWanted(wants, now()));
    if (!someAsked) co_return;
    startWatching();
    roster_.soundWasAsked();
}

asio::awaitable<void> SessionSoundFeed::forward() {
    auto self = shared_from_this();
    if (!services_) co_return;
    auto packets = services_->packets();
    while (auto packet = co_await nextOrEnd(packets)) {
        // Skips the packet and does not return, because a session that looks over may come back;
        // leaving the loop would end the sound for good.
        if (roster_.isOver()) continue;
        bool accepted = false;
        auto members = roster_.members();
        for (const auto& m : members) {
            // Every member is offered the packet, and one that takes it is enough for `accepted`.
            // A send that yields no value counts as not taken.
            if ((co_await bestEffort(m->connection->sendSound(*packet))).value_or(false)) accepted = true;
        }
        if (roster_.isOver()) continue;
        co_await apply(policy_.sent(packet->isSilent, now(), accepted));
    }
}

asio::awaitable<void> SessionSoundFeed::followPlaying() {
    auto self = shared_from_this();
    if (!services_) co_return;
    // Only the session's end ends the following: a moment that looks over only skips the telling.
    std::function<asio::awaitable<bool>(bool)> onValue = [self](bool playing) -> asio::awaitable<bool> {
        if (self->roster_.isEnding()) co_return false;
        // Stored even while the session looks over and `tellStatus` sends nothing, so the next
        // status that does go out carries the current value.
        self->isMacPlaying_ = playing;
        co_await self->tellStatus();
        co_return true;
    };
    auto following = services_->followPlaying(std::move(onValue));
    co_await std::move(following);
}

// Carries out one change from the policy. Restoring clears `outcome_` before the members are told,
// so the status they get already says not quiet. Quieting suspends, and its outcome goes back to
// the policy, which may answer with a further change.
asio::awaitable<void> SessionSoundFeed::apply(
    std::optional<video::sound::SessionQuietPolicy::Change> change) {
    auto self = shared_from_this();
    using Change = video::sound::SessionQuietPolicy::Change;
    using Outcome = video::sound::MacQuieter::Outcome;
    if (!change || !services_) co_return;
    if (*change == Change::restore) {
        services_->restore(this);
        outcome_.reset();
        mutedAtMicros_.reset();
        log_.notice("sound: this computer's output was put back");
        co_await tellStatus();
        co_return;
    }
    auto outcome = co_await services_->quiet(this);
    if (roster_.isEnding() || !policy_.isQuiet()) {
        // The session ended or the wish was withdrawn while the output was being quieted.
        services_->restore(this);
        co_return;
    }
    outcome_ = outcome;
    if (outcome == Outcome::quieted) mutedAtMicros_ = now_();
    log_.notice("sound: muting this computer's output: {}", video::sound::name(outcome));
    auto next = policy_.quietResult(outcome, now());
    if (next) {
        // The nested call deals with the follow-up change and with telling the members, so this
        // one returns without telling them too.
        co_await apply(next);
        co_return;
    }
    co_await tellStatus();
}

void SessionSoundFeed::startWatching() {
    // `watcher_` doubles as the mark that a watch is running, so repeated calls start just one.
    if (watcher_ || !services_) return;
    auto self = shared_from_this();
    auto signal = std::make_shared<asio::cancellation_signal>();
    watcher_ = signal;
    asio::co_spawn(
        strand_,
        [self, signal]() -> asio::awaitable<void> {
            while (co_await self->watch()) {
                try {
                    co_await self->sleep_(soundWatchInterval);
                } catch (const std::system_error&) {
                    break;
                }
                if (co_await isCancelled()) break;
            }
            // `end` may have cleared `watcher_` and a later call may have started another watch
            // before this one finishes; comparing the signals keeps this one from clearing its
            // successor's mark.
            if (self->watcher_ == signal) self->watcher_.reset();
        },
        asio::bind_cancellation_slot(signal->slot(), asio::detached));
}

// Samples the capture, lets the policy react, then updates the members and the status shown.
// Returning true asks for another pass after 250 ms.
asio::awaitable<bool> SessionSoundFeed::watch() {
    auto self = shared_from_this();
    if (roster_.isEnding()) {
        services_->restore(this);
        services_->setStatus(std::nullopt);
        co_return false;
    }
    // A device's connection being replaced: this pass is skipped.
    if (roster_.isOver()) co_return true;
    const bool someAsked = co_await anyMemberAsked();
    if (roster_.isOver()) co_return true;
    bool capturing = roster_.isCapturingSound();
    if (capturing != wasCapturing_) {
        wasCapturing_ = capturing;
        log_.notice("sound: capture {}", capturing ? "started" : "stopped");
    }
    // With no capture running there is no signal to judge, and the policy is told so with nullopt.
    auto signal = capturing ? services_->signal() : std::nullopt;
    co_await apply(policy_.observe(signal, now()));
    if (policy_.leavesMacPlaying() && !hasLoggedLeavesPlaying_) {
        hasLoggedLeavesPlaying_ = true;
        log_.notice("sound: muting this output silenced the capture; this computer is left playing");
    }
    auto nowMicros = now_();
    // With the output muted at 5,000,000 microseconds, the first pass at 6,000,000 or later logs
    // the signal. Clearing the time makes it one report for each muting.
    if (mutedAtMicros_ && nowMicros >= *mutedAtMicros_ &&
        nowMicros - *mutedAtMicros_ >= support::wholeMicros(signalReportAfter)) {
        mutedAtMicros_.reset();
        log_.notice("sound: signal {} a second after",
                    signal ? video::sound::name(*signal) : std::string_view("none"));
    }
    co_await tellStatus();
    // The session may have begun to end during the waits above. Leaving here keeps this pass from
    // setting a status again after `end` cleared it.
    if (roster_.isEnding()) co_return true;
    if (someAsked || policy_.isQuiet()) {
        video::sound::HostSoundStatus status;
        status.isCapturing = capturing;
        status.isMacMuted = isToldQuiet();
        if (signal) status.hasSignal = *signal == video::sound::SoundSignal::present;
        services_->setStatus(status);
        co_return true;
    }
    // Nobody wants sound and the output isn't held quiet, so the watch ends; `settingsChanged`
    // starts it again when a member asks.
    services_->setStatus(std::nullopt);
    co_return false;
}

asio::awaitable<void> SessionSoundFeed::tellStatus() {
    auto self = shared_from_this();
    auto members = roster_.members();
    for (const auto& m : members) {
        // Asked before each send, since the session may have ended while the previous one was
        // awaited.
        if (roster_.isOver()) co_return;
        co_await bestEffort(m->connection->sendSoundStatus(isToldQuiet(), isMacPlaying_));
    }
}

void SessionSoundFeed::end() {
    if (services_) {
        services_->restore(this);
        services_->setStatus(std::nullopt);
    }
    // Taking the pointer out first leaves `watcher_` empty, while the local copy keeps the signal
    // alive as the cancelled watch unwinds during `emit`.
    if (auto watcher = std::exchange(watcher_, nullptr)) watcher->emit(asio::cancellation_type::all);
    // The output is already put back; the change the policy returns needs no carrying out.
    (void)policy_.ended();
}

}  // namespace velmor::hoststreaming
