/*
 * Feeds hand-written hex frames and encoded sample messages to FrameDecoder and checks what comes
 * out, what stays buffered and how much memory is held meanwhile. A frame is one type byte, a
 * four-byte big-endian payload length, then the payload. Bytes enter through consume, which
 * returns the messages they complete, or through append, after which next hands out one message
 * per call. Both routes share one buffer and one stored failure: after the first error the buffer
 * is emptied and both consume and next raise that same error again.
 */
#include "kit/protocol/frame_decoder.hpp"

#include <gtest/gtest.h>

#include "tests/protocol/session_test_support.hpp"

namespace velmor::protocol {
namespace {

using namespace velmor::protocol::testing;

// The length 0x0B is 11: version 2, role 1, text count 2, the three bytes of "1.0", codecs 1 and
// frame rate 2 (0x3C is 60). With the five header bytes the frame is 16 bytes long. helloMessage
// has to stay the decoded form of these bytes, since the tests below compare the two.
const Bytes helloFrame = hex("01 0000000B 0001 00 0003 312E30 03 003C");
const Message helloMessage = Hello{1, PeerRole::host, "1.0", Capabilities{VideoCodecSet(0x03), 60}};

Bytes frameOf(const Message& m) {
    return m.encodedFrame();
}

TEST(FrameDecoder, OneByteAtATimeYieldsTheMessageOnItsLastByte) {
    for (const auto& message : sampleMessages()) {
        SCOPED_TRACE(name(message.type()));
        FrameDecoder decoder;  // bound to no stream: takes both
        const auto frame = frameOf(message);
        // Stops one byte short, so that an early message and a late one both show up as failures.
        for (std::size_t i = 0; i + 1 < frame.size(); ++i) {
            EXPECT_TRUE(decoder.consume(std::span(&frame[i], 1)).empty());
        }
        // Header bytes count as buffered too: nothing is given up until the whole frame is there.
        EXPECT_EQ(decoder.bufferedByteCount(), frame.size() - 1);
        const auto out = decoder.consume(std::span(&frame.back(), 1));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0], message);
        EXPECT_EQ(decoder.bufferedByteCount(), 0u);
    }
}

TEST(FrameDecoder, ChunksOfEverySizeGiveTheSameMessages) {
    const auto samples = sampleMessages();
    Bytes stream;
    std::vector<Message> control;
    for (const auto& m : samples) {
        // The decoder below is bound to control and would fail on the first input message, so
        // those are left out of the stream.
        if (m.channel() != Channel::control) continue;
        control.push_back(m);
        const auto f = frameOf(m);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    // Sizes one to four split the first header across calls, five hands it over whole, and the
    // larger ones cut through payloads or join several frames.
    for (std::size_t chunk : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 13u, 64u, 1000u, 100000u}) {
        FrameDecoder decoder(Channel::control);
        std::vector<Message> got;
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            // subspan must not be asked for more than is left, so the last chunk is trimmed to the
            // remainder.
            auto part = std::span(stream).subspan(at, std::min(chunk, stream.size() - at));
            for (auto& m : decoder.consume(part)) got.push_back(std::move(m));
        }
        EXPECT_EQ(got, control) << "chunk " << chunk;
        EXPECT_EQ(decoder.bufferedByteCount(), 0u);
    }
}

TEST(FrameDecoder, TwoFramesAndAFrameAndAHalf) {
    const Message ping = Ping{1, 2};
    const auto pingFrame = frameOf(ping);
    FrameDecoder decoder(Channel::control);
    EXPECT_EQ(decoder.consume(concat({helloFrame, pingFrame})), (std::vector<Message>{helloMessage, ping}));

    // Eight bytes are the header and three of the twelve payload bytes of a ping. They must
    // survive the call that returns the hello in front of them, so that the other nine bytes can
    // finish the frame.
    const Bytes half(pingFrame.begin(), pingFrame.begin() + 8);
    EXPECT_EQ(decoder.consume(concat({helloFrame, half})), std::vector<Message>{helloMessage});
    EXPECT_EQ(decoder.bufferedByteCount(), 8u);
    EXPECT_EQ(decoder.consume(std::span(pingFrame).subspan(8)), std::vector<Message>{ping});
}

