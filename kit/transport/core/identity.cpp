/*
 * Derives device IDs and certificate fingerprints with SHA-256, builds the byte strings signed for
 * pairing and authentication, and wraps the P-256 key that signs them. Signer and verifier each
 * build the transcript from their own values, so a signature holds only if every field agrees. A
 * pairing transcript carries the public key it is checked with; an authentication transcript holds
 * only the device ID, so its verifier must supply the key. Errors from key import and signing are
 * rethrown as IdentityError.
 */
#include "kit/transport/core/identity.hpp"

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string_view>

#include "kit/protocol/big_endian.hpp"
#include "kit/protocol/reach_crypto.hpp"

namespace velmor::transport {

namespace {

// Shared by host and device; distinct from each other and from every other label of the system.
constexpr std::string_view pairingLabel = "velmor-device-pairing-v1";
constexpr std::string_view authLabel = "velmor-device-authentication-v1";
// Catches a slip in a label's length at compile time. With the closing zero byte the contexts are
// 25 and 32 bytes long.
static_assert(pairingLabel.size() == 24 && authLabel.size() == 31);

// The zero marks where the label ends, so a label that merely begins with another one still gives
// a different context.
std::vector<std::uint8_t> labelContext(std::string_view label) {
    std::vector<std::uint8_t> out(label.begin(), label.end());
    out.push_back(0);
    return out;
}

// High byte first, so 0x0102 is appended as 01 02 on any machine.
void appendU16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void append(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

DeviceID DeviceID::fromPublicKey(std::span<const std::uint8_t> publicKey) {
    const auto digest = protocol::ReachCrypto::sha256(publicKey);
    // Takes the first 16 of the digest's 32 bytes. fromBytes refuses only other lengths, so the
    // result can be dereferenced.
    return *fromBytes(std::span(digest).first(16));
}

std::optional<DeviceID> DeviceID::fromBytes(std::span<const std::uint8_t> bytes) noexcept {
    if (bytes.size() != 16) return std::nullopt;
    // The first eight bytes become high and the last eight low, both big-endian; bytes() reverses
    // this exactly.
    return DeviceID{protocol::loadBigEndian<std::uint64_t>(bytes.data()),
                    protocol::loadBigEndian<std::uint64_t>(bytes.data() + 8)};
}

std::array<std::uint8_t, 16> DeviceID::bytes() const noexcept {
    std::array<std::uint8_t, 16> out{};
    for (int i = 0; i < 8; ++i) {
        // At i = 0 the shift is 56 and takes the most significant byte; at i = 7 it is 0 and takes
        // the least.
        out[i] = static_cast<std::uint8_t>(high >> (56 - 8 * i));
        out[8 + i] = static_cast<std::uint8_t>(low >> (56 - 8 * i));
    }
    return out;
}

std::string DeviceID::description() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(32);
    for (auto b : bytes()) {
        // The high half of the byte comes first and zeros are kept, so 0x0A gives "0a" and the
        // text is always 32 characters long.
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 0xF]);
    }
    return text;
}

std::ostream& operator<<(std::ostream& out, const DeviceID& id) { return out << id.description(); }

std::optional<CertificateFingerprint> CertificateFingerprint::fromBytes(std::span<const std::uint8_t> bytes) noexcept {
    // Must come before the copy, which writes as many bytes as it is given into a fixed-size
    // array.
    if (bytes.size() != byteCount) return std::nullopt;
    std::array<std::uint8_t, byteCount> a{};
    std::copy(bytes.begin(), bytes.end(), a.begin());
    return CertificateFingerprint(a);
}

CertificateFingerprint CertificateFingerprint::fromCertificateDER(std::span<const std::uint8_t> der) {
    // The whole certificate is hashed, not just its key, so a reissued certificate has a new
    // fingerprint even if the key stays the same. The dereference relies on byteCount being the
    // digest's length.
    return *fromBytes(protocol::ReachCrypto::sha256(der));
}

IdentityError::IdentityError(Kind kind)
    : support::Error(kind == Kind::invalidKey ? "invalidKey" : "signingFailed"), kind_(kind) {}

const std::vector<std::uint8_t>& PairingTranscript::context() {
    // Built on the first call, which the language makes thread-safe, and kept for the life of the
    // program, so the returned reference stays valid.
    static const auto bytes = labelContext(pairingLabel);
    return bytes;
}

std::optional<PairingTranscript> PairingTranscript::make(std::uint16_t protocolVersion,
                                                         const CertificateFingerprint& hostFingerprint,
                                                         std::span<const std::uint8_t> token,
                                                         std::span<const std::uint8_t> publicKey) {
    // The fields are joined without length marks. Fixed sizes keep their boundaries unambiguous,
    // so other lengths give no transcript.
    if (token.size() != 16 || publicKey.size() != ClientIdentity::publicKeyByteCount) return std::nullopt;
    PairingTranscript t;
    t.bytes_.reserve(byteCount);
    // The order is context, version, fingerprint, token, key. It is part of what gets signed, so
    // changing it on one side makes the other side's signatures fail.
    append(t.bytes_, context());
    appendU16(t.bytes_, protocolVersion);
    append(t.bytes_, hostFingerprint.bytes());
    append(t.bytes_, token);
    append(t.bytes_, publicKey);
    // A copy of its own, so isSigned still works after the caller's buffer is gone.
    t.publicKey_.assign(publicKey.begin(), publicKey.end());
    return t;
}

