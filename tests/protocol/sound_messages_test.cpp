/*
 * Pins the wire form of the sound messages byte by byte. Settings and status pass through the
 * generic Message decoder, where a bad flag byte is reported under the field it spoils, while
 * AudioPacket encodes and decodes itself behind a fixed 15-byte header. The payload limit is
 * probed on both sides, and printing a packet must give its size without its contents.
 */
#include "kit/protocol/sound_messages.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/protocol/session_test_support.hpp"

namespace velmor::protocol {
namespace {

using namespace velmor::protocol::testing;

TEST(SoundMessages, SettingsAndStatus) {
    // Byte 0 is playsOnDevice, byte 1 keepsMacPlaying and byte 2 the codec set. A flag byte of 02
    // is refused, whereas the codec byte keeps 0xFF as it came.
    const auto settings = Message::decode(MessageType::soundSettings, hex("01 00 FF"));
    EXPECT_EQ(*settings.as<SoundSettings>(), (SoundSettings{true, false, AudioCodecSet(0xFF)}));
    expectRoundTrip(settings);
    EXPECT_EQ(decodeError(MessageType::soundSettings, hex("01 02 01")),
              ProtocolError::invalidValue("keepsMacPlaying"));
    EXPECT_EQ(decodeError(MessageType::soundSettings, hex("02 00 01")),
              ProtocolError::invalidValue("playsOnDevice"));
    EXPECT_EQ(decodeError(MessageType::soundSettings, hex("01 00")), ProtocolError::truncated());

    EXPECT_EQ(*Message::decode(MessageType::soundStatus, hex("03")).as<SoundStatus>(),
              (SoundStatus{true, true}));
    // The second field is bit 1, so {false, true} encodes as 02; 04 sets a bit outside the two
    // flags and is refused.
    EXPECT_EQ(Message(SoundStatus{false, true}).encodedPayload(), hex("02"));
    EXPECT_EQ(decodeError(MessageType::soundStatus, hex("04")), ProtocolError::invalidValue("flags"));
}

TEST(AudioPacket, Encoding) {
    const AudioPacket one{AudioCodec::opus, true, 0x01020304, 0x1122334455667788, {0xAA}};
    // Kind, codec and flags take one byte each, then come four sequence bytes and eight timestamp
    // bytes, both big-endian, and the payload runs to the end without a length field.
    EXPECT_EQ(one.encoded(), hex("05 01 01 01020304 1122334455667788 AA"));
    AudioPacket largest = one;
    largest.payload = repeated(1157, 0x42);
    // 15 header bytes and 1157 payload bytes make 1172, which is also the largest plaintext the
    // video datagram sealer takes.
    EXPECT_EQ(largest.encoded().size(), 1172u);
    EXPECT_EQ(AudioPacket::decoding(largest.encoded()), largest);

    AudioPacket tooBig = one;
    tooBig.payload = repeated(1158, 0);
    EXPECT_EQ(errorOf([&] { tooBig.encoded(); }), ProtocolError::fieldTooLong("payload", 1158, 1157));
    AudioPacket empty = one;
    empty.payload.clear();
    EXPECT_EQ(errorOf([&] { empty.encoded(); }), ProtocolError::invalidValue("payload"));
}

TEST(AudioPacket, DecodingErrors) {
    const Bytes header = hex("05 01 00 00000001 0000000000000002");
    // Starts from a valid packet with a one-byte payload, so the changed byte alone causes the
    // error.
    auto with = [&](std::size_t at, std::uint8_t value) {
        auto b = concat({header, hex("AA")});
        b[at] = value;
        return b;
    };
    // A bare header counts as truncated because a payload needs at least one byte. Kind 1 is a
    // known kind that is not audio, hence invalidValue; 0 and 6 are no kind at all, hence
    // invalidEnumValue.
    struct Case {
        const char* name;
        Bytes bytes;
        ProtocolError expected;
    } cases[] = {
        {"header only", header, ProtocolError::truncated()},
        {"empty", {}, ProtocolError::truncated()},
        {"video kind", with(0, 1), ProtocolError::invalidValue("kind")},
        {"kind 0", with(0, 0), ProtocolError::invalidEnumValue("kind", 0)},
        {"kind 6", with(0, 6), ProtocolError::invalidEnumValue("kind", 6)},
        {"codec 2", with(1, 2), ProtocolError::invalidEnumValue("codec", 2)},
        {"flags 2", with(2, 2), ProtocolError::invalidValue("flags")},
        {"payload 1158", concat({header, repeated(1158, 0)}),
         ProtocolError::fieldTooLong("payload", 1158, 1157)},
        {"cut in the timestamp", hex("05 01 00 00000001 00"), ProtocolError::truncated()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf([&] { AudioPacket::decoding(c.bytes); }), c.expected) << c.name;
    }
    EXPECT_TRUE(AudioPacket::decoding(with(2, 1)).followsPause);
}

TEST(AudioPacket, DescriptionShowsNoPayload) {
    const AudioPacket p{AudioCodec::opus, false, 7, 0, repeated(960, 0x41)};
    EXPECT_EQ(p.description(), "AudioPacket(sequence: 7, 960 bytes)");
    std::ostringstream out;
    out << p;
    EXPECT_EQ(out.str(), "AudioPacket(sequence: 7, 960 bytes)");
}

TEST(AudioFormat, Constants) {
    EXPECT_EQ(AudioFormat::sampleRate, 48'000);
    EXPECT_EQ(AudioFormat::channelCount, 2);
    // Multiplies before the integer division, since dividing first would drop the fraction.
    EXPECT_EQ(AudioFormat::framesPerPacket * 1'000'000 / AudioFormat::sampleRate,
              static_cast<int>(AudioFormat::packetMicros));
    EXPECT_EQ(AudioPacket::headerLength, 15u);
    EXPECT_EQ(audioCodecFromRaw(1), AudioCodec::opus);
    EXPECT_EQ(audioCodecFromRaw(2), std::nullopt);
}

}  // namespace
}  // namespace velmor::protocol
