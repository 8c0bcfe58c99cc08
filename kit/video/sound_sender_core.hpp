#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kit/protocol/video_datagram_sealer.hpp"
#include "kit/protocol/video_flow_messages.hpp"

namespace velmor::video {

struct SoundSenderStats {
    std::int64_t packetsSent = 0;
    std::int64_t bytesSent = 0;
    std::int64_t packetsFailed = 0;
    bool operator==(const SoundSenderStats&) const = default;
};

// Seals sound packets of one video flow into audio datagrams (counters from 2^63 up). Owned by the
// flow's video sender; not shared.
class SoundSenderCore {
  public:
    // The share of the video budget held back while a device takes sound.
    static constexpr std::int64_t reservedBitrate = 160'000;

    SoundSenderCore(const protocol::VideoFlowKey& key, std::uint32_t flowID);

    // The sealed datagram, or nothing when closed, when the packet cannot be encoded (counted as
    // failed, sequence unused) or when sealing fails (which closes the core).
    std::optional<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t> payload,
                                                  std::uint64_t captureTimestampMicros, bool followsPause);
    void close() { isClosed_ = true; }

    const SoundSenderStats& stats() const { return stats_; }
    bool isClosed() const { return isClosed_; }

  private:
    SoundSenderStats stats_;
    bool isClosed_ = false;
    protocol::VideoDatagramSealer sealer_;
    std::uint32_t sequence_ = 0;
};

}  // namespace velmor::video
