/*
 * Checks that messages and their binary frames convert both ways, and which errors come out at the
 * limits. A frame is one type byte, a four-byte big-endian payload length and the payload;
 * decoding takes the type and the payload without those five bytes. Round trips show that both
 * directions agree, and the fixed frames show that they agree on the right bytes.
 */
#include "kit/protocol/message.hpp"

#include <gtest/gtest.h>

#include "tests/protocol/session_test_support.hpp"

namespace velmor::protocol {
namespace {

using namespace velmor::protocol::testing;

TEST(MessageCodec, EveryTypeRoundTripsThroughItsFrame) {
    const auto samples = sampleMessages();
    // Stops the test on a mismatch, as the loop indexes both lists with one counter. A new message
    // type therefore needs a sample at the same position.
    ASSERT_EQ(samples.size(), allMessageTypes.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        EXPECT_EQ(samples[i].type(), allMessageTypes[i]);
        expectRoundTrip(samples[i]);
    }
}

// The length covers only the payload. For hello that is 2 for the version, 1 for the role, 2 + 3
// for the text with its length, 1 for the codecs and 2 for the rate: 11, or 0x0B. Floats are sent
// as their IEEE 754 bits, and -1 as FFFFFFFF.
TEST(MessageCodec, KnownFrames) {
    struct Case {
        const char* name;
        Message message;
        Bytes frame;
    } cases[] = {
        {"hello of a host, version 1.0, both codecs, 60 fps",
         Hello{1, PeerRole::host, "1.0", Capabilities{VideoCodecSet::hevc | VideoCodecSet::h264, 60}},
         hex("01 0000000B  0001 00 0003 312E30 03 003C")},
        {"requestKeyframe", Message::requestKeyframe(), hex("12 00000000")},
        {"versionReject", VersionReject{VersionReject::Reason::noCommonCodec, 1}, hex("02 00000003 03 0001")},
        {"pointerMove", PointerMove{1.0F, -2.0F}, hex("40 00000008 3F800000 C0000000")},
        {"statsReport with a negative trend", StatsReport{10000, 1, 2, 3, -1},
         hex("13 00000010 2710 00000001 0002 00000003 FFFFFFFF")},
        {"disconnect with an empty detail", Disconnect{Disconnect::Reason::userRequested, ""},
         hex("17 00000003 00 0000")},
        {"password text, empty", TextInput{"", true}, hex("44 00000003 0000 01")},
        {"reachInfo off", ReachInfo::off(), hex("22 00000006 00 0000 00 00 00")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.message.encodedFrame(), c.frame) << c.name;
        // Skips the type byte and the four length bytes. The span only points into the frame,
        // which lives as long as the case.
        const auto payload = std::span<const std::uint8_t>(c.frame).subspan(5);
        EXPECT_EQ(Message::decode(c.message.type(), payload), c.message) << c.name;
    }
    EXPECT_TRUE(Message::requestKeyframe().encodedPayload().empty());
}

TEST(MessageCodec, PayloadLimitIsCheckedOnBothSides) {
    // A text input of 4096 bytes plus the password flag is exactly the type's limit.
    const Message full = TextInput{std::string(4096, 'x'), true};
    // The payload is a two-byte text length, 4096 bytes of text and one flag byte, 4099 in all.
    EXPECT_EQ(full.encodedFrame().size(), 5u + 4099u);
    expectRoundTrip(full);

    // One byte over: refused before any field is read.
    EXPECT_EQ(decodeError(MessageType::text, repeated(4100, 0)),
              ProtocolError::payloadTooLarge(MessageType::text, 4100, 4099));
    // Limits belong to the type: hello stops at 1024 bytes.
    EXPECT_EQ(decodeError(MessageType::hello, repeated(1025, 0xFF)),
              ProtocolError::payloadTooLarge(MessageType::hello, 1025, 1024));
}

TEST(MessageCodec, LargestClipboardTextFitsItsFrame) {
    const Message atLimit = ClipboardText{std::string(1'048'576, 'c')};
    const auto frame = atLimit.encodedFrame();
    // 5 bytes of frame header, 4 of text length and 1,048,576 of text. The payload length
    // 0x00100004 is thus the text length 0x00100000 plus 4.
    EXPECT_EQ(frame.size(), 1'048'585u);
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 9), hex("14 00100004 00100000"));
    expectRoundTrip(atLimit);
    // One more byte of text is refused by the text field, before the frame limit is reached.
    EXPECT_EQ(encodeError(ClipboardText{std::string(1'048'577, 'c')}),
              ProtocolError::fieldTooLong("text", 1'048'577, 1'048'576));
    EXPECT_EQ(encodeError(PasteText{std::string(1'048'577, 'c')}),
              ProtocolError::fieldTooLong("text", 1'048'577, 1'048'576));
}

// Decoding must use up the payload exactly. A ping takes 12 bytes, so 15 leave 3 over, while 27
// bytes are too few for a pong.
TEST(MessageCodec, PayloadMustFillItsSliceExactly) {
    struct Case {
        const char* name;
        MessageType type;
        Bytes payload;
        ProtocolError expected;
    } cases[] = {
        {"requestKeyframe with a byte", MessageType::requestKeyframe, hex("00"),
         ProtocolError::trailingBytes(1)},
        {"hello and a stray byte", MessageType::hello, hex("0001 00 0003 312E30 03 003C FF"),
         ProtocolError::trailingBytes(1)},
        {"hello without payload", MessageType::hello, {}, ProtocolError::truncated()},
        {"ping with three extra bytes", MessageType::ping, repeated(15, 0), ProtocolError::trailingBytes(3)},
        {"short pong", MessageType::pong, repeated(27, 0), ProtocolError::truncated()},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeError(c.type, c.payload), c.expected) << c.name;
}

TEST(MessageCodec, MessageReportsItsTypeChannelAndAuthentication) {
    const Message ping = Ping{1, 2};
    EXPECT_EQ(ping.type(), MessageType::ping);
    EXPECT_EQ(ping.channel(), Channel::control);
    // A ping may pass before authentication; pointer input may not.
    EXPECT_FALSE(ping.requiresAuthentication());
    const Message move = PointerMove{};
    EXPECT_EQ(move.channel(), Channel::input);
    EXPECT_TRUE(move.requiresAuthentication());
    ASSERT_NE(move.as<PointerMove>(), nullptr);
    // Asking for another type gives null, so as can be used to test what a message holds.
    EXPECT_EQ(move.as<Ping>(), nullptr);
    // Same layout, different messages.
    EXPECT_NE(Message(ClipboardText{"a"}), Message(PasteText{"a"}));
}

}  // namespace
}  // namespace velmor::protocol
