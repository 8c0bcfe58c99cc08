/*
 * Covers the pairing code that a person reads on one end and types on the other, and the keys both
 * ends derive from it. A code is 10 bytes, shown as 16 symbols of five bits each; fromTyped turns
 * typed text back into a code or refuses it. TypedPairingKeys must come out alike from the typed
 * and the held code, and differ for another code. Two fixed codes that together use each of the 32
 * symbols once serve as shared samples.
 */
#include "kit/protocol/typed_pairing_code.hpp"

#include "kit/protocol/reach_crypto.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace velmor::protocol;

namespace {

// The fixed size of the result sets how much is read: two hex digits per byte, so the 10-byte code
// needs 20 digits.
TypedPairingCode::Bytes fromHex(std::string_view text) {
    TypedPairingCode::Bytes out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<std::uint8_t>(std::stoi(std::string(text.substr(2 * i, 2)), nullptr, 16));
    }
    return out;
}

// Symbols are cut from the most significant bit on. The bytes 00 44 are 00000 00001 00010 and one
// bit left over, giving the symbols 0, 1, 2; 84 65 in the next code starts 10000 10001 10010,
// which is 16, 17, 18.
const TypedPairingCode lowHalf(fromHex("00443214c74254b635cf"));   // symbol values 0..15
const TypedPairingCode highHalf(fromHex("84653a56d7c675be77df"));  // symbol values 16..31

}  // namespace

TEST(TypedPairingCode, DisplayForms) {
    struct Case {
        TypedPairingCode code;
        std::string symbols;
        std::string display;
    };
    TypedPairingCode::Bytes ones{};
    ones.fill(0xFF);
    // All-zero and all-one codes pin the two ends of the alphabet, 0 and Z. The two halves show
    // the rest in order and prove that I, L, O and U are left out.
    const std::vector<Case> cases = {
        {TypedPairingCode(TypedPairingCode::Bytes{}), "0000000000000000", "0000 0000 0000 0000"},
        {TypedPairingCode(ones), "ZZZZZZZZZZZZZZZZ", "ZZZZ ZZZZ ZZZZ ZZZZ"},
        {lowHalf, "0123456789ABCDEF", "0123 4567 89AB CDEF"},
        {highHalf, "GHJKMNPQRSTVWXYZ", "GHJK MNPQ RSTV WXYZ"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.code.symbols(), c.symbols);
        EXPECT_EQ(c.code.display(), c.display);
        EXPECT_EQ(TypedPairingCode::fromTyped(c.display), c.code) << c.display;
    }
}

TEST(TypedPairingCode, TypedTextsThatParse) {
    struct Case {
        std::string typed;
        TypedPairingCode expected;
    };
    const std::vector<Case> cases = {
        {"0123-4567-89ab-cdef", lowHalf},
        {"0123 4567 89AB CDEF", lowHalf},
        {"0123456789ABCDEF", lowHalf},
        {"  -0-1-2-3 4567--89 AbCd eF- ", lowHalf},
        {"o1234567 89abcdef", lowHalf},   // O read as 0
        {"OI23456789ABCDEF", lowHalf},    // I read as 1
        {"0l23456789ABCDEF", lowHalf},    // l read as 1
        {"ghjk-mnpq-rstv-wxyz", highHalf},
    };
    for (const auto& c : cases) {
        const auto parsed = TypedPairingCode::fromTyped(c.typed);
        // Must be an ASSERT, since the next line dereferences the result.
        ASSERT_TRUE(parsed) << c.typed;
        EXPECT_EQ(*parsed, c.expected) << c.typed;
    }
}

TEST(TypedPairingCode, TypedTextsThatAreRefused) {
    // Exactly 16 symbols must remain once spaces and hyphens are gone, and no other separator is
    // skipped. Look-alikes outside ASCII are refused, not folded to a plain digit or letter. The
    // literal with the accented E is split before F because a hex escape takes in as many hex
    // digits as follow, so F would become part of it.
    const std::vector<std::string> cases = {
        "",
        "0123 4567 89AB CDE",                    // 15 symbols
        "0123 4567 89AB CDEF 0",                 // 17 symbols
        "0123 4567 89AB CDEU",                   // U is not a symbol
        "0123 4567 89AB CDEu",
        "0123\t4567 89AB CDEF",                  // tab
        "0123 4567 89AB CDEF\n",                 // line break
        "0123_4567_89AB_CDEF",                   // other punctuation
        "0123 4567 89AB CDE\xEF\xBC\x91",        // full-width digit one
        "0123 4567 89AB CD\xC3\x89" "F",         // E with acute accent
        "0123 4567 89AB CDE\xFF",                // not UTF-8
    };
    for (const auto& typed : cases) EXPECT_FALSE(TypedPairingCode::fromTyped(typed)) << typed;
}

