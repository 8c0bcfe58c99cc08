/*
 * Splits an encoded frame into NAL units, sets the parameter sets apart and returns the picture
 * units with length prefixes, together with a shared format description. Limits on units and
 * parameter sets are checked before unit bytes are copied. A frame with no sets, or with the same
 * sets and codec as before, reuses the stored format; otherwise a new one is built, checked and
 * stored. The first frame, and the first after reset(), must therefore carry its parameter sets.
 */
#include "kit/video/video_decoder.hpp"

#include <algorithm>
#include <limits>

#include "kit/video/nal_units.hpp"

namespace velmor::video {
namespace {

std::string describe(VideoDecoderError::Kind kind, std::int32_t status, std::int32_t width,
                     std::int32_t height) {
    switch (kind) {
        case VideoDecoderError::Kind::invalidParameterSets:
            return "invalid parameter sets (status " + std::to_string(status) + ")";
        case VideoDecoderError::Kind::bufferCreationFailed:
            return "buffer creation failed (status " + std::to_string(status) + ")";
        case VideoDecoderError::Kind::pictureTooLarge:
            return "picture too large: " + std::to_string(width) + "x" + std::to_string(height);
        case VideoDecoderError::Kind::emptyFrame:
            return "empty frame";
        case VideoDecoderError::Kind::missingParameterSets:
            return "missing parameter sets";
        case VideoDecoderError::Kind::tooManyUnits:
            return "too many NAL units";
        case VideoDecoderError::Kind::parameterSetTooLarge:
            return "parameter set too large";
    }
    return "video decoder error";
}

// Our counterpart of building a format description from parameter sets: the codec's required sets must
// all be there and the sequence set must tell the picture size.
VideoFormatDescription makeFormat(const std::vector<std::vector<std::uint8_t>>& sets,
                                  protocol::VideoCodec codec) {
    const bool h264 = codec == protocol::VideoCodec::h264;
    const std::vector<std::uint8_t>* sequenceSet = nullptr;
    bool hasPictureSet = false;
    // H.264 has no video parameter set, so that requirement starts out met; HEVC has to bring one.
    bool hasVideoSet = h264;
    for (const auto& set : sets) {
        // Relies on each set holding at least one byte, because the type is read from its front.
        const int type = NALUnits::type(set.front(), codec);
        if (type == (h264 ? 7 : 33)) {
            // The first sequence set decides the picture size; later ones are kept in the format
            // but not measured.
            if (sequenceSet == nullptr) {
                sequenceSet = &set;
            }
        } else if (type == (h264 ? 8 : 34)) {
            hasPictureSet = true;
        } else if (type == 32) {
            hasVideoSet = true;
        }
    }
    if (sequenceSet == nullptr || !hasPictureSet || !hasVideoSet) {
        throw VideoDecoderError(VideoDecoderError::Kind::invalidParameterSets,
                                VideoDecoderError::missingSequenceOrPictureSet);
    }
    const auto dimensions = h264 ? ParameterSetReader::h264Dimensions(*sequenceSet)
                                 : ParameterSetReader::hevcDimensions(*sequenceSet);
    if (!dimensions) {
        throw VideoDecoderError(VideoDecoderError::Kind::invalidParameterSets,
                                VideoDecoderError::unreadableSequenceSet);
    }
    return VideoFormatDescription{codec, sets, *dimensions};
}

}  // namespace

VideoDecoderError::VideoDecoderError(Kind kind, std::int32_t status, std::int32_t width, std::int32_t height)
    : kind_(kind),
      status_(status),
      width_(width),
      height_(height),
      description_(describe(kind, status, width, height)) {}

void VideoDecoderLimits::setPictureWidth(std::int32_t width) {
    // A width of 0 becomes 1 and 10,000 becomes 8,192, so the size check has a usable limit.
    pictureWidth_ = std::clamp(width, 1, largestDimension);
}

void VideoDecoderLimits::setPictureHeight(std::int32_t height) {
    pictureHeight_ = std::clamp(height, 1, largestDimension);
}

std::optional<PictureDimensions> VideoDecoder::dimensions() const {
    if (!format_) {
        return std::nullopt;
    }
    return format_->dimensions;
}

void VideoDecoder::reset() {
    // These three describe one format and must be cleared together; the limits stay as they were
    // set.
    format_.reset();
    formatCodec_.reset();
    parameterSets_.clear();
}

SampleBuffer VideoDecoder::sampleBuffer(const EncodedFrame& frame) {
    using Kind = VideoDecoderError::Kind;
    const std::span<const std::uint8_t> payload(frame.payload);
    // A negative limit counts as 0; cast directly, it would wrap to a huge unsigned number.
    const auto units = NALUnits::ranges(payload, static_cast<std::size_t>(std::max(limits.unitsPerFrame, 0)));
    if (!units) {
        throw VideoDecoderError(Kind::tooManyUnits);
    }
    if (units->empty()) {
        throw VideoDecoderError(Kind::emptyFrame);
    }

    // A first pass that only counts and measures, so an oversized frame is refused before copying.
    // With a limit of 8, the ninth parameter set throws.
    std::int32_t setCount = 0;
    for (const auto& unit : *units) {
        if (NALUnits::isParameterSet(payload[unit.begin], frame.codec)) {
            if (++setCount > limits.parameterSets) {
                throw VideoDecoderError(Kind::tooManyUnits);
            }
            if (unit.size() > static_cast<std::size_t>(std::max(limits.parameterSetBytes, 0))) {
                throw VideoDecoderError(Kind::parameterSetTooLarge);
            }
        }
    }

    std::vector<std::vector<std::uint8_t>> sets;
    std::vector<std::uint8_t> picture;
    picture.reserve(payload.size() + 4 * units->size());
    for (const auto& unit : *units) {
        const auto bytes = payload.subspan(unit.begin, unit.size());
        if (NALUnits::isParameterSet(bytes.front(), frame.codec)) {
            sets.emplace_back(bytes.begin(), bytes.end());
        } else {
            const auto length = static_cast<std::uint32_t>(bytes.size());
            // A 300-byte unit is written as 00 00 01 2C, followed by its bytes.
            picture.push_back(static_cast<std::uint8_t>(length >> 24));
            picture.push_back(static_cast<std::uint8_t>(length >> 16));
            picture.push_back(static_cast<std::uint8_t>(length >> 8));
            picture.push_back(static_cast<std::uint8_t>(length));
            picture.insert(picture.end(), bytes.begin(), bytes.end());
        }
    }

    const auto checkSize = [&](const PictureDimensions& d) {
        if (d.width < 1 || d.height < 1 || d.width > limits.pictureWidth() ||
            d.height > limits.pictureHeight()) {
            throw VideoDecoderError::pictureTooLarge(d.width, d.height);
        }
    };
    // Sets are compared byte for byte. The codec is compared too, since equal bytes mean something
    // else under another codec.
    const bool reuse = sets.empty() || (formatCodec_ == frame.codec && sets == parameterSets_);
    if (reuse) {
        if (!format_) {
            throw VideoDecoderError(Kind::missingParameterSets);
        }
        // The limits are public and may have been lowered since this format was stored, so its
        // size is tested again.
        checkSize(format_->dimensions);
    } else {
        // Built and checked in a local first, so a throw here leaves the previous format in place.
        auto made = makeFormat(sets, frame.codec);
        checkSize(made.dimensions);
        format_ = std::make_shared<const VideoFormatDescription>(std::move(made));
        formatCodec_ = frame.codec;
        parameterSets_ = std::move(sets);
    }
    // Catches a frame without parameter sets whose codec differs from the stored format's.
    if (formatCodec_ != frame.codec) {
        throw VideoDecoderError(Kind::missingParameterSets);
    }
    // A frame of parameter sets alone still throws, but its format is already stored and serves
    // the pictures that follow.
    if (picture.empty()) {
        throw VideoDecoderError(Kind::emptyFrame);
    }

    SampleBuffer sample;
    // The sample shares ownership, so its format outlives a later format change or reset().
    sample.format = format_;
    sample.data = std::move(picture);
    // Clearing the two top bits keeps the signed time from turning negative.
    sample.presentationTimeMicros =
        static_cast<std::int64_t>(frame.captureTimestampMicros & 0x3FFF'FFFF'FFFF'FFFFULL);
    sample.displayImmediately = true;
    sample.notSync = !frame.isKeyframe;
    return sample;
}

}  // namespace velmor::video
