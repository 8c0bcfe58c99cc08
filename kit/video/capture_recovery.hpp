#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace velmor::video {

// After a frame could not be handed on, holds back delta frames until a keyframe went out and
// repeats keyframe requests no more often than a retry interval. Instants are monotonic microseconds.
class KeyframeRecovery {
  public:
    struct Verdict {
        enum class Kind : std::uint8_t { discard, send };
        Kind kind = Kind::send;
        bool requestKeyframe = false;
        static Verdict discard(bool requestKeyframe) { return {Kind::discard, requestKeyframe}; }
        static Verdict send() { return {Kind::send, false}; }
        bool operator==(const Verdict&) const = default;
    };

    explicit KeyframeRecovery(std::chrono::microseconds retry) : retry_(retry) {}

    Verdict offer(bool isKeyframe, std::uint64_t nowMicros);
    void sent(bool isKeyframe);
    bool lost(std::uint64_t nowMicros);

    std::chrono::microseconds retry() const { return retry_; }
    void setRetry(std::chrono::microseconds value) { retry_ = value; }
    bool isWaitingForKeyframe() const { return isWaitingForKeyframe_; }
    bool operator==(const KeyframeRecovery&) const = default;

  private:
    bool askedRecently(std::uint64_t now) const;

    std::chrono::microseconds retry_;
    bool isWaitingForKeyframe_ = false;
    std::optional<std::uint64_t> askedAtMicros_;
};

// Restart delays for a screen capture that stopped by itself: doubling from a base up to a maximum,
// a limited number of times, counted afresh after a stable run. Instants are monotonic microseconds; a
// negative span counts as none.
class CaptureRestartPolicy {
  public:
    CaptureRestartPolicy(int maxAttempts, std::chrono::milliseconds baseDelay, std::chrono::milliseconds maxDelay,
                         std::chrono::microseconds stable);

    // A capture started. A reconfiguration of a capture already running keeps its start time, so that a
    // long run still counts as stable at the next failure.
    void started(std::uint64_t nowMicros) {
        if (!runningSinceMicros_) runningSinceMicros_ = nowMicros;
    }
    std::optional<std::chrono::milliseconds> nextDelay(std::uint64_t nowMicros);

    int maxAttempts() const { return maxAttempts_; }
    void setMaxAttempts(int value) { maxAttempts_ = value < 1 ? 1 : value; }
    std::chrono::milliseconds baseDelay() const { return baseDelay_; }
    void setBaseDelay(std::chrono::milliseconds value);
    std::chrono::milliseconds maxDelay() const { return maxDelay_; }
    void setMaxDelay(std::chrono::milliseconds value);
    std::chrono::microseconds stable() const { return stable_; }
    void setStable(std::chrono::microseconds value) { stable_ = value; }
    int attempts() const { return attempts_; }
    bool operator==(const CaptureRestartPolicy&) const = default;

  private:
    int maxAttempts_;
    std::chrono::milliseconds baseDelay_;
    std::chrono::milliseconds maxDelay_;
    std::chrono::microseconds stable_;
    int attempts_ = 0;
    std::optional<std::uint64_t> runningSinceMicros_;
};

struct DisplayPixelSize {
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool operator==(const DisplayPixelSize&) const = default;
};

// The display size that sizes the stream: ignores a brief same-shape shrink until it has lasted a
// hold time, and readings taken while the display sleeps.
class DisplaySizeBasis {
  public:
    explicit DisplaySizeBasis(std::chrono::microseconds shrinkHold) : shrinkHold_(shrinkHold) {}

    DisplayPixelSize update(DisplayPixelSize reading, bool isAsleep, std::uint64_t nowMicros);

    const std::optional<DisplayPixelSize>& size() const { return size_; }
    std::chrono::microseconds shrinkHold() const { return shrinkHold_; }
    void setShrinkHold(std::chrono::microseconds value) { shrinkHold_ = value; }

  private:
    struct Pending {
        DisplayPixelSize size;
        std::uint64_t sinceMicros;
    };

    std::chrono::microseconds shrinkHold_;
    std::optional<DisplayPixelSize> size_;
    std::optional<Pending> smaller_;
};

}  // namespace velmor::video
