/*
 * Smooths the ages of played sound and decoded frames and turns their difference into a delay for
 * each frame. soundPlayed feeds the sound average; hold checks that sound is recent, updates the
 * frame average and then either waits or gives up. Giving up starts above maximumHold, while
 * holding resumes only below maximumHold minus resumeMargin, so a gap near the limit does not flip
 * the state.
 */
#include "kit/video/sound/av_sync_controller.hpp"

#include <algorithm>
#include <cmath>

namespace velmor::video::sound {

double AVSyncController::averaged(std::optional<double> average, double sample) const {
    return average ? *average + (sample - *average) * smoothing : sample;
}

void AVSyncController::soundPlayed(std::int64_t ageMicros, Instant now) {
    soundAgeMicros_ = averaged(soundAgeMicros_, static_cast<double>(ageMicros));
    soundSeenAt_ = now;
}

void AVSyncController::soundStopped() {
    soundAgeMicros_.reset();
    soundSeenAt_.reset();
    state_ = State::idle;
}

std::optional<double> AVSyncController::skewMicros() const {
    if (soundAgeMicros_ && frameAgeMicros_) {
        return *soundAgeMicros_ - *frameAgeMicros_;
    }
    return std::nullopt;
}

std::chrono::microseconds AVSyncController::holdFor(std::int64_t frameAgeMicros) {
    state_ = State::aligned;
    // The frame's own age counts here, not the average: sound at 200,000 and a frame at 130,000
    // give 70,000, while a frame at 60,000 is capped at the default 120,000.
    const double hold = std::min(*soundAgeMicros_ - static_cast<double>(frameAgeMicros),
                                 static_cast<double>(maximumHold.count()));
    if (!(hold > 0)) {
        return std::chrono::microseconds{0};
    }
    return std::chrono::microseconds{static_cast<std::int64_t>(std::trunc(hold))};
}

std::chrono::microseconds AVSyncController::hold(std::int64_t frameAgeMicros, Instant now) {
    const auto f = static_cast<double>(frameAgeMicros);
    if (!soundAgeMicros_ || !soundSeenAt_ || !(now - *soundSeenAt_ < soundTimeout)) {
        state_ = State::idle;
        frameAgeMicros_ = averaged(frameAgeMicros_, f);
        return std::chrono::microseconds{0};
    }
    if (!frameAgeMicros_) {
        frameAgeMicros_ = f;
        return std::chrono::microseconds{0};
    }
    // While aligned the average can only fall, so one late frame does not shrink the gap.
    frameAgeMicros_ = state_ == State::aligned ? std::min(*frameAgeMicros_, f) : averaged(frameAgeMicros_, f);
    const double gap = *soundAgeMicros_ - *frameAgeMicros_;
    if (state_ == State::gaveUp) {
        if (gap < static_cast<double>((maximumHold - resumeMargin).count())) {
            return holdFor(frameAgeMicros);
        }
        return std::chrono::microseconds{0};
    }
    if (gap > static_cast<double>(maximumHold.count())) {
        state_ = State::gaveUp;
        return std::chrono::microseconds{0};
    }
    return holdFor(frameAgeMicros);
}

}  // namespace velmor::video::sound
