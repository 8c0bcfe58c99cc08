#pragma once

#include <cstdint>
#include <optional>

namespace velmor::video {

// After a frame could not be handed on, holds back delta frames until a keyframe went out and
// repeats keyframe requests no more often than a retry interval. Times are monotonic microseconds.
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

    explicit KeyframeRecovery(std::uint64_t retryMicros) : retryMicros_(retryMicros) {}

    Verdict offer(bool isKeyframe, std::uint64_t nowMicros);
    void sent(bool isKeyframe);
    bool lost(std::uint64_t nowMicros);

    std::uint64_t retryMicros() const { return retryMicros_; }
    void setRetryMicros(std::uint64_t value) { retryMicros_ = value; }
    bool isWaitingForKeyframe() const { return isWaitingForKeyframe_; }
    bool operator==(const KeyframeRecovery&) const = default;

  private:
    bool askedRecently(std::uint64_t now) const;

    std::uint64_t retryMicros_;
    bool isWaitingForKeyframe_ = false;
    std::optional<std::uint64_t> askedAtMicros_;
};

// Restart delays for a screen capture that stopped by itself: doubling from a base up to a maximum,
// a limited number of times, counted afresh after a stable run.
class CaptureRestartPolicy {
  public:
    CaptureRestartPolicy(int maxAttempts, std::uint64_t baseDelayMilliseconds,
                         std::uint64_t maxDelayMilliseconds, std::uint64_t stableMicros);

    // A capture started. A reconfiguration of a capture already running keeps its start time, so that a
    // long run still counts as stable at the next failure.
    void started(std::uint64_t nowMicros) {
        if (!runningSinceMicros_) runningSinceMicros_ = nowMicros;
    }
    std::optional<std::uint64_t> nextDelayMilliseconds(std::uint64_t nowMicros);

    int maxAttempts() const { return maxAttempts_; }
    void setMaxAttempts(int value) { maxAttempts_ = value < 1 ? 1 : value; }
    std::uint64_t baseDelayMilliseconds() const { return baseDelayMilliseconds_; }
    void setBaseDelayMilliseconds(std::uint64_t value);
    std::uint64_t maxDelayMilliseconds() const { return maxDelayMilliseconds_; }
    void setMaxDelayMilliseconds(std::uint64_t value);
    std::uint64_t stableMicros() const { return stableMicros_; }
    void setStableMicros(std::uint64_t value) { stableMicros_ = value; }
    int attempts() const { return attempts_; }
    bool operator==(const CaptureRestartPolicy&) const = default;

  private:
    int maxAttempts_;
    std::uint64_t baseDelayMilliseconds_;
    std::uint64_t maxDelayMilliseconds_;
    std::uint64_t stableMicros_;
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
    explicit DisplaySizeBasis(std::uint64_t shrinkHoldMicros) : shrinkHoldMicros_(shrinkHoldMicros) {}

    DisplayPixelSize update(DisplayPixelSize reading, bool isAsleep, std::uint64_t nowMicros);

    const std::optional<DisplayPixelSize>& size() const { return size_; }
    std::uint64_t shrinkHoldMicros() const { return shrinkHoldMicros_; }
    void setShrinkHoldMicros(std::uint64_t value) { shrinkHoldMicros_ = value; }

  private:
    struct Pending {
        DisplayPixelSize size;
        std::uint64_t sinceMicros;
    };

    std::uint64_t shrinkHoldMicros_;
    std::optional<DisplayPixelSize> size_;
    std::optional<Pending> smaller_;
};

}  // namespace velmor::video
