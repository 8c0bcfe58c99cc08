#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kit/protocol/control_messages.hpp"
#include "kit/protocol/video_datagram_sealer.hpp"
#include "kit/protocol/video_flow_messages.hpp"
#include "kit/video/encoded_frame.hpp"
#include "kit/video/fragment_queues.hpp"
#include "kit/video/frame_rate_policy.hpp"
#include "kit/video/monotonic_time.hpp"
#include "kit/video/rate_controller.hpp"
#include "kit/video/retransmit_buffer.hpp"
#include "kit/video/send_queue_policy.hpp"
#include "kit/video/token_bucket_pacer.hpp"

namespace velmor::video {

struct VideoSenderConfiguration {
    int maxDatagramLength = 1200;
    RateControllerConfiguration rate;
    SendQueuePolicy::Configuration sendQueue;
    RetransmitBuffer::Limits retransmit;
    Duration pacerBurst = std::chrono::milliseconds(10);
    // The pacer runs at this multiple of the target, as WebRTC's does: the encoder keeps the average at the
    // target, and a frame far above its share (a full-screen change) leaves in about one frame interval
    // instead of several, so the frames behind it do not wait for it.
    double pacingFactor = 2.5;
    // The bucket holds at least this many frame intervals at the paced rate (0: `pacerBurst` alone), and at
    // most what a receiver on the kernel's default socket buffer (208 KiB, some 90 datagrams) holds. Two
    // intervals at 2.5 times the target hold five frames' shares of it, so a full-screen change (three to
    // four shares) leaves at once after a pause instead of waiting for tokens.
    int burstFrameIntervals = 2;
    std::int64_t maximumBurstBytes = 98'304;
    double minimumRepairShare = 0.05;
    double maximumRepairShare = 0.3;
    Duration duplicateRepairsFromRoundTrip = std::chrono::milliseconds(100);
    FrameRatePolicyConfiguration frameRate;
    Duration keyframeRequestMargin = std::chrono::milliseconds(50);
    Duration longestKeyframeRequestWait = std::chrono::milliseconds(500);

    bool operator==(const VideoSenderConfiguration&) const = default;
};

struct VideoSenderStats {
    std::int64_t framesAccepted = 0;
    std::int64_t framesRefused = 0;
    std::int64_t keyframeRequestsIgnored = 0;
    std::int64_t datagramsSent = 0;
    std::int64_t bytesSent = 0;  // sealed video datagram bytes
    std::int64_t retransmissionsSent = 0;
    std::int64_t nacksReceived = 0;
    std::int64_t reportsReceived = 0;
    bool operator==(const VideoSenderStats&) const = default;
};

// The core's answer to "what now?".
struct VideoSenderPoll {
    enum class Kind : std::uint8_t { datagram, wait, idle, closed };
    Kind kind = Kind::idle;
    std::vector<std::uint8_t> datagram;  // `datagram`: the sealed bytes to send now
    Duration wait{};                     // `wait`: nothing may leave before this has passed

    static VideoSenderPoll send(std::vector<std::uint8_t> bytes) {
        return {Kind::datagram, std::move(bytes), {}};
    }
    static VideoSenderPoll waitFor(Duration d) { return {Kind::wait, {}, d}; }
    static VideoSenderPoll idle() { return {Kind::idle, {}, {}}; }
    static VideoSenderPoll closed() { return {Kind::closed, {}, {}}; }
    bool operator==(const VideoSenderPoll&) const = default;
};

// The sending side of one device's video flow as a state machine: admits frames, cuts and stores
// their fragments, answers NACKs from the stored bytes, paces to the rate controller's target and
// seals every datagram. Time comes in with every call; it never blocks and reads no clock.
class VideoSenderCore {
  public:
    VideoSenderCore(protocol::VideoDatagramSealer sealer, VideoSenderConfiguration configuration,
                    Instant now);
    VideoSenderCore(const protocol::VideoFlowKey& key, std::uint32_t flowID,
                    VideoSenderConfiguration configuration, Instant now);

    std::int64_t targetBitrate() const { return controller_.targetBitrate(); }
    std::int64_t encoderBitrate() const;
    bool needsKeyframe() const;
    const VideoSenderStats& stats() const { return stats_; }
    bool isClosed() const { return isClosed_; }
    std::int64_t soundBitrate() const { return soundBitrate_; }
    void setSoundBitrate(std::int64_t bitsPerSecond) { soundBitrate_ = bitsPerSecond; }
    const VideoSenderConfiguration& configuration() const { return configuration_; }
    std::uint32_t flowID() const { return sealer_.flowID(); }
    FrameRatePolicy::Limit frameRateLimit() const { return frameRate_.limit(); }
    std::size_t queuedFragmentCount() const { return queue_.count(); }
    const RateController& controller() const { return controller_; }
    const RetransmitBuffer& retransmitBuffer() const { return buffer_; }

    void setPicture(int width, int height, int maximumFramesPerSecond, Instant now);
    int framesPerSecond(std::optional<double> motion, Instant now);
    // True when admitted. Throws VideoPacketizationError for a frame that cannot be cut, before any
    // state changes.
    bool enqueue(const EncodedFrame& frame, Instant now);
    void handle(const protocol::VideoNack& nack, Instant now);
    void handle(const protocol::StatsReport& report, Instant now);
    // A keyframe request from the device; `now` absent skips the arrival window.
    void keyframeWasRequested(std::optional<Instant> now);
    void close();
    VideoSenderPoll poll(Instant now);

  private:
    void sent(const FragmentQueues::Item& item, std::size_t sealedLength, Instant now);
    // Sets the pacer's rate and burst from the target and the frame rate.
    void pace(Instant now);
    void closeAfterSealingFailure();

    VideoSenderConfiguration configuration_;
    VideoSenderStats stats_;
    bool isClosed_ = false;
    std::int64_t soundBitrate_ = 0;
    FramePacketizer packetizer_;
    protocol::VideoDatagramSealer sealer_;
    SendQueuePolicy policy_;
    RateController controller_;
    TokenBucketPacer pacer_;
    RetransmitBuffer buffer_;
    FragmentQueues queue_;
    bool keyframeRequested_ = false;
    std::optional<Instant> keyframeSentAt_;
    bool hasIgnoredRequestForKeyframe_ = false;
    Duration roundTrip_{};
    FrameRatePolicy frameRate_;
    double motion_ = 1.0;
    Instant epoch_;
};

}  // namespace velmor::video
