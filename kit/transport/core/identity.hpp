#pragma once
// Who a device is: its identifier, the host certificate it trusts, its P-256 key, and the exact bytes it
// signs to prove it holds that key when pairing and when authenticating.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "kit/protocol/big_endian.hpp"
#include "kit/protocol/p256.hpp"
#include "kit/support/error.hpp"

namespace velmor::transport {

// A device's 16-byte identifier: the first 16 bytes of SHA-256 over its x9.63 public key.
struct DeviceID {
    std::uint64_t high = 0;  // bytes 0-7, big-endian
    std::uint64_t low = 0;   // bytes 8-15, big-endian

    static DeviceID fromPublicKey(std::span<const std::uint8_t> publicKey);
    // Exactly 16 bytes; nothing otherwise.
    static std::optional<DeviceID> fromBytes(std::span<const std::uint8_t> bytes) noexcept;

    std::array<std::uint8_t, 16> bytes() const noexcept;
    // 32 lower-case hexadecimal digits.
    std::string description() const;

    friend bool operator==(const DeviceID&, const DeviceID&) = default;
    friend auto operator<=>(const DeviceID&, const DeviceID&) = default;
};
std::ostream& operator<<(std::ostream& out, const DeviceID& id);

// The SHA-256 digest of a host certificate's DER bytes; always 32 bytes.
class CertificateFingerprint {
public:
    static constexpr std::size_t byteCount = 32;

    // All zeros: a placeholder that matches no certificate in practice.
    CertificateFingerprint() = default;
    static std::optional<CertificateFingerprint> fromBytes(std::span<const std::uint8_t> bytes) noexcept;
    static CertificateFingerprint fromCertificateDER(std::span<const std::uint8_t> der);

    const std::array<std::uint8_t, byteCount>& bytes() const noexcept { return bytes_; }

    friend bool operator==(const CertificateFingerprint&, const CertificateFingerprint&) = default;

private:
    explicit CertificateFingerprint(const std::array<std::uint8_t, byteCount>& bytes) : bytes_(bytes) {}
    std::array<std::uint8_t, byteCount> bytes_{};
};

// Failures of key import and signing.
class IdentityError : public support::Error {
public:
    enum class Kind : std::uint8_t { invalidKey, signingFailed };
    explicit IdentityError(Kind kind);
    Kind kind() const noexcept { return kind_; }
    friend bool operator==(const IdentityError& a, const IdentityError& b) noexcept { return a.kind_ == b.kind_; }

private:
    Kind kind_;
};

// The bytes a device signs to pair: label, 0, protocol version, host fingerprint, pairing token and the
// device's own public key (140 bytes). Keeps the public key that must have signed it.
class PairingTranscript {
public:
    static constexpr std::size_t byteCount = 140;
    // The domain-separation label followed by its zero byte.
    static const std::vector<std::uint8_t>& context();

    // Nothing unless the token has 16 bytes and the public key 65.
    static std::optional<PairingTranscript> make(std::uint16_t protocolVersion,
                                                 const CertificateFingerprint& hostFingerprint,
                                                 std::span<const std::uint8_t> token,
                                                 std::span<const std::uint8_t> publicKey);

    const std::vector<std::uint8_t>& bytes() const noexcept { return bytes_; }
    const std::vector<std::uint8_t>& publicKey() const noexcept { return publicKey_; }
    bool isSigned(std::span<const std::uint8_t> signature) const;

    friend bool operator==(const PairingTranscript&, const PairingTranscript&) = default;

private:
    PairingTranscript() = default;
    std::vector<std::uint8_t> bytes_;
    std::vector<std::uint8_t> publicKey_;
};

// The bytes a paired device signs to authenticate: label, 0, protocol version, host fingerprint, its
// DeviceID and the host's 32-byte challenge (114 bytes).
class AuthTranscript {
public:
    static constexpr std::size_t byteCount = 114;
    static constexpr std::size_t challengeByteCount = 32;
    static const std::vector<std::uint8_t>& context();

    // Nothing unless the challenge has 32 bytes.
    static std::optional<AuthTranscript> make(std::uint16_t protocolVersion,
                                              const CertificateFingerprint& hostFingerprint, const DeviceID& deviceID,
                                              std::span<const std::uint8_t> challenge);
    // 32 fresh bytes from the system's secure generator.
    static std::vector<std::uint8_t> makeChallenge();

    const std::vector<std::uint8_t>& bytes() const noexcept { return bytes_; }
    bool isSigned(std::span<const std::uint8_t> publicKey, std::span<const std::uint8_t> signature) const;

    friend bool operator==(const AuthTranscript&, const AuthTranscript&) = default;

private:
    AuthTranscript() = default;
    std::vector<std::uint8_t> bytes_;
};

// The device's P-256 signing key. Prints only as "ClientIdentity(redacted)".
class ClientIdentity {
public:
    static constexpr std::size_t publicKeyByteCount = 65;

    // A new random key.
    ClientIdentity();
    // From the 32-byte private scalar; throws IdentityError(invalidKey).
    static ClientIdentity fromRawRepresentation(std::span<const std::uint8_t> raw);
    // From the 97-byte x9.63 private form; throws IdentityError(invalidKey).
    static ClientIdentity fromX963Representation(std::span<const std::uint8_t> x963);

    std::vector<std::uint8_t> rawRepresentation() const;
    std::vector<std::uint8_t> x963Representation() const;
    std::vector<std::uint8_t> publicKey() const;
    DeviceID deviceID() const;

    // Raw 64-byte r||s ECDSA signatures over SHA-256 of the transcript; throws IdentityError(signingFailed).
    std::vector<std::uint8_t> signature(const PairingTranscript& transcript) const;
    std::vector<std::uint8_t> signature(const AuthTranscript& transcript) const;

    static bool isValidPublicKey(std::span<const std::uint8_t> publicKey);
    static bool isValid(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> data,
                        std::span<const std::uint8_t> publicKey);

    std::string description() const { return "ClientIdentity(redacted)"; }

private:
    explicit ClientIdentity(protocol::P256SigningKey key) : key_(std::move(key)) {}
    std::vector<std::uint8_t> sign(std::span<const std::uint8_t> bytes) const;
    protocol::P256SigningKey key_;
};
std::ostream& operator<<(std::ostream& out, const ClientIdentity& identity);

}  // namespace velmor::transport

template <>
struct std::hash<velmor::transport::DeviceID> {
    std::size_t operator()(const velmor::transport::DeviceID& id) const noexcept {
        const std::size_t h = std::hash<std::uint64_t>{}(id.high);
        return h ^ (std::hash<std::uint64_t>{}(id.low) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    }
};

template <>
struct std::hash<velmor::transport::CertificateFingerprint> {
    std::size_t operator()(const velmor::transport::CertificateFingerprint& f) const noexcept {
        // A uniform digest: its head is a good hash.
        return std::hash<std::uint64_t>{}(velmor::protocol::loadBigEndian<std::uint64_t>(f.bytes().data()));
    }
};
