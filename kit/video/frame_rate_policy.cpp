/*
 * Decides how often pictures are taken, in three independent parts that callers feed with times.
 * The policy works out a wanted rate from bitrate, link and motion, obeying a drop at once and a
 * raise only after a wait. The meter turns picture arrivals into a share between 0 and 1, and the
 * gate spaces pictures by the time since the last one taken.
 */
#include "kit/video/frame_rate_policy.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

#include "kit/support/whole_micros.hpp"

namespace velmor::video {

namespace {
double clampUnit(double v) {
    // `std::clamp` would pass NaN through and every later comparison with it would be false. Here
    // it becomes 0, meaning no loss or no motion.
    return std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0);
}
}  // namespace

FrameRateConditions::FrameRateConditions(double loss_, Duration roundTrip_, std::int64_t encoderBitrate_,
                                         double motion_)
    : loss(clampUnit(loss_)),
      roundTrip(roundTrip_),
      encoderBitrate(std::max<std::int64_t>(0, encoderBitrate_)),
      motion(clampUnit(motion_)) {}

FrameRatePolicy::FrameRatePolicy(FrameRatePolicyConfiguration configuration, int maximumFramesPerSecond)
    : configuration_(std::move(configuration)),
      framesPerSecond_(std::max(1, maximumFramesPerSecond)),
      maximum_(std::max(1, maximumFramesPerSecond)) {}

// A new picture size starts again at the maximum without the recovery wait, while the moving state
// carries over. Zero pixels switch the bitrate test off.
void FrameRatePolicy::setPicture(std::int64_t pixels, int maximumFramesPerSecond) {
    pixels_ = std::max<std::int64_t>(0, pixels);
    maximum_ = std::max(1, maximumFramesPerSecond);
    framesPerSecond_ = maximum_;
    limit_ = Limit::none;
    raiseAllowedSince_.reset();
}

// The maximum is always a step, so the ladder is never empty and `back` is its lowest rate. With
// the default steps, a maximum of 25 gives 25, 20, 15, 10, 5.
std::vector<int> FrameRatePolicy::steps() const {
    std::vector<int> ladder;
    for (int s : configuration_.steps) {
        if (s > 0 && s < maximum_ && std::find(ladder.begin(), ladder.end(), s) == ladder.end())
            ladder.push_back(s);
    }
    ladder.push_back(maximum_);
    std::sort(ladder.begin(), ladder.end(), std::greater<>());
    return ladder;
}

std::pair<int, FrameRatePolicy::Limit> FrameRatePolicy::wanted(const FrameRateConditions& conditions) {
    // Between the two thresholds the previous state holds, so motion hovering around one value
    // doesn't flip the rate.
    if (conditions.motion >= configuration_.movingAbove) {
        isMoving_ = true;
    } else if (conditions.motion < configuration_.stillBelow) {
        isMoving_ = false;
    }
    const std::vector<int> ladder = steps();
    int rate = maximum_;
    Limit limit = Limit::none;

    if (pixels_ > 0) {
        // Each frame must get this many bits. A still 1920 by 1080 picture needs 41,472 at the
        // default 0.02; at 1,000,000 bits per second, 30 frames leave 33,333 each and 20 leave
        // 50,000, so 20 is chosen. If no step is enough, the lowest one is used.
        const double bpp = isMoving_ ? configuration_.movingBitsPerPixel : configuration_.stillBitsPerPixel;
        const double needed = static_cast<double>(pixels_) * bpp;
        int chosen = ladder.back();
        for (int s : ladder) {
            if (static_cast<double>(conditions.encoderBitrate) / static_cast<double>(s) >= needed) {
                chosen = s;
                break;
            }
        }
        if (chosen < maximum_) {
            rate = chosen;
            limit = Limit::bitrate;
        }
    }

    // Either value reaching its threshold makes the link poor.
    if (conditions.loss < configuration_.poorLinkLoss &&
        conditions.roundTrip < configuration_.poorLinkRoundTrip) {
        return {rate, limit};
    }
    const int cap = isMoving_ ? configuration_.poorLinkMovingRate : configuration_.poorLinkStillRate;
    int step = ladder.back();
    for (int s : ladder) {
        if (s <= cap) {
            step = s;
            break;
        }
    }
    // The cap can only lower the rate; on a tie the bitrate result and its reason stand.
    if (step < rate) return {step, Limit::poorLink};
    return {rate, limit};
}

