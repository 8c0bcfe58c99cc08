#pragma once

#include <cstdint>
#include <optional>

#include "kit/video/monotonic_time.hpp"

namespace velmor::video {

// Bits per second per pixel of the picture for the starting and the ceiling bitrate.
struct BitratePlan {
    double startBitsPerPixel = 3.0;
    double ceilingBitsPerPixel = 8.0;

    std::int64_t startBitrate(std::int64_t pixels) const;
    std::int64_t ceilingBitrate(std::int64_t pixels) const;
    bool operator==(const BitratePlan&) const = default;
};

// The controller's view of one statistics report from the device.
struct ReceiverFeedback {
    double lossFraction = 0;
    std::int64_t delayTrendMicrosPerSecond = 0;
    std::int64_t arrivalBitsPerSecond = 0;

    ReceiverFeedback() = default;
    ReceiverFeedback(double lossFraction, std::int64_t delayTrendMicrosPerSecond,
                     std::int64_t arrivalBitsPerSecond);
    // From the report's loss in basis points, delay trend and arrival rate in kbit/s.
    static ReceiverFeedback fromReport(std::uint16_t lossBasisPoints, std::int32_t delayTrendMicrosPerSecond,
                                       std::uint32_t arrivalKilobitsPerSecond);
};

struct RateControllerConfiguration {
    std::int64_t startBitrate = 8'000'000;
    std::int64_t minimumBitrate = 1'000'000;
    std::int64_t maximumBitrate = 25'000'000;
    double lossBackoffThreshold = 0.1;
    double lossHoldThreshold = 0.02;
    double lossSmoothing = 0.3;
    std::int64_t delayTrendThreshold = 30'000;
    int delayTrendReports = 2;
    double delayBackoffFactor = 0.85;
    Duration holdAfterBackoff = std::chrono::seconds(1);
    Duration lossBackoffInterval = std::chrono::milliseconds(500);
    double increasePerSecond = 0.08;
    Duration feedbackTimeout = std::chrono::seconds(2);
    double increasePerSecondAfterSilence = 1.0;
    Duration settleAfterSilence = std::chrono::milliseconds(750);
    BitratePlan plan;
    bool operator==(const RateControllerConfiguration&) const = default;
};

// Keeps the target bitrate of one video flow: rises slowly on a clean link, cuts on rising delay
// or loss, halves when the device falls silent. Bytes and time in, decisions out; no clock.
class RateController {
  public:
    enum class Decision : std::uint8_t {
        increased,
        held,
        decreasedForDelay,
        decreasedForLoss,
        decreasedForSilence
    };

    explicit RateController(RateControllerConfiguration configuration = {});

    void setPicture(std::int64_t pixels);
    void sendingStarted(Instant now);
    void update(const ReceiverFeedback& feedback, Instant now);
    void tick(Instant now);

    const RateControllerConfiguration& configuration() const { return configuration_; }
    std::int64_t targetBitrate() const { return targetBitrate_; }
    double smoothedLoss() const { return smoothedLoss_; }
    Decision lastDecision() const { return lastDecision_; }
    std::int64_t ceilingBitrate() const { return ceilingBitrate_; }

  private:
    void decrease(double to, Decision decision, Instant now);
    void increase(double elapsedSeconds, std::int64_t arrival);
    std::int64_t clampTarget(double value) const;

    RateControllerConfiguration configuration_;
    std::int64_t targetBitrate_;
    double smoothedLoss_ = 0;
    Decision lastDecision_ = Decision::held;
    std::int64_t ceilingBitrate_;
    std::optional<Instant> lastUpdateAt_, lastFeedbackAt_, lastDecreaseAt_;
    int risingDelayReports_ = 0;
    bool hasPicture_ = false;
    std::optional<std::int64_t> targetBeforeSilence_;
    bool isSilent_ = false;
    std::optional<Instant> settlingUntil_;
};

const char* name(RateController::Decision decision);

}  // namespace velmor::video
