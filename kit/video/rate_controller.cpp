/*
 * Steers a target bitrate from receiver reports, cutting it on rising delay, loss or silence and
 * otherwise raising it gradually. Each report goes through update(), which tests delay first, then
 * loss, then whether a rise is allowed, and ends in one decision. tick() has to be called
 * regularly, since it alone notices that reports have stopped. The time of the last cut is shared
 * by all causes and delays later loss cuts and rises. Every new target passes through
 * clampTarget(), which keeps it between the configured minimum and the current ceiling.
 */
#include "kit/video/rate_controller.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmor::video {

namespace {

std::int64_t bitrateFor(std::int64_t pixels, double bitsPerPixel) {
    const double value = static_cast<double>(std::max<std::int64_t>(pixels, 0)) * bitsPerPixel;
    constexpr double cap = 2'147'483'647.0;
    // Written as a negation so that NaN also gives 0; the cap is applied before the cast, which
    // could otherwise overflow.
    if (!(value > 0)) return 0;
    return static_cast<std::int64_t>(std::min(value, cap));
}

}  // namespace

std::int64_t BitratePlan::startBitrate(std::int64_t pixels) const {
    return bitrateFor(pixels, startBitsPerPixel);
}
std::int64_t BitratePlan::ceilingBitrate(std::int64_t pixels) const {
    return bitrateFor(pixels, ceilingBitsPerPixel);
}

ReceiverFeedback::ReceiverFeedback(double loss, std::int64_t trend, std::int64_t arrival)
    : lossFraction(std::isnan(loss) ? 0.0 : std::clamp(loss, 0.0, 1.0)),
      delayTrendMicrosPerSecond(trend),
      arrivalBitsPerSecond(std::max<std::int64_t>(0, arrival)) {}

