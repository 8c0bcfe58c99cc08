/*
 * Checks small transport helpers: byte comparison, random bytes, unpadded base64url, cutting text
 * to a byte budget, two clocks and a one-way flag. Decoding and truncation run as parameterised
 * tables in which a row pairs an input with the wanted result. The base64url round trip draws its
 * input from RandomBytes and sends it through the encoder and back through the decoder. The tests
 * share no state, so they can run in any order.
 */
#include "kit/transport/core/transport_support.hpp"
#include "tests/support/case_names.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace velmor::transport {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ConstantTime, Equal) {
    EXPECT_FALSE(ConstantTime::equal(Bytes{1, 2, 3}, Bytes{1, 2, 3, 4}));
    EXPECT_TRUE(ConstantTime::equal(Bytes{}, Bytes{}));
    Bytes a(32, 7), b(32, 7);
    EXPECT_TRUE(ConstantTime::equal(a, b));
    // The difference sits at the last index and then at the first, so a loop that skips either
    // end, or lets later equal bytes hide an earlier difference, fails here.
    b[31] = 8;
    EXPECT_FALSE(ConstantTime::equal(a, b));
    b[31] = 7;
    b[0] = 0;
    EXPECT_FALSE(ConstantTime::equal(a, b));
}

TEST(RandomBytes, LengthsAndFreshness) {
    EXPECT_TRUE(RandomBytes::make(0).empty());
    EXPECT_EQ(RandomBytes::make(16).size(), 16u);
    // Two uniformly random 16-byte values coincide with a chance of 1 in 2^128, so equality here
    // means the source repeats itself.
    EXPECT_NE(RandomBytes::make(16), RandomBytes::make(16));
}

struct DecodeCase {
    const char* text;
    std::optional<Bytes> bytes;
};

class Base64URLDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Base64URLDecode, StrictAndCanonical) {
    const auto& c = GetParam();
    // An empty optional means the text was refused, which differs from the engaged but empty Bytes
    // that "" must give.
    EXPECT_EQ(Base64URL::decode(c.text), c.bytes) << "\"" << c.text << "\"";
}

// Spare bits must be zero: "AB" holds 000000 000001, so after one byte the four bits 0001 are left
// over and the text is refused, while "AA" leaves 0000. A fifth character, as in "AAAAA", adds six
// bits, too few for a byte.
INSTANTIATE_TEST_SUITE_P(
    Texts, Base64URLDecode,
    ::testing::Values(DecodeCase{"", Bytes{}}, DecodeCase{"A", std::nullopt},
                      DecodeCase{"AB", std::nullopt},  // spare low bits set
                      DecodeCase{"AA", Bytes{0}}, DecodeCase{"AA==", std::nullopt}, DecodeCase{"-_8", Bytes{0xFB, 0xFF}},
                      DecodeCase{"+/8", std::nullopt}, DecodeCase{"-_-_", Bytes{0xFB, 0xFF, 0xBF}},
                      DecodeCase{"AAA", Bytes{0, 0}}, DecodeCase{"AAB", std::nullopt},
                      DecodeCase{"AAAAA", std::nullopt}, DecodeCase{"AA A", std::nullopt},
                      DecodeCase{"AA\nA", std::nullopt}, DecodeCase{"AA\xC3\xA9", std::nullopt},
                      DecodeCase{"aGVsbG8", Bytes{'h', 'e', 'l', 'l', 'o'}},
                      DecodeCase{"aGVsbG9=", std::nullopt}, DecodeCase{"=AAA", std::nullopt}),
    [](const auto& info) { return velmor::testing::caseName(info.param.text, info.index); });

TEST(Base64URL, EncodesUnpaddedAndRoundTripsEveryLength) {
    EXPECT_EQ(Base64URL::encode(Bytes{}), "");
    EXPECT_EQ(Base64URL::encode(Bytes{0xFB, 0xFF, 0xBF}), "-_-_");
    EXPECT_EQ(Base64URL::encode(Bytes{0}), "AA");
    // Lengths 0 to 39 pass through all three remainders modulo 3, and so through tails of zero,
    // two and three characters.
    for (std::size_t n = 0; n < 40; ++n) {
        const auto bytes = RandomBytes::make(n);
        const auto text = Base64URL::encode(bytes);
        EXPECT_EQ(text.find('='), std::string::npos);
        EXPECT_EQ(Base64URL::decode(text), bytes) << n;
    }
}

// The length is given explicitly because a view made from the bare literal would stop at the NUL
// and hold just "AA", which is valid.
TEST(Base64URL, EmbeddedNulIsRefused) { EXPECT_FALSE(Base64URL::decode(std::string_view("AA\0A", 4))); }

struct TruncateCase {
    const char* text;
    std::size_t budget;
    const char* want;
};

class Truncation : public ::testing::TestWithParam<TruncateCase> {};

TEST_P(Truncation, KeepsWholeCharacters) {
    const auto& c = GetParam();
    EXPECT_EQ(truncatedToUTF8Bytes(c.text, c.budget), c.want);
}

// A cut must fall between whole characters: in the combining-acute row "ae" would fit 2 bytes, but
// the accent belongs to the e, so just "a" is left. The literal before "cd" is split because a hex
// escape would otherwise take c and d as further digits.
INSTANTIATE_TEST_SUITE_P(
    Texts, Truncation,
    ::testing::Values(TruncateCase{"abcd\xC3\xA9", 4, "abcd"},     // e-acute is 2 bytes
                      TruncateCase{"abcd\xC3\xA9", 5, "abcd"},     // never half a character
                      TruncateCase{"abcd\xC3\xA9", 6, "abcd\xC3\xA9"},
                      TruncateCase{"a\xC3\xA9", 3, "a\xC3\xA9"},   // within budget: unchanged
                      TruncateCase{"ae\xCC\x81", 2, "a"},          // e + combining acute is one character
                      TruncateCase{"ae\xCC\x81", 4, "ae\xCC\x81"},
                      // A family emoji joined by zero-width joiners (18 bytes) goes whole.
                      TruncateCase{"x\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 10, "x"},
                      // Two regional indicators make one flag.
                      TruncateCase{"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA!", 4, ""},
                      TruncateCase{"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA!", 8, "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA"},
                      TruncateCase{"abc", 0, ""}, TruncateCase{"", 0, ""},
                      // Ill-formed bytes count as characters of their own and are never split further.
                      TruncateCase{"ab\xFF\xFE" "cd", 3, "ab\xFF"}, TruncateCase{"a\xC3", 1, "a"}),
    [](const auto& info) {
        return velmor::testing::caseName(std::string(info.param.text) + " in " + std::to_string(info.param.budget),
                                         info.index);
    });

TEST(TransportClock, MonotonicAndWall) {
    const auto a = TransportClock::monotonicMicros();
    // Equality is allowed because both reads may fall within the same microsecond.
    EXPECT_LE(a, TransportClock::monotonicMicros());
    const auto wall = TransportClock::wall();
    EXPECT_GT(wall.time_since_epoch(), std::chrono::hours(24 * 365 * 50));
}

TEST(BacklogSwitch, OneWayAcrossThreads) {
    BacklogSwitch flag;
    EXPECT_FALSE(flag.discarded());
    // join() orders the owner's write before the next read, so the result does not depend on
    // timing.
    std::thread owner([&] { flag.turnOn(); });
    owner.join();
    EXPECT_TRUE(flag.discarded());
    // A second call must leave the flag on, which a toggle would not.
    flag.turnOn();
    EXPECT_TRUE(flag.discarded());
}

}  // namespace
}  // namespace velmor::transport
