#include "kit/video/capture_recovery.hpp"

#include <algorithm>
#include <cstdlib>

namespace velmor::video {

bool KeyframeRecovery::askedRecently(std::uint64_t now) const {
    return askedAtMicros_ && now >= *askedAtMicros_ && now - *askedAtMicros_ < retryMicros_;
}

bool KeyframeRecovery::lost(std::uint64_t now) {
    isWaitingForKeyframe_ = true;
    if (askedRecently(now)) return false;
    askedAtMicros_ = now;
    return true;
}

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

CaptureRestartPolicy::CaptureRestartPolicy(int maxAttempts, std::uint64_t baseDelayMilliseconds,
                                           std::uint64_t maxDelayMilliseconds, std::uint64_t stableMicros)
    : maxAttempts_(std::max(1, maxAttempts)),
      baseDelayMilliseconds_(baseDelayMilliseconds),
      maxDelayMilliseconds_(std::max(maxDelayMilliseconds, baseDelayMilliseconds)),
      stableMicros_(stableMicros) {}

void CaptureRestartPolicy::setBaseDelayMilliseconds(std::uint64_t value) {
    baseDelayMilliseconds_ = value;
    maxDelayMilliseconds_ = std::max(maxDelayMilliseconds_, value);
}

void CaptureRestartPolicy::setMaxDelayMilliseconds(std::uint64_t value) {
    maxDelayMilliseconds_ = std::max(value, baseDelayMilliseconds_);
}

std::optional<std::uint64_t> CaptureRestartPolicy::nextDelayMilliseconds(std::uint64_t now) {
    if (runningSinceMicros_ && now >= *runningSinceMicros_ && now - *runningSinceMicros_ >= stableMicros_) {
        attempts_ = 0;
    }
    runningSinceMicros_.reset();
    if (attempts_ >= maxAttempts_) return std::nullopt;
    std::uint64_t delay = baseDelayMilliseconds_;
    for (int i = 0; i < attempts_; ++i) {
        if (delay > maxDelayMilliseconds_ / 2) {
            delay = maxDelayMilliseconds_;
        } else {
            delay = std::min(delay * 2, maxDelayMilliseconds_);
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
    if (isAsleep || r == s) {
        smaller_.reset();
        return s;
    }
    const bool noLarger = r.width <= s.width && r.height <= s.height;
    // Wide products: pixel sizes are far below 2^31, so the products fit in 64 bits.
    const std::int64_t a = r.width * s.height;
    const std::int64_t b = r.height * s.width;
    const bool sameShape = std::max(a, b) >= 1000 * std::llabs(a - b);
    if (noLarger && sameShape) {
        if (!smaller_ || smaller_->size != r) {
            smaller_ = Pending{r, now};
            return s;
        }
        if (now < smaller_->sinceMicros || now - smaller_->sinceMicros < shrinkHoldMicros_) return s;
    }
    size_ = r;
    smaller_.reset();
    return r;
}

}  // namespace velmor::video