bool PairingTranscript::isSigned(std::span<const std::uint8_t> signature) const {
    // Shows that the signer holds the private key for the public key in the transcript. The token
    // is covered by the signature, but whether it is acceptable is not decided here.
    return ClientIdentity::isValid(signature, bytes_, publicKey_);
}

const std::vector<std::uint8_t>& AuthTranscript::context() {
    static const auto bytes = labelContext(authLabel);
    return bytes;
}

std::optional<AuthTranscript> AuthTranscript::make(std::uint16_t protocolVersion,
                                                   const CertificateFingerprint& hostFingerprint,
                                                   const DeviceID& deviceID, std::span<const std::uint8_t> challenge) {
    // Checked for the same reason as the pairing fields: the challenge is appended without its
    // length.
    if (challenge.size() != challengeByteCount) return std::nullopt;
    AuthTranscript t;
    t.bytes_.reserve(byteCount);
    append(t.bytes_, context());
    appendU16(t.bytes_, protocolVersion);
    append(t.bytes_, hostFingerprint.bytes());
    append(t.bytes_, deviceID.bytes());
    append(t.bytes_, challenge);
    return t;
}

// Signing a fresh challenge ties the signature to one attempt, since a transcript with another
// challenge has different bytes.
std::vector<std::uint8_t> AuthTranscript::makeChallenge() { return protocol::ReachRandom::bytes(challengeByteCount); }

// The transcript does not compare the key with its device ID, so the caller must pass the key that
// belongs to that device.
bool AuthTranscript::isSigned(std::span<const std::uint8_t> publicKey, std::span<const std::uint8_t> signature) const {
    return ClientIdentity::isValid(signature, bytes_, publicKey);
}

ClientIdentity::ClientIdentity() : key_(protocol::P256SigningKey::generate()) {}

ClientIdentity ClientIdentity::fromRawRepresentation(std::span<const std::uint8_t> raw) {
    try {
        return ClientIdentity(protocol::P256SigningKey::fromRaw(raw));
    } catch (const protocol::P256Error&) {
        // Callers see only IdentityError for a rejected key; the details of the P-256 error are
        // not passed on.
        throw IdentityError(IdentityError::Kind::invalidKey);
    }
}

ClientIdentity ClientIdentity::fromX963Representation(std::span<const std::uint8_t> x963) {
    try {
        return ClientIdentity(protocol::P256SigningKey::fromX963(x963));
    } catch (const protocol::P256Error&) {
        throw IdentityError(IdentityError::Kind::invalidKey);
    }
}

std::vector<std::uint8_t> ClientIdentity::rawRepresentation() const {
    const auto raw = key_.rawRepresentation();
    return {raw.begin(), raw.end()};
}

std::vector<std::uint8_t> ClientIdentity::x963Representation() const {
    const auto x963 = key_.x963Representation();
    return {x963.begin(), x963.end()};
}

std::vector<std::uint8_t> ClientIdentity::publicKey() const {
    const auto& key = key_.publicKeyX963();
    return {key.begin(), key.end()};
}

// Uses the same derivation that anyone holding the public key can run, so both sides reach the
// same ID without sending it.
DeviceID ClientIdentity::deviceID() const { return DeviceID::fromPublicKey(key_.publicKeyX963()); }

std::vector<std::uint8_t> ClientIdentity::sign(std::span<const std::uint8_t> bytes) const {
    try {
        const auto signature = key_.sign(bytes);
        return {signature.begin(), signature.end()};
    } catch (const protocol::P256Error&) {
        throw IdentityError(IdentityError::Kind::signingFailed);
    }
}

std::vector<std::uint8_t> ClientIdentity::signature(const PairingTranscript& transcript) const {
    return sign(transcript.bytes());
}

std::vector<std::uint8_t> ClientIdentity::signature(const AuthTranscript& transcript) const {
    return sign(transcript.bytes());
}

bool ClientIdentity::isValidPublicKey(std::span<const std::uint8_t> publicKey) {
    return protocol::P256PublicKey::isValidX963(publicKey);
}

bool ClientIdentity::isValid(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> data,
                             std::span<const std::uint8_t> publicKey) {
    // Only the fixed-length raw form is accepted. A DER-encoded signature of another length is
    // answered with false before any verification.
    if (signature.size() != protocol::P256::rawSignatureBytes) return false;
    return protocol::p256IsValidSignature(signature, data, publicKey);
}

std::ostream& operator<<(std::ostream& out, const ClientIdentity& identity) { return out << identity.description(); }

}  // namespace velmor::transport
