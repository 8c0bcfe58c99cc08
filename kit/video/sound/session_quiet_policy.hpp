#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "kit/support/clocks.hpp"

#include "kit/video/sound/mac_quieter.hpp"
#include "kit/video/sound/sound_framer.hpp"

namespace velmor::video::sound {

// Notices that quieting the desktop also silenced the captured sound: present sound just before the
// change, then silence for a while after it.
class QuietMacGuard {
  public:
    using Instant = support::UptimeClock::time_point;
    using Duration = support::UptimeClock::duration;
    enum class Verdict : std::uint8_t { fine, muteSilencesCapture };

    Duration presentWithin = std::chrono::milliseconds(500);
    Duration silentWithin = std::chrono::milliseconds(300);
    Duration silentFor = std::chrono::seconds(2);

    Verdict observe(SoundSignal signal, Instant now);
    void muted(Instant now);
    void unmuted();

    bool hasJudged() const { return hasJudged_; }
    bool isArmed() const { return isArmed_; }
    bool isSettled() const { return isSettled_; }

  private:
    std::optional<Instant> lastPresentAt_;
    std::optional<Instant> mutedAt_;
    bool isArmed_ = false;
    bool isSettled_ = false;
    bool hasJudged_ = false;
};

// Decides, for one streaming session, when the desktop is quieted and when it is put back. Takes the
// monotonic instant with every call; its owner carries the changes out.
class SessionQuietPolicy {
  public:
    using Instant = support::UptimeClock::time_point;
    using Duration = support::UptimeClock::duration;
    enum class Change : std::uint8_t { quiet, restore };

    Duration dwell = std::chrono::seconds(2);
    Duration probeFor = std::chrono::seconds(1);
    Duration holdFor = std::chrono::seconds(5);

    std::optional<Change> setWanted(bool wanted, Instant now);
    // One sound packet forwarded; `accepted`: at least one device took it. Quiet starts only with a packet
    // a device took, and ends when sound is present but no device took a packet for `holdFor`, counted
    // from the start of the current stretch of sound at the earliest (nothing is sent during silence).
    std::optional<Change> sent(bool isSilent, Instant now, bool accepted = true);
    // The capture's current signal; absent when capture is stopped or delivered nothing for 1 s.
    std::optional<Change> observe(std::optional<SoundSignal> signal, Instant now);
    // The outcome of a quiet. `unavailable` leaves quiet (a restore, so the owner's quiet ends too) and
    // starts the dwell again, so the quiet is tried again later; `alreadyQuiet` turns the guard off.
    std::optional<Change> quietResult(MacQuieter::Outcome outcome, Instant now);
    std::optional<Change> ended();

    bool isQuiet() const { return isQuiet_; }
    bool leavesMacPlaying() const { return leavesMacPlaying_; }
    bool isGuardOff() const { return isGuardOff_; }
    bool isProbing() const { return probeUntil_.has_value(); }
    const QuietMacGuard& watch() const { return watch_; }

  private:
    void leaveQuiet();
    void endExpiredProbe(Instant now);

    std::optional<Instant> askedSince_;
    bool isQuiet_ = false;
    bool leavesMacPlaying_ = false;
    QuietMacGuard watch_;
    bool isGuardOff_ = false;
    std::optional<Instant> probeUntil_;
    std::optional<Instant> lastCapturedAt_;
    std::optional<Instant> lastAcceptedAt_;
    // Start of the current stretch of present sound while quiet; absent after silence or a capture gap.
    std::optional<Instant> presentSince_;
};

std::string_view name(SessionQuietPolicy::Change change);

}  // namespace velmor::video::sound
