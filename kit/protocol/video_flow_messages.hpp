#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kit/protocol/byte_codec.hpp"

namespace velmor::protocol {

// The 32-byte secret of one video flow. It compares in constant time and never shows its bytes.
class VideoFlowKey {
  public:
    static constexpr std::size_t byteCount = 32;

    // Nothing unless there are exactly 32 bytes.
    static std::optional<VideoFlowKey> fromBytes(std::span<const std::uint8_t> bytes);
    static VideoFlowKey random();

    std::span<const std::uint8_t, byteCount> bytes() const noexcept { return bytes_; }
    std::string description() const { return "VideoFlowKey(redacted)"; }

    friend bool operator==(const VideoFlowKey& a, const VideoFlowKey& b) noexcept;

  private:
    VideoFlowKey() = default;
    std::array<std::uint8_t, byteCount> bytes_{};
};
std::ostream& operator<<(std::ostream& out, const VideoFlowKey& key);

// The host's offer of a video flow: its identifier, the host's UDP port and the flow's secret.
struct VideoFlowOffer {
    std::uint32_t flowID = 0;
    std::uint16_t port = 0;  // never 0 on the wire
    VideoFlowKey key;

    void encode(ByteWriter& into) const;
    static VideoFlowOffer decode(ByteReader& from);
    std::string description() const;
    bool operator==(const VideoFlowOffer&) const = default;
};
std::ostream& operator<<(std::ostream& out, const VideoFlowOffer& offer);

struct VideoFlowReady {
    std::uint32_t flowID = 0;

    void encode(ByteWriter& into) const { into.integer(flowID); }
    static VideoFlowReady decode(ByteReader& from) { return VideoFlowReady{from.integer<std::uint32_t>()}; }
    bool operator==(const VideoFlowReady&) const = default;
};

// A run of consecutive missing fragments.
struct FragmentRange {
    std::uint16_t first = 0;
    std::uint16_t count = 0;

    // Wraps in 16 bits; meaningful for a valid range only.
    constexpr std::uint16_t last() const noexcept { return static_cast<std::uint16_t>(first + count - 1); }
    bool operator==(const FragmentRange&) const = default;
};

// The missing fragments of one frame of one flow, ascending and not overlapping.
struct VideoNack {
    std::uint32_t flowID = 0;
    std::uint32_t frameNumber = 0;
    std::vector<FragmentRange> ranges;

    // `fieldTooLong` ("ranges") over 128 ranges; `invalidValue` ("ranges") for an empty, overlong or
    // out-of-order range.
    void validate() const;

    void encode(ByteWriter& into) const;
    static VideoNack decode(ByteReader& from);
    bool operator==(const VideoNack&) const = default;
};

}  // namespace velmor::protocol
