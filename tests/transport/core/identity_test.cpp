/*
 * Checks the identity types as a chain. A key pair yields a public key, the digest of that key
 * yields the device ID, and a transcript packs version, certificate fingerprint and token or
 * challenge at fixed offsets. The key pair signs the transcript, and the transcript or the static
 * check accepts or refuses the signature. Layouts are compared byte for byte because both ends
 * must build identical bytes for a signature to verify. Malformed input shows up as an empty
 * optional or false, except for saved private keys, which throw IdentityError.
 */
#include "kit/transport/core/identity.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <numeric>
#include <sstream>

namespace velmor::transport {
namespace {

// Neighbouring bytes differ, so a field that is shifted, reversed or cut shows up in a comparison,
// which a constant fill would hide. Values wrap past 0xFF because the counter is a byte.
std::vector<std::uint8_t> countingFrom(std::size_t n, std::uint8_t first) {
    std::vector<std::uint8_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

// The dereference relies on 32 being the one length that fromBytes accepts; first alone tells two
// fingerprints apart.
CertificateFingerprint fingerprintFrom(std::uint8_t first) { return *CertificateFingerprint::fromBytes(countingFrom(32, first)); }

// A fixed key so that the layouts below are the same in every run.
ClientIdentity fixedIdentity() { return ClientIdentity::fromRawRepresentation(std::vector<std::uint8_t>(32, 0x11)); }

// Lengths one below and one above 16 are refused, so an ID is neither padded nor cut to fit.
TEST(DeviceID, BytesTextAndDerivation) {
    EXPECT_FALSE(DeviceID::fromBytes(countingFrom(15, 0)));
    EXPECT_FALSE(DeviceID::fromBytes(countingFrom(17, 0)));
    auto raw = countingFrom(16, 0x0A);
    const auto id = DeviceID::fromBytes(raw);
    ASSERT_TRUE(id);
    // The halves are read big-endian: bytes 0 to 7 (0A to 11) form high and bytes 8 to 15 (12 to
    // 19) form low, so the hex text reads in the same order as the raw bytes.
    EXPECT_EQ(id->high, 0x0A0B0C0D0E0F1011ULL);
    EXPECT_EQ(id->low, 0x1213141516171819ULL);
    const auto bytes = id->bytes();
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), raw);
    EXPECT_EQ(id->description(), "0a0b0c0d0e0f10111213141516171819");
}

// The expected ID is computed independently with OpenSSL: SHA-256 over the encoded public key,
// keeping the first 16 of the 32 digest bytes.
TEST(DeviceID, FromPublicKeyIsTheDigestHead) {
    const auto key = fixedIdentity().publicKey();
    std::uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(key.data(), key.size(), digest);
    EXPECT_EQ(DeviceID::fromPublicKey(key), DeviceID::fromBytes(std::span(digest, 16)));
    EXPECT_EQ(fixedIdentity().deviceID(), DeviceID::fromPublicKey(key));
}

TEST(CertificateFingerprint, OnlyThirtyTwoBytes) {
    EXPECT_FALSE(CertificateFingerprint::fromBytes(countingFrom(31, 0)));
    EXPECT_FALSE(CertificateFingerprint::fromBytes(countingFrom(33, 0)));
    // Unlike the device ID, a fingerprint keeps the whole digest. The input needs no valid
    // certificate structure, as the bytes are hashed as they stand.
    const auto der = countingFrom(100, 7);
    std::uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(der.data(), der.size(), digest);
    EXPECT_EQ(CertificateFingerprint::fromCertificateDER(der), CertificateFingerprint::fromBytes(std::span(digest, 32)));
}

// The offsets add up as 24 label bytes, 1 zero, 2 version, 32 fingerprint, 16 token and 65 key
// bytes, 140 in all. Changing a width or the order changes what is signed, so signatures made over
// the old layout stop verifying.
TEST(PairingTranscript, LayoutByteForByte) {
    const auto identity = fixedIdentity();
    const auto key = identity.publicKey();
    const auto token = countingFrom(16, 0xA0);
    const auto t = PairingTranscript::make(0x0102, fingerprintFrom(0x40), token, key);
    ASSERT_TRUE(t);
    const auto& b = t->bytes();
    ASSERT_EQ(b.size(), 140u);
    const std::string label = "velmor-device-pairing-v1";
    EXPECT_EQ(std::string(b.begin(), b.begin() + 24), label);
    // The zero byte ends the label and belongs to context(), which is therefore 25 bytes long.
    EXPECT_EQ(b[24], 0);
    EXPECT_EQ(PairingTranscript::context(), std::vector<std::uint8_t>(b.begin(), b.begin() + 25));
    // Version 0x0102 has two different bytes, so this proves big-endian order; version 1 would not
    // tell a swapped pair from a wrong value as clearly.
    EXPECT_EQ(b[25], 0x01);
    EXPECT_EQ(b[26], 0x02);
    EXPECT_EQ(std::vector<std::uint8_t>(b.begin() + 27, b.begin() + 59), countingFrom(32, 0x40));
    EXPECT_EQ(std::vector<std::uint8_t>(b.begin() + 59, b.begin() + 75), token);
    EXPECT_EQ(std::vector<std::uint8_t>(b.begin() + 75, b.end()), key);
    EXPECT_EQ(t->publicKey(), key);

    // The token must be exactly 16 bytes, and a public key one byte short of 65 is refused too.
    // Fixed widths keep every later offset valid without length fields.
    EXPECT_FALSE(PairingTranscript::make(1, fingerprintFrom(0), countingFrom(15, 0), key));
    EXPECT_FALSE(PairingTranscript::make(1, fingerprintFrom(0), countingFrom(17, 0), key));
    EXPECT_FALSE(PairingTranscript::make(1, fingerprintFrom(0), token, std::span(key).first(64)));
}

// Here the parts are 31 label bytes, 1 zero, 2 version, 32 fingerprint, 16 device ID and 32
// challenge bytes, 114 in all. The public key is not included; the device ID stands for it.
TEST(AuthTranscript, LayoutByteForByte) {
    const auto id = *DeviceID::fromBytes(countingFrom(16, 0x60));
    const auto challenge = countingFrom(32, 0x80);
    const auto t = AuthTranscript::make(1, fingerprintFrom(0x40), id, challenge);
    ASSERT_TRUE(t);
    const auto& b = t->bytes();
    ASSERT_EQ(b.size(), 114u);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 31), "velmor-device-authentication-v1");
    EXPECT_EQ(b[31], 0);
    EXPECT_EQ(AuthTranscript::context(), std::vector<std::uint8_t>(b.begin(), b.begin() + 32));
    EXPECT_EQ(b[32], 0x00);
    EXPECT_EQ(b[33], 0x01);
    EXPECT_EQ(std::vector<std::uint8_t>(b.begin() + 34, b.begin() + 66), countingFrom(32, 0x40));
    EXPECT_EQ(std::vector<std::uint8_t>(b.begin() + 66, b.begin() + 82), countingFrom(16, 0x60));
    EXPECT_EQ(std::vector<std::uint8_t>(b.begin() + 82, b.end()), challenge);

    EXPECT_FALSE(AuthTranscript::make(1, fingerprintFrom(0), id, countingFrom(31, 0)));
    EXPECT_FALSE(AuthTranscript::make(1, fingerprintFrom(0), id, countingFrom(33, 0)));
    EXPECT_NE(PairingTranscript::context(), std::vector<std::uint8_t>(AuthTranscript::context().begin(),
                                                                      AuthTranscript::context().begin() + 25));
}