TEST(TypedPairingCode, BytesOfOtherLengthsAreRefusedAndRandomCodesRoundTrip) {
    EXPECT_FALSE(TypedPairingCode::fromBytes(std::vector<std::uint8_t>(9)));
    EXPECT_FALSE(TypedPairingCode::fromBytes(std::vector<std::uint8_t>(11)));
    EXPECT_TRUE(TypedPairingCode::fromBytes(std::vector<std::uint8_t>(10)));
    // With 80-bit codes, a repeat among twenty would point to a broken random source and not to
    // chance.
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        const auto code = TypedPairingCode::random();
        EXPECT_EQ(TypedPairingCode::fromTyped(code.display()), code);
        seen.insert(code.symbols());
    }
    EXPECT_EQ(seen.size(), 20u);
}

TEST(TypedPairingCode, CodeAndKeysPrintRedacted) {
    std::ostringstream out;
    // Streams the code and its derived keys together, since either one reaching a log would give
    // away the pairing.
    out << lowHalf << ' ' << TypedPairingKeys(lowHalf);
    EXPECT_EQ(out.str(), "TypedPairingCode(redacted) TypedPairingKeys(redacted)");
}

TEST(TypedPairingKeys, BothEndsAgreeAndOtherCodesDiffer) {
    // The device starts from typed text and the other end from raw bytes, so equal keys also show
    // that hyphens and lower case leave no trace in the derivation.
    const auto typedByDevice = TypedPairingCode::fromTyped("0123-4567-89ab-cdef");
    ASSERT_TRUE(typedByDevice);
    const TypedPairingKeys device(*typedByDevice);
    const TypedPairingKeys mac(lowHalf);
    EXPECT_EQ(device.token, mac.token);
    EXPECT_EQ(device.lookupSecret, mac.lookupSecret);
    EXPECT_EQ(device.lookup, mac.lookup);
    EXPECT_EQ(device.routeKey, mac.routeKey);
    EXPECT_EQ(device.seal, mac.seal);
    EXPECT_EQ(device.replyKey, mac.replyKey);

    // The rendezvous service derives the route key from the lookup secret alone, as it does for reach.
    const auto serviceRouteKey = ReachDerivation::routeKey(mac.lookupSecret);
    // Compares as many bytes as the service's key has, so mac.routeKey must be at least that long.
    EXPECT_TRUE(std::equal(serviceRouteKey.begin(), serviceRouteKey.end(), mac.routeKey.begin()));

    const TypedPairingKeys other(highHalf);
    EXPECT_NE(other.token, mac.token);
    EXPECT_NE(other.lookup, mac.lookup);
    EXPECT_NE(other.seal, mac.seal);
    // Two keys from one code must differ as well, or the two uses would share a key.
    EXPECT_NE(mac.seal, mac.replyKey);
}

TEST(TypedPairingCrypto, EqualityAndOpen) {
    const std::vector<std::uint8_t> a{1, 2}, abc{1, 2, 3}, empty;
    // Inputs of unequal length are unequal even when one begins with the other, and two empty
    // inputs are equal.
    EXPECT_FALSE(TypedPairingCrypto::equal(a, abc));
    EXPECT_TRUE(TypedPairingCrypto::equal(empty, empty));
    EXPECT_TRUE(TypedPairingCrypto::equal(std::span(abc).first(2), a));
    EXPECT_EQ(TypedPairingCrypto::randomBytes(0).size(), 0u);
    EXPECT_EQ(TypedPairingCrypto::randomBytes(12).size(), 12u);

    const std::vector<std::uint8_t> key(32, 7), nonce(12, 1), aad{9};
    const auto sealed = ReachCrypto::seal(key, nonce, abc, aad);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(TypedPairingCrypto::open(key, nonce, *sealed, aad), abc);
    // A nonce of 11 bytes instead of 12 gives an empty result, and so does a sealed text of 15
    // bytes, which is too short to hold even the 16-byte tag.
    EXPECT_FALSE(TypedPairingCrypto::open(key, std::vector<std::uint8_t>(11, 1), *sealed, aad));
    EXPECT_FALSE(TypedPairingCrypto::open(key, nonce, std::span(*sealed).first(15), aad));
}
