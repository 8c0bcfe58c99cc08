#pragma once
#include <array>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "kit/support/error.hpp"

namespace velmor::protocol {

// Failures of P-256 key handling and signing.
class P256Error : public support::Error {
public:
    enum class Kind : std::uint8_t {
        invalidKey,      // key bytes do not form a valid P-256 key (or key pair)
        signingFailed,   // the crypto library refused to sign
        generationFailed // no key could be generated
    };
    P256Error(Kind kind, const std::string& what);
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

// Sizes of the P-256 wire forms.
struct P256 {
    static constexpr std::size_t rawPrivateKeyBytes = 32;  // the private scalar, big-endian
    static constexpr std::size_t publicKeyX963Bytes = 65;  // 0x04, X, Y
    static constexpr std::size_t privateKeyX963Bytes = 97; // 0x04, X, Y, scalar
    static constexpr std::size_t rawSignatureBytes = 64;   // r then s, 32 bytes each, big-endian
};

using P256PublicKeyBytes = std::array<std::uint8_t, P256::publicKeyX963Bytes>;
using P256Signature = std::array<std::uint8_t, P256::rawSignatureBytes>;

// A P-256 ECDSA public key; verifies SHA-256 signatures in the raw r||s form.
class P256PublicKey {
public:
    // Only the 65-byte uncompressed x9.63 form of a point on the curve is accepted.
    static std::optional<P256PublicKey> fromX963(std::span<const std::uint8_t> bytes);
    static bool isValidX963(std::span<const std::uint8_t> bytes);

    const P256PublicKeyBytes& x963() const noexcept { return x963_; }

    // False unless `signature` is 64 bytes and verifies over SHA-256 of `message`.
    bool isValidSignature(std::span<const std::uint8_t> signature,
                          std::span<const std::uint8_t> message) const;

    friend bool operator==(const P256PublicKey& a, const P256PublicKey& b) noexcept {
        return a.x963_ == b.x963_;
    }

    class Impl;

private:
    P256PublicKey(std::shared_ptr<const Impl> impl, const P256PublicKeyBytes& x963);
    std::shared_ptr<const Impl> impl_;
    P256PublicKeyBytes x963_{};
};

// Convenience: false when the key does not parse or the signature does not verify.
bool p256IsValidSignature(std::span<const std::uint8_t> signature,
                          std::span<const std::uint8_t> message,
                          std::span<const std::uint8_t> publicKeyX963);

// A P-256 ECDSA signing key. Immutable; copies share the key. Prints as "P256SigningKey(redacted)".
class P256SigningKey {
public:
    // A fresh random key.
    static P256SigningKey generate();
    // From the 32-byte private scalar; throws P256Error(invalidKey) when out of range.
    static P256SigningKey fromRaw(std::span<const std::uint8_t> scalar);
    // From the 97-byte x9.63 private form; the public point must belong to the scalar.
    static P256SigningKey fromX963(std::span<const std::uint8_t> bytes);

    std::array<std::uint8_t, P256::rawPrivateKeyBytes> rawRepresentation() const;
    std::array<std::uint8_t, P256::privateKeyX963Bytes> x963Representation() const;
    const P256PublicKeyBytes& publicKeyX963() const noexcept { return public_.x963(); }
    const P256PublicKey& publicKey() const noexcept { return public_; }

    // ECDSA over SHA-256 of `message`, in the raw 64-byte r||s form.
    P256Signature sign(std::span<const std::uint8_t> message) const;

    std::string description() const { return "P256SigningKey(redacted)"; }
    friend std::ostream& operator<<(std::ostream& out, const P256SigningKey& key);

    class Impl;

private:
    P256SigningKey(std::shared_ptr<const Impl> impl, P256PublicKey publicKey);
    std::shared_ptr<const Impl> impl_;
    P256PublicKey public_;
};

}  // namespace velmor::protocol