// The size matches the 32 bytes AuthTranscript::make demands. Two draws must differ, since a
// repeated challenge would let an old signature be used again.
TEST(AuthTranscript, ChallengesAreFresh) {
    const auto a = AuthTranscript::makeChallenge();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, AuthTranscript::makeChallenge());
}

TEST(ClientIdentity, PairingProofVerifiesAndRefusesEveryTamper) {
    const ClientIdentity device;
    const auto token = countingFrom(16, 1);
    const auto t = *PairingTranscript::make(1, fingerprintFrom(0x40), token, device.publicKey());
    const auto signature = device.signature(t);
    ASSERT_EQ(signature.size(), 64u);
    // No key is passed because a pairing transcript carries the public key it is checked against;
    // an authentication transcript has to be given one.
    EXPECT_TRUE(t.isSigned(signature));

    // Another host's fingerprint, another version, another key.
    EXPECT_FALSE(PairingTranscript::make(1, fingerprintFrom(0x41), token, device.publicKey())->isSigned(signature));
    EXPECT_FALSE(PairingTranscript::make(2, fingerprintFrom(0x40), token, device.publicKey())->isSigned(signature));
    const ClientIdentity other;
    EXPECT_FALSE(PairingTranscript::make(1, fingerprintFrom(0x40), token, other.publicKey())->isSigned(signature));

    // Every single flipped byte of the signature or the transcript fails.
    for (std::size_t i = 0; i < signature.size(); ++i) {
        // A new copy on each pass keeps exactly one byte wrong at a time.
        auto bad = signature;
        bad[i] ^= 0x01;
        EXPECT_FALSE(t.isSigned(bad)) << "signature byte " << i;
    }
    for (std::size_t i = 0; i < t.bytes().size(); ++i) {
        // The altered bytes go straight to the static check, since make() would only build a
        // well-formed transcript. The device's real key is still passed, so flips in the
        // transcript's own key field, bytes 75 to 139, must fail as changed message data.
        auto bytes = t.bytes();
        bytes[i] ^= 0x80;
        EXPECT_FALSE(ClientIdentity::isValid(signature, bytes, device.publicKey())) << "transcript byte " << i;
    }
}