ReceiverFeedback ReceiverFeedback::fromReport(std::uint16_t lossBasisPoints, std::int32_t trend,
                                              std::uint32_t arrivalKilobitsPerSecond) {
    // 250 basis points become 0.025. The rate is widened before multiplying so that large reports
    // do not wrap.
    return ReceiverFeedback(std::min(static_cast<double>(lossBasisPoints) / 10'000.0, 1.0), trend,
                            static_cast<std::int64_t>(arrivalKilobitsPerSecond) * 1'000);
}

RateController::RateController(RateControllerConfiguration configuration)
    : configuration_(configuration),
      targetBitrate_(std::clamp(configuration.startBitrate, configuration.minimumBitrate,
                                std::max(configuration.minimumBitrate, configuration.maximumBitrate))),
      ceilingBitrate_(std::max(configuration.maximumBitrate, configuration.minimumBitrate)) {}

std::int64_t RateController::clampTarget(double value) const {
    double v = std::max(value, static_cast<double>(configuration_.minimumBitrate));
    v = std::min(v, static_cast<double>(ceilingBitrate_));
    return static_cast<std::int64_t>(v);
}

void RateController::setPicture(std::int64_t pixels) {
    if (pixels <= 0) return;
    const std::int64_t start = configuration_.plan.startBitrate(pixels);
    const std::int64_t rawCeiling = configuration_.plan.ceilingBitrate(pixels);
    ceilingBitrate_ = std::clamp(rawCeiling, configuration_.minimumBitrate,
                                 std::max(configuration_.maximumBitrate, configuration_.minimumBitrate));
    std::int64_t target = targetBitrate_;
    // The first picture sets the target outright. Until a first cut, a later picture can lift it
    // to its own start rate; after a cut the target is kept, and only the new limits can change
    // it.
    if (!hasPicture_) {
        target = start;
    } else if (!lastDecreaseAt_) {
        target = std::max(start, targetBitrate_);
    }
    targetBitrate_ = clampTarget(static_cast<double>(target));
    hasPicture_ = true;
    // Recovery after silence must not aim above the new ceiling.
    if (targetBeforeSilence_ && *targetBeforeSilence_ > ceilingBitrate_)
        targetBeforeSilence_ = ceilingBitrate_;
}

void RateController::sendingStarted(Instant now) {
    // Starts the silence timeout even if no report ever arrives; later calls do not postpone it.
    if (!lastFeedbackAt_) lastFeedbackAt_ = now;
}

void RateController::update(const ReceiverFeedback& feedback, Instant now) {
    double elapsed = 0;
    // The first report counts as zero elapsed time and so cannot raise the target. The two-second
    // limit keeps a long gap from producing one large rise.
    if (lastUpdateAt_) elapsed = std::clamp(seconds(now - *lastUpdateAt_), 0.0, 2.0);
    lastUpdateAt_ = now;
    lastFeedbackAt_ = now;

    // The first report after silence opens a settling period. Reports inside it keep the timeout
    // from firing but leave the target alone, and clearing the loss and delay state lets judgement
    // start afresh afterwards.
    if (isSilent_) {
        isSilent_ = false;
        settlingUntil_ = now + configuration_.settleAfterSilence;
    }
    if (settlingUntil_) {
        if (now < *settlingUntil_) {
            smoothedLoss_ = 0;
            risingDelayReports_ = 0;
            lastDecision_ = Decision::held;
            return;
        }
        settlingUntil_.reset();
    }

    // Moves part of the way to the new value: with a smoothing of 0.5, a loss of 0.10 after 0
    // counts as 0.05.
    smoothedLoss_ += (feedback.lossFraction - smoothedLoss_) * configuration_.lossSmoothing;

    const std::int64_t trend = feedback.delayTrendMicrosPerSecond;
    if (trend > configuration_.delayTrendThreshold) {
        ++risingDelayReports_;
        // A cut needs several rising reports in a row, or a single one above four times the
        // threshold.
        if (risingDelayReports_ >= configuration_.delayTrendReports ||
            trend > 4 * configuration_.delayTrendThreshold) {
            const std::int64_t arrival = feedback.arrivalBitsPerSecond;
            // The measured arrival rate is the base only from half the target up to just below it.
            // With a target of 4,000,000 and a factor of 0.8, an arrival of 3,000,000 gives
            // 2,400,000, while 1,000,000 is ignored and gives 3,200,000.
            const bool arrivalIsBase = arrival >= targetBitrate_ / 2 && arrival < targetBitrate_;
            const double base = static_cast<double>(arrivalIsBase ? arrival : targetBitrate_);
            decrease(base * configuration_.delayBackoffFactor, Decision::decreasedForDelay, now);
            risingDelayReports_ = 0;
            return;
        }
    } else {
        risingDelayReports_ = 0;
    }

    // True once any cut has ever happened; how recent it was is tested in the comparisons below.
    const bool cutRecently = lastDecreaseAt_.has_value();
    if (smoothedLoss_ > configuration_.lossBackoffThreshold) {
        if (!cutRecently || now - *lastDecreaseAt_ >= configuration_.lossBackoffInterval) {
            // Takes off half the loss share: a smoothed loss of 0.2 leaves 90 percent of the
            // target.
            decrease((1.0 - 0.5 * smoothedLoss_) * static_cast<double>(targetBitrate_),
                     Decision::decreasedForLoss, now);
            return;
        }
    } else {
        if (cutRecently && now - *lastDecreaseAt_ < configuration_.holdAfterBackoff) {
            lastDecision_ = Decision::held;
            return;
        }
        // Loss between the two thresholds, or a rising delay not yet confirmed, holds the target.
        if (trend <= configuration_.delayTrendThreshold &&
            smoothedLoss_ <= configuration_.lossHoldThreshold) {
            increase(elapsed, feedback.arrivalBitsPerSecond);
            return;
        }
    }
    lastDecision_ = Decision::held;
}

void RateController::decrease(double to, Decision decision, Instant now) {
    // A cut can never raise the target, whatever base the caller used.
    double x = std::min(to, static_cast<double>(targetBitrate_));
    targetBitrate_ = clampTarget(x);
    lastDecreaseAt_ = now;
    lastDecision_ = decision;
    // A delay or loss cut ends the fast recovery; tick() has to store its own value after this
    // call.
    targetBeforeSilence_.reset();
}

void RateController::increase(double elapsedSeconds, std::int64_t arrival) {
    const double target = static_cast<double>(targetBitrate_);
    double candidate = (1.0 + elapsedSeconds * configuration_.increasePerSecond) * target;
    if (targetBeforeSilence_) {
        // Below the rate held before the silence the faster rise applies, but it stops exactly at
        // that rate. Once there, the memory is dropped and the normal rise resumes.
        if (targetBitrate_ < *targetBeforeSilence_) {
            const double rise =
                std::max(configuration_.increasePerSecond, configuration_.increasePerSecondAfterSilence);
            candidate =
                std::min(static_cast<double>(*targetBeforeSilence_), (1.0 + elapsedSeconds * rise) * target);
        } else {
            targetBeforeSilence_.reset();
        }
    }
    // Limits growth to what the receiver has shown it gets, without ever cutting: with a target of
    // 4,000,000, an arrival of 3,000,000 allows up to 5,000,000, while 2,000,000 only holds the
    // target.
    const double arrivalBound = std::max(target, 1.5 * static_cast<double>(arrival) + 500'000.0);
    const std::int64_t next = clampTarget(std::min(arrivalBound, candidate));
    lastDecision_ = next > targetBitrate_ ? Decision::increased : Decision::held;
    targetBitrate_ = next;
}

void RateController::tick(Instant now) {
    if (!lastFeedbackAt_ || now - *lastFeedbackAt_ < configuration_.feedbackTimeout) return;
    // Restarts the timeout, so continued silence halves the target once per period instead of at
    // every tick.
    lastFeedbackAt_ = now;
    const std::int64_t old = targetBitrate_;
    // Read before decrease() clears it. Taking the larger value keeps the rate from before the
    // first halving: 8,000,000 falls to 4,000,000 and then 2,000,000, but recovery still aims for
    // 8,000,000.
    const std::int64_t remembered = targetBeforeSilence_.value_or(0);
    decrease(static_cast<double>(old) * 0.5, Decision::decreasedForSilence, now);
    targetBeforeSilence_ = std::max(old, remembered);
    isSilent_ = true;
}

const char* name(RateController::Decision decision) {
    switch (decision) {
        case RateController::Decision::increased:
            return "increased";
        case RateController::Decision::held:
            return "held";
        case RateController::Decision::decreasedForDelay:
            return "decreasedForDelay";
        case RateController::Decision::decreasedForLoss:
            return "decreasedForLoss";
        case RateController::Decision::decreasedForSilence:
            return "decreasedForSilence";
    }
    // Reached only for a value outside the enumeration.
    return "unknown";
}

}  // namespace velmor::video
