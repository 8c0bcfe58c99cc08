/*
 * Checks P-256 signing and verification against a published key and signature, then against
 * freshly generated keys. The fixed vector ties the results to the standard, which a
 * sign-then-verify round trip alone could not do, since two matching mistakes would cancel out.
 * The other tests feed in malformed public keys, scalars and key pairs and expect refusal: a false
 * result on the public side, a P256Error on the private side. The last one makes sure a signing
 * key does not print its secret.
 */
#include "kit/protocol/p256.hpp"

#include "tests/protocol/protocol_test_support.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using namespace velmor::protocol;

namespace {

using velmor::protocol::testing::hex;

// Takes the characters alone, without a terminating null, so bytes("") is a truly empty message.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// RFC 6979 A.2.5: the P-256 key and its deterministic SHA-256 signature over "sample".
const auto rfcScalar = hex("C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721");
// Uncompressed X9.63 form, 65 bytes: the tag 04, then X and Y with 32 bytes each.
const auto rfcPublic = hex(
    "04"
    "60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6"
    "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299");
// The raw 64-byte form, r followed by s, each 32 bytes big-endian; it is not DER.
const auto rfcSignature = hex(
    "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716"
    "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8");

}  // namespace

TEST(P256, RawScalarGivesKnownPublicKeyAndRoundTrips) {
    // Only the scalar goes in, so a matching public key proves that the point was computed from
    // it.
    const auto key = P256SigningKey::fromRaw(rfcScalar);
    EXPECT_EQ(std::vector<std::uint8_t>(key.publicKeyX963().begin(), key.publicKeyX963().end()), rfcPublic);
    const auto raw = key.rawRepresentation();
    EXPECT_EQ(std::vector<std::uint8_t>(raw.begin(), raw.end()), rfcScalar);

    const auto x963 = key.x963Representation();
    // The private X9.63 form is the public key with the scalar appended: 65 + 32 = 97 bytes.
    std::vector<std::uint8_t> expected = rfcPublic;
    expected.insert(expected.end(), rfcScalar.begin(), rfcScalar.end());
    EXPECT_EQ(std::vector<std::uint8_t>(x963.begin(), x963.end()), expected);
    EXPECT_EQ(P256SigningKey::fromX963(x963).publicKeyX963(), key.publicKeyX963());
}

TEST(P256, KnownSignatureVerifiesAndAnyChangeFails) {
    const auto pub = P256PublicKey::fromX963(rfcPublic);
    ASSERT_TRUE(pub);
    EXPECT_TRUE(pub->isValidSignature(rfcSignature, bytes("sample")));
    EXPECT_TRUE(p256IsValidSignature(rfcSignature, bytes("sample"), rfcPublic));
    EXPECT_FALSE(pub->isValidSignature(rfcSignature, bytes("samplf")));
    // First and last byte of r (0 and 31) and of s (32 and 63), so that a verifier which ignored
    // either half or its edges would be caught.
    for (std::size_t index : {0u, 31u, 32u, 63u}) {
        auto tampered = rfcSignature;
        tampered[index] ^= 0x01;
        EXPECT_FALSE(pub->isValidSignature(tampered, bytes("sample"))) << index;
    }
    // The length must be exactly 64. One byte less and one more are both refused, even though the
    // longer one begins with the valid signature.
    auto shortSig = rfcSignature;
    shortSig.pop_back();
    EXPECT_FALSE(pub->isValidSignature(shortSig, bytes("sample")));
    auto longSig = rfcSignature;
    longSig.push_back(0);
    EXPECT_FALSE(pub->isValidSignature(longSig, bytes("sample")));
    // ECDSA requires r and s to lie between 1 and the group order minus 1, so zeros must fail
    // before any curve arithmetic can give them meaning.
    EXPECT_FALSE(pub->isValidSignature(std::vector<std::uint8_t>(64, 0), bytes("sample")));
}

TEST(P256, GeneratedKeySignsAndOnlyItsPublicKeyVerifies) {
    const auto key = P256SigningKey::generate();
    const auto other = P256SigningKey::generate();
    EXPECT_NE(key.publicKeyX963(), other.publicKeyX963());
    // Covers an empty message, a short one and one that spans many SHA-256 blocks. Nothing here
    // compares signature bytes, so the test holds whether or not signing is deterministic.
    for (const auto& message : {bytes(""), bytes("hello"), std::vector<std::uint8_t>(5000, 0xAB)}) {
        const auto sig = key.sign(message);
        EXPECT_TRUE(key.publicKey().isValidSignature(sig, message));
        EXPECT_FALSE(other.publicKey().isValidSignature(sig, message));
    }
    const auto again = P256SigningKey::fromRaw(key.rawRepresentation());
    EXPECT_EQ(again.publicKeyX963(), key.publicKeyX963());
}

