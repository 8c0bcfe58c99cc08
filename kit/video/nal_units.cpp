/*
 * Finds NAL units with one forward scan in which each start code closes the unit before it, and
 * classifies a unit by its first byte. Bytes ahead of the first start code belong to no unit, so
 * input without one gives an empty list.
 */
#include "kit/video/nal_units.hpp"

#include <limits>

namespace velmor::video {

std::optional<std::vector<NALUnitRange>> NALUnits::ranges(std::span<const std::uint8_t> b,
                                                          std::size_t atMost) {
    std::vector<NALUnitRange> units;
    if (b.size() < 3) {
        return units;
    }
    std::optional<std::size_t> open;
    const auto close = [&](std::size_t end) {
        // Empty units are dropped and do not count towards the limit; false means one unit too
        // many.
        if (open && end > *open) {
            if (units.size() >= atMost) {
                return false;
            }
            units.push_back({*open, end});
        }
        return true;
    };
    std::size_t i = 0;
    while (i + 3 <= b.size()) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            if (open) {
                // The extra zero of a four-byte start code belongs to the code: in 00 00 00 01 67
                // 00 00 00 01 68 the first unit is {4, 5}, not {4, 6}.
                const std::size_t end = (i > *open && b[i - 1] == 0) ? i - 1 : i;
                if (!close(end)) {
                    return std::nullopt;
                }
            }
            open = i + 3;
            i += 3;
        } else {
            // A byte above 1 at i + 2 rules out a start code at i, i + 1 and i + 2.
            i += b[i + 2] > 1 ? 3 : 1;
        }
    }
    if (!close(b.size())) {
        return std::nullopt;
    }
    return units;
}

std::vector<NALUnitRange> NALUnits::ranges(std::span<const std::uint8_t> bytes) {
    return *ranges(bytes, std::numeric_limits<std::size_t>::max());
}

int NALUnits::type(std::uint8_t firstByte, protocol::VideoCodec codec) {
    // For example, 0x67 is type 7 in H.264 and 0x42 is type 33 in HEVC.
    return codec == protocol::VideoCodec::h264 ? (firstByte & 0x1F) : ((firstByte >> 1) & 0x3F);
}

bool NALUnits::isParameterSet(std::uint8_t firstByte, protocol::VideoCodec codec) {
    const int t = type(firstByte, codec);
    return codec == protocol::VideoCodec::h264 ? (t == 7 || t == 8) : (t == 32 || t == 33 || t == 34);
}

}  // namespace velmor::video
