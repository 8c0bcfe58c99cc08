/*
 * Checks the fixed big-endian headers used for video datagrams and the short plaintexts of path
 * validation. The header tests compare encoded bytes with literal arrays, decode them back, then
 * feed tables of altered input and compare the thrown error. Path validation reports bad input by
 * an empty result instead. The last test joins the pieces with sealers and openers: the counter
 * under which a challenge was sealed must come back inside the sealed response.
 */
#include "kit/protocol/video_packet_header.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "kit/protocol/protocol_error.hpp"
#include "kit/protocol/video_datagram_sealer.hpp"

namespace velmor::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Turns a throw into a value the case tables can compare: nullopt means f returned normally. Other
// exception types are not caught and fail the test on their own.
template <class F>
std::optional<ProtocolError> errorOf(F&& f) {
    try {
        f();
    } catch (const ProtocolError& e) {
        return e;
    }
    return std::nullopt;
}

TEST(VideoPacketKindTest, RawValues) {
    // The list has to be in raw-value order starting at 1, since raw climbs by one per entry; 0
    // and 6 are the values just outside it.
    std::uint8_t raw = 1;
    for (auto kind : allVideoPacketKinds) EXPECT_EQ(videoPacketKindFromRaw(raw++), kind);
    EXPECT_FALSE(videoPacketKindFromRaw(0));
    EXPECT_FALSE(videoPacketKindFromRaw(6));
    EXPECT_FALSE(videoPacketKindFromRaw(255));
}

TEST(VideoPacketHeaderTest, EncodesAndDecodes) {
    const VideoPacketHeader header{.isKeyframe = true, .isRetransmission = true, .sendTimeMicros = 0x01020304};
    const auto bytes = header.encoded();
    EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), (Bytes{0x01, 0x03, 0x01, 0x02, 0x03, 0x04}));
    EXPECT_EQ(VideoPacketHeader::decode(bytes), header);
    for (std::uint8_t flags = 0; flags <= 3; ++flags) {
        const Bytes b{1, flags, 0, 0, 0, 9};
        const auto decoded = VideoPacketHeader::decode(b);
        EXPECT_EQ(decoded.isKeyframe, (flags & 1) != 0);
        EXPECT_EQ(decoded.isRetransmission, (flags & 2) != 0);
        EXPECT_EQ(decoded.encoded()[1], flags);
    }
    // Only the first 6 bytes are read.
    Bytes plaintext(1200, 0xff);
    std::copy(bytes.begin(), bytes.end(), plaintext.begin());
    EXPECT_EQ(VideoPacketHeader::decode(plaintext), header);
}

TEST(VideoPacketHeaderTest, DecodingFailures) {
    struct Case {
        const char* name;
        Bytes bytes;
        ProtocolError error;
    };
    // Length is checked before content: five bytes with kind 9 report truncated, not the kind. A
    // kind that exists but does not carry this header, such as 5, gives invalidValue, while a
    // number outside the enum gives invalidEnumValue with that number.
    const Case cases[] = {
        {"flags 4", {1, 4, 0, 0, 0, 0}, ProtocolError::invalidValue("flags")},
        {"flags 0x80", {1, 0x80, 0, 0, 0, 0}, ProtocolError::invalidValue("flags")},
        {"audio kind", {5, 0, 0, 0, 0, 0}, ProtocolError::invalidValue("kind")},
        {"hello kind", {2, 0, 0, 0, 0, 0}, ProtocolError::invalidValue("kind")},
        {"unknown kind", {9, 0, 0, 0, 0, 0}, ProtocolError::invalidEnumValue("kind", 9)},
        {"kind 0", {0, 0, 0, 0, 0, 0}, ProtocolError::invalidEnumValue("kind", 0)},
        {"five bytes", {1, 0, 0, 0, 0}, ProtocolError::truncated()},
        {"five bytes, bad kind", {9, 0, 0, 0, 0}, ProtocolError::truncated()},
        {"empty", {}, ProtocolError::truncated()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf([&] { VideoPacketHeader::decode(c.bytes); }), c.error) << c.name;
    }
}

TEST(VideoFragmentHeaderTest, EncodesDecodesAndChecksIndex) {
    const VideoFragmentHeader header{.frameNumber = 0xa0b0c0d0, .fragmentIndex = 2, .fragmentCount = 3};
    const auto bytes = header.encoded();
    EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), (Bytes{0xa0, 0xb0, 0xc0, 0xd0, 0, 2, 0, 3}));
    EXPECT_EQ(VideoFragmentHeader::decode(bytes), header);
    struct Case {
        const char* name;
        Bytes bytes;
        std::optional<ProtocolError> error;
    };
    // The index is zero-based and must stay below the count, so 2 of 3 is the last fragment and 3
    // of 3 is refused. With the largest count, 0xffff, the last index is 0xfffe.
    const Case cases[] = {
        {"count 0", {0, 0, 0, 1, 0, 0, 0, 0}, ProtocolError::invalidValue("fragmentCount")},
        {"index 3 of 3", {0, 0, 0, 1, 0, 3, 0, 3}, ProtocolError::invalidValue("fragmentIndex")},
        {"index 2 of 3", {0, 0, 0, 1, 0, 2, 0, 3}, std::nullopt},
        {"last of 65535", {0, 0, 0, 1, 0xff, 0xfe, 0xff, 0xff}, std::nullopt},
        {"seven bytes", {0, 0, 0, 1, 0, 2, 0}, ProtocolError::truncated()},
        {"trailing bytes ignored", {0, 0, 0, 1, 0, 0, 0, 1, 7, 7}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf([&] { VideoFragmentHeader::decode(c.bytes); }), c.error) << c.name;
    }
}

