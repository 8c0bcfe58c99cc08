#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kit/protocol/hello.hpp"

namespace velmor::video {

// Where one NAL unit sits in Annex B bytes, start code excluded.
struct NALUnitRange {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t size() const { return end - begin; }
    bool operator==(const NALUnitRange&) const = default;
};

// Pure functions over Annex B bytes (NAL units behind 00 00 01 or 00 00 00 01 start codes).
struct NALUnits {
    // One range per unit; nothing when there are more than `atMost` units.
    static std::optional<std::vector<NALUnitRange>> ranges(std::span<const std::uint8_t> bytes,
                                                           std::size_t atMost);
    static std::vector<NALUnitRange> ranges(std::span<const std::uint8_t> bytes);
    // The unit type in a unit's first byte: 5 bits for H.264, 6 for HEVC.
    static int type(std::uint8_t firstByte, protocol::VideoCodec codec);
    // Sequence, picture (and for HEVC video) parameter sets.
    static bool isParameterSet(std::uint8_t firstByte, protocol::VideoCodec codec);
};

}  // namespace velmor::video
