/*
 * Checks the hashing, key derivation and authenticated encryption wrappers against published
 * vectors, then the reach key derivations against those same wrappers. The derivation tests
 * compute their expected values with ReachCrypto itself, so they mean something only while the
 * vector tests pass. Sealed data is the ciphertext followed by a 16-byte tag. ReachCrypto answers
 * bad input with an empty result, while the key-holding classes throw std::invalid_argument from
 * their constructors when the key length is wrong. The encryption tests each build their own copy
 * of one shared vector struct, so no test can disturb another.
 */
#include "kit/protocol/reach_crypto.hpp"

#include "kit/protocol/reach_messages.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace velmor::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Joins hex digits in pairs and skips separators, so "0b 1" gives the single byte 0x0b: a last
// digit without a partner is dropped silently.
Bytes fromHex(std::string_view hex) {
    Bytes out;
    // Digits are 0 to 15, so -1 can mark that no first digit is waiting.
    int high = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;  // spaces, colons
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    return out;
}

// Copies the characters without a terminator, so hash and cipher inputs have exactly the length of
// the text.
Bytes ascii(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The parentheses choose the count-and-value constructor; braces would be read as a list of
// elements.
Bytes repeated(std::uint8_t value, std::size_t count) { return Bytes(count, value); }

TEST(ReachCryptoTest, HkdfWithEmptySaltAndInfoMatchesRfc5869Case3) {
    // This overload takes a label and no salt. The 42 bytes need two rounds of the expand step:
    // one whole 32-byte SHA-256 block and the first 10 bytes of a second.
    const auto okm = ReachCrypto::hkdf(repeated(0x0b, 22), "", 42);
    EXPECT_EQ(okm, fromHex("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d"
                           "9d201395faa4b61a96c8"));
}

TEST(ReachCryptoTest, HkdfWithSaltAndInfoMatchesRfc5869Case1) {
    // Salt comes before info. Both are byte ranges, so swapped arguments would still compile and
    // only the expected bytes would reveal it.
    const auto okm = ReachCrypto::hkdf(repeated(0x0b, 22), fromHex("000102030405060708090a0b0c"),
                                       fromHex("f0f1f2f3f4f5f6f7f8f9"), 42);
    EXPECT_EQ(okm, fromHex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"
                           "34007208d5b887185865"));
}

TEST(ReachCryptoTest, HkdfEmptySaltEqualsThirtyTwoZeroBytes) {
    const Bytes key = repeated(0x42, 32);
    const Bytes label = ascii("some label");
    // HMAC pads a short key with zeros to its 64-byte block, so an empty salt and 32 zero bytes
    // become the same key. The left side uses the text label overload, the right side the one with
    // an explicit salt.
    EXPECT_EQ(ReachCrypto::hkdf(key, "some label", 32), ReachCrypto::hkdf(key, repeated(0, 32), label, 32));
}

