/*
 * Builds, saves and reloads a P-256 key together with its certificate, and checks a presented
 * certificate against a pinned SHA-256 fingerprint. Loading from the saved form also goes through
 * make, so an identity exists only once its key has parsed and equals the certificate's public
 * key. publicKeyOf serves both sides: make compares its result with the key's public half, and
 * matches hands it to PinnedHostKeys after the fingerprint agrees. Bad input throws
 * HostIdentityError while loading, but makes the pin check answer false.
 */
#include "kit/transport/quic/host_identity.hpp"

#include <cstdio>
#include <ostream>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "kit/protocol/p256.hpp"
#include "kit/protocol/reach_crypto.hpp"
#include "kit/transport/trust/pinned_host_keys.hpp"
#include "kit/transport/quic/quic_engine.hpp"

namespace velmor::transport::quic {

const char* name(HostIdentityError::Kind kind) {
    switch (kind) {
        case HostIdentityError::Kind::generationFailed: return "generationFailed";
        case HostIdentityError::Kind::malformed: return "malformed";
        case HostIdentityError::Kind::invalidKey: return "invalidKey";
        case HostIdentityError::Kind::invalidCertificate: return "invalidCertificate";
        case HostIdentityError::Kind::keyDoesNotMatchCertificate: return "keyDoesNotMatchCertificate";
        case HostIdentityError::Kind::systemRefused: return "systemRefused";
    }
    return "unknown";
}

HostIdentityError::HostIdentityError(Kind kind)
    : support::Error(std::string("HostIdentityError.") + name(kind)), kind_(kind) {}

namespace {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr parseCertificate(std::span<const std::uint8_t> der) {
    if (der.empty()) return nullptr;
    const unsigned char* p = der.data();
    // d2i_X509 moves p past the bytes it consumed, so the check below can compare it with the end:
    // a 500-byte certificate with one byte appended leaves p at 500 of 501 and is refused.
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // Trailing bytes after the certificate are not a certificate.
    if (cert && p != der.data() + der.size()) return nullptr;
    return cert;
}

}  // namespace

std::vector<std::uint8_t> CertificatePin::publicKeyOf(std::span<const std::uint8_t> certificateDER) {
    auto cert = parseCertificate(certificateDER);
    if (!cert) return {};
    // The key is borrowed from cert and must not be freed here; cert has to outlive every use of
    // it.
    EVP_PKEY* key = X509_get0_pubkey(cert.get());
    if (!key || !EVP_PKEY_is_a(key, "EC")) return {};
    char group[64] = {};
    size_t groupLen = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &groupLen) != 1 ||
        std::string(group, groupLen) != "prime256v1") {
        return {};
    }
    // An uncompressed point is 0x04, then 32 bytes of X and 32 of Y, 65 in all. Other lengths or
    // lead bytes give an empty result, so callers can compare keys byte for byte.
    std::vector<std::uint8_t> point(65);
    size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(), &len) !=
            1 ||
        len != 65 || point[0] != 0x04) {
        return {};
    }
    return point;
}

HostIdentity HostIdentity::make(std::span<const std::uint8_t> certificateDER, std::span<const std::uint8_t> privateKey) {
    std::array<std::uint8_t, privateKeyByteCount> key{};
    std::vector<std::uint8_t> keyPublic;
    try {
        // This throw passes the P256Error handler below unchanged. The size check also keeps the
        // later copy within the 97-byte array.
        if (privateKey.size() != privateKeyByteCount) throw HostIdentityError(HostIdentityError::Kind::invalidKey);
        const auto signing = protocol::P256SigningKey::fromX963(privateKey);
        const auto& pub = signing.publicKeyX963();
        keyPublic.assign(pub.begin(), pub.end());
    } catch (const protocol::P256Error&) {
        throw HostIdentityError(HostIdentityError::Kind::invalidKey);
    }
    std::copy(privateKey.begin(), privateKey.end(), key.begin());
    // Parsing comes first to tell the two failures apart: an RSA certificate parses but yields no
    // P-256 key, so it is reported as a mismatch, not as invalid.
    if (!parseCertificate(certificateDER)) throw HostIdentityError(HostIdentityError::Kind::invalidCertificate);
    const auto certPublic = CertificatePin::publicKeyOf(certificateDER);
    if (certPublic.empty() || !protocol::ReachBytes::equal(certPublic, keyPublic)) {
        throw HostIdentityError(HostIdentityError::Kind::keyDoesNotMatchCertificate);
    }
    return HostIdentity(std::vector<std::uint8_t>(certificateDER.begin(), certificateDER.end()), key,
                        CertificateFingerprint::fromCertificateDER(certificateDER));
}

HostIdentity HostIdentity::fromSerialized(std::span<const std::uint8_t> saved) {
    if (saved.size() < 1 + privateKeyByteCount + 1 || saved[0] != savedFormVersion) {
        throw HostIdentityError(HostIdentityError::Kind::malformed);
    }
    // The key fills offsets 1 to 97 and the certificate the rest, so 600 saved bytes hold a
    // 502-byte certificate. serialized must write the same order.
    return make(saved.subspan(1 + privateKeyByteCount), saved.subspan(1, privateKeyByteCount));
}

std::vector<std::uint8_t> HostIdentity::serialized() const {
    std::vector<std::uint8_t> out;
    out.reserve(1 + privateKey_.size() + certificateDER_.size());
    out.push_back(savedFormVersion);
    out.insert(out.end(), privateKey_.begin(), privateKey_.end());
    out.insert(out.end(), certificateDER_.begin(), certificateDER_.end());
    return out;
}

std::string HostIdentity::description() const {
    std::string hex;
    hex.reserve(64);
    for (auto b : fingerprint_.bytes()) {
        // Two digits and the terminating null; zero padding turns 0x0a into "0a", keeping the text
        // at a fixed width.
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", b);
        hex += digits;
    }
    return "HostIdentity(fingerprint: " + hex + ", privateKey: redacted)";
}

std::ostream& operator<<(std::ostream& out, const HostIdentity& identity) { return out << identity.description(); }

std::shared_ptr<const QuicServerCredentials> HostIdentity::makeTLSIdentity() const {
    auto creds = makeQuicServerCredentials(certificateDER_, privateKey_);
    if (!creds) throw HostIdentityError(HostIdentityError::Kind::systemRefused);
    return creds;
}

bool CertificatePin::matches(std::span<const std::span<const std::uint8_t>> chain,
                             const CertificateFingerprint& expected) {
    if (chain.empty() || chain.front().empty()) return false;
    const auto leaf = chain.front();
    const auto digest = CertificateFingerprint::fromCertificateDER(leaf);
    if (!protocol::ReachBytes::equal(digest.bytes(), expected.bytes())) return false;
    const auto key = publicKeyOf(leaf);
    // Learning waits for the digest to match, so an unpinned certificate teaches nothing. A pinned
    // leaf without a P-256 key still matches.
    if (!key.empty()) PinnedHostKeys::learn(key, expected);
    return true;
}

}  // namespace velmor::transport::quic
