#pragma once
// The host's long-lived TLS identity (a P-256 key and its self-signed certificate, named by the
// certificate's SHA-256 fingerprint), and the device's pin check of a presented certificate.

#include <array>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "kit/transport/core/identity.hpp"
#include "kit/support/error.hpp"

namespace velmor::transport::quic {

class QuicServerCredentials;

class HostIdentityError : public support::Error {
public:
    enum class Kind : std::uint8_t {
        generationFailed,
        malformed,
        invalidKey,
        invalidCertificate,
        keyDoesNotMatchCertificate,
        systemRefused,
    };
    explicit HostIdentityError(Kind kind);
    Kind kind() const noexcept { return kind_; }
    friend bool operator==(const HostIdentityError& a, const HostIdentityError& b) noexcept {
        return a.kind_ == b.kind_;
    }

private:
    Kind kind_;
};
const char* name(HostIdentityError::Kind kind);

// Immutable; copies share nothing mutable. Never prints its key: the text form is
// "HostIdentity(fingerprint: <64 hex digits>, privateKey: redacted)".
class HostIdentity {
public:
    static constexpr std::size_t privateKeyByteCount = 97;  // x9.63: 0x04, X, Y, scalar
    static constexpr std::uint8_t savedFormVersion = 0x01;

    // Checks that the key parses and that its public key is the certificate's.
    static HostIdentity make(std::span<const std::uint8_t> certificateDER, std::span<const std::uint8_t> privateKey);
    // From the saved form: 0x01, the 97-byte key, then the certificate (at least one byte).
    static HostIdentity fromSerialized(std::span<const std::uint8_t> saved);

    std::vector<std::uint8_t> serialized() const;
    const std::vector<std::uint8_t>& certificateDER() const noexcept { return certificateDER_; }
    const std::array<std::uint8_t, privateKeyByteCount>& privateKey() const noexcept { return privateKey_; }
    const CertificateFingerprint& fingerprint() const noexcept { return fingerprint_; }

    std::string description() const;
    std::string debugDescription() const { return description(); }

    // The identity as the TLS library presents it; throws HostIdentityError(systemRefused).
    std::shared_ptr<const QuicServerCredentials> makeTLSIdentity() const;

private:
    HostIdentity(std::vector<std::uint8_t> der, const std::array<std::uint8_t, privateKeyByteCount>& key,
                 CertificateFingerprint fingerprint)
        : certificateDER_(std::move(der)), privateKey_(key), fingerprint_(fingerprint) {}

    std::vector<std::uint8_t> certificateDER_;
    std::array<std::uint8_t, privateKeyByteCount> privateKey_{};
    CertificateFingerprint fingerprint_;
};
std::ostream& operator<<(std::ostream& out, const HostIdentity& identity);

// The device's only test of a host certificate: the SHA-256 of the leaf equals the pin. A match teaches
// the process-wide pinned host keys the leaf's public key.
struct CertificatePin {
    // `chain` holds the presented certificates, leaf first, in DER. Only the leaf is looked at.
    static bool matches(std::span<const std::span<const std::uint8_t>> chain, const CertificateFingerprint& expected);
    // The uncompressed P-256 public key of a DER certificate; empty when it has none.
    static std::vector<std::uint8_t> publicKeyOf(std::span<const std::uint8_t> certificateDER);
};

}  // namespace velmor::transport::quic
