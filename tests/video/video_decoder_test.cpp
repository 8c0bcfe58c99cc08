/*
 * Checks the way from an encoded frame to a visible picture, first in parts and then as a whole.
 * BitWriter and the two sequence set builders make parameter sets bit by bit, so the readers can
 * be tested on exact sizes and crops. The same sets, joined with short slices by annexB, drive the
 * decoder through format changes and refusals. The last tests use real encoder output and pass one
 * decoder's samples on to a decompressor, in stream order, because a delta relies on the format an
 * earlier keyframe stored.
 */
#include "kit/video/video_decoder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "kit/video/nal_units.hpp"
#include "kit/video/picture_decompressor.hpp"
#include "tests/support/decoded_colour.hpp"
#include "tests/video/receiver_test_pictures.hpp"

namespace velmor::video {
namespace {

using protocol::VideoCodec;
using Bytes = std::vector<std::uint8_t>;
using ErrorKind = VideoDecoderError::Kind;

// Writes the bits of a parameter set, then adds emulation prevention.
class BitWriter {
public:
    // The highest bit goes first. Positions from 64 up are written as zeros, because shifting a
    // 64-bit value that far is undefined; the 88-bit fields of the HEVC set need this.
    void bits(std::uint64_t value, int count) {
        for (int i = count - 1; i >= 0; --i) bit(i < 64 ? (value >> i) & 1U : 0);
    }
    void bit(std::uint64_t b) { bits_.push_back(b != 0); }
    // Unsigned Exp-Golomb code: value + 1 in binary, after as many zeros as it has bits below its
    // highest one. For 3 the code is 4, binary 100, so 00100 is written.
    void ue(std::uint64_t value) {
        const std::uint64_t code = value + 1;
        int length = 0;
        while ((code >> length) > 1) ++length;
        bits(0, length);
        bits(code, length + 1);
    }
    // Call this last and once per writer, since it adds the stop bit and padding to the stored
    // bits. The padding to a whole byte also keeps the inner loop below within the vector. The
    // header is copied as it is, without escaping.
    Bytes unit(Bytes header) {
        bit(1);  // stop bit
        while (bits_.size() % 8 != 0) bit(0);
        Bytes rbsp;
        for (std::size_t i = 0; i < bits_.size(); i += 8) {
            std::uint8_t byte = 0;
            for (int j = 0; j < 8; ++j) byte = static_cast<std::uint8_t>((byte << 1) | bits_[i + j]);
            rbsp.push_back(byte);
        }
        Bytes out = std::move(header);
        int zeros = 0;
        for (const auto byte : rbsp) {
            // After two zeros a byte from 0 to 3 could be read as part of a start code, so a 3
            // goes in between: 0 0 1 becomes 0 0 3 1. The count restarts there, and the byte
            // itself then counts as the first zero if it is one.
            if (zeros >= 2 && byte <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            out.push_back(byte);
            zeros = byte == 0 ? zeros + 1 : 0;
        }
        return out;
    }

private:
    std::vector<bool> bits_;
};

// Counted in crop units, not pixels. With 4:2:0 chroma and frame coding a unit is two pixels each
// way, so right = 3 removes 6 columns.
struct CropWindow {
    int left = 0, right = 0, top = 0, bottom = 0;
};

// An H.264 SPS; a `chromaFormat` other than 1 takes the high-profile path.
Bytes h264SequenceSet(int widthInMbs, int heightInMbs, CropWindow crop, int chromaFormat = 1, bool frameMbsOnly = true) {
    BitWriter w;
    const bool high = chromaFormat != 1;
    // Profile 66 has no chroma format field and implies 4:2:0. Profile 100 brings in the block
    // below, which a reader has to get through bit by bit to find the size after it.
    w.bits(high ? 100 : 66, 8);
    w.bits(0, 8);
    w.bits(40, 8);
    w.ue(0);
    if (high) {
        w.ue(static_cast<std::uint64_t>(chromaFormat));
        // This colour plane flag exists for 4:4:4 only; written for another format it would shift
        // every later field by one bit.
        if (chromaFormat == 3) w.bit(0);
        w.ue(0);
        w.ue(0);
        w.bit(0);
        w.bit(1);  // scaling matrices present: one list with a delta, the rest absent
        w.bit(1);
        // The delta of -1 takes the scale from 8 to 7. As the scale never reaches zero, a reader
        // expects a delta for each of the 16 entries, hence the 15 zero deltas that follow.
        w.ue(2);  // se(-1)
        for (int j = 1; j < 16; ++j) w.ue(0);
        // There are 8 lists, or 12 for 4:4:4. The first is already written, so the flags for
        // absent lists start at 1.
        for (int i = 1; i < (chromaFormat != 3 ? 8 : 12); ++i) w.bit(0);
    }
    w.ue(0);  // log2_max_frame_num_minus4
    w.ue(0);  // poc type 0
    w.ue(0);
    w.ue(1);
    w.bit(0);
    w.ue(static_cast<std::uint64_t>(widthInMbs - 1));
    // Without frame-only coding a height unit covers two macroblock rows, so the height must be
    // even: 4 rows are written as 4 / 2 - 1 = 1, meaning two units or 64 lines.
    w.ue(static_cast<std::uint64_t>(frameMbsOnly ? heightInMbs - 1 : heightInMbs / 2 - 1));
    w.bit(frameMbsOnly);
    // This flag is present only when field coding is possible, so it depends on the bit just
    // written.
    if (!frameMbsOnly) w.bit(0);
    w.bit(1);
    const bool cropping = crop.left || crop.right || crop.top || crop.bottom;
    w.bit(cropping);
    if (cropping) {
        w.ue(static_cast<std::uint64_t>(crop.left));
        w.ue(static_cast<std::uint64_t>(crop.right));
        w.ue(static_cast<std::uint64_t>(crop.top));
        w.ue(static_cast<std::uint64_t>(crop.bottom));
    }
    w.bit(0);  // no VUI
    return w.unit({0x67});
}

// Width and height are coded sizes in pixels, not in blocks as for H.264. The set is written only
// as far as a reader of dimensions needs, so it is no complete set for a real decoder.
Bytes hevcSequenceSet(int width, int height, CropWindow crop, int subLayers = 0) {
    BitWriter w;
    w.bits(0, 4);
    w.bits(static_cast<std::uint64_t>(subLayers), 3);
    w.bit(1);
    w.bits(0x01, 8);            // profile space, tier, profile 1
    w.bits(0x60000000ULL, 32);  // compatibility flags
    w.bits(0, 48);              // source flags and reserved bits
    w.bits(93, 8);              // level
    for (int i = 0; i < subLayers; ++i) {
        w.bit(1);  // profile present
        w.bit(1);  // level present
    }
    // Once there is a sub-layer, the presence flags are padded to eight pairs. Two sub-layers give
    // two real pairs and six empty ones, 16 bits in all.
    if (subLayers > 0) {
        for (int i = subLayers; i < 8; ++i) w.bits(0, 2);
    }
    // Each sub-layer announced above has 88 bits of profile data and 8 bits of level. A reader
    // that skips a different amount finds a wrong size.
    for (int i = 0; i < subLayers; ++i) {
        w.bits(0, 88);
        w.bits(0, 8);
    }
    w.ue(0);
    // Chroma format 1 is 4:2:0, which makes the crop values below count in steps of two pixels.
    w.ue(1);
    w.ue(static_cast<std::uint64_t>(width));
    w.ue(static_cast<std::uint64_t>(height));
    const bool cropping = crop.left || crop.right || crop.top || crop.bottom;
    w.bit(cropping);
    if (cropping) {
        w.ue(static_cast<std::uint64_t>(crop.left));
        w.ue(static_cast<std::uint64_t>(crop.right));
        w.ue(static_cast<std::uint64_t>(crop.top));
        w.ue(static_cast<std::uint64_t>(crop.bottom));
    }
    w.ue(4);  // log2_max_pic_order_cnt_lsb_minus4; the reader stops before it
    // The type sits in bits 1 to 6 of the first byte: 0x42 is 33 shifted left by one, a sequence
    // set.
    return w.unit({0x42, 0x01});
}

TEST(ParameterSetReaderTest, H264Dimensions) {
    struct Case {
        const char* name;
        Bytes sps;
        PictureDimensions expected;
    };
    // Size is macroblocks times 16 less the crop: 74 * 16 - 3 * 2 = 1178. The step depends on the
    // chroma format: 4:4:4 gives 513 * 16 - 15 = 8193, and 4:2:2 crops two pixels across but one
    // down, so 64 becomes 60 by 62. Field coding doubles the vertical step: 64 - 1 * 4 = 60.
    const Case cases[] = {
        {"plain 64x48", h264SequenceSet(4, 3, {}), {64, 48}},
        {"1178x2556 cropped", h264SequenceSet(74, 160, {0, 3, 0, 2}), {1178, 2556}},
        {"1920x1080", h264SequenceSet(120, 68, {0, 0, 0, 4}), {1920, 1080}},
        {"4:4:4 crops by single pixels", h264SequenceSet(513, 270, {0, 15, 0, 0}, 3), {8193, 4320}},
        {"4:2:2 high profile", h264SequenceSet(4, 4, {1, 1, 1, 1}, 2), {60, 62}},
        {"field coding doubles the crop unit", h264SequenceSet(4, 4, {0, 0, 0, 1}, 1, false), {64, 60}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParameterSetReader::h264Dimensions(c.sps), c.expected) << c.name;
    }
}

TEST(ParameterSetReaderTest, HevcDimensions) {
    struct Case {
        const char* name;
        Bytes sps;
        PictureDimensions expected;
    };
    // The crop works in steps of two here too: 1088 - 4 * 2 = 1080. The sub-layer case gives the
    // right size only if all the sub-layer data before it is skipped exactly.
    const Case cases[] = {
        {"plain", hevcSequenceSet(1920, 1088, {0, 0, 0, 4}), {1920, 1080}},
        {"1178x2556", hevcSequenceSet(1184, 2560, {0, 3, 0, 2}), {1178, 2556}},
        {"sub-layers", hevcSequenceSet(640, 480, {}, 2), {640, 480}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParameterSetReader::hevcDimensions(c.sps), c.expected) << c.name;
    }
}

TEST(ParameterSetReaderTest, RefusesWhatItCannotRead) {
    const Bytes sps = h264SequenceSet(4, 3, {});
    // The header, the three profile bytes and one byte of short fields make five bytes, so the
    // data ends right before the width.
    EXPECT_FALSE(ParameterSetReader::h264Dimensions(Bytes(sps.begin(), sps.begin() + 5)));
    EXPECT_FALSE(ParameterSetReader::h264Dimensions(Bytes{0x68, 1, 2, 3}));  // a PPS
    EXPECT_FALSE(ParameterSetReader::h264Dimensions(Bytes{}));
    // 40 units are 80 pixels, more than the 64 of the picture; the result must be empty rather
    // than a negative width.
    EXPECT_FALSE(ParameterSetReader::h264Dimensions(h264SequenceSet(4, 3, {40, 0, 0, 0})));  // crops it all
    EXPECT_FALSE(ParameterSetReader::hevcDimensions(Bytes{0x42, 0x01, 0x01}));
    EXPECT_FALSE(ParameterSetReader::hevcDimensions(Bytes(32, 0)));
    // Thirty-two zero bits cannot start an Exp-Golomb code.
    EXPECT_FALSE(ParameterSetReader::h264Dimensions(Bytes{0x67, 66, 0, 40, 0, 0, 0, 0, 1}));
}

TEST(ParameterSetReaderTest, UnescapingRemovesOnlyEmulationPrevention) {
    // The last 3 stays because only one zero stands between it and the removed 3; zeros before a
    // removed byte do not count towards the next one.
    EXPECT_EQ(ParameterSetReader::unescaped(Bytes{0, 0, 3, 1, 0, 0, 3, 0, 3}), (Bytes{0, 0, 1, 0, 0, 0, 3}));
}

TEST(NALUnitsTest, Ranges) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::vector<NALUnitRange> expected;
    };
    // Ranges are half-open offsets without the start code. The extra zero of a four-byte code
    // belongs to the code and not to the unit before it, so the first unit ends at 6, not 7. Input
    // without units gives an empty list, which differs from the missing result returned past the
    // limit.
    const Case cases[] = {
        {"four-byte codes", {0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2}, {{4, 6}, {10, 12}}},
        {"three-byte codes", {0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 2}, {{3, 5}, {8, 10}}},
        {"trailing zeros stay at the end", {0, 0, 1, 0x65, 7, 0, 0}, {{3, 7}}},
        {"bytes before the first code", {9, 9, 0, 0, 1, 0x41}, {{5, 6}}},
        {"codes right after bytes above 1", {0x41, 0x41, 0x41, 0, 0, 1, 0x41, 0x42, 0x43, 0, 0, 0, 1, 0x65},
         {{6, 9}, {13, 14}}},
        {"no start code", {1, 2, 3, 4}, {}},
        {"only start codes", {0, 0, 0, 1, 0, 0, 0, 1}, {}},
        {"too short", {0, 0}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NALUnits::ranges(c.bytes), c.expected) << c.name;
    }
    const Bytes three{0, 0, 1, 1, 0, 0, 1, 2, 0, 0, 1, 3};
    // Too many units give no result at all rather than the first two, so a caller cannot mistake
    // part of a frame for the whole.
    EXPECT_FALSE(NALUnits::ranges(three, 2));
    EXPECT_EQ(NALUnits::ranges(three, 3)->size(), 3U);
}

TEST(NALUnitsTest, ParameterSetTypes) {
    struct Case {
        std::uint8_t firstByte;
        VideoCodec codec;
        bool expected;
    };
    // H.264 keeps the type in the low five bits, so 0x67 is 7 and 0x68 is 8. HEVC types sit one
    // bit higher, hence the shifts; 32, 33 and 34 are the video, sequence and picture sets.
    const Case cases[] = {
        {0x67, VideoCodec::h264, true},  {0x68, VideoCodec::h264, true},  {0x65, VideoCodec::h264, false},
        {0x41, VideoCodec::h264, false}, {32 << 1, VideoCodec::hevc, true}, {33 << 1, VideoCodec::hevc, true},
        {34 << 1, VideoCodec::hevc, true}, {19 << 1, VideoCodec::hevc, false}, {20 << 1, VideoCodec::hevc, false},
        {1 << 1, VideoCodec::hevc, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NALUnits::isParameterSet(c.firstByte, c.codec), c.expected) << int(c.firstByte);
    }
}

Bytes annexB(std::initializer_list<Bytes> units) {
    Bytes out;
    for (const auto& unit : units) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

EncodedFrame h264Frame(Bytes payload, bool keyframe, std::uint64_t capture = 5) {
    return EncodedFrame{1, capture, keyframe, VideoCodec::h264, std::move(payload)};
}

// This set reads as 64x48, the size the decoder tests expect. The first bytes of the units below
// make them a picture set, an IDR slice and a non-IDR slice.
const Bytes sps = h264SequenceSet(4, 3, {});
const Bytes pps{0x68, 0xCE, 0x38, 0x80};
const Bytes idr{0x65, 0x88, 0x84, 0x00, 0x33};
const Bytes slice{0x41, 0x9A, 0x02};

VideoDecoderError errorOf(VideoDecoder& decoder, const EncodedFrame& frame) {
    try {
        decoder.sampleBuffer(frame);
    } catch (const VideoDecoderError& error) {
        return error;
    }
    ADD_FAILURE() << "no error";
    // A recorded failure does not end the test, so something must be returned. A caller expecting
    // an empty frame would match this value, but the test has already failed by then.
    return VideoDecoderError(ErrorKind::emptyFrame, 99);
}

TEST(VideoDecoderTest, AKeyframeMakesAFormatAndALengthPrefixedPicture) {
    VideoDecoder decoder;
    const auto sample = decoder.sampleBuffer(h264Frame(annexB({sps, pps, idr}), true, 0xC000'0000'0000'0042ULL));
    // The start code is replaced by a four-byte length, highest byte first, and idr has 5 bytes.
    // The parameter sets are left out of the data and travel in the format.
    Bytes expected{0, 0, 0, 5};
    expected.insert(expected.end(), idr.begin(), idr.end());
    EXPECT_EQ(sample.data, expected);
    ASSERT_TRUE(sample.format);
    EXPECT_EQ(sample.format->parameterSets, (std::vector<Bytes>{sps, pps}));
    EXPECT_EQ(sample.format->dimensions, (PictureDimensions{64, 48}));
    EXPECT_EQ(decoder.dimensions(), (PictureDimensions{64, 48}));
    EXPECT_EQ(sample.presentationTimeMicros, 0x42);  // the two highest bits cleared
    EXPECT_TRUE(sample.displayImmediately);
    EXPECT_FALSE(sample.notSync);
}

TEST(VideoDecoderTest, FormatsAreReusedUntilAParameterSetByteChanges) {
    VideoDecoder decoder;
    const auto first = decoder.sampleBuffer(h264Frame(annexB({sps, pps, idr}), true));
    const auto delta = decoder.sampleBuffer(h264Frame(annexB({slice}), false));
    // This compares pointers, not contents: a delta and a repeated keyframe must carry the very
    // same format object.
    EXPECT_EQ(delta.format, first.format);
    EXPECT_TRUE(delta.notSync);
    const auto again = decoder.sampleBuffer(h264Frame(annexB({sps, pps, idr}), true));
    EXPECT_EQ(again.format, first.format);
    Bytes changed = pps;
    // One flipped bit in the picture set is enough for a new format, even though the picture size
    // stays the same.
    changed.back() ^= 1;
    const auto renewed = decoder.sampleBuffer(h264Frame(annexB({sps, changed, idr}), true));
    EXPECT_NE(renewed.format, first.format);
    decoder.reset();
    EXPECT_FALSE(decoder.dimensions());
    EXPECT_EQ(errorOf(decoder, h264Frame(annexB({slice}), false)).kind(), ErrorKind::missingParameterSets);
}

TEST(VideoDecoderTest, RefusedFrames) {
    Bytes longSps = sps;
    // The padding goes after a readable set, so the refusal comes from the length and not from the
    // content.
    longSps.resize(1025, 0x55);
    // These slices come without any parameter sets, yet the expected error is about their number,
    // so the count has to be checked before the format is looked up.
    std::vector<Bytes> manyUnits(257, slice);
    Bytes manyUnitsPayload;
    for (const auto& u : manyUnits) {
        manyUnitsPayload.insert(manyUnitsPayload.end(), {0, 0, 1});
        manyUnitsPayload.insert(manyUnitsPayload.end(), u.begin(), u.end());
    }
    // 8193 is odd, and 4:2:0 crops in steps of two from a multiple of 16 cannot reach it; that is
    // why this set uses 4:4:4.
    const Bytes wide = h264SequenceSet(513, 270, {0, 15, 0, 0}, 3);
    struct Case {
        const char* name;
        EncodedFrame frame;
        VideoDecoderError expected;
    };
    const Case cases[] = {
        {"delta before any keyframe", h264Frame(annexB({slice}), false), VideoDecoderError(ErrorKind::missingParameterSets)},
        {"257 units", h264Frame(manyUnitsPayload, false), VideoDecoderError(ErrorKind::tooManyUnits)},
        {"9 parameter sets", h264Frame(annexB({sps, pps, pps, pps, pps, pps, pps, pps, pps, idr}), true),
         VideoDecoderError(ErrorKind::tooManyUnits)},
        {"1025-byte SPS", h264Frame(annexB({longSps, pps, idr}), true), VideoDecoderError(ErrorKind::parameterSetTooLarge)},
        {"8193 wide", h264Frame(annexB({wide, pps, idr}), true), VideoDecoderError::pictureTooLarge(8193, 4320)},
        {"no start code", h264Frame(Bytes{1, 2, 3, 4, 5}, true), VideoDecoderError(ErrorKind::emptyFrame)},
        {"only start codes", h264Frame(Bytes{0, 0, 0, 1, 0, 0, 1}, true), VideoDecoderError(ErrorKind::emptyFrame)},
        {"no PPS", h264Frame(annexB({sps, idr}), true),
         VideoDecoderError(ErrorKind::invalidParameterSets, VideoDecoderError::missingSequenceOrPictureSet)},
        {"unreadable SPS", h264Frame(annexB({Bytes{0x67, 1}, pps, idr}), true),
         VideoDecoderError(ErrorKind::invalidParameterSets, VideoDecoderError::unreadableSequenceSet)},
    };
    for (const auto& c : cases) {
        // A new decoder per case keeps a format from one case out of the next, and the check on
        // dimensions shows that a refused frame stores nothing.
        VideoDecoder decoder;
        EXPECT_EQ(errorOf(decoder, c.frame), c.expected) << c.name;
        EXPECT_FALSE(decoder.dimensions()) << c.name;
    }
}

TEST(VideoDecoderTest, AFailedFrameKeepsThePreviousFormat) {
    VideoDecoder decoder;
    const auto first = decoder.sampleBuffer(h264Frame(annexB({sps, pps, idr}), true));
    // The limit also applies to a format already stored, so a delta without sets is refused at 64
    // pixels wide. The format is kept, and raising the limit makes it usable again.
    decoder.limits.setPictureWidth(32);
    EXPECT_EQ(errorOf(decoder, h264Frame(annexB({slice}), false)), VideoDecoderError::pictureTooLarge(64, 48));
    decoder.limits.setPictureWidth(8192);
    Bytes changed = pps;
    changed.back() ^= 1;
    // The picture set is changed and the sequence set is unreadable. Neither may be taken over
    // alone, or the next delta would be paired with a mixed format.
    EXPECT_EQ(errorOf(decoder, h264Frame(annexB({Bytes{0x67, 1}, changed, idr}), true)).kind(),
              ErrorKind::invalidParameterSets);
    EXPECT_EQ(decoder.sampleBuffer(h264Frame(annexB({slice}), false)).format, first.format);
    // A frame of the other codec without its own sets has no usable format.
    EXPECT_EQ(errorOf(decoder, EncodedFrame{2, 0, false, VideoCodec::hevc, annexB({Bytes{0x02, 0x01, 0xAA}})}).kind(),
              ErrorKind::missingParameterSets);
}

TEST(VideoDecoderTest, AFrameOfOnlyParameterSetsStoresItsFormat) {
    VideoDecoder decoder;
    // The frame is refused for having no picture, but only after its sets are stored. A stream may
    // therefore send its sets in one frame and the slices in the next.
    EXPECT_EQ(errorOf(decoder, h264Frame(annexB({sps, pps}), true)).kind(), ErrorKind::emptyFrame);
    EXPECT_EQ(decoder.dimensions(), (PictureDimensions{64, 48}));
    EXPECT_NO_THROW(decoder.sampleBuffer(h264Frame(annexB({slice}), false)));
}

TEST(VideoDecoderTest, PictureLimitsClamp) {
    VideoDecoderLimits limits;
    limits.setPictureWidth(0);
    limits.setPictureHeight(10'000);
    EXPECT_EQ(limits.pictureWidth(), 1);
    EXPECT_EQ(limits.pictureHeight(), 8192);
}

// Real encoder output through the decoder and libavcodec: the size and the picture come back.
TEST(VideoDecoderTest, EncodedPicturesDecompressToTheirSizeAndContent) {
    struct Case {
        VideoCodec codec;
        int width, height;
    };
    // H.264 codes blocks of 16 pixels, so 120 lines are coded as 128 and 1178x2556 as 1184x2560.
    // The exact sizes come back only if the crop is applied.
    const Case cases[] = {{VideoCodec::h264, 208, 120}, {VideoCodec::hevc, 200, 136}, {VideoCodec::h264, 1178, 2556}};
    for (const auto& c : cases) {
        const auto frames = testing::encodeQuadrants(c.codec, c.width, c.height, 3, {2});
        ASSERT_EQ(frames.size(), 3U);
        VideoDecoder decoder;
        auto decompressor = makeLivePictureDecompressor();
        std::vector<DecodedPicture> pictures;
        for (const auto& frame : frames) {
            auto out = decompressor->decompress(decoder.sampleBuffer(frame));
            // A call may return no picture or several, so they are gathered first and counted
            // after the loop. Nothing is flushed, so all three must be out by the third call.
            pictures.insert(pictures.end(), out.begin(), out.end());
        }
        EXPECT_EQ(decoder.dimensions(), (PictureDimensions{c.width, c.height}));
        ASSERT_EQ(pictures.size(), 3U) << c.width;
        for (std::size_t i = 0; i < pictures.size(); ++i) {
            EXPECT_EQ(pictures[i].width, c.width);
            EXPECT_EQ(pictures[i].height, c.height);
            EXPECT_EQ(pictures[i].presentationTimeMicros, static_cast<std::int64_t>(frames[i].captureTimestampMicros));
            for (int q = 0; q < 4; ++q) {
                // The greys move on by one quadrant per picture: picture 1 shows grey 1 in
                // quadrant 0 and grey 0 in quadrant 3. A repeated or swapped picture would
                // therefore be noticed.
                const int expected = testing::expectedLuma(testing::quadrantGrey[(q + i) % 4]);
                EXPECT_NEAR(testing::quadrantLuma(pictures[i], q), expected, 8) << c.width << " picture " << i << " q" << q;
            }
        }
    }
}

// Colour patches of the screen come back, read as the stream describes its samples, within a few levels.
TEST(VideoDecoderTest, ColourPatchesComeBackAsTheStreamDescribesThem) {
    const velmor::testing::Rgb patches[4] = {{200, 40, 40}, {40, 180, 60}, {30, 60, 200}, {230, 150, 90}};
    constexpr int width = 256, height = 144;
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // The patches run left to right, then top to bottom: the lower right quarter is 1 + 2
            // = 3. The checks below use the same order.
            const auto& c = patches[(x < width / 2 ? 0 : 1) + (y < height / 2 ? 0 : 2)];
            auto* p = &pixels[(static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)) * 4];
            p[0] = static_cast<std::uint8_t>(c.b);
            p[1] = static_cast<std::uint8_t>(c.g);
            p[2] = static_cast<std::uint8_t>(c.r);
            p[3] = 0;
        }
    }
    for (const auto codec : {VideoCodec::h264, VideoCodec::hevc}) {
        std::mutex mutex;
        std::vector<EncodedFrame> frames;
        {
            VideoEncoder encoder({width, height, codec, 60, 4'000'000}, [&](EncodedFrame frame) {
                // The output runs on the encoder's thread. The flush and the end of this scope
                // both come before the list is read without the lock.
                std::lock_guard lock(mutex);
                frames.push_back(std::move(frame));
            });
            encoder.encode(PixelBuffer{width, height, width * 4, pixels}, 1'000'000);
            encoder.flush();
        }
        ASSERT_EQ(frames.size(), 1U);
        VideoDecoder decoder;
        const auto pictures = makeLivePictureDecompressor()->decompress(decoder.sampleBuffer(frames[0]));
        ASSERT_EQ(pictures.size(), 1U);
        const char* name = codec == VideoCodec::h264 ? "h264" : "hevc";
        for (int q = 0; q < 4; ++q) {
            // Reads at the centre of each patch, for example at 64, 36 for the first, away from
            // the borders where shared chroma samples mix two colours.
            const auto seen = velmor::testing::colourAt(pictures[0], q % 2 == 0 ? width / 4 : width * 3 / 4,
                                                        q < 2 ? height / 4 : height * 3 / 4);
            const auto& wanted = patches[q];
            EXPECT_NEAR(seen.r, wanted.r, 6) << name << " patch " << q;
            EXPECT_NEAR(seen.g, wanted.g, 6) << name << " patch " << q;
            EXPECT_NEAR(seen.b, wanted.b, 6) << name << " patch " << q;
        }
    }
}

// A new picture size or codec arrives as a keyframe with new parameter sets; one decoder and one
// decompressor follow it.
TEST(VideoDecoderTest, FollowsAChangeOfSizeAndCodecMidStream) {
    struct Segment {
        VideoCodec codec;
        int width, height;
    };
    // The first step changes only the size and the second changes the codec as well, so each kind
    // of new format is met in the middle of the stream.
    const Segment segments[] = {{VideoCodec::h264, 208, 120}, {VideoCodec::h264, 320, 240}, {VideoCodec::hevc, 256, 144}};
    VideoDecoder decoder;
    auto decompressor = makeLivePictureDecompressor();
    std::shared_ptr<const VideoFormatDescription> previous;
    for (const auto& segment : segments) {
        const auto frames = testing::encodeQuadrants(segment.codec, segment.width, segment.height, 2);
        ASSERT_EQ(frames.size(), 2U);
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const auto& frame = frames[i];
            const auto sample = decoder.sampleBuffer(frame);
            if (frame.isKeyframe) {
                // The pointer starts out null, so this also holds for the very first keyframe;
                // after that it demands a new format for each segment.
                EXPECT_NE(sample.format, previous);
                previous = sample.format;
            }
            const auto pictures = decompressor->decompress(sample);
            // Each sample must give its own picture at once. One held back would come out under
            // the next segment's size.
            ASSERT_EQ(pictures.size(), 1U) << segment.width;
            EXPECT_EQ(pictures[0].width, segment.width);
            EXPECT_EQ(pictures[0].height, segment.height);
            EXPECT_NEAR(testing::quadrantLuma(pictures[0], 0), testing::expectedLuma(testing::quadrantGrey[i % 4]), 8);
        }
        EXPECT_EQ(decoder.dimensions(), (PictureDimensions{segment.width, segment.height}));
    }
}

}  // namespace
}  // namespace velmor::video