TEST(FrameDecoder, NextTakesOneFrameAtATime) {
    FrameDecoder decoder;
    // 16 + 16 + 2 bytes: after two messages the rest is shorter than a header, which makes next
    // answer nullopt instead of failing.
    decoder.append(concat({helloFrame, helloFrame, hex("01 00")}));
    EXPECT_EQ(decoder.next(), helloMessage);
    EXPECT_EQ(decoder.next(), helloMessage);
    EXPECT_EQ(decoder.next(), std::nullopt);
    EXPECT_EQ(decoder.bufferedByteCount(), 2u);
}

struct HeaderCase {
    const char* name;
    // Without a value the decoder is bound to no stream and the channel check does not apply.
    std::optional<Channel> channel;
    Bytes bytes;
    ProtocolError expected;
};

// The order is type, then channel, then length. FF with length FFFFFFFF reports the unknown type,
// and 51 on control reports the wrong stream although its length is too large as well. The limits
// include the payload's fixed fields: clipboard text may take 4 + 1,048,576 bytes and a cursor
// image 16 + 262,144.
TEST(FrameDecoder, HeaderChecksRunInOrderOnTheFifthByte) {
    const HeaderCase cases[] = {
        {"unknown type", Channel::control, hex("08 00000000"), ProtocolError::unknownMessageType(0x08)},
        {"unknown type with a huge length", Channel::control, hex("FF FFFFFFFF"),
         ProtocolError::unknownMessageType(0xFF)},
        {"input type on control", Channel::control, hex("40 00000008"),
         ProtocolError::unexpectedChannel(MessageType::pointerMove, Channel::control)},
        {"wrong stream wins over length", Channel::control, hex("51 FFFFFFFF"),
         ProtocolError::unexpectedChannel(MessageType::cursorImage, Channel::control)},
        {"control type on input", Channel::input, hex("01 0000000B"),
         ProtocolError::unexpectedChannel(MessageType::hello, Channel::input)},
        {"hello announcing 1025 bytes", Channel::control, hex("01 00000401"),
         ProtocolError::payloadTooLarge(MessageType::hello, 1025, 1024)},
        {"clipboard one byte over", Channel::control, hex("14 00100005"),
         ProtocolError::payloadTooLarge(MessageType::clipboardText, 1'048'581, 1'048'580)},
        {"cursor image one byte over", Channel::input, hex("51 00040011"),
         ProtocolError::payloadTooLarge(MessageType::cursorImage, 262'161, 262'160)},
        {"unbound decoder still checks the length", std::nullopt, hex("40 00000401"),
         ProtocolError::payloadTooLarge(MessageType::pointerMove, 1025, 1024)},
    };
    for (const auto& c : cases) {
        FrameDecoder decoder(c.channel);
        // Four bytes are not enough to tell anything.
        EXPECT_TRUE(decoder.consume(std::span(c.bytes).first(4)).empty()) << c.name;
        // The fifth byte arrives alone and no payload follows, so the error can come from nothing
        // but the header.
        EXPECT_EQ(errorOf([&] { decoder.consume(std::span(c.bytes).subspan(4)); }), c.expected) << c.name;
    }
}

TEST(FrameDecoder, UnboundDecoderTakesBothStreams) {
    FrameDecoder decoder;
    const Message move = PointerMove{1, 2};
    // Hello belongs to control and PointerMove to input, so a decoder bound to either channel
    // would refuse one of the two.
    EXPECT_EQ(decoder.consume(concat({helloFrame, frameOf(move)})),
              (std::vector<Message>{helloMessage, move}));
}

