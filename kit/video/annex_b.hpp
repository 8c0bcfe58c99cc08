#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kit/protocol/hello.hpp"

namespace velmor::video {

// The byte form of frames on the wire: every NAL unit after the 4-byte start code.
namespace AnnexB {

inline constexpr std::array<std::uint8_t, 4> startCode{0, 0, 0, 1};

// One frame's payload and whether it decodes on its own.
struct Unit {
    std::vector<std::uint8_t> payload;
    bool isKeyframe = false;
    bool operator==(const Unit&) const = default;
};

// The NAL units of an Annex B stream whose start codes may be 3 or 4 bytes long, without their
// start codes and trailing zero bytes. Bytes before the first start code are ignored.
std::vector<std::span<const std::uint8_t>> nalUnits(std::span<const std::uint8_t> stream);

// Rewrites a stream so that every NAL unit follows 00 00 00 01; appends to `out`.
void normalize(std::span<const std::uint8_t> stream, std::vector<std::uint8_t>& out);

// Appends length-prefixed NAL units (prefix of 1 to 4 bytes, big-endian) as start-code units; false
// on a bad prefix size, a zero length or a unit past the end (`out` may then hold a partial result).
bool appendLengthPrefixed(std::span<const std::uint8_t> units, int prefixLength,
                          std::vector<std::uint8_t>& out);

// Whether the stream holds an instantaneous decoder refresh picture of the codec.
bool hasIDR(std::span<const std::uint8_t> stream, protocol::VideoCodec codec);

}  // namespace AnnexB

// Picks the codec for a device from the codecs it announced.
namespace VideoCodecChoice {
std::vector<protocol::VideoCodec> order(std::optional<protocol::VideoCodecSet> announced);
protocol::VideoCodec codec(std::optional<protocol::VideoCodecSet> announced);
}  // namespace VideoCodecChoice

}  // namespace velmor::video