// A wanted rate at or below the current one applies immediately and cancels a pending raise. A
// higher one must be wanted in every call until `recoverAfter` has passed; then the rate jumps to
// the latest wanted value, not one step up. Meanwhile the old rate and limit stay.
int FrameRatePolicy::evaluate(const FrameRateConditions& conditions, Instant now) {
    const auto [rate, limit] = wanted(conditions);
    if (rate <= framesPerSecond_) {
        framesPerSecond_ = rate;
        limit_ = limit;
        raiseAllowedSince_.reset();
        return rate;
    }
    if (!raiseAllowedSince_) {
        raiseAllowedSince_ = now;
        return framesPerSecond_;
    }
    if (now - *raiseAllowedSince_ < configuration_.recoverAfter) return framesPerSecond_;
    framesPerSecond_ = rate;
    limit_ = limit;
    raiseAllowedSince_.reset();
    return rate;
}

const char* name(FrameRatePolicy::Limit limit) {
    switch (limit) {
        case FrameRatePolicy::Limit::none:
            return "none";
        case FrameRatePolicy::Limit::bitrate:
            return "bitrate";
        case FrameRatePolicy::Limit::poorLink:
            return "poorLink";
    }
    return "unknown";
}

MotionMeter::MotionMeter(std::chrono::microseconds window)
    : windowMicros_(std::max<std::uint64_t>(1, support::wholeMicros(window))) {}

void MotionMeter::pictureArrived(std::uint64_t t) {
    arrivals_.push_back(t);
    // Near the clock's start the unsigned subtraction would wrap, so the window begins at 0.
    const std::uint64_t from = t > windowMicros_ ? t - windowMicros_ : 0;
    // Arrivals later than `t` go too, so a clock that steps back leaves no future entries.
    std::erase_if(arrivals_, [&](std::uint64_t a) { return a < from || a > t; });
    if (arrivals_.size() > 1024) arrivals_.erase(arrivals_.begin(), arrivals_.end() - 1024);
}

double MotionMeter::share(std::uint64_t t, int fullRate) const {
    const std::uint64_t from = t > windowMicros_ ? t - windowMicros_ : 0;
    const auto count = std::count_if(arrivals_.begin(), arrivals_.end(),
                                     [&](std::uint64_t a) { return a >= from && a <= t; });
    // A one-second window at 60 expects 60 pictures, so 15 arrivals give 0.25. The floor of 1
    // below keeps a very short window from dividing by a fraction.
    const double expected = static_cast<double>(windowMicros_) * std::max(1, fullRate) / 1'000'000.0;
    return std::min(1.0, static_cast<double>(count) / std::max(1.0, expected));
}

CaptureFrameGate::CaptureFrameGate(int framesPerSecond) : framesPerSecond_(std::max(1, framesPerSecond)) {}

void CaptureFrameGate::setRate(int framesPerSecond) {
    framesPerSecond_ = std::max(1, framesPerSecond);
}

bool CaptureFrameGate::admit(std::uint64_t t) {
    // Slack lets slightly early pictures through. At 60 the interval is 16,666 and the slack
    // 5,555, so a picture passes from 11,111 microseconds on; at 30 the slack is capped at 6,000
    // and the mark is 27,333. A time before the last admitted one passes as well.
    const std::uint64_t slack = std::min<std::uint64_t>(interval() / 3, 6'000);
    if (lastAdmittedMicros_ && t >= *lastAdmittedMicros_ && (t - *lastAdmittedMicros_) + slack < interval()) {
        isHolding_ = true;
        return false;
    }
    lastAdmittedMicros_ = t;
    isHolding_ = false;
    return true;
}

// Restarts the spacing from a picture taken without asking `admit`.
void CaptureFrameGate::took(std::uint64_t t) {
    lastAdmittedMicros_ = t;
    isHolding_ = false;
}

// Counts the full interval without slack, so `admit` may accept a picture while this is still
// above 0.
std::uint64_t CaptureFrameGate::microsUntilNext(std::uint64_t t) const {
    if (!lastAdmittedMicros_ || t < *lastAdmittedMicros_) return 0;
    const std::uint64_t passed = t - *lastAdmittedMicros_;
    return passed >= interval() ? 0 : interval() - passed;
}

void CaptureFrameGate::reset() {
    lastAdmittedMicros_.reset();
    isHolding_ = false;
}

}  // namespace velmor::video