TEST(FrameDecoder, FailureIsFinal) {
    FrameDecoder decoder(Channel::control);
    const auto first = ProtocolError::unknownMessageType(0x00);
    // Two good frames ahead of a broken one: neither is returned.
    EXPECT_EQ(errorOf([&] { decoder.consume(concat({helloFrame, helloFrame, hex("00 00000000")})); }), first);
    EXPECT_EQ(decoder.failure(), first);
    EXPECT_EQ(decoder.bufferedByteCount(), 0u);
    // A capacity of zero means the memory itself was given up, not just the contents.
    EXPECT_EQ(decoder.bufferCapacity(), 0u);
    // append stays silent after a failure and drops the bytes; the callers that expect messages
    // are the ones that get the error.
    decoder.append(helloFrame);
    EXPECT_EQ(decoder.bufferedByteCount(), 0u);
    EXPECT_EQ(errorOf([&] { decoder.consume(helloFrame); }), first);
    EXPECT_EQ(errorOf([&] { decoder.next(); }), first);
}

// These headers pass their checks and the error arises while the payload is decoded. A hello of
// length 0, for example, is a known type within its limit but has no version to read.
TEST(FrameDecoder, PayloadErrorsBecomeTheDecodersFailure) {
    struct Case {
        const char* name;
        Bytes frame;
        ProtocolError expected;
    } cases[] = {
        {"hello without payload", hex("01 00000000"), ProtocolError::truncated()},
        {"role 2", hex("01 0000000B 0001 02 0003 312E30 03 003C"),
         ProtocolError::invalidEnumValue("role", 2)},
        {"trailing byte", hex("12 00000001 00"), ProtocolError::trailingBytes(1)},
    };
    for (const auto& c : cases) {
        FrameDecoder decoder(Channel::control);
        EXPECT_EQ(errorOf([&] { decoder.consume(c.frame); }), c.expected) << c.name;
        // No new bytes are given here, so the error can come only from what the decoder stored.
        EXPECT_EQ(errorOf([&] { decoder.next(); }), c.expected) << c.name;
    }
}

TEST(FrameDecoder, DecodedBytesAreDroppedOnceTheyPass64KiB) {
    // Frames fed through append and next stay in the buffer until the decoded prefix reaches 64 KiB.
    FrameDecoder decoder(Channel::control);
    const Message ping = Ping{3, 4};
    const auto frame = frameOf(ping);  // 17 bytes
    // 70,000 / 17 + 1 gives 4,118 frames or 70,006 bytes, enough to carry the decoded prefix past
    // 65,536.
    const std::size_t frames = 70'000 / frame.size() + 1;
    for (std::size_t i = 0; i < frames; ++i) decoder.append(frame);
    decoder.append(std::span(frame).first(6));
    std::size_t decoded = 0;
    while (auto m = decoder.next()) {
        EXPECT_EQ(*m, ping);
        ++decoded;
        // Holds up to message 3,855, where the index is 65,535. Message 3,856 brings the prefix to
        // 65,552, and from there the index is no longer a plain multiple of the count.
        if (decoded * frame.size() < 65'536) {
            EXPECT_EQ(decoder.readIndex(), decoded * frame.size());
        }
    }
    EXPECT_EQ(decoded, frames);
    // Once next has found no further whole frame, the decoded prefix is gone and the six leftover
    // bytes sit at the front of the buffer.
    EXPECT_EQ(decoder.readIndex(), 0u);
    EXPECT_EQ(decoder.bufferedByteCount(), 6u);

    // Fed through consume in one chunk, only the partial frame is kept.
    FrameDecoder whole(Channel::control);
    Bytes stream;
    for (std::size_t i = 0; i < frames; ++i) stream.insert(stream.end(), frame.begin(), frame.end());
    stream.insert(stream.end(), frame.begin(), frame.begin() + 6);
    EXPECT_EQ(whole.consume(stream).size(), frames);
    EXPECT_EQ(whole.readIndex(), 0u);
    EXPECT_EQ(whole.bufferedByteCount(), 6u);
    // Rules out keeping a buffer sized for the 70,012-byte chunk when just six bytes of it are
    // still needed.
    EXPECT_LT(whole.bufferCapacity(), 1024u);
}

