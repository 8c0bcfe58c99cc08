#pragma once
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/protocol/hello.hpp"
#include "kit/video/encoded_frame.hpp"
#include "kit/video/parameter_set_reader.hpp"
#include "kit/support/error.hpp"

namespace velmor::video {

struct VideoDecoderLimits {
    static constexpr std::int32_t largestDimension = 8192;

    std::int32_t unitsPerFrame = 256;
    std::int32_t parameterSets = 8;
    std::int32_t parameterSetBytes = 1024;

    std::int32_t pictureWidth() const { return pictureWidth_; }
    std::int32_t pictureHeight() const { return pictureHeight_; }
    // Both clamp to 1...8192.
    void setPictureWidth(std::int32_t width);
    void setPictureHeight(std::int32_t height);

    bool operator==(const VideoDecoderLimits&) const = default;

  private:
    std::int32_t pictureWidth_ = largestDimension;
    std::int32_t pictureHeight_ = largestDimension;
};

class VideoDecoderError : public support::Error {
  public:
    enum class Kind : std::uint8_t {
        invalidParameterSets,  // the parameter sets make no usable format (status says why)
        bufferCreationFailed,
        pictureTooLarge,
        emptyFrame,
        missingParameterSets,
        tooManyUnits,
        parameterSetTooLarge,
    };

    // Statuses of `invalidParameterSets`.
    static constexpr std::int32_t missingSequenceOrPictureSet = -1;  // a set the codec needs is absent
    static constexpr std::int32_t unreadableSequenceSet = -2;        // the sequence set does not parse

    explicit VideoDecoderError(Kind kind, std::int32_t status = 0, std::int32_t width = 0,
                               std::int32_t height = 0);
    static VideoDecoderError pictureTooLarge(std::int32_t width, std::int32_t height) {
        return VideoDecoderError(Kind::pictureTooLarge, 0, width, height);
    }

    Kind kind() const noexcept { return kind_; }
    std::int32_t status() const noexcept { return status_; }
    std::int32_t width() const noexcept { return width_; }
    std::int32_t height() const noexcept { return height_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const VideoDecoderError& a, const VideoDecoderError& b) noexcept {
        return a.kind_ == b.kind_ && a.status_ == b.status_ && a.width_ == b.width_ && a.height_ == b.height_;
    }

  private:
    Kind kind_;
    std::int32_t status_;
    std::int32_t width_;
    std::int32_t height_;
    std::string description_;
};

// What a stream of pictures needs to be decompressed: the codec, the parameter sets in frame order and
// the picture size they announce.
struct VideoFormatDescription {
    protocol::VideoCodec codec = protocol::VideoCodec::h264;
    std::vector<std::vector<std::uint8_t>> parameterSets;
    PictureDimensions dimensions;
    bool operator==(const VideoFormatDescription&) const = default;
};

// One picture ready for decompression: its NAL units, each behind a 4-byte big-endian length, and the
// format they were made under (shared with every picture of the same parameter sets).
struct SampleBuffer {
    std::shared_ptr<const VideoFormatDescription> format;
    std::vector<std::uint8_t> data;
    std::int64_t presentationTimeMicros = 0;  // capture time with its two highest bits cleared
    bool displayImmediately = true;
    bool notSync = false;  // a picture that depends on earlier ones
};

// Turns received encoded frames into sample buffers, keeping one format until the parameter sets or
// the codec change, and refusing hostile input by fixed limits.
class VideoDecoder {
  public:
    VideoDecoderLimits limits;

    // The picture size of the current format.
    std::optional<PictureDimensions> dimensions() const;
    const std::shared_ptr<const VideoFormatDescription>& format() const { return format_; }
    void reset();
    // Throws VideoDecoderError.
    SampleBuffer sampleBuffer(const EncodedFrame& frame);

  private:
    std::shared_ptr<const VideoFormatDescription> format_;
    std::optional<protocol::VideoCodec> formatCodec_;
    std::vector<std::vector<std::uint8_t>> parameterSets_;
};

}  // namespace velmor::video
