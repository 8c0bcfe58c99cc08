#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velmor::video {

// Picture size a sequence parameter set announces, after its cropping window.
struct PictureDimensions {
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool operator==(const PictureDimensions&) const = default;
};

// Reads just enough of H.264 and HEVC sequence parameter sets to learn the picture size. Every read is
// bounds-checked: a truncated or nonsensical unit gives nothing rather than a guess.
class ParameterSetReader {
  public:
    // The unit's payload with emulation-prevention bytes (the 03 in 00 00 03) taken out.
    static std::vector<std::uint8_t> unescaped(std::span<const std::uint8_t> unit);

    // A whole H.264 SPS unit, NAL header byte included.
    static std::optional<PictureDimensions> h264Dimensions(std::span<const std::uint8_t> sps);

    // A whole HEVC SPS unit, two-byte NAL header included.
    static std::optional<PictureDimensions> hevcDimensions(std::span<const std::uint8_t> sps);
};

}  // namespace velmor::video