TEST(ReachCryptoTest, HmacAndSha256MatchPublishedVectors) {
    // RFC 4231 test case 2.
    EXPECT_EQ(ReachCrypto::hmac(ascii("Jefe"), ascii("what do ya want for nothing?")),
              fromHex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
    // FIPS 180-2 "abc" and the empty message.
    EXPECT_EQ(ReachCrypto::sha256(ascii("abc")),
              fromHex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    // An empty message is valid input with a fixed digest, not an error.
    EXPECT_EQ(ReachCrypto::sha256({}),
              fromHex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

TEST(ReachCryptoTest, HmacIsValidNeedsExactlyThirtyTwoMatchingBytes) {
    const Bytes key = ascii("Jefe");
    const Bytes message = ascii("what do ya want for nothing?");
    const Bytes code = ReachCrypto::hmac(key, message);
    Bytes longer = code;
    // The first 32 bytes still match, so a comparison that looked only at the expected length
    // would accept this one.
    longer.push_back(0);
    Bytes flipped = code;
    // Index 31 is the last byte of the code, and one changed bit there shows that the comparison
    // reaches the end.
    flipped[31] ^= 1;
    struct Case {
        const char* name;
        Bytes code;
        bool valid;
    };
    const Case cases[] = {
        {"exact", code, true},
        {"31 bytes", Bytes(code.begin(), code.end() - 1), false},
        {"33 bytes", longer, false},
        {"last bit flipped", flipped, false},
        {"empty", {}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReachCrypto::hmacIsValid(c.code, key, message), c.valid) << c.name;
    }
}

// One complete encryption example: a 32-byte key, a 12-byte nonce, 12 bytes of additional data and
// 114 bytes of plaintext.
struct Rfc8439 {
    Bytes key = fromHex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    Bytes nonce = fromHex("070000004041424344454647");
    Bytes aad = fromHex("50515253c0c1c2c3c4c5c6c7");
    Bytes plaintext = ascii(
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
        "sunscreen would be it.");
    // The first three pieces are 48 + 48 + 18 = 114 bytes of ciphertext, as long as the plaintext.
    // The last piece is the 16-byte tag, which makes 130 bytes in all.
    Bytes sealed = fromHex(
        "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
        "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
        "3ff4def08e4b7a9de576d26586cec64b6116"
        "1ae10b594f09e26a7e902ecbd0600691");
};

// Each direction is compared with fixed bytes instead of a round trip, so equal mistakes in
// sealing and opening cannot cancel out.
TEST(ReachCryptoTest, SealAndOpenMatchRfc8439Section282) {
    const Rfc8439 v;
    EXPECT_EQ(ReachCrypto::seal(v.key, v.nonce, v.plaintext, v.aad), v.sealed);
    EXPECT_EQ(ReachCrypto::open(v.key, v.nonce, v.sealed, v.aad), v.plaintext);
}

TEST(ReachCryptoTest, SealRefusesBadNonceAndKeyLengths) {
    const Rfc8439 v;
    struct Case {
        const char* name;
        Bytes key;
        Bytes nonce;
    };
    // Each case spoils one length and keeps the other input valid, so the refusal can be traced to
    // the nonce (12 bytes needed) or the key (32 bytes needed).
    const Case cases[] = {
        {"11-byte nonce", v.key, Bytes(11, 7)},
        {"13-byte nonce", v.key, Bytes(13, 7)},
        {"empty nonce", v.key, {}},
        {"31-byte key", Bytes(31, 1), v.nonce},
        {"33-byte key", Bytes(33, 1), v.nonce},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(ReachCrypto::seal(c.key, c.nonce, v.plaintext, v.aad)) << c.name;
        EXPECT_FALSE(ReachCrypto::open(c.key, c.nonce, v.sealed, v.aad)) << c.name;
    }
}

TEST(ReachCryptoTest, EmptyPlaintextSealsToTagAlone) {
    const Rfc8439 v;
    const auto sealed = ReachCrypto::seal(v.key, v.nonce, {}, v.aad);
    // Stops the test here on failure, because the next lines dereference the result.
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), 16u);
    // Success with nothing inside is a present but empty vector, which is distinct from the empty
    // result of a failed open.
    EXPECT_EQ(ReachCrypto::open(v.key, v.nonce, *sealed, v.aad), Bytes{});
}

TEST(ReachCryptoTest, OpenRejectsEveryTamperedPart) {
    const Rfc8439 v;
    struct Case {
        const char* name;
        Bytes sealed;
        Bytes aad;
        Bytes nonce;
    };
    // Takes the bytes by value, so the shared vector stays intact for the other cases.
    auto flip = [](Bytes b, std::size_t at) {
        b[at] ^= 0x01;
        return b;
    };
    // With 130 sealed bytes, size - 17 is index 113, the last ciphertext byte; the tag fills 114
    // to 129. The 15-byte case is shorter than a tag, so there is no ciphertext length to compute
    // from it.
    const Case cases[] = {
        {"aad byte", v.sealed, flip(v.aad, 3), v.nonce},
        {"ciphertext byte", flip(v.sealed, 0), v.aad, v.nonce},
        {"last ciphertext byte", flip(v.sealed, v.sealed.size() - 17), v.aad, v.nonce},
        {"tag byte", flip(v.sealed, v.sealed.size() - 1), v.aad, v.nonce},
        {"nonce byte", v.sealed, v.aad, flip(v.nonce, 11)},
        {"missing aad", v.sealed, {}, v.nonce},
        {"truncated", Bytes(v.sealed.begin(), v.sealed.end() - 1), v.aad, v.nonce},
        {"15 bytes", Bytes(v.sealed.begin(), v.sealed.begin() + 15), v.aad, v.nonce},
        {"empty", {}, v.aad, v.nonce},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(ReachCrypto::open(v.key, c.nonce, c.sealed, c.aad)) << c.name;
    }
}

TEST(ChaChaPolyKeyTest, ReusedContextSealsAndOpensInPlaceAndAlternates) {
    const Rfc8439 v;
    ChaChaPolyKey box(v.key);
    // A failed open in between must not disturb the following operations.
    for (int round = 0; round < 3; ++round) {
        Bytes buffer = v.plaintext;
        // The output needs room for the tag, 114 + 16 = 130 bytes. The growth must come before the
        // span below is taken, since a resize can move the storage.
        buffer.resize(v.plaintext.size() + 16);
        // Input and output start at the same address: the ciphertext overwrites the plaintext and
        // the tag lands behind it.
        ASSERT_TRUE(box.seal(v.nonce, v.aad, std::span(buffer).first(v.plaintext.size()), buffer));
        EXPECT_EQ(buffer, v.sealed);
        Bytes bad = v.sealed;
        bad[5] ^= 0x80;
        Bytes scratch(bad.size());
        // The failing open writes to a buffer of its own, so the good ciphertext is still there
        // for the next call.
        EXPECT_FALSE(box.open(v.nonce, v.aad, bad, scratch));
        // Opening in place leaves the plaintext in the first 114 bytes; the vector keeps its 130
        // bytes, so the comparison below cuts it.
        ASSERT_TRUE(box.open(v.nonce, v.aad, buffer, buffer));
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(v.plaintext.size())),
                  v.plaintext);
    }
    Bytes small(10);
    // Ten bytes cannot hold the 130 of output, and this is reported as false, not thrown.
    EXPECT_FALSE(box.seal(v.nonce, v.aad, v.plaintext, small));
    EXPECT_THROW(ChaChaPolyKey(Bytes(16)), std::invalid_argument);
}

