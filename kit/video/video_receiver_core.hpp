#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kit/protocol/message.hpp"
#include "kit/protocol/sound_messages.hpp"
#include "kit/protocol/video_datagram_sealer.hpp"
#include "kit/protocol/video_flow_messages.hpp"
#include "kit/video/receiver_report_builder.hpp"
#include "kit/video/repair_tracker.hpp"
#include "kit/video/video_receiver.hpp"

namespace velmor::video {

struct VideoReceiverConfiguration {
    FrameAssemblerLimits assemblerLimits{16, 33'554'432};
    DeliveryConfiguration delivery{std::chrono::milliseconds(150), std::chrono::milliseconds(500), 120,
                                   33'554'432, std::chrono::milliseconds(50)};
    RepairConfiguration repair{};
    Duration reportInterval = std::chrono::milliseconds(250);
    Duration repairMargin = std::chrono::milliseconds(80);      // added to the round trip for the lateness
    Duration maximumLateness = std::chrono::milliseconds(600);  // upper bound of the lateness
    std::int64_t replayWindow = 4096;                           // datagrams
    bool operator==(const VideoReceiverConfiguration&) const = default;
};

struct VideoReceiverStats {
    std::int64_t datagramsAccepted = 0;
    std::int64_t datagramsRejected = 0;
    std::int64_t datagramsMalformed = 0;
    std::int64_t retransmissionsReceived = 0;
    std::int64_t nacksSent = 0;
    std::int64_t framesGivenUp = 0;
    std::int64_t soundPacketsAccepted = 0;
    bool operator==(const VideoReceiverStats&) const = default;
};

// What one call produced: frames to decode in order, messages for the host in order, sound to play.
struct VideoReceiverOutput {
    std::vector<EncodedFrame> frames;
    std::vector<protocol::Message> messages;
    std::vector<protocol::AudioPacket> sound;
    bool operator==(const VideoReceiverOutput&) const = default;
};

// The device end of one video flow without threads or clocks: opens sealed datagrams, feeds repair,
// reports and assembly, and turns their decisions into frames, sound and control messages.
class VideoReceiverCore {
  public:
    VideoReceiverCore(const protocol::VideoFlowKey& key, std::uint32_t flowID,
                      VideoReceiverConfiguration configuration, bool acceptsSound, Instant now);

    const VideoReceiverConfiguration& configuration() const { return configuration_; }
    std::uint32_t flowID() const { return flowID_; }
    const VideoReceiverStats& stats() const { return stats_; }
    const VideoReceiver& receiver() const { return receiver_; }
    const DeliveryStats& deliveryStats() const { return receiver_.stats(); }
    Duration deliveryDeadline() const { return receiver_.policy().configuration().maxLateness; }
    const RepairTracker& repair() const { return repair_; }

    VideoReceiverOutput receive(std::span<const std::uint8_t> datagram, Instant now);
    VideoReceiverOutput tick(Instant now);
    void setRoundTrip(Duration roundTrip);

  private:
    void emit(std::vector<DeliveryAction>& actions, VideoReceiverOutput& output);

    VideoReceiverConfiguration configuration_;
    std::uint32_t flowID_;
    VideoReceiverStats stats_;
    VideoReceiver receiver_;
    protocol::VideoDatagramOpener opener_;
    std::optional<protocol::VideoDatagramOpener> soundOpener_;
    RepairTracker repair_;
    ReceiverReportBuilder reports_;
    std::vector<std::uint8_t> plaintext_;  // reused for every datagram opened
};

}  // namespace velmor::video
