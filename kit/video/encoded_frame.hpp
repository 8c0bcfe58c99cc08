#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "kit/protocol/hello.hpp"
#include "kit/protocol/video_packet_header.hpp"
#include "kit/support/error.hpp"

namespace velmor::video {

// Why a frame cannot be cut into video datagrams.
class VideoPacketizationError : public support::Error {
  public:
    enum class Kind : std::uint8_t { payloadTooLarge, datagramSizeTooSmall, tooManyFragments };

    static VideoPacketizationError payloadTooLarge(std::int64_t length, std::int64_t limit) {
        return {Kind::payloadTooLarge, length, limit};
    }
    static VideoPacketizationError datagramSizeTooSmall(std::int64_t size, std::int64_t minimum) {
        return {Kind::datagramSizeTooSmall, size, minimum};
    }
    static VideoPacketizationError tooManyFragments(std::int64_t count, std::int64_t limit) {
        return {Kind::tooManyFragments, count, limit};
    }

    Kind kind() const noexcept { return kind_; }
    // The offending value (length, size or count) and the bound it broke.
    std::int64_t value() const noexcept { return value_; }
    std::int64_t bound() const noexcept { return bound_; }
    const char* what() const noexcept override { return message_.c_str(); }
    bool operator==(const VideoPacketizationError& o) const noexcept {
        return kind_ == o.kind_ && value_ == o.value_ && bound_ == o.bound_;
    }

  private:
    VideoPacketizationError(Kind kind, std::int64_t value, std::int64_t bound);

    Kind kind_;
    std::int64_t value_;
    std::int64_t bound_;
    std::string message_;
};

const char* name(VideoPacketizationError::Kind kind);

// One encoded picture in Annex B form (every NAL unit after 00 00 00 01; parameter sets first on
// keyframes), the unit of video from the encoder to the sender and from the receiver to the decoder.
struct EncodedFrame {
    std::uint32_t frameNumber = 0;
    std::uint64_t captureTimestampMicros = 0;
    bool isKeyframe = false;
    protocol::VideoCodec codec = protocol::VideoCodec::h264;
    std::vector<std::uint8_t> payload;

    static constexpr std::int64_t maximumPayloadLength = 16'777'216;

    // The frame header that leads the frame's bytes in fragment 0.
    protocol::VideoFrameHeader header() const;
    bool operator==(const EncodedFrame&) const = default;
};

// Cuts a frame into fragments of at most `maxDatagramSize` bytes: an 8-byte fragment header and a
// slice of the frame stream (the 18-byte frame header, then the payload).
class FramePacketizer {
  public:
    static constexpr int minimumDatagramSize = 27;
    static constexpr int maximumFragmentCount = 65'535;
    static constexpr int frameHeaderLength = 18;
    static constexpr int fragmentHeaderLength = 8;

    explicit FramePacketizer(int maxDatagramSize);

    int maxDatagramSize() const { return maxDatagramSize_; }
    std::vector<std::vector<std::uint8_t>> fragments(const EncodedFrame& frame) const;
    static std::vector<std::vector<std::uint8_t>> fragments(const EncodedFrame& frame, int maxDatagramSize);
    static int fragmentCount(std::int64_t payloadLength, int maxDatagramSize);
    bool operator==(const FramePacketizer&) const = default;

  private:
    int maxDatagramSize_;
};

// Serial-number order of wrapping frame numbers: a is before b when a - b, read as a signed 32-bit
// number, is negative.
inline bool frameNumberIsBefore(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(a - b) < 0;
}

// Turns wrapping 32-bit frame numbers into a 64-bit sequence; the first number lands at 2^32 + n so
// numbers up to 2^31 behind it stay above zero.
class FrameNumberUnwrapper {
  public:
    std::uint64_t unwrap(std::uint32_t frameNumber);
    std::optional<std::uint64_t> highest() const { return highest_; }

  private:
    std::optional<std::uint64_t> highest_;
};

}  // namespace velmor::video
