#pragma once
// The streaming session's sound: which devices' wishes decide what, forwarding each encoded packet to the
// devices that asked, quieting this computer while devices hear it and putting it back, and the sound
// status told to devices and shown by the control tool. It runs on the session's strand and sees the session
// only through its `Roster`; it may outlive the session, whose roster then reads empty and ended. A moment in
// which the only device's connection is being replaced makes the session look over; only the session's end
// ends anything here for good.
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/strand.hpp>

#include "apps/host/streaming/session_member.hpp"
#include "apps/host/streaming/session_sound_services.hpp"
#include "kit/support/log.hpp"
#include "kit/support/sleep.hpp"
#include "kit/transport/core/transport_support.hpp"
#include "kit/video/sound/session_quiet_policy.hpp"

namespace velmor::hoststreaming {

class SessionSoundFeed : public std::enable_shared_from_this<SessionSoundFeed> {
  public:
    // What the feed reads of the session, on the session's strand.
    struct Roster {
        std::function<std::vector<std::shared_ptr<SessionMember>>()> members;
        std::function<bool()> isOver;
        std::function<bool()> isEnding;
        // The running capture records sound.
        std::function<bool()> isCapturingSound;
        // A device asked for sound: the capture should record it from now on.
        std::function<void()> soundWasAsked;
    };

    // Without `services` there is no sound: every step does nothing.
    SessionSoundFeed(asio::strand<asio::any_io_executor> strand,
                     std::shared_ptr<SessionSoundServices> services, transport::MonotonicMicros now,
                     support::Sleep sleep, Roster roster);

    // A device's sound settings changed, or a device left.
    asio::awaitable<void> settingsChanged();
    // Runs until the desktop's packets end or the task is cancelled.
    asio::awaitable<void> forward();
    // Tells devices whether the desktop plays, until the session ends.
    asio::awaitable<void> followPlaying();
    asio::awaitable<void> tellStatus();
    // Whether any member's device asked for this computer's sound.
    asio::awaitable<bool> anyMemberAsked();
    // The session ended: this computer's output is put back and the watch stops.
    void end();

  private:
    using Instant = video::sound::SessionQuietPolicy::Instant;
    // Whether devices are told that this computer is quiet.
    bool isToldQuiet() const;
    asio::awaitable<bool> wantsQuiet();
    asio::awaitable<void> apply(std::optional<video::sound::SessionQuietPolicy::Change> change);
    void startWatching();
    // One pass of the watch; false once nothing is left to watch.
    asio::awaitable<bool> watch();
    Instant now() const;

    asio::strand<asio::any_io_executor> strand_;
    std::shared_ptr<SessionSoundServices> services_;
    transport::MonotonicMicros now_;
    support::Sleep sleep_;
    Roster roster_;
    video::sound::SessionQuietPolicy policy_;
    std::optional<video::sound::MacQuieter::Outcome> outcome_;
    bool wasCapturing_ = false;
    std::optional<std::uint64_t> mutedAtMicros_;
    bool hasLoggedLeavesPlaying_ = false;
    bool isMacPlaying_ = false;
    std::shared_ptr<asio::cancellation_signal> watcher_;
    support::Logger log_{"com.dalvon.velmor.host", "connections"};
};

}  // namespace velmor::hoststreaming