TEST(FrameDecoder, BufferIsGivenBackAfterALargeFrame) {
    FrameDecoder decoder(Channel::control);
    const Message big = ClipboardText{std::string(300'000, 'b')};
    const auto frame = frameOf(big);
    // The frame is 5 + 4 + 300,000 bytes, so it takes 73 full chunks and a last one of 1,001
    // bytes.
    for (std::size_t at = 0; at < frame.size(); at += 4096) {
        auto part = std::span(frame).subspan(at, std::min<std::size_t>(4096, frame.size() - at));
        auto out = decoder.consume(part);
        if (at + part.size() < frame.size()) {
            EXPECT_TRUE(out.empty());
            // The pending frame is held once, never more than its announced size.
            EXPECT_LE(decoder.bufferCapacity(), frame.size());
        } else {
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0], big);
        }
    }
    // The capacity needed for the large frame must not outlive it, or one big clipboard would cost
    // that memory for the rest of the connection.
    EXPECT_LE(decoder.bufferCapacity(), 65'536u);
}

TEST(FrameDecoder, AHeaderAloneDoesNotMakeTheDecoderHoldItsAnnouncedLength) {
    // Five bytes announcing the largest clipboard frame, and a few of its bytes: what is held grows with
    // what arrived, not with what was announced.
    for (const bool pendingFirst : {false, true}) {
        SCOPED_TRACE(pendingFirst ? "header held before its payload" : "header and payload in one chunk");
        FrameDecoder decoder(Channel::control);
        if (pendingFirst) {
            // Three of the five header bytes, so the length is still incomplete when the next
            // chunk arrives.
            EXPECT_TRUE(decoder.consume(hex("14 0010")).empty());
        }
        EXPECT_TRUE(decoder.consume(pendingFirst ? hex("0004 00100000 6161") : hex("14 00100004 00100000 6161")).empty());
        EXPECT_LT(decoder.bufferCapacity(), 4096u);
        // Some slack for growth is allowed, but the bound stays far below the announced 1,048,580
        // bytes.
        EXPECT_TRUE(decoder.consume(Bytes(10'000, 'a')).empty());
        EXPECT_LT(decoder.bufferCapacity(), 65'536u);
    }
}

TEST(FrameDecoder, AnnouncedLengthBoundsWhatIsHeld) {
    // A peer announcing the largest clipboard frame and trickling its bytes makes the decoder hold that
    // frame and no more; the next header is checked as soon as its five bytes arrive.
    FrameDecoder decoder(Channel::control);
    EXPECT_TRUE(decoder.consume(hex("14 00100004 00100000")).empty());
    const Bytes chunk(65'536, 'a');
    // Fifteen chunks bring 983,040 bytes of text, one chunk short of the announced 1,048,576. The
    // bound of 1,048,585 is the whole frame: header 5, text count 4 and the text.
    for (int i = 0; i < 15; ++i) {
        EXPECT_TRUE(decoder.consume(chunk).empty());
        EXPECT_LE(decoder.bufferCapacity(), 1'048'585u);
    }
    const auto out = decoder.consume(chunk);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].as<ClipboardText>()->text.size(), 1'048'576u);
    // The same decoder goes on to the next header, so a completed large frame leaves neither a
    // failure nor a raised limit behind.
    EXPECT_EQ(errorOf([&] { decoder.consume(hex("14 00100005")); }),
              ProtocolError::payloadTooLarge(MessageType::clipboardText, 1'048'581, 1'048'580));
}

TEST(FrameDecoder, PartialFrameAtTheEndStaysBuffered) {
    FrameDecoder decoder(Channel::control);
    // Ten of 16 bytes: the header is complete and valid, but five payload bytes are not yet an
    // error, just a frame to wait for.
    EXPECT_TRUE(decoder.consume(std::span(helloFrame).first(10)).empty());
    EXPECT_EQ(decoder.bufferedByteCount(), 10u);
    EXPECT_FALSE(decoder.failure().has_value());
}

}  // namespace
}  // namespace velmor::protocol