TEST(VideoFrameHeaderTest, EncodesDecodesAndChecksFields) {
    const VideoFrameHeader header{.frameNumber = 7,
                                  .captureTimestampMicros = 0x0102030405060708,
                                  .isKeyframe = true,
                                  .codec = VideoCodec::h264,
                                  .payloadLength = 16'777'216};
    const auto bytes = header.encoded();
    // Eighteen bytes: frame number 4, timestamp 8, keyframe 1, codec 1, length 4. The offsets used
    // below follow from this: 12 is the keyframe byte, 13 the codec, 17 the low byte of the
    // length.
    EXPECT_EQ(Bytes(bytes.begin(), bytes.end()),
              (Bytes{0, 0, 0, 7, 1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 0x01, 0x00, 0x00, 0x00}));
    EXPECT_EQ(VideoFrameHeader::decode(bytes), header);

    // Copies the valid encoding and changes one byte, so each case built with it breaks a single
    // field. Setting byte 17 to 1 turns the length 0x01000000, the largest accepted, into
    // 0x01000001.
    auto with = [&](std::size_t at, std::uint8_t value) {
        Bytes b(bytes.begin(), bytes.end());
        b[at] = value;
        return b;
    };
    struct Case {
        const char* name;
        Bytes bytes;
        ProtocolError error;
    };
    const Case cases[] = {
        {"payload one over", with(17, 1), ProtocolError::fieldTooLong("payloadLength", 16'777'217, 16'777'216)},
        {"keyframe byte 2", with(12, 2), ProtocolError::invalidValue("flags")},
        {"codec 3", with(13, 3), ProtocolError::invalidEnumValue("codec", 3)},
        {"codec 0", with(13, 0), ProtocolError::invalidEnumValue("codec", 0)},
        {"17 bytes", Bytes(bytes.begin(), bytes.end() - 1), ProtocolError::truncated()},
        // A short input fails at the first field that does not fit, after the ones that did.
        {"13 bytes, bad keyframe byte", Bytes{0, 0, 0, 7, 1, 2, 3, 4, 5, 6, 7, 8, 2}, ProtocolError::invalidValue("flags")},
        {"empty", {}, ProtocolError::truncated()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf([&] { VideoFrameHeader::decode(c.bytes); }), c.error) << c.name;
    }
}

TEST(VideoPathValidationTest, ResponseCarriesTheChallengeCounter) {
    const auto response = VideoPathValidation::responsePlaintext(0x0102030405060708);
    EXPECT_EQ(Bytes(response.begin(), response.end()), (Bytes{4, 1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(VideoPathValidation::challengeCounter(response), 0x0102030405060708u);
    struct Case {
        const char* name;
        Bytes bytes;
    };
    // The length has to be exactly 9, so a trailing byte is refused here, unlike in the headers,
    // which ignore what follows them.
    const Case cases[] = {
        {"8 bytes", {4, 1, 2, 3, 4, 5, 6, 7}},
        {"10 bytes", {4, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"first byte 3", {3, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"empty", {}},
    };
    for (const auto& c : cases) EXPECT_FALSE(VideoPathValidation::challengeCounter(c.bytes)) << c.name;
}

// The whole round: hello, challenge to a candidate address, response, check of the counter.
TEST(VideoPathValidationTest, ChallengeRoundThroughSealing) {
    const auto key = VideoFlowKey::random();
    const std::uint32_t flow = 42;
    // Each opener is built with the key, flow and direction of the sealer it reads from.
    // Challenges have a sealer of their own, so their counters run apart from those of the hello
    // and the response.
    VideoDatagramSealer deviceSealer(key, flow, VideoFlowDirection::clientToHost);
    VideoDatagramOpener hostOpener(key, flow, VideoFlowDirection::clientToHost, 4096);
    VideoDatagramSealer challengeSealer(key, flow, VideoFlowDirection::hostPathChallenge);
    VideoDatagramOpener deviceChallengeOpener(key, flow, VideoFlowDirection::hostPathChallenge, 4096);

    const auto hello = deviceSealer.seal(VideoPathValidation::helloPlaintext);
    EXPECT_EQ(hostOpener.open(hello).plaintext, Bytes{0x02});

    challengeSealer.seal(VideoPathValidation::challengePlaintext);  // an earlier challenge elsewhere
    // Read before sealing, because the next seal uses up this counter. The challenge sealed just
    // above has already moved it on, so echoing the first challenge's counter would not match.
    const std::uint64_t used = challengeSealer.nextCounter();
    const auto challenge = challengeSealer.seal(VideoPathValidation::challengePlaintext);
    ASSERT_EQ(challenge.size(), VideoPathValidation::challengeDatagramLength);

    const auto opened = deviceChallengeOpener.open(challenge);
    ASSERT_EQ(opened.plaintext, Bytes{0x03});
    // The challenge plaintext is the single byte 3, so the device takes the counter from the
    // opener's result, not from the payload.
    const auto response = deviceSealer.seal(VideoPathValidation::responsePlaintext(opened.counter));
    EXPECT_EQ(VideoPathValidation::challengeCounter(hostOpener.open(response).plaintext), used);
}

}  // namespace
}  // namespace velmor::protocol
