#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kit/video/monotonic_time.hpp"

namespace velmor::video {

// Decides frame by frame whether an encoded frame is sent, which queued frames are given up and when
// a keyframe is needed, so that a slow link drops late delta frames and restarts from a keyframe
// instead of falling further behind.
class SendQueuePolicy {
  public:
    struct Configuration {
        Duration staleAfter = std::chrono::milliseconds(150);
        int maxInFlightFrames = 30;
        int maxFramesBehindKeyframe = 240;
        bool operator==(const Configuration&) const = default;
    };

    struct Decision {
        bool shouldSend = false;
        std::vector<std::uint32_t> cancel;
        bool needsKeyframe = false;
        bool operator==(const Decision&) const = default;
    };

    SendQueuePolicy();
    explicit SendQueuePolicy(Configuration configuration) : configuration_(configuration) {}

    const Configuration& configuration() const { return configuration_; }
    Decision enqueue(std::uint32_t frameNumber, bool isKeyframe, Instant now);
    void finished(std::uint32_t frameNumber);
    bool needsKeyframe() const { return awaitingKeyframe_ && !isKeyframeInFlight(); }
    bool isKeyframeInFlight() const;
    std::vector<std::uint32_t> inFlightFrameNumbers() const;

  private:
    struct InFlight {
        std::uint32_t frameNumber;
        bool isKeyframe;
        Instant enqueuedAt;
    };
    struct Allowance {
        Duration age;
        int frames;
    };

    bool backlogIsStale(Instant now);

    Configuration configuration_;
    std::vector<InFlight> inFlight_;
    bool awaitingKeyframe_ = true;
    std::optional<Allowance> allowance_ = Allowance{Duration::zero(), 0};
};

}  // namespace velmor::video
