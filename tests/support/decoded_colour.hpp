#pragma once
// The colour a device shows for a decoded picture: its samples read back to 8-bit R'G'B' with the matrix and
// range the stream signals (BT.601 or BT.709).
#include <algorithm>
#include <cmath>
#include <cstddef>

#include "kit/video/picture_decompressor.hpp"

namespace velmor::testing {

struct Rgb {
    int r = 0;
    int g = 0;
    int b = 0;
};

inline Rgb colourAt(const video::DecodedPicture& p, int x, int y) {
    const bool bt601 = p.colour.matrix == 5 || p.colour.matrix == 6;
    const double kr = bt601 ? 0.299 : 0.2126, kb = bt601 ? 0.114 : 0.0722;
    const double lumaScale = p.colour.fullRange ? 1.0 : 255.0 / 219.0;
    const double chromaScale = p.colour.fullRange ? 1.0 : 255.0 / 224.0;
    const double lumaFloor = p.colour.fullRange ? 0.0 : 16.0;
    const auto chroma = static_cast<std::size_t>(y / 2) * static_cast<std::size_t>((p.width + 1) / 2) +
                        static_cast<std::size_t>(x / 2);
    const double luma = (p.lumaAt(x, y) - lumaFloor) * lumaScale;
    const double cb = (p.chromaBlue[chroma] - 128.0) * chromaScale;
    const double cr = (p.chromaRed[chroma] - 128.0) * chromaScale;
    const double r = luma + 2 * (1 - kr) * cr, b = luma + 2 * (1 - kb) * cb;
    const double g = (luma - kr * r - kb * b) / (1 - kr - kb);
    auto clamp = [](double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 255.0))); };
    return {clamp(r), clamp(g), clamp(b)};
}

}  // namespace velmor::testing
