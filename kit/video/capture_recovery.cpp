/*
 * Holds three small state machines for screen capture: when to hold delta frames back and ask for
 * a keyframe, how long to wait before a restart, and which display size to use. They read no clock
 * and start no timer; the caller passes the time in and acts on the result. All three guard their
 * unsigned time differences against an instant earlier than the stored one.
 */
#include "kit/video/capture_recovery.hpp"

#include <algorithm>
#include <cstdlib>

#include "kit/support/whole_micros.hpp"

namespace velmor::video {

bool KeyframeRecovery::askedRecently(std::uint64_t now) const {
    return askedAtMicros_ && now >= *askedAtMicros_ && now - *askedAtMicros_ < support::wholeMicros(retry_);
}

bool KeyframeRecovery::lost(std::uint64_t now) {
    isWaitingForKeyframe_ = true;
    if (askedRecently(now)) return false;
    askedAtMicros_ = now;
    return true;
}

// Letting a keyframe through doesn't end the wait; only sent() does. If handing it on fails, later
// delta frames stay held back.
KeyframeRecovery::Verdict KeyframeRecovery::offer(bool isKeyframe, std::uint64_t now) {
    if (!isWaitingForKeyframe_ || isKeyframe) return Verdict::send();
    if (askedRecently(now)) return Verdict::discard(false);
    askedAtMicros_ = now;
    return Verdict::discard(true);
}

void KeyframeRecovery::sent(bool isKeyframe) {
    if (!isKeyframe) return;
    isWaitingForKeyframe_ = false;
    askedAtMicros_.reset();
}

namespace {
std::chrono::milliseconds noneIfNegative(std::chrono::milliseconds span) {
    return std::max(span, std::chrono::milliseconds::zero());
}
}  // namespace

// The maximum is raised to the base if it is smaller, so base 500 ms with maximum 100 ms gives 500
// for both. This reads baseDelay_, which must stay declared before maxDelay_.
CaptureRestartPolicy::CaptureRestartPolicy(int maxAttempts, std::chrono::milliseconds baseDelay,
                                           std::chrono::milliseconds maxDelay, std::chrono::microseconds stable)
    : maxAttempts_(std::max(1, maxAttempts)),
      baseDelay_(noneIfNegative(baseDelay)),
      maxDelay_(std::max(noneIfNegative(maxDelay), baseDelay_)),
      stable_(stable) {}

void CaptureRestartPolicy::setBaseDelay(std::chrono::milliseconds value) {
    baseDelay_ = noneIfNegative(value);
    maxDelay_ = std::max(maxDelay_, baseDelay_);
}

void CaptureRestartPolicy::setMaxDelay(std::chrono::milliseconds value) {
    maxDelay_ = std::max(noneIfNegative(value), baseDelay_);
}

std::optional<std::chrono::milliseconds> CaptureRestartPolicy::nextDelay(std::uint64_t now) {
    if (runningSinceMicros_ && now >= *runningSinceMicros_ &&
        now - *runningSinceMicros_ >= support::wholeMicros(stable_)) {
        attempts_ = 0;
    }
    // Cleared so that the next started() records a new start, since it keeps one already set.
    runningSinceMicros_.reset();
    if (attempts_ >= maxAttempts_) return std::nullopt;
    // Neither is negative, so the halving test keeps the doubling from overflowing.
    std::chrono::milliseconds delay = baseDelay_;
    // With base 500 ms and maximum 3000 ms, successive failures give 500, 1000, 2000 and then
    // 3000.
    for (int i = 0; i < attempts_; ++i) {
        if (delay > maxDelay_ / 2) {
            delay = maxDelay_;
        } else {
            delay = std::min(delay * 2, maxDelay_);
        }
    }
    ++attempts_;
    return delay;
}

DisplayPixelSize DisplaySizeBasis::update(DisplayPixelSize r, bool isAsleep, std::uint64_t now) {
    if (!size_) {
        size_ = r;
        return r;
    }
    const DisplayPixelSize s = *size_;
    // A return to the current size, or a sleeping display, cancels a pending shrink, so its hold
    // time starts over.
    if (isAsleep || r == s) {
        smaller_.reset();
        return s;
    }
    const bool noLarger = r.width <= s.width && r.height <= s.height;
    // Wide products: pixel sizes are far below 2^31, so the products fit in 64 bits.
    const std::int64_t a = r.width * s.height;
    const std::int64_t b = r.height * s.width;
    // Cross products compare the shapes without division, within 0.1 percent. From 1920x1080 to
    // 1366x768 they are 1475280 and 1474560; 1000 times the difference is 720000, so rounding
    // still counts as the same shape.
    const bool sameShape = std::max(a, b) >= 1000 * std::llabs(a - b);
    if (noLarger && sameShape) {
        // A different smaller size restarts the hold, so only a reading that stays the same is
        // adopted.
        if (!smaller_ || smaller_->size != r) {
            smaller_ = Pending{r, now};
            return s;
        }
        if (now < smaller_->sinceMicros || now - smaller_->sinceMicros < support::wholeMicros(shrinkHold_)) return s;
    }
    // Growth and changes of shape come here at once, without a hold.
    size_ = r;
    smaller_.reset();
    return r;
}

}  // namespace velmor::video
