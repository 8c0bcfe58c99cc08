#pragma once
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "kit/video/compression_session.hpp"
#include "kit/video/video_decoder.hpp"
#include "kit/support/error.hpp"

namespace velmor::video {

// One decompressed picture in planar 4:2:0 (I420), each plane tightly packed.
struct DecodedPicture {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int64_t presentationTimeMicros = 0;
    std::vector<std::uint8_t> luma;        // width × height
    std::vector<std::uint8_t> chromaBlue;  // ⌈width/2⌉ × ⌈height/2⌉
    std::vector<std::uint8_t> chromaRed;
    ColourDescription colour{2, 2, 2, false};  // as the stream signals it; 2 is "unspecified"

    std::uint8_t lumaAt(std::int32_t x, std::int32_t y) const {
        return luma[static_cast<std::size_t>(y) * width + x];
    }
};

class PictureDecompressionError : public support::Error {
  public:
    PictureDecompressionError(const std::string& what, int status)
        : support::Error(what), status_(status) {}
    int status() const noexcept { return status_; }

  private:
    int status_;
};

// Turns sample buffers into pictures. The live one uses libavcodec's H.264 and HEVC decoders.
class PictureDecompressor {
  public:
    virtual ~PictureDecompressor() = default;
    // The pictures this sample completed (none while the decoder still waits for more);
    // throws PictureDecompressionError.
    virtual std::vector<DecodedPicture> decompress(const SampleBuffer& sample) = 0;
};

std::unique_ptr<PictureDecompressor> makeLivePictureDecompressor();

}  // namespace velmor::video
