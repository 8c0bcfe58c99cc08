// The streaming session's sound: which devices' wishes decide what, forwarding each encoded packet to the
// devices that asked, quieting this computer while devices hear it and putting it back, and the sound
// status told to devices and shown by the control tool. A moment in which the only device's connection is
// being replaced makes the session look over; only the session's end ends anything here for good.
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "apps/host/streaming/stream_session.hpp"
#include "apps/host/streaming/stream_session_internal.hpp"
#include "kit/support/whole_micros.hpp"

namespace velmor::hoststreaming {

using namespace std::chrono_literals;

namespace {

// The pause between two passes of watchSound. The one-second report below is therefore made on the
// first pass after that second, not at the exact moment.
constexpr std::chrono::microseconds soundWatchInterval = 250ms;
constexpr std::chrono::microseconds signalReportAfter = 1s;

}  // namespace

video::sound::SessionQuietPolicy::Instant StreamSession::soundNow() const {
    return video::sound::SessionQuietPolicy::Instant(std::chrono::microseconds(platform_.now()));
}

bool StreamSession::isToldQuiet() const {
    using Outcome = video::sound::MacQuieter::Outcome;
    const auto& sound = state_.sound;
    // The policy's wish alone is not enough: devices are told the computer is quiet only once the
    // attempt has ended with it quieted or already quiet.
    return sound.policy.isQuiet() && sound.outcome &&
           (*sound.outcome == Outcome::quieted || *sound.outcome == Outcome::alreadyQuiet);
}

asio::awaitable<bool> StreamSession::wantsMacQuiet() {
    auto self = shared_from_this();
    bool someAsked = false;
    auto members = state_.members;
    for (const auto& m : members) {
        if (!co_await m->connection->hasAskedForSound()) continue;
        // One listening device that wants the computer to keep playing outweighs all others.
        // Devices that have not asked for sound have no say, and with none asking the answer is
        // false.
        if (co_await m->connection->keepsMacPlaying()) co_return false;
        someAsked = true;
    }
    co_return someAsked;
}

asio::awaitable<bool> StreamSession::anyMemberAskedForSound() {
    auto self = shared_from_this();
    auto members = state_.members;  // a copy: the members may change while a connection answers
    for (const auto& m : members) {
        if (co_await m->connection->hasAskedForSound()) co_return true;
    }
    co_return false;
}

asio::awaitable<void> StreamSession::soundSettingsChanged() {
    auto self = shared_from_this();
    if (isOver()) co_return;
    const bool someAsked = co_await anyMemberAskedForSound();
    bool wantsQuiet = co_await wantsMacQuiet();
    // Both questions suspend, so the session may have ended or lost its members since the first
    // test.
    if (isOver()) co_return;
    if (platform_.sound) platform_.sound->setSending(someAsked);
    co_await applySound(state_.sound.policy.setWanted(wantsQuiet, soundNow()));
    // When nobody asks any more, the watcher is not stopped here; it finds that out itself on a
    // later pass and ends.
    if (!someAsked) co_return;
    startWatchingSound();
    // Once set, this is not taken back here, so later changes of the wishes do not configure the
    // capture again and again.
    if (!state_.capturesSound) {
        state_.capturesSound = true;
        // A running capture starts recording sound; a first configuration records it by itself.
        if (state_.applied || state_.isConfiguring) {
            asio::co_spawn(strand_, [self] { return self->configureInTurn(false); }, asio::detached);
        }
    }
}

asio::awaitable<void> StreamSession::forwardSound() {
    auto self = shared_from_this();
    if (!platform_.sound) co_return;
    auto packets = platform_.sound->packets();
    while (true) {
        auto packet = co_await nextOrEnd(packets);
        if (!packet) co_return;
        // The loop goes on instead of returning: while a connection is being replaced packets are
        // dropped, and forwarding resumes when the session is live again.
        if (isOver()) continue;
        bool accepted = false;
        auto members = state_.members;
        for (const auto& m : members) {
            // Every member is sent the packet, even after one has accepted it. One acceptance is
            // enough for the policy, and a failed send counts as a refusal.
            if ((co_await bestEffort(m->connection->sendSound(*packet))).value_or(false)) accepted = true;
        }
        if (isOver()) continue;
        co_await applySound(state_.sound.policy.sent(packet->isSilent, soundNow(), accepted));
    }
}

asio::awaitable<void> StreamSession::applySound(std::optional<video::sound::SessionQuietPolicy::Change> change) {
    auto self = shared_from_this();
    using Change = video::sound::SessionQuietPolicy::Change;
    using Outcome = video::sound::MacQuieter::Outcome;
    if (!change || !platform_.sound) co_return;
    auto& sound = state_.sound;
    if (*change == Change::restore) {
        platform_.sound->restore(this);
        // The outcome is cleared before the devices are told, so that isToldQuiet already answers
        // false.
        sound.outcome.reset();
        sound.mutedAtMicros.reset();
        soundLog_.notice("sound: this computer's output was put back");
        co_await tellSoundStatus();
        co_return;
    }
    auto outcome = co_await platform_.sound->quiet(this);
    // Tested again because quieting suspends; without this the output could stay muted with nobody
    // left to put it back.
    if (state_.isEnding || !sound.policy.isQuiet()) {
        // The session ended or the wish was withdrawn while the output was being quieted.
        platform_.sound->restore(this);
        co_return;
    }
    sound.outcome = outcome;
    // The time is kept only if this call did the muting, as the report on the signal afterwards
    // makes no sense for an output that was already quiet.
    if (outcome == Outcome::quieted) sound.mutedAtMicros = platform_.now();
    soundLog_.notice("sound: muting this computer's output: {}", video::sound::name(outcome));
    // The policy may answer the outcome with another change, such as a restore. The nested call
    // then carries it out and takes over telling the devices.
    auto next = sound.policy.quietResult(outcome, soundNow());
    if (next) {
        co_await applySound(next);
        co_return;
    }
    co_await tellSoundStatus();
}

void StreamSession::startWatchingSound() {
    // At most one watcher runs; a second call while one exists does nothing.
    if (soundWatcher_ || !platform_.sound) return;
    auto self = shared_from_this();
    auto signal = std::make_shared<asio::cancellation_signal>();
    soundWatcher_ = signal;
    asio::co_spawn(
        strand_,
        [self, signal]() -> asio::awaitable<void> {
            while (co_await self->watchSound()) {
                try {
                    co_await self->platform_.sleep(soundWatchInterval);
                } catch (const std::system_error&) {
                    break;
                }
                // Cancellation is looked at here too, so the loop also ends if the sleep returned
                // normally although the signal was given.
                auto state = co_await asio::this_coro::cancellation_state;
                if (state.cancelled() != asio::cancellation_type::none) break;
            }
            // Cleared only if it is still this watcher's own signal: endSound may have taken it,
            // and a newer watcher may have stored another.
            if (self->soundWatcher_ == signal) self->soundWatcher_.reset();
        },
        asio::bind_cancellation_slot(signal->slot(), asio::detached));
}

asio::awaitable<bool> StreamSession::watchSound() {
    auto self = shared_from_this();
    auto& sound = state_.sound;
    // At the session's end the output is put back and the status removed before the watcher stops,
    // whatever the earlier passes left behind.
    if (state_.isEnding) {
        platform_.sound->restore(this);
        platform_.sound->setStatus(std::nullopt);
        co_return false;
    }
    // A device's connection being replaced: this pass is skipped.
    if (isOver()) co_return true;
    const bool someAsked = co_await anyMemberAskedForSound();
    if (isOver()) co_return true;
    // Applied settings that include sound are not enough; while the capture is down no sound
    // counts as captured.
    bool capturing = state_.applied && state_.applied->capturesSound && !state_.isCaptureDown;
    if (capturing != sound.wasCapturing) {
        sound.wasCapturing = capturing;
        soundLog_.notice("sound: capture {}", capturing ? "started" : "stopped");
    }
    // Without a running capture there is no signal to judge, and the policy is told so rather than
    // given an old reading.
    auto signal = capturing ? platform_.sound->signal() : std::nullopt;
    co_await applySound(sound.policy.observe(signal, soundNow()));
    if (sound.policy.leavesMacPlaying() && !sound.hasLoggedLeavesPlaying) {
        sound.hasLoggedLeavesPlaying = true;
        soundLog_.notice("sound: muting this output silenced the capture; this computer is left playing");
    }
    auto now = platform_.now();
    // The first comparison guards the subtraction against a clock that has gone back. Resetting
    // the time makes the report appear once for each muting.
    if (sound.mutedAtMicros && now >= *sound.mutedAtMicros &&
        now - *sound.mutedAtMicros >= support::wholeMicros(signalReportAfter)) {
        sound.mutedAtMicros.reset();
        soundLog_.notice("sound: signal {} a second after",
                         signal ? video::sound::name(*signal) : std::string_view("none"));
    }
    co_await tellSoundStatus();
    // Returns true so that one more pass runs, and the branch for an ending session does the
    // cleaning up.
    if (state_.isEnding) co_return true;
    // Watching goes on while the output is quiet even if nobody asks any longer, because it still
    // has to be put back.
    if (someAsked || sound.policy.isQuiet()) {
        video::sound::HostSoundStatus status;
        status.isCapturing = capturing;
        status.isMacMuted = isToldQuiet();
        // Left unset without a reading, so an unknown signal is not shown as silence.
        if (signal) status.hasSignal = *signal == video::sound::SoundSignal::present;
        platform_.sound->setStatus(status);
        co_return true;
    }
    platform_.sound->setStatus(std::nullopt);
    // Ends the watcher; soundSettingsChanged starts a new one when a device asks for sound again.
    co_return false;
}

asio::awaitable<void> StreamSession::tellSoundStatus() {
    auto self = shared_from_this();
    auto members = state_.members;
    for (const auto& m : members) {
        // Asked before each send, since the session may end while the previous device is being
        // told.
        if (isOver()) co_return;
        co_await bestEffort(m->connection->sendSoundStatus(isToldQuiet(), state_.sound.isMacPlaying));
    }
}

void StreamSession::endSound() {
    if (platform_.sound) {
        // Put back directly and not through applySound, which is a coroutine and would need time
        // the ending session may not have.
        platform_.sound->restore(this);
        platform_.sound->setStatus(std::nullopt);
    }
    // The member is emptied before the signal is given, so the watcher finds another value there
    // when it ends and leaves it alone.
    if (auto watcher = std::exchange(soundWatcher_, nullptr)) watcher->emit(asio::cancellation_type::all);
    // The output is already put back; the change the policy returns needs no carrying out.
    (void)state_.sound.policy.ended();
}

}  // namespace velmor::hoststreaming
