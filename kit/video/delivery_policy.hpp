#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "kit/video/encoded_frame.hpp"
#include "kit/video/monotonic_time.hpp"

namespace velmor::video {

struct DeliveryConfiguration {
    Duration maxLateness;
    Duration keyframeRequestInterval;
    std::int64_t maxPendingFrames;
    std::int64_t maxPendingBytes;
    Duration stallThreshold;

    // Raises `maxPendingFrames` below 1 to 1 and `maxPendingBytes` below 0 to 0.
    DeliveryConfiguration(Duration maxLateness, Duration keyframeRequestInterval,
                          std::int64_t maxPendingFrames, std::int64_t maxPendingBytes,
                          Duration stallThreshold);
    bool operator==(const DeliveryConfiguration&) const = default;
};

struct DeliveryStats {
    std::int64_t received = 0;
    std::int64_t delivered = 0;
    std::int64_t dropped = 0;
    std::int64_t late = 0;
    std::int64_t duplicates = 0;
    std::int64_t keyframeRequests = 0;
    std::int64_t stalls = 0;
    Duration longestStall{};
    bool operator==(const DeliveryStats&) const = default;
};

// One decision of the delivery policy.
struct DeliveryAction {
    enum class Kind : std::uint8_t { deliver, dropped, requestKeyframe };
    Kind kind = Kind::requestKeyframe;
    std::optional<EncodedFrame> frame;  // `deliver`
    std::int64_t count = 0;             // `dropped`: frame numbers given up without delivery

    static DeliveryAction deliver(EncodedFrame frame) { return {Kind::deliver, std::move(frame), 0}; }
    static DeliveryAction dropped(std::int64_t count) { return {Kind::dropped, std::nullopt, count}; }
    static DeliveryAction requestKeyframe() { return {Kind::requestKeyframe, std::nullopt, 0}; }
    bool operator==(const DeliveryAction&) const = default;
};

// Releases completed frames to decoding strictly in frame-number order, a frame with a missing
// predecessor only when it is a keyframe; waits for repair, skips to the newest held keyframe, bounds what
// it holds and asks for a keyframe when the picture cannot go on.
class DeliveryPolicy {
  public:
    explicit DeliveryPolicy(DeliveryConfiguration configuration);

    const DeliveryConfiguration& configuration() const { return configuration_; }
    const DeliveryStats& stats() const { return stats_; }
    bool isAwaitingKeyframe() const { return !chainIntact_; }
    std::optional<std::uint32_t> nextFrameNumber() const;
    std::int64_t pendingFrameCount() const { return static_cast<std::int64_t>(pending_.size()); }
    std::int64_t pendingByteCount() const { return pendingBytes_; }
    std::optional<Duration> currentStall(Instant now) const;

    void setMaxLateness(Duration lateness) { configuration_.maxLateness = lateness; }

    std::vector<DeliveryAction> offer(EncodedFrame frame, Instant now);
    std::vector<DeliveryAction> frameLost(std::uint32_t frameNumber, Instant now);
    std::vector<DeliveryAction> tick(Instant now);

  private:
    struct Waiting {
        EncodedFrame frame;
        Instant arrivedAt;
    };

    void noteLost(std::uint64_t number);
    void advance(Instant now, std::vector<DeliveryAction>& actions);
    void release(Instant now, std::vector<DeliveryAction>& actions);
    void deliver(std::uint64_t number, Instant now, std::vector<DeliveryAction>& actions);
    void skipTo(std::uint64_t number, std::vector<DeliveryAction>& actions);
    void evictOldest(std::vector<DeliveryAction>& actions);
    void requestKeyframeIfNeeded(Instant now, std::vector<DeliveryAction>& actions);

    static constexpr std::size_t lostCapacity = 1024;

    DeliveryConfiguration configuration_;
    DeliveryStats stats_;
    FrameNumberUnwrapper unwrapper_;
    std::map<std::uint64_t, Waiting> pending_;
    std::int64_t pendingBytes_ = 0;
    std::optional<std::uint64_t> next_;
    bool chainIntact_ = false;
    bool gapDetected_ = false;
    std::set<std::uint64_t> lost_;
    std::optional<Instant> startedAt_;
    std::optional<Instant> lastKeyframeRequest_;
    std::optional<Instant> blockedSince_;

    friend class VideoReceiver;
};

// Guards the device's decode queue: after the queue had to throw a frame away, only keyframes are offered
// until one is taken, and keyframe requests are paced.
class DecodeQueueGate {
  public:
    static constexpr Duration repeatInterval = std::chrono::milliseconds(500);

    bool shouldOffer(bool isKeyframe) const { return isKeyframe || !isSkipping_; }
    void taken() { isSkipping_ = false; }
    // The queue dropped a frame; true when a keyframe request should go out now.
    bool dropped(Instant now);
    // While skipping, true when the keyframe request is due again.
    bool tick(Instant now);

    bool isSkipping() const { return isSkipping_; }
    std::int64_t requestsMade() const { return requestsMade_; }

  private:
    bool requestIfDue(Instant now);

    bool isSkipping_ = false;
    std::int64_t requestsMade_ = 0;
    std::optional<Instant> lastRequestAt_;
};

}  // namespace velmor::video