TEST(P256, PublicKeyFormsThatAreRefused) {
    auto offCurve = rfcPublic;
    // Changes the low bit of Y, the last byte. For a given X only Y and its negative are on the
    // curve, and this value is neither.
    offCurve[64] ^= 0x01;
    auto compressedTag = rfcPublic;
    compressedTag[0] = 0x02;
    // A correct compressed encoding of the same point: 33 bytes, with tag 03 because Y ends in
    // 0x99 and is odd. It is refused for its form, not for its point.
    std::vector<std::uint8_t> compressed(rfcPublic.begin(), rfcPublic.begin() + 33);
    compressed[0] = 0x03;
    // The point (0, 0) does not satisfy the P-256 equation, so a right length and tag are not
    // enough.
    auto zeroPoint = std::vector<std::uint8_t>(65, 0);
    zeroPoint[0] = 0x04;
    const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> cases = {
        {"empty", {}},
        {"64 bytes", std::vector<std::uint8_t>(rfcPublic.begin() + 1, rfcPublic.end())},
        {"66 bytes", [] { auto v = rfcPublic; v.push_back(0); return v; }()},
        {"compressed", compressed},
        {"hybrid-looking tag on 65 bytes", compressedTag},
        {"off the curve", offCurve},
        {"all zero coordinates", zeroPoint},
    };
    for (const auto& [name, candidate] : cases) {
        EXPECT_FALSE(P256PublicKey::isValidX963(candidate)) << name;
        // Verification must refuse the key by itself, without relying on the caller to have asked
        // isValidX963 first.
        EXPECT_FALSE(p256IsValidSignature(rfcSignature, bytes("sample"), candidate)) << name;
    }
    EXPECT_TRUE(P256PublicKey::isValidX963(rfcPublic));
}

TEST(P256, PrivateScalarsThatAreRefused) {
    // Valid scalars run from 1 to the order minus 1. The refused values lie just outside that
    // range, far above it or at a wrong length, and the two accepted at the end are its exact
    // limits.
    const auto order = hex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
    auto orderMinusOne = order;
    // The last byte is 0x51, so this gives 0x50 without a borrow from the byte before.
    orderMinusOne.back() -= 1;
    const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> cases = {
        {"zero", std::vector<std::uint8_t>(32, 0)},
        {"the group order", order},
        {"all ones", std::vector<std::uint8_t>(32, 0xFF)},
        {"31 bytes", std::vector<std::uint8_t>(rfcScalar.begin() + 1, rfcScalar.end())},
        {"33 bytes", [] { auto v = rfcScalar; v.push_back(1); return v; }()},
    };
    for (const auto& [name, scalar] : cases) {
        try {
            P256SigningKey::fromRaw(scalar);
            // Reached only if fromRaw did not throw. The failure is non-fatal, so the remaining
            // cases still run.
            ADD_FAILURE() << name << " was accepted";
        } catch (const P256Error& error) {
            EXPECT_EQ(error.kind(), P256Error::Kind::invalidKey) << name;
        }
    }
    EXPECT_NO_THROW(P256SigningKey::fromRaw(orderMinusOne));
    std::vector<std::uint8_t> one(32, 0);
    one.back() = 1;
    EXPECT_NO_THROW(P256SigningKey::fromRaw(one));
}

TEST(P256, X963PrivateFormRefusesMismatchedPair) {
    const auto a = P256SigningKey::generate();
    const auto b = P256SigningKey::generate();
    auto mixed = a.x963Representation();
    const auto bScalar = b.rawRepresentation();
    // The scalar starts at byte 65, after the public key. The result has a valid point and a valid
    // scalar that don't belong together, which only recomputing the public key can reveal.
    std::copy(bScalar.begin(), bScalar.end(), mixed.begin() + 65);
    EXPECT_THROW(P256SigningKey::fromX963(mixed), P256Error);

    auto badTag = a.x963Representation();
    badTag[0] = 0x02;
    EXPECT_THROW(P256SigningKey::fromX963(badTag), P256Error);
    const auto good = a.x963Representation();
    // One byte short of the full 97.
    EXPECT_THROW(P256SigningKey::fromX963(std::span(good).first(96)), P256Error);
}

TEST(P256, SigningKeyDescribesItselfRedacted) {
    const auto key = P256SigningKey::fromRaw(rfcScalar);
    std::ostringstream out;
    // The stream operator and description() are separate ways for a key to reach a log, so both
    // must hide the scalar.
    out << key;
    EXPECT_EQ(out.str(), "P256SigningKey(redacted)");
    EXPECT_EQ(key.description(), "P256SigningKey(redacted)");
}