TEST(ClientIdentity, AuthProofIsBoundToItsLabelAndHost) {
    const ClientIdentity device;
    const auto challenge = AuthTranscript::makeChallenge();
    const auto t = *AuthTranscript::make(1, fingerprintFrom(0x40), device.deviceID(), challenge);
    const auto signature = device.signature(t);
    EXPECT_TRUE(t.isSigned(device.publicKey(), signature));
    EXPECT_FALSE(AuthTranscript::make(1, fingerprintFrom(0x50), device.deviceID(), challenge)
                     ->isSigned(device.publicKey(), signature));
    // A default-constructed identity has a new key pair, so this is a different device checking
    // the same signature.
    EXPECT_FALSE(t.isSigned(ClientIdentity().publicKey(), signature));

    // A pairing signature never passes as an authentication signature.
    const auto pairing = *PairingTranscript::make(1, fingerprintFrom(0x40), countingFrom(16, 1), device.publicKey());
    EXPECT_FALSE(t.isSigned(device.publicKey(), device.signature(pairing)));
}

TEST(ClientIdentity, MalformedKeysAndSignaturesAreRefused) {
    const ClientIdentity device;
    const auto data = countingFrom(10, 0);
    const auto sig = device.signature(*AuthTranscript::make(1, fingerprintFrom(0), device.deviceID(), countingFrom(32, 0)));
    // Cutting the key to the prefix and X and setting the prefix to 0x02 gives the standard
    // compressed point form. It is refused all the same: 65-byte uncompressed keys are the one
    // accepted encoding.
    auto compressed = device.publicKey();
    compressed.resize(33);
    compressed[0] = 0x02;
    EXPECT_FALSE(ClientIdentity::isValid(sig, data, compressed));
    EXPECT_FALSE(ClientIdentity::isValid(std::span(sig).first(63), data, device.publicKey()));
    EXPECT_FALSE(ClientIdentity::isValidPublicKey(compressed));
    EXPECT_TRUE(ClientIdentity::isValidPublicKey(device.publicKey()));
    // Byte 64 is the last byte of Y. Length and prefix remain right, so the refusal has to come
    // from checking that the point lies on the curve.
    auto offCurve = device.publicKey();
    offCurve[64] ^= 1;
    EXPECT_FALSE(ClientIdentity::isValidPublicKey(offCurve));

    // A private scalar must lie between 1 and the group order minus 1. Zero is below that range,
    // 32 bytes of 0xFF are above it, and the last value has the wrong length.
    for (const auto& bad : {std::vector<std::uint8_t>(32, 0), std::vector<std::uint8_t>(32, 0xFF),
                            std::vector<std::uint8_t>(31, 1)}) {
        // The explicit try block allows the error's kind to be checked, and ADD_FAILURE catches
        // the case where nothing is thrown.
        try {
            ClientIdentity::fromRawRepresentation(bad);
            ADD_FAILURE() << "accepted an invalid scalar";
        } catch (const IdentityError& e) {
            EXPECT_EQ(e.kind(), IdentityError::Kind::invalidKey);
        }
    }
    // The length is right at 97 bytes, but the first byte is 0 and not the 0x04 of an uncompressed
    // point, so the content is what gets refused.
    EXPECT_THROW(ClientIdentity::fromX963Representation(countingFrom(97, 0)), IdentityError);
}

TEST(ClientIdentity, SavedFormsRoundTripAndNothingPrintsTheKey) {
    const ClientIdentity device;
    const auto fromRaw = ClientIdentity::fromRawRepresentation(device.rawRepresentation());
    const auto fromX963 = ClientIdentity::fromX963Representation(device.x963Representation());
    EXPECT_EQ(fromRaw.publicKey(), device.publicKey());
    EXPECT_EQ(fromRaw.deviceID(), device.deviceID());
    EXPECT_EQ(fromX963.publicKey(), device.publicKey());
    EXPECT_EQ(device.rawRepresentation().size(), 32u);
    // The X9.63 form is the 65-byte public key followed by the 32-byte private scalar.
    EXPECT_EQ(device.x963Representation().size(), 97u);
    EXPECT_EQ(device.publicKey().size(), 65u);
    std::ostringstream out;
    // Streaming an identity must give fixed text, so a log line cannot leak the private key.
    out << device;
    EXPECT_EQ(out.str(), "ClientIdentity(redacted)");
}

}  // namespace
}  // namespace velmor::transport
