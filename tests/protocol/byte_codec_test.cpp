/*
 * Holds the byte writer and reader to exact wire bytes and exact refusals: big-endian integers,
 * counted strings and byte fields, range-checked floats and strict UTF-8. Expected bytes are
 * mostly spelled out by hand, so a mistake made alike in writer and reader still shows. A reader
 * walks its input through one moving position, so reads have to come in the order of the bytes.
 * Refusals are caught by errorOf and compared as whole ProtocolError values, field name and
 * numbers included, which is why the equality of that type has a test of its own.
 */
#include "kit/protocol/byte_codec.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "kit/protocol/protocol_error.hpp"
#include "tests/protocol/protocol_test_support.hpp"

namespace velmor::protocol {
namespace {

using testing::Bytes;
using testing::errorOf;

// The values count upwards byte by byte, so a swapped order or a wrong width breaks the run:
// 0x03040506 has to come out as 3, 4, 5, 6.
TEST(ByteWriter, IntegersAreBigEndian) {
    ByteWriter w;
    w.integer(std::uint8_t{0xAB});
    w.integer(std::uint16_t{0x0102});
    w.integer(std::uint32_t{0x03040506});
    w.integer(std::uint64_t{0x0708090A0B0C0D0E});
    w.boolean(true);
    w.boolean(false);
    EXPECT_EQ(w.take(), (Bytes{0xAB, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 1, 0}));
    // take() hands the bytes over and leaves the writer empty, so a second take() would not return
    // them again.
    EXPECT_EQ(w.size(), 0u);
}

TEST(ByteReader, ReadsWhatTheWriterWrote) {
    ByteWriter w;
    w.integer(std::uint64_t{0xFFFFFFFFFFFFFFFF});
    // A signed value travels as its two's complement bits: -2 is written as 0xFFFFFFFE, and the
    // cast after reading brings -2 back.
    w.integer(static_cast<std::uint32_t>(std::int32_t{-2}));
    w.float32(-1.5F, FieldRange::coordinate, "x");
    // The accented letter takes two bytes, so this text counts as 6 bytes against the limit, not 5
    // characters.
    w.shortString("h\xC3\xA9llo", 64, "s");
    w.longString("", 64, "l");
    w.shortBytes(Bytes{9, 8}, 4, "b");
    // The bytes need a named home here, because the reader looks into them instead of holding a
    // copy.
    auto bytes = w.take();
    ByteReader r(bytes);
    EXPECT_EQ(r.integer<std::uint64_t>(), 0xFFFFFFFFFFFFFFFFu);
    EXPECT_EQ(static_cast<std::int32_t>(r.integer<std::uint32_t>()), -2);
    EXPECT_EQ(r.float32(FieldRange::coordinate, "x"), -1.5F);
    EXPECT_EQ(r.shortString(64, "s"), "h\xC3\xA9llo");
    EXPECT_EQ(r.longString(64, "l"), "");
    EXPECT_EQ(r.shortBytes(4, "b"), (Bytes{9, 8}));
    // Reaching the end proves that the writer added nothing beyond what the reads consumed.
    EXPECT_TRUE(r.atEnd());
}

TEST(ByteReader, TakeIsAViewIntoTheInput) {
    Bytes input{1, 2, 3, 4};
    ByteReader r(input);
    auto first = r.take(3);
    // The same address means no copy was made, so a taken span is valid only while the input
    // lives.
    EXPECT_EQ(first.data(), input.data());
    EXPECT_EQ(first.size(), 3u);
    EXPECT_EQ(r.remaining(), 1u);
}

TEST(ByteReader, ShortReadsFailAsTruncatedWithoutMoving) {
    Bytes three{1, 2, 3};
    ByteReader r(three);
    EXPECT_EQ(errorOf([&] { r.integer<std::uint32_t>(); }), ProtocolError::truncated());
    // A failed read leaves the position alone. Had it used up the three bytes it found, the 16-bit
    // read at the end could not succeed.
    EXPECT_EQ(r.position(), 0u);
    EXPECT_EQ(errorOf([&] { r.take(4); }), ProtocolError::truncated());
    EXPECT_EQ(r.position(), 0u);
    // Even the largest possible count has to end as truncated; it must not upset the bounds check.
    EXPECT_EQ(errorOf([&] { r.take(std::numeric_limits<std::size_t>::max()); }), ProtocolError::truncated());
    EXPECT_EQ(r.integer<std::uint16_t>(), 0x0102);
}

// The input starts with a two-byte count, the limit is what the caller allows, and the expected
// error includes the numbers it reports.
struct PrefixedCase {
    const char* name;
    Bytes input;
    std::size_t limit;
    ProtocolError expected;
};

// The order is count, limit, presence of the bytes, then UTF-8. In the last case 0xC3 opens a
// two-byte character but 0x28 cannot continue it, and that is looked at only once both bytes are
// there.
TEST(ByteReader, LengthPrefixedFieldChecksRunInOrder) {
    const PrefixedCase cases[] = {
        {"count missing", {0x00}, 64, ProtocolError::truncated()},
        {"one over the limit", {0x00, 0x04, 'a', 'b', 'c', 'd'}, 3, ProtocolError::fieldTooLong("f", 4, 3)},
        // The count alone is enough to refuse: the announced bytes never need to arrive.
        {"too long before the bytes", {0x13, 0x88}, 64, ProtocolError::fieldTooLong("f", 5000, 64)},
        {"bytes missing", {0x00, 0x03, 'a'}, 64, ProtocolError::truncated()},
        {"bad UTF-8", {0x00, 0x02, 0xC3, 0x28}, 64, ProtocolError::invalidUTF8("f")},
    };
    for (const auto& c : cases) {
        ByteReader r(c.input);
        EXPECT_EQ(errorOf([&] { r.shortString(c.limit, "f"); }), c.expected) << c.name;
    }
    // The limit is inclusive: three bytes pass a limit of 3, while the four above did not.
    Bytes atLimit{0x00, 0x03, 'a', 'b', 'c'};
    ByteReader r(atLimit);
    EXPECT_EQ(r.shortString(3, "f"), "abc");
}

TEST(ByteReader, LongStringUsesAThirtyTwoBitCount) {
    // The count 0x00100001 is 1,048,577, one more than allowed, and it is refused although no text
    // follows.
    Bytes input{0x00, 0x10, 0x00, 0x01};
    ByteReader r(input);
    EXPECT_EQ(errorOf([&] { r.longString(1'048'576, "text"); }),
              ProtocolError::fieldTooLong("text", 1'048'577, 1'048'576));
    Bytes ok{0x00, 0x00, 0x00, 0x02, 'h', 'i'};
    ByteReader r2(ok);
    EXPECT_EQ(r2.longString(2, "text"), "hi");
}

TEST(ByteReader, FlagsAndEnumerations) {
    Bytes input{0, 1, 2};
    ByteReader r(input);
    EXPECT_FALSE(r.boolean("flag"));
    EXPECT_TRUE(r.boolean("flag"));
    // Only 0 and 1 are flags; other bytes are not taken as true.
    EXPECT_EQ(errorOf([&] { r.boolean("flag"); }), ProtocolError::invalidValue("flag"));

    // The mapping decides which raw bytes exist. An empty result makes enumeration() fail with the
    // raw byte, here 9, in the error.
    auto fromRaw = [](std::uint8_t raw) -> std::optional<int> {
        if (raw == 7) return 70;
        return std::nullopt;
    };
    Bytes enums{7, 9};
    ByteReader e(enums);
    EXPECT_EQ(e.enumeration("mode", fromRaw), 70);
    EXPECT_EQ(errorOf([&] { e.enumeration("mode", fromRaw); }), ProtocolError::invalidEnumValue("mode", 9));
}

struct FloatCase {
    float value;
    bool accepted;
};

// Both ends of the range are accepted. 65536.5 is exact in a float, so it is not rounded back to
// the limit, and NaN needs its own case because it compares false with both bounds.
TEST(ByteCodec, FloatRangeIsCheckedOnWriteAndRead) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const FloatCase cases[] = {
        {65536.0F, true},   {-65536.0F, true}, {0.0F, true}, {65536.5F, false},
        {-65536.5F, false}, {nan, false},      {inf, false}, {-inf, false},
    };
    for (const auto& c : cases) {
        ByteWriter w;
        if (c.accepted) {
            w.float32(c.value, FieldRange::coordinate, "x");
            EXPECT_EQ(w.size(), 4u);
        } else {
            EXPECT_EQ(errorOf([&] { w.float32(c.value, FieldRange::coordinate, "x"); }),
                      ProtocolError::invalidValue("x"))
                << c.value;
            // A refused float must not leave part of its four bytes behind.
            EXPECT_EQ(w.size(), 0u);
        }
        // The same bit pattern arriving from a peer.
        auto bits = std::bit_cast<std::uint32_t>(c.value);
        // The bytes are built by hand, high byte first, because the writer refuses the very values
        // the reader has to be tested with.
        Bytes wire{static_cast<std::uint8_t>(bits >> 24), static_cast<std::uint8_t>(bits >> 16),
                   static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
        ByteReader r(wire);
        if (c.accepted) {
            EXPECT_EQ(r.float32(FieldRange::coordinate, "x"), c.value);
        } else {
            EXPECT_EQ(errorOf([&] { r.float32(FieldRange::coordinate, "x"); }),
                      ProtocolError::invalidValue("x"))
                << c.value;
        }
    }
}

TEST(ByteWriter, RefusedFieldsAppendNothing) {
    ByteWriter w;
    w.integer(std::uint8_t{1});
    EXPECT_EQ(errorOf([&] { w.shortString(std::string(65, 'a'), 64, "appVersion"); }),
              ProtocolError::fieldTooLong("appVersion", 65, 64));
    // The caller's limit would allow 70000 bytes, but a two-byte count ends at 65535. The error
    // still reports the caller's limit, not 65535.
    EXPECT_EQ(errorOf([&] { w.shortString(std::string(70000, 'a'), 100000, "big"); }),
              ProtocolError::fieldTooLong("big", 70000, 100000));
    EXPECT_EQ(errorOf([&] { w.shortString("\xC3\x28", 64, "name"); }), ProtocolError::invalidUTF8("name"));
    // A fixed field carries no count, so its length has to match exactly: 15 bytes for 16 is an
    // error and is not padded.
    EXPECT_EQ(errorOf([&] { w.fixedBytes(Bytes(15), 16, "token"); }), ProtocolError::invalidValue("token"));
    // Only the byte written before the refusals remains, so a caller can go on using the writer
    // after an error.
    EXPECT_EQ(w.take(), Bytes{1});
}

TEST(ByteWriter, PatchOnlyInsideTheBytes) {
    ByteWriter w;
    w.integer(std::uint64_t{0});
    // patch() overwrites four bytes in place, big-endian: offset 2 fills bytes 2 to 5 and the size
    // stays at 8.
    w.patch(0x01020304, 2);
    // Offset 5 would need bytes 5 to 8, but the last is 7. Such a patch is dropped whole, without
    // an error and without a partial write.
    w.patch(0xFFFFFFFF, 5);   // runs past the end
    w.patch(0xFFFFFFFF, -1);  // before the start
    w.patch(0xFFFFFFFF, 100);
    EXPECT_EQ(w.take(), (Bytes{0, 0, 1, 2, 3, 4, 0, 0}));
}

struct Utf8Case {
    Bytes bytes;
    bool valid;
};

// The cases sit on the edges of the encoding. The one with 0xFF after seven letters makes sure
// that a bad byte at the end of a plain ASCII run is still found.
TEST(Utf8, RejectsMalformedSequences) {
    const Utf8Case cases[] = {
        {{}, true},
        {{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i'}, true},
        {{0xC3, 0xA9}, true},
        {{0xE2, 0x82, 0xAC}, true},
        {{0xF0, 0x9F, 0x98, 0x80}, true},
        {{0xF4, 0x8F, 0xBF, 0xBF}, true},  // U+10FFFF
        {{0xC3, 0x28}, false},
        {{0xC0, 0x80}, false},              // overlong NUL
        {{0xE0, 0x80, 0x80}, false},        // overlong
        {{0xED, 0xA0, 0x80}, false},        // surrogate
        {{0xF4, 0x90, 0x80, 0x80}, false},  // past U+10FFFF
        {{0xF8, 0x88, 0x80, 0x80, 0x80}, false},
        {{0xE2, 0x82}, false},  // cut short
        {{'a', 'a', 'a', 'a', 'a', 'a', 'a', 0xFF}, false},
        {{0x80}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(isValidUTF8(c.bytes), c.valid) << ::testing::PrintToString(c.bytes);
}

TEST(EmptyPayload, WritesNothing) {
    ByteWriter w;
    EmptyPayload{}.encode(w);
    EXPECT_EQ(w.size(), 0u);
    // Checked while compiling: a payload without fields still has to satisfy what the codec asks
    // of payload types.
    static_assert(PayloadCodable<EmptyPayload>);
}

// The other tests lean on this equality. If it skipped a number or a name, an error with the wrong
// field or count would pass unnoticed.
TEST(ProtocolError, ComparesCaseAndEveryValue) {
    EXPECT_EQ((ProtocolError{ProtocolError::Kind::fieldTooLong, "appVersion", 70, 64}),
              ProtocolError::fieldTooLong("appVersion", 70, 64));
    EXPECT_NE(ProtocolError::fieldTooLong("appVersion", 70, 64),
              ProtocolError::fieldTooLong("appVersion", 71, 64));
    EXPECT_NE(ProtocolError::invalidValue("a"), ProtocolError::invalidUTF8("a"));
    EXPECT_NE(ProtocolError::unexpectedChannel(MessageType::hello, Channel::input),
              ProtocolError::unexpectedChannel(MessageType::hello, Channel::control));
    EXPECT_NE(ProtocolError::payloadTooLarge(MessageType::hello, 1025, 1024),
              ProtocolError::payloadTooLarge(MessageType::ping, 1025, 1024));
    EXPECT_EQ(ProtocolError::trailingBytes(3).count(), 3u);
    // The text puts the actual size before the limit.
    EXPECT_STREQ(ProtocolError::fieldTooLong("appVersion", 70, 64).what(),
                 "fieldTooLong appVersion (70 > 64)");
}

}  // namespace
}  // namespace velmor::protocol