TEST(ReachBytesTest, EqualityOverLengthsAndSlices) {
    const Bytes a{1, 2, 3, 4};
    const Bytes b{9, 1, 2, 3, 4};
    EXPECT_FALSE(ReachBytes::equal(Bytes{1, 2}, Bytes{1, 2, 3}));
    // Both slices hold 1, 2, 3 but start at different offsets, so contents are compared and not
    // positions.
    EXPECT_TRUE(ReachBytes::equal(std::span(a).first(3), std::span(b).subspan(1, 3)));
    EXPECT_TRUE(ReachBytes::equal(Bytes{}, Bytes{}));
    EXPECT_FALSE(ReachBytes::equal(Bytes{1, 2, 3}, Bytes{1, 2, 4}));
    EXPECT_FALSE(ReachBytes::equal(Bytes{0, 2, 3}, Bytes{1, 2, 3}));
}

TEST(ReachBytesTest, BigEndianIntegers) {
    EXPECT_EQ(ReachBytes::u32(0x01020304u), (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
    EXPECT_EQ(ReachBytes::u64(0x0102030405060708ull), (std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(ReachBytes::u64(~0ull), (std::array<std::uint8_t, 8>{255, 255, 255, 255, 255, 255, 255, 255}));
}

TEST(ReachRandomTest, GivesRequestedCountAndFreshBytes) {
    EXPECT_TRUE(ReachRandom::bytes(0).empty());
    std::set<Bytes> seen;
    for (int i = 0; i < 8; ++i) {
        const auto bytes = ReachRandom::bytes(16);
        EXPECT_EQ(bytes.size(), 16u);
        seen.insert(bytes);
    }
    // A set merges duplicates, so eight entries mean eight different results. A chance repeat
    // among 16-byte random values is too unlikely to matter.
    EXPECT_EQ(seen.size(), 8u);
}

TEST(ReachDerivationTest, KeysFollowTheirLabels) {
    const Bytes key = fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    const ReachDerivation derivation(key);
    EXPECT_EQ(derivation.knockKey(), ReachCrypto::hkdf(key, ReachDerivation::knockKeyLabel, 32));
    EXPECT_EQ(derivation.replyKey(), ReachCrypto::hkdf(key, ReachDerivation::replyKeyLabel, 32));
    EXPECT_EQ(derivation.reachKey(), key);
    // Both keys come from the same input key, so only the labels keep them apart.
    EXPECT_NE(derivation.knockKey(), derivation.replyKey());
    EXPECT_THROW(ReachDerivation(Bytes(31)), std::invalid_argument);
    EXPECT_TRUE(ReachDerivation(*ReachKey::fromBytes(key)) == derivation);

    const std::set<std::string_view> labels{ReachDerivation::knockKeyLabel, ReachDerivation::replyKeyLabel,
                                            ReachDerivation::voruSecretLabel, ReachDerivation::voruIDLabel,
                                            ReachDerivation::routeKeyLabel};
    // Equal labels would merge in the set and bring the count below five.
    EXPECT_EQ(labels.size(), 5u);
}

// Follows the chain from the long-lived key and a day to the daily secret, then from that secret
// to an ID and a route key, and from the route key to a tag.
TEST(ReachDerivationTest, DailySecretChain) {
    const Bytes key(32, 0x5a);
    const ReachDerivation derivation(key);
    // Day 0 mixes in four zero bytes after the label.
    Bytes message = ascii(ReachDerivation::voruSecretLabel);
    message.insert(message.end(), 4, 0);
    EXPECT_EQ(derivation.voruSecret(0), ReachCrypto::hmac(key, message));
    EXPECT_NE(derivation.voruSecret(20000), derivation.voruSecret(20001));
    EXPECT_EQ(derivation.voruSecret(20000), derivation.voruSecret(20000));

    const auto secret = derivation.voruSecret(20000);
    Bytes idInput = ascii(ReachDerivation::voruIDLabel);
    std::ranges::copy(secret, std::back_inserter(idInput));
    const auto digest = ReachCrypto::sha256(idInput);
    // The ID is the first 16 of the 32 digest bytes, over the label followed directly by the
    // secret.
    EXPECT_EQ(ReachDerivation::voruID(secret), Bytes(digest.begin(), digest.begin() + 16));

    const auto routeKey = ReachDerivation::routeKey(secret);
    EXPECT_EQ(routeKey.size(), 32u);
    // The input key is the daily secret and not the reach key, so the route key changes with the
    // day.
    EXPECT_EQ(routeKey, ReachCrypto::hkdf(secret, ReachDerivation::routeKeyLabel, 32));
    const Bytes header{1, 2, 3};
    const auto code = ReachCrypto::hmac(routeKey, header);
    EXPECT_EQ(ReachDerivation::routeTag(routeKey, header), Bytes(code.begin(), code.begin() + 16));
}

TEST(ReachDerivationTest, DaysMinutesAndWindows) {
    EXPECT_EQ(ReachDerivation::day(86'399'999), 0u);
    EXPECT_EQ(ReachDerivation::day(86'400'000), 1u);
    EXPECT_EQ(ReachDerivation::minute(59'999), 0u);
    EXPECT_EQ(ReachDerivation::minute(60'000), 1u);
    // The largest millisecond count is about 213.5 billion days, more than 32 bits hold, so the
    // day number keeps just the low 32 bits.
    EXPECT_EQ(ReachDerivation::day(~0ull), static_cast<std::uint32_t>(~0ull / 86'400'000ull));
    struct Case {
        std::uint64_t a, b, window;
        bool within;
    };
    // The distance counts in both directions and the limit is inclusive: 5 and 2 are 3 apart,
    // inside a window of 3 but outside 2. The rows with the largest value catch a wrapped
    // subtraction, where 0 minus the maximum would look like a distance of 1.
    const Case cases[] = {
        {5, 2, 3, true}, {2, 5, 3, true}, {5, 2, 2, false}, {2, 5, 2, false},
        {0, ~0ull, ~0ull, true}, {~0ull, 0, ~0ull - 1, false}, {7, 7, 0, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReachDerivation::withinWindow(c.a, c.b, c.window), c.within) << c.a << " " << c.b << " " << c.window;
    }
}

TEST(ReachDerivationTest, EqualityAndDescriptionNeverShowKeys) {
    const ReachDerivation a(Bytes(32, 0xab));
    const ReachDerivation b(Bytes(32, 0xab));
    Bytes other(32, 0xab);
    // The keys differ in their last byte alone, so equality has to look at all 32.
    other[31] = 0xac;
    const ReachDerivation c(other);
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a == c);
    std::ostringstream out;
    out << a;
    EXPECT_EQ(out.str(), "ReachDerivation(redacted)");
}

}  // namespace
}  // namespace velmor::protocol
