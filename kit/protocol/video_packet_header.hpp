#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kit/protocol/hello.hpp"

namespace velmor::protocol {

// The first byte of every video-flow plaintext.
enum class VideoPacketKind : std::uint8_t { video = 1, hello = 2, pathChallenge = 3, pathResponse = 4, audio = 5 };

std::optional<VideoPacketKind> videoPacketKindFromRaw(std::uint8_t raw) noexcept;
std::string_view name(VideoPacketKind kind) noexcept;
inline constexpr VideoPacketKind allVideoPacketKinds[] = {VideoPacketKind::video, VideoPacketKind::hello,
                                                          VideoPacketKind::pathChallenge,
                                                          VideoPacketKind::pathResponse, VideoPacketKind::audio};

// The start of every video datagram: kind, flags, the sender's clock in microseconds (low 32 bits).
struct VideoPacketHeader {
    static constexpr std::size_t encodedLength = 6;

    bool isKeyframe = false;
    bool isRetransmission = false;
    std::uint32_t sendTimeMicros = 0;

    std::array<std::uint8_t, encodedLength> encoded() const noexcept;
    // Reads only the first 6 bytes; throws ProtocolError.
    static VideoPacketHeader decode(std::span<const std::uint8_t> bytes);
    bool operator==(const VideoPacketHeader&) const = default;
};

// Which fragment of which frame a video datagram carries.
struct VideoFragmentHeader {
    static constexpr std::size_t encodedLength = 8;

    std::uint32_t frameNumber = 0;
    std::uint16_t fragmentIndex = 0;
    std::uint16_t fragmentCount = 1;

    std::array<std::uint8_t, encodedLength> encoded() const noexcept;
    // Reads only the first 8 bytes; throws ProtocolError.
    static VideoFragmentHeader decode(std::span<const std::uint8_t> bytes);
    bool operator==(const VideoFragmentHeader&) const = default;
};

// The head of a frame's byte string, before it is cut into fragments.
struct VideoFrameHeader {
    static constexpr std::size_t encodedLength = 18;

    std::uint32_t frameNumber = 0;
    std::uint64_t captureTimestampMicros = 0;
    bool isKeyframe = false;
    VideoCodec codec = VideoCodec::hevc;
    std::uint32_t payloadLength = 0;

    std::array<std::uint8_t, encodedLength> encoded() const noexcept;
    // Reads only the first 18 bytes; throws ProtocolError.
    static VideoFrameHeader decode(std::span<const std::uint8_t> bytes);
    bool operator==(const VideoFrameHeader&) const = default;
};

// The path messages that let the host move a device's flow to a new address only after the device proved
// it receives there.
struct VideoPathValidation {
    static constexpr std::array<std::uint8_t, 1> helloPlaintext{0x02};
    static constexpr std::array<std::uint8_t, 1> challengePlaintext{0x03};
    // A sealed challenge: the 1-byte plaintext and the 28 bytes of sealing.
    static constexpr std::size_t challengeDatagramLength = 29;

    // 0x04, then the challenge datagram's counter.
    static std::array<std::uint8_t, 9> responsePlaintext(std::uint64_t toChallenge) noexcept;
    // The counter of a response plaintext; nothing unless exactly 9 bytes beginning with 0x04.
    static std::optional<std::uint64_t> challengeCounter(std::span<const std::uint8_t> inResponse) noexcept;
};

}  // namespace velmor::protocol
