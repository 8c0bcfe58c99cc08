/*
 * Pins the byte layout of the messages that set up a video flow and name fragment ranges, along
 * with the rules their fields must meet. Valid values are encoded, compared with literal bytes and
 * sent through the shared round-trip helper; bad ones are tried as an object to encode, as raw
 * bytes to decode, or both. Key bytes must stay out of the printed text.
 */
#include "kit/protocol/video_flow_messages.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/protocol/session_test_support.hpp"

namespace velmor::protocol {
namespace {

using namespace velmor::protocol::testing;

TEST(VideoFlowKey, ExactWidthAndConstantTimeEquality) {
    EXPECT_FALSE(VideoFlowKey::fromBytes(repeated(31, 0)).has_value());
    EXPECT_FALSE(VideoFlowKey::fromBytes(repeated(33, 0)).has_value());
    const auto a = VideoFlowKey::random();
    EXPECT_EQ(a.bytes().size(), 32u);
    EXPECT_NE(a, VideoFlowKey::random());

    // One bit is flipped at each end, so a comparison that skipped the first or last byte would
    // call the keys equal and fail here.
    Bytes base = repeated(32, 0x5C);
    Bytes first = base, last = base;
    first.front() ^= 1;
    last.back() ^= 1;
    const auto k = *VideoFlowKey::fromBytes(base);
    EXPECT_EQ(k, *VideoFlowKey::fromBytes(base));
    EXPECT_NE(k, *VideoFlowKey::fromBytes(first));
    EXPECT_NE(k, *VideoFlowKey::fromBytes(last));

    std::ostringstream out;
    out << k;
    EXPECT_EQ(out.str(), "VideoFlowKey(redacted)");
}

TEST(VideoFlowOffer, LayoutPortAndDescription) {
    const auto key = *VideoFlowKey::fromBytes(repeated(32, 0xEE));
    const VideoFlowOffer offer{7, 50000, key};
    EXPECT_EQ(Message(offer).encodedPayload(), concat({hex("00000007 C350"), repeated(32, 0xEE)}));
    expectRoundTrip(offer);
    EXPECT_EQ(offer.description(), "VideoFlowOffer(flowID: 7, port: 50000, key: redacted)");
    std::ostringstream out;
    out << offer;
    EXPECT_EQ(out.str().find("238"), std::string::npos);  // 0xEE never shows

    // Port zero is refused on both sides; all 32 key bytes are present in the decode case, so
    // nothing but the port can be at fault.
    EXPECT_EQ(encodeError(VideoFlowOffer{7, 0, key}), ProtocolError::invalidValue("port"));
    EXPECT_EQ(decodeError(MessageType::videoFlowOffer, concat({hex("00000007 0000"), repeated(32, 1)})),
              ProtocolError::invalidValue("port"));
    // A short payload reports the missing bytes before the zero port.
    EXPECT_EQ(decodeError(MessageType::videoFlowOffer, concat({hex("00000007 0000"), repeated(31, 1)})),
              ProtocolError::truncated());
    EXPECT_EQ(Message(VideoFlowReady{0x01020304}).encodedPayload(), hex("01020304"));
}

TEST(VideoNack, RangeRules) {
    const Message empty = VideoNack{1, 2, {}};
    EXPECT_EQ(empty.encodedPayload(), hex("00000001 00000002 00"));
    expectRoundTrip(empty);

    // Ranges must ascend without overlap, and each must end by index 65535. {0, 3} covers 0 to 2,
    // so a next range at 3 is fine and one at 2 is not; {65535, 2} would reach 65536.
    struct Case {
        const char* name;
        std::vector<FragmentRange> ranges;
        bool valid;
    } cases[] = {
        {"adjacent", {{0, 3}, {3, 2}}, true},      {"overlapping", {{0, 3}, {2, 2}}, false},
        {"out of order", {{5, 1}, {2, 1}}, false}, {"same start", {{5, 1}, {5, 1}}, false},
        {"last index", {{65535, 1}}, true},        {"past the index space", {{65535, 2}}, false},
        {"whole space", {{0, 65535}}, true},       {"empty range", {{4, 0}}, false},
    };
    for (const auto& c : cases) {
        const Message m = VideoNack{1, 2, c.ranges};
        // Written by hand because encoding an invalid message fails, so the decoder's input for
        // those cases cannot come from it.
        ByteWriter w;
        w.integer(std::uint32_t{1});
        w.integer(std::uint32_t{2});
        w.integer(static_cast<std::uint8_t>(c.ranges.size()));
        for (auto r : c.ranges) {
            w.integer(r.first);
            w.integer(r.count);
        }
        if (c.valid) {
            expectRoundTrip(m);
        } else {
            EXPECT_EQ(encodeError(m), ProtocolError::invalidValue("ranges")) << c.name;
            EXPECT_EQ(decodeError(MessageType::videoNack, w.take()), ProtocolError::invalidValue("ranges"))
                << c.name;
        }
    }
    EXPECT_EQ((FragmentRange{65535, 1}).last(), 65535);
    EXPECT_EQ((FragmentRange{10, 5}).last(), 14);
}

TEST(VideoNack, RangeCount) {
    VideoNack most{1, 2, {}};
    for (std::uint16_t i = 0; i < 128; ++i) most.ranges.push_back({static_cast<std::uint16_t>(i * 2), 1});
    // Two 4-byte integers and a count byte make 9, plus 128 ranges of 4 bytes: 521.
    EXPECT_EQ(Message(most).encodedPayload().size(), 521u);
    expectRoundTrip(most);
    most.ranges.push_back({1000, 1});
    EXPECT_EQ(encodeError(most), ProtocolError::fieldTooLong("ranges", 129, 128));
    // 0x81 is 129 with no ranges behind it, so the limit has to be checked before the ranges are
    // read; otherwise this would be truncated.
    EXPECT_EQ(decodeError(MessageType::videoNack, hex("00000001 00000002 81")),
              ProtocolError::fieldTooLong("ranges", 129, 128));
    EXPECT_EQ(decodeError(MessageType::videoNack, hex("00000001 00000002 02 0000 0001")),
              ProtocolError::truncated());
}

}  // namespace
}  // namespace velmor::protocol
