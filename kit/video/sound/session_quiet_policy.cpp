#include "kit/video/sound/session_quiet_policy.hpp"

#include <algorithm>

namespace velmor::video::sound {

std::string_view name(SessionQuietPolicy::Change change) {
    return change == SessionQuietPolicy::Change::quiet ? "quiet" : "restore";
}

QuietMacGuard::Verdict QuietMacGuard::observe(SoundSignal signal, Instant now) {
    if (mutedAt_ && isArmed_ && !isSettled_) {
        if (signal == SoundSignal::present) {
            lastPresentAt_ = now;
            if (now - *mutedAt_ > silentWithin) {
                isSettled_ = true;
            }
            return Verdict::fine;
        }
        const Instant since = lastPresentAt_ ? std::max(*mutedAt_, *lastPresentAt_) : *mutedAt_;
        if (since - *mutedAt_ > presentWithin) {
            isSettled_ = true;
            return Verdict::fine;
        }
        if (now - *mutedAt_ < silentFor) {
            return Verdict::fine;
        }
        isSettled_ = true;
        hasJudged_ = true;
        return Verdict::muteSilencesCapture;
    }
    if (signal == SoundSignal::present) {
        lastPresentAt_ = now;
    }
    return Verdict::fine;
}

void QuietMacGuard::muted(Instant now) {
    mutedAt_ = now;
    isSettled_ = false;
    isArmed_ = !hasJudged_ && lastPresentAt_ && now - *lastPresentAt_ <= presentWithin;
}

void QuietMacGuard::unmuted() {
    mutedAt_.reset();
    isArmed_ = false;
}

void SessionQuietPolicy::leaveQuiet() {
    isQuiet_ = false;
    presentSince_.reset();
    watch_.unmuted();
}

std::optional<SessionQuietPolicy::Change> SessionQuietPolicy::setWanted(bool wanted, Instant now) {
    if (wanted && !askedSince_) {
        askedSince_ = now;
        return std::nullopt;
    }
    if (!wanted && askedSince_) {
        askedSince_.reset();
        // A probe belongs to the wish it served; a later wish starts without it.
        probeUntil_.reset();
        if (isQuiet_) {
            leaveQuiet();
            return Change::restore;
        }
    }
    return std::nullopt;
}

void SessionQuietPolicy::endExpiredProbe(Instant now) {
    if (probeUntil_ && now >= *probeUntil_) {
        probeUntil_.reset();
        isGuardOff_ = true;
    }
}

std::optional<SessionQuietPolicy::Change> SessionQuietPolicy::sent(bool isSilent, Instant now,
                                                                   bool accepted) {
    if (accepted) {
        lastAcceptedAt_ = now;
    }
    endExpiredProbe(now);
    if (isQuiet_ || leavesMacPlaying_ || probeUntil_ || isSilent || !accepted || !askedSince_ ||
        now - *askedSince_ < dwell) {
        return std::nullopt;
    }
    isQuiet_ = true;
    lastCapturedAt_ = now;
    presentSince_ = now;
    watch_.observe(SoundSignal::present, now);
    watch_.muted(now);
    return Change::quiet;
}

std::optional<SessionQuietPolicy::Change> SessionQuietPolicy::quietResult(MacQuieter::Outcome outcome,
                                                                          Instant now) {
    if (outcome == MacQuieter::Outcome::alreadyQuiet) {
        isGuardOff_ = true;  // no change of ours to watch
    }
    if (outcome == MacQuieter::Outcome::unavailable && isQuiet_) {
        // Nothing was quieted: try again after a fresh dwell instead of playing aloud all session.
        if (askedSince_) {
            askedSince_ = now;
        }
        leaveQuiet();
        return Change::restore;
    }
    return std::nullopt;
}

std::optional<SessionQuietPolicy::Change> SessionQuietPolicy::observe(std::optional<SoundSignal> signal,
                                                                      Instant now) {
    if (probeUntil_) {
        // The deadline first: sound heard after the probe ended says nothing about the quiet.
        if (now >= *probeUntil_) {
            endExpiredProbe(now);
        } else if (signal == SoundSignal::present) {
            probeUntil_.reset();
            leavesMacPlaying_ = true;
        }
        return std::nullopt;
    }
    if (!isQuiet_) {
        return std::nullopt;
    }
    if (signal) {
        lastCapturedAt_ = now;
    }
    if (signal != SoundSignal::present) {
        presentSince_.reset();
    } else if (!presentSince_) {
        presentSince_ = now;
    }
    // Capture gave nothing for a while, or sound is there but no device took any of it (its flow stopped):
    // nobody hears the computer, so it plays again, and the dwell starts over. Nothing is sent during
    // silence, so sound that resumes after a pause is measured from its own start: the watch may see it
    // before the first packet of it goes out.
    const bool captureGap = lastCapturedAt_ && now - *lastCapturedAt_ >= holdFor;
    const bool unheard = presentSince_ && lastAcceptedAt_ &&
                         now - std::max(*lastAcceptedAt_, *presentSince_) >= holdFor;
    if (captureGap || unheard) {
        if (askedSince_) {
            askedSince_ = now;
        }
        leaveQuiet();
        return Change::restore;
    }
    if (signal && !isGuardOff_) {
        if (watch_.observe(*signal, now) == QuietMacGuard::Verdict::muteSilencesCapture) {
            isGuardOff_ = true;
            probeUntil_ = now + probeFor;
            leaveQuiet();
            return Change::restore;
        }
    }
    return std::nullopt;
}

std::optional<SessionQuietPolicy::Change> SessionQuietPolicy::ended() {
    askedSince_.reset();
    probeUntil_.reset();
    if (isQuiet_) {
        leaveQuiet();
        return Change::restore;
    }
    return std::nullopt;
}

}  // namespace velmor::video::sound
