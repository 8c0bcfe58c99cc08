/*
 * Holds the tuning values and the state for choosing a frame rate, measuring motion and spacing
 * pictures. No clock is read: callers pass an `Instant` to the policy and microsecond counts to
 * the meter and the gate. Results depend on earlier calls, so times should come in order from one
 * clock for each object.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "kit/video/monotonic_time.hpp"

namespace velmor::video {

struct FrameRatePolicyConfiguration {
    // Order and repeats don't matter. Values of 0 or less, or not below the maximum, are skipped,
    // and the maximum is added.
    std::vector<int> steps{60, 30, 20, 15, 10, 5};
    // A share from 0 to 1; reaching it already counts as poor.
    double poorLinkLoss = 0.03;
    Duration poorLinkRoundTrip = std::chrono::milliseconds(150);
    // On a poor link the highest step not above this cap is used, or the lowest step if none fits.
    int poorLinkStillRate = 15;
    int poorLinkMovingRate = 30;
    // Still pictures ask for more bits per frame than moving ones, so a shrinking bitrate lowers
    // their rate sooner.
    double stillBitsPerPixel = 0.02;
    double movingBitsPerPixel = 0.01;
    // Keep this below `movingAbove`; the gap between them is where the last state holds.
    double stillBelow = 0.3;
    double movingAbove = 0.5;
    Duration recoverAfter = std::chrono::seconds(1);
    bool operator==(const FrameRatePolicyConfiguration&) const = default;
};

// The constructor brings loss and motion into 0 to 1 and raises a negative bitrate to 0. Values
// assigned to the fields later are not adjusted.
struct FrameRateConditions {
    double loss = 0;
    Duration roundTrip{};
    std::int64_t encoderBitrate = 0;
    double motion = 0;

    FrameRateConditions(double loss, Duration roundTrip, std::int64_t encoderBitrate, double motion);
    bool operator==(const FrameRateConditions&) const = default;
};

// Chooses one device's frame rate from a ladder of steps: drops at once when the encoder bitrate is
// too small for the picture or the link is poor, rises only after better conditions have lasted.
class FrameRatePolicy {
  public:
    enum class Limit : std::uint8_t { none, bitrate, poorLink };

    FrameRatePolicy(FrameRatePolicyConfiguration configuration, int maximumFramesPerSecond);

    void setPicture(std::int64_t pixels, int maximumFramesPerSecond);
    int evaluate(const FrameRateConditions& conditions, Instant now);
    // Leaves the current rate alone but updates the moving state, so calling it influences later
    // evaluations.
    std::pair<int, Limit> wanted(const FrameRateConditions& conditions);

    const FrameRatePolicyConfiguration& configuration() const { return configuration_; }
    int framesPerSecond() const { return framesPerSecond_; }
    Limit limit() const { return limit_; }
    bool isMoving() const { return isMoving_; }
    int maximum() const { return maximum_; }

  private:
    std::vector<int> steps() const;

    FrameRatePolicyConfiguration configuration_;
    int framesPerSecond_;
    Limit limit_ = Limit::none;
    bool isMoving_ = false;
    int maximum_;
    std::int64_t pixels_ = 0;
    // Set only while a raise is waiting out `recoverAfter`.
    std::optional<Instant> raiseAllowedSince_;
};

const char* name(FrameRatePolicy::Limit limit);

// Share of the recent past in which the screen delivered new pictures (0...1).
class MotionMeter {
  public:
    explicit MotionMeter(std::chrono::microseconds window);
    void pictureArrived(std::uint64_t atMicros);
    double share(std::uint64_t nowMicros, int fullRate) const;
    void reset() { arrivals_.clear(); }

  private:
    std::uint64_t windowMicros_;
    std::vector<std::uint64_t> arrivals_;
};

// Spaces captured pictures to the chosen frame rate.
class CaptureFrameGate {
  public:
    explicit CaptureFrameGate(int framesPerSecond);
    void setRate(int framesPerSecond);
    bool admit(std::uint64_t nowMicros);
    void took(std::uint64_t nowMicros);
    std::uint64_t microsUntilNext(std::uint64_t nowMicros) const;
    void reset();
    int framesPerSecond() const { return framesPerSecond_; }
    bool isHolding() const { return isHolding_; }

  private:
    // Whole microseconds, rounded down: 60 gives 16,666. The rate is kept at 1 or more, so the
    // division is defined.
    std::uint64_t interval() const { return 1'000'000u / static_cast<std::uint64_t>(framesPerSecond_); }

    int framesPerSecond_;
    // True when the latest `admit` refused a picture and none has been taken since.
    bool isHolding_ = false;
    std::optional<std::uint64_t> lastAdmittedMicros_;
};

}  // namespace velmor::video
