#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "kit/video/compression_session.hpp"

namespace velmor::video {

// A captured picture: 4 bytes per pixel in B, G, R, A order (X11 delivers BGR0, the fourth byte 0).
struct PixelBuffer {
    int width = 0;
    int height = 0;
    int bytesPerRow = 0;
    std::span<const std::uint8_t> pixels;

    bool isValid() const;
};

// Converts captured pictures to planar 4:2:0 of a fixed output size, limited range with the BT.601
// matrix (the one the encoders signal; libyuv's SIMD conversion has no limited-range BT.709), scaling
// when the capture size differs. With several threads the picture is converted in bands of rows by
// worker threads made once with the converter.
class PictureConverter {
  public:
    PictureConverter(int outputWidth, int outputHeight, int threads = 1);
    ~PictureConverter();
    PictureConverter(const PictureConverter&) = delete;
    PictureConverter& operator=(const PictureConverter&) = delete;

    // False when the buffer is unusable.
    bool convert(const PixelBuffer& source, PlanarPicture& destination);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmor::video
