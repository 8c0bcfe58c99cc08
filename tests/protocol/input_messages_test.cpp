/*
 * Pins down the byte layout and limits of the input messages: pointer, scroll, key, text and
 * cursor. Most limits are tested from both ends, since encoding a bad value and decoding it must
 * give the same error. Valid values are compared with exact hex or sent through a round trip. The
 * decoding cases also fix the order of the checks, because a payload with several faults has to
 * report a particular one.
 */
#include "kit/protocol/input_messages.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "tests/protocol/session_test_support.hpp"

namespace velmor::protocol {
namespace {

using namespace velmor::protocol::testing;

// NaN is neither below nor above any bound, so a range check that merely looks for values outside
// would let it through.
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

// Writes the IEEE bits with the highest byte first, as on the wire: 1.0F is 3F 80 00 00.
Bytes floatBytes(float f) {
    const auto bits = std::bit_cast<std::uint32_t>(f);
    return {static_cast<std::uint8_t>(bits >> 24), static_cast<std::uint8_t>(bits >> 16),
            static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
}

TEST(InputMessages, FloatsOutsideTheirRangeAreRefusedBothWays) {
    // Half a unit past the limit on either side, then the values that are not finite.
    for (float bad : {65536.5F, -65536.5F, nan, inf, -inf}) {
        EXPECT_EQ(encodeError(PointerMove{bad, 0}), ProtocolError::invalidValue("x")) << bad;
        EXPECT_EQ(encodeError(PointerMove{0, bad}), ProtocolError::invalidValue("y")) << bad;
        EXPECT_EQ(encodeError(CursorPosition{bad, 0, true}), ProtocolError::invalidValue("x")) << bad;
        EXPECT_EQ(decodeError(MessageType::pointerMove, concat({floatBytes(bad), floatBytes(0)})),
                  ProtocolError::invalidValue("x"))
            << bad;
        // The leading fields and x are valid here, so the error has to name y.
        EXPECT_EQ(decodeError(MessageType::pointerButton,
                              concat({hex("00 01 01"), floatBytes(1), floatBytes(bad)})),
                  ProtocolError::invalidValue("y"))
            << bad;
    }
    // The bounds themselves are allowed: 65,536 for positions, 10,000 for scroll deltas and 0 to
    // 1,024 for the hotspot.
    expectRoundTrip(PointerMove{65536.0F, -65536.0F});
    expectRoundTrip(Scroll{-10000.0F, 10000.0F, Scroll::Phase::began, Scroll::MomentumPhase::ended});
    EXPECT_EQ(encodeError(Scroll{10000.5F, 0, {}, {}}), ProtocolError::invalidValue("deltaX"));
    EXPECT_EQ(encodeError(Scroll{0, -10001.0F, {}, {}}), ProtocolError::invalidValue("deltaY"));
    expectRoundTrip(CursorImage{1024, 1024, 1024.0F, 0.0F, {}});
    EXPECT_EQ(encodeError(CursorImage{1, 1, -0.5F, 0, {}}), ProtocolError::invalidValue("hotspotX"));
    EXPECT_EQ(encodeError(CursorImage{1, 1, 0, 1024.5F, {}}), ProtocolError::invalidValue("hotspotY"));
}

// A key needs seven bytes: code 2, isDown 1, flags 4. An eighth is half of a character count,
// hence truncated, and a count of zero is refused because a missing character is written by ending
// after the seventh. The text flag works alike: its absence means false and 01 means true, so 00
// is refused and each value has one encoding.
TEST(InputMessages, DecodingErrors) {
    struct Case {
        const char* name;
        MessageType type;
        Bytes payload;
        ProtocolError expected;
    } cases[] = {
        {"button 3", MessageType::pointerButton, hex("03 01 01 00000000 00000000"),
         ProtocolError::invalidEnumValue("button", 3)},
        {"isDown 2", MessageType::pointerButton, hex("00 02 01 00000000 00000000"),
         ProtocolError::invalidValue("isDown")},
        {"phase 6", MessageType::scroll, hex("00000000 00000000 06 00"),
         ProtocolError::invalidEnumValue("phase", 6)},
        {"momentum 4", MessageType::scroll, hex("00000000 00000000 00 04"),
         ProtocolError::invalidEnumValue("momentumPhase", 4)},
        {"key of 8 bytes", MessageType::key, hex("0000 01 00000000 00"), ProtocolError::truncated()},
        {"empty character", MessageType::key, hex("0000 01 00000000 0000"),
         ProtocolError::invalidValue("character")},
        {"33-byte character", MessageType::key, concat({hex("0000 01 00000000 0021"), repeated(33, 'a')}),
         ProtocolError::fieldTooLong("character", 33, 32)},
        {"key isDown 2", MessageType::key, hex("0000 02 00000000"), ProtocolError::invalidValue("isDown")},
        {"text flag 0", MessageType::text, hex("0001 61 00"), ProtocolError::invalidValue("flags")},
        {"text flag 2", MessageType::text, hex("0001 61 02"), ProtocolError::invalidValue("flags")},
        {"text with two flag bytes", MessageType::text, hex("0001 61 01 01"),
         ProtocolError::trailingBytes(1)},
        {"text count 4097", MessageType::text, hex("1001"), ProtocolError::fieldTooLong("text", 4097, 4096)},
        {"visible 2", MessageType::cursorPosition, hex("00000000 00000000 02"),
         ProtocolError::invalidValue("isVisible")},
        {"png count over before its bytes", MessageType::cursorImage,
         hex("0001 0001 00000000 00000000 00040001"), ProtocolError::fieldTooLong("png", 262'145, 262'144)},
        {"zero width reported after the image: short image", MessageType::cursorImage,
         hex("0000 0001 00000000 00000000 00000004 89"), ProtocolError::truncated()},
        {"zero width", MessageType::cursorImage, hex("0000 0001 00000000 00000000 00000000"),
         ProtocolError::invalidValue("widthPoints")},
        {"height 1025", MessageType::cursorImage, hex("0001 0401 00000000 00000000 00000000"),
         ProtocolError::invalidValue("heightPoints")},
        {"hotspot before size", MessageType::cursorImage,
         concat({hex("0000 0000"), floatBytes(-1), floatBytes(0)}), ProtocolError::invalidValue("hotspotX")},
    };
    // A cursor image checks its hotspot while reading but its size only after the PNG bytes. Width
    // 0 with one of four image bytes is therefore truncated, and a hotspot of -1 is reported ahead
    // of a zero size.
    for (const auto& c : cases) EXPECT_EQ(decodeError(c.type, c.payload), c.expected) << c.name;
}

TEST(InputMessages, ButtonsKeysAndText) {
    // Both ends of the byte are valid: the click count has no range check of its own.
    for (std::uint8_t clicks : {0, 255})
        expectRoundTrip(PointerButton{PointerButton::Button::other, false, clicks, 0, 0});
    EXPECT_EQ(Message(PointerButton{PointerButton::Button::right, true, 2, 1.0F, 0}).encodedPayload(),
              hex("01 01 02 3F800000 00000000"));

    const Message bare = KeyEvent{0x24, true, ModifierFlags(0x00400000), std::nullopt};
    EXPECT_EQ(bare.encodedPayload(), hex("0024 01 00400000"));  // unnamed bits are kept
    expectRoundTrip(bare);
    // The count is in bytes, not characters: this one character is written as 0002 C3A9. Shift is
    // bit 17, 00020000.
    const Message withCharacter = KeyEvent{0, false, ModifierFlags::shift, std::string("\xC3\xA9")};
    EXPECT_EQ(withCharacter.encodedPayload(), hex("0000 00 00020000 0002 C3A9"));
    expectRoundTrip(withCharacter);
    expectRoundTrip(KeyEvent{0, false, {}, std::string(32, 'k')});
    // An empty string is not the same as nullopt. It is refused here just as a zero count is when
    // decoding.
    EXPECT_EQ(encodeError(KeyEvent{0, false, {}, std::string()}), ProtocolError::invalidValue("character"));
    EXPECT_EQ(encodeError(KeyEvent{0, false, {}, std::string(33, 'k')}),
              ProtocolError::fieldTooLong("character", 33, 32));

    EXPECT_EQ(Message(TextInput{"ab", false}).encodedPayload(), hex("0002 6162"));
    // Empty text is allowed, unlike an empty key character, and the flag byte then follows the
    // zero count directly.
    EXPECT_EQ(Message(TextInput{"", true}).encodedPayload(), hex("0000 01"));
    expectRoundTrip(TextInput{"ab", false});
    expectRoundTrip(TextInput{"secret", true});
    EXPECT_EQ(encodeError(TextInput{std::string(4097, 't'), false}),
              ProtocolError::fieldTooLong("text", 4097, 4096));
}

TEST(InputMessages, CursorImage) {
    const Message smallest = CursorImage{1024, 1024, 1024.0F, 0.0F, {}};
    // Width 2, height 2, two hotspot floats of 4 each and the PNG count 4 make 16 bytes before any
    // image data.
    EXPECT_EQ(smallest.encodedPayload().size(), 16u);
    // 16 + 262,144 is exactly the payload limit the frame decoder applies to this type, so raising
    // the image limit means raising that one too. The repeated byte is no real PNG; the contents
    // are carried without being checked.
    const Message largest = CursorImage{1, 1, 0, 0, repeated(262'144, 0x89)};
    EXPECT_EQ(largest.encodedFrame().size(), 5u + 262'160u);
    expectRoundTrip(largest);
    // Each side may run from 1 to 1,024 points; 1,025 and 0 fall just outside.
    EXPECT_EQ(encodeError(CursorImage{1025, 1, 0, 0, {}}), ProtocolError::invalidValue("widthPoints"));
    EXPECT_EQ(encodeError(CursorImage{1, 0, 0, 0, {}}), ProtocolError::invalidValue("heightPoints"));
    EXPECT_EQ(encodeError(CursorImage{1, 1, 0, 0, repeated(262'145, 0)}),
              ProtocolError::fieldTooLong("png", 262'145, 262'144));
}

TEST(ModifierFlags, NamedBitsAreTheMacMasks) {
    // These raw values are sent as they are in key events, so moving a bit would change what the
    // peer reads.
    EXPECT_EQ(ModifierFlags::capsLock.rawValue, 1U << 16);
    EXPECT_EQ(ModifierFlags::function.rawValue, 1U << 23);
    auto flags = ModifierFlags::shift | ModifierFlags::command;
    EXPECT_TRUE(flags.contains(ModifierFlags::command));
    flags.remove(ModifierFlags::command);
    EXPECT_EQ(flags, ModifierFlags::shift);
}

}  // namespace
}  // namespace velmor::protocol
