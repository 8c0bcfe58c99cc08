/*
 * Checks the standard and URL base64 coders in both directions with known spellings, refused ones
 * and a large round trip. Decoding is held to one spelling for each byte string; the others have
 * to give nullopt.
 */
#include "kit/support/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmor::support {
namespace {

std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

struct Spelling {
    const char* plain;
    const char* standard;
    const char* url;
};

TEST(Base64Test, WritesAndReadsTheKnownSpellings) {
    // In the last case the bytes fb ff split into the six-bit values 62, 63 and 60, which reaches
    // both characters in which the alphabets differ.
    for (const Spelling& c : {Spelling{"", "", ""}, Spelling{"f", "Zg==", "Zg"}, Spelling{"fo", "Zm8=", "Zm8"},
                              Spelling{"foo", "Zm9v", "Zm9v"}, Spelling{"foob", "Zm9vYg==", "Zm9vYg"},
                              Spelling{"fooba", "Zm9vYmE=", "Zm9vYmE"}, Spelling{"foobar", "Zm9vYmFy", "Zm9vYmFy"},
                              Spelling{"\xfb\xff", "+/8=", "-_8"}}) {
        SCOPED_TRACE(c.standard);
        EXPECT_EQ(base64(bytesOf(c.plain)), c.standard);
        EXPECT_EQ(base64URL(bytesOf(c.plain)), c.url);
        EXPECT_EQ(fromBase64(c.standard), bytesOf(c.plain));
        EXPECT_EQ(fromBase64URL(c.url), bytesOf(c.plain));
    }
}

TEST(Base64Test, RefusesEveryOtherSpelling) {
    // "Zh==" has the right length but leaves the bits 0001 over after its one byte; they must be
    // zero, as in "Zg==".
    for (const char* text : {"Zg", "Zg=", "Zh==", "Zm9=", "Z===", "====", "Zg==Zg==", "Zm9v\n", " Zm9v", "-_8=",
                             "Zm9vYg=a"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(fromBase64(text), std::nullopt);
    }
    for (const char* text : {"Zg==", "Zh", "Zm9", "Z", "+/8", "Zm 9"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(fromBase64URL(text), std::nullopt);
    }
}

// Long enough to cross the pieces the block coder is fed in.
TEST(Base64Test, LongInputRoundTrips) {
    // 7340033 bytes are two more than a multiple of three, so the text ends in one "=" and has
    // 9786712 characters.
    std::vector<std::uint8_t> bytes(7 * 1024 * 1024 + 1);
    // The shifted term breaks the 256-byte repeat of i * 131, so that misplaced pieces show.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
    const auto text = base64(bytes);
    EXPECT_EQ(text.size(), 4 * ((bytes.size() + 2) / 3));
    EXPECT_EQ(fromBase64(text), bytes);
    EXPECT_EQ(fromBase64URL(base64URL(bytes)), bytes);
}

}  // namespace
}  // namespace velmor::support
