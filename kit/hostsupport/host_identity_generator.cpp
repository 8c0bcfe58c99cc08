/*
 * Builds the key and certificate with OpenSSL and hands both to HostIdentity. The private key
 * travels as one x9.63 byte string: it is generated, turned into an OpenSSL key, used as both the
 * subject key and the signing key, and then stored beside the DER certificate. OpenSSL failures go
 * through check(), which throws generationFailed, and the owning pointers free whatever was built
 * by then.
 */
#include "kit/hostsupport/host_identity_generator.hpp"

#include <array>
#include <memory>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "kit/protocol/p256.hpp"

namespace velmor::hostsupport {

using transport::quic::HostIdentity;
using transport::quic::HostIdentityError;

namespace {

// The free function is a template argument, so the deleter has no state and the pointer needs no
// stored function.
template <class T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

[[noreturn]] void fail() { throw HostIdentityError(HostIdentityError::Kind::generationFailed); }
void check(bool ok) {
    if (!ok) fail();
}

// The key as OpenSSL holds it, from the x9.63 private form.
PkeyPtr keyFromX963(std::span<const std::uint8_t> x963) {
    // The fixed offsets below rely on this size: 65 bytes of uncompressed public point, then the
    // 32-byte private scalar, 97 in all.
    if (x963.size() != HostIdentity::privateKeyByteCount) fail();
    BnPtr priv(BN_bin2bn(x963.data() + 65, 32, nullptr));
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    check(priv && bld);
    check(OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) == 1);
    check(OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, x963.data(), 65) == 1);
    check(OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) == 1);
    // The builder refers to the pushed bytes and number until this call copies them, so x963 and
    // priv must stay alive up to here.
    ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    check(params && ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1);
    EVP_PKEY* raw = nullptr;
    check(EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) == 1);
    return PkeyPtr(raw);
}

// Takes the value in OpenSSL's configuration syntax. The certificate is passed as both issuer and
// subject because it signs itself. X509_add_ext appends a copy, so the local extension is still
// freed here.
void addExtension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    check(ext != nullptr && X509_add_ext(cert, ext.get(), -1) == 1);
}

}  // namespace

// Fills in every field first and signs last, since the signature covers all of them; a field
// changed after X509_sign would make it invalid.
std::vector<std::uint8_t> HostIdentityGenerator::selfSignedCertificate(std::span<const std::uint8_t> privateKeyX963,
                                                                       std::string_view commonName,
                                                                       Clock::time_point now,
                                                                       const RandomSource& serialRandom) {
    PkeyPtr key = keyFromX963(privateKeyX963);
    X509Ptr cert(X509_new());
    check(cert != nullptr);
    check(X509_set_version(cert.get(), X509_VERSION_3) == 1);

    // Serial: 20 random bytes without their leading zeros, as a positive INTEGER.
    std::array<std::uint8_t, 20> serialBytes{};
    // An empty function selects OpenSSL's generator. A supplied source returns nothing to check,
    // so it has to throw to report a failure.
    if (serialRandom) {
        serialRandom(serialBytes);
    } else {
        check(RAND_bytes(serialBytes.data(), static_cast<int>(serialBytes.size())) == 1);
    }
    // Reading the bytes as an unsigned big-endian number is what drops the leading zeros: 00 00 7F
    // … becomes 7F …, and a high top bit does not make it negative.
    BnPtr serial(BN_bin2bn(serialBytes.data(), static_cast<int>(serialBytes.size()), nullptr));
    check(serial != nullptr);
    check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr);

    // This pointer belongs to the certificate and must not be freed. The same name is copied in as
    // the issuer below, as a self-signed certificate needs.
    X509_NAME* name = X509_get_subject_name(cert.get());
    check(X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(commonName.data()),
                                     static_cast<int>(commonName.size()), -1, 0) == 1);
    check(X509_set_issuer_name(cert.get(), name) == 1);

    const std::time_t t = Clock::to_time_t(now);
    // Valid from one hour before now, so that a peer whose clock runs a little behind still
    // accepts it, until 315360000 s after now, which is 3650 days of 86400 s.
    check(ASN1_TIME_set(X509_getm_notBefore(cert.get()), t - 3600) != nullptr);
    check(ASN1_TIME_set(X509_getm_notAfter(cert.get()), t + 315360000) != nullptr);
    check(X509_set_pubkey(cert.get(), key.get()) == 1);

    // Marks an end-entity certificate for TLS servers: it may sign handshakes but not issue other
    // certificates.
    addExtension(cert.get(), NID_basic_constraints, "CA:FALSE");
    addExtension(cert.get(), NID_key_usage, "digitalSignature");
    addExtension(cert.get(), NID_ext_key_usage, "serverAuth");

    // X509_sign returns the signature's length, not 1, so success is any positive value.
    check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0);
    unsigned char* der = nullptr;
    // With a null output pointer OpenSSL allocates the buffer itself, so the bytes are copied out
    // and the buffer is released with OPENSSL_free.
    const int len = i2d_X509(cert.get(), &der);
    check(len > 0 && der != nullptr);
    std::vector<std::uint8_t> out(der, der + len);
    OPENSSL_free(der);
    return out;
}

HostIdentity HostIdentityGenerator::make(std::string_view commonName, Clock::time_point now,
                                         const RandomSource& serialRandom) {
    std::array<std::uint8_t, HostIdentity::privateKeyByteCount> x963{};
    try {
        const auto key = protocol::P256SigningKey::generate();
        x963 = key.x963Representation();
    } catch (const protocol::P256Error&) {
        // Turns the key library's own error into the one type that callers of make() expect.
        fail();
    }
    const auto der = selfSignedCertificate(x963, commonName, now, serialRandom);
    auto identity = HostIdentity::make(der, x963);
    // Wipes the local private key once the identity is built. OPENSSL_cleanse is used because a
    // plain memset on an array about to go out of scope may be optimised away.
    OPENSSL_cleanse(x963.data(), x963.size());
    return identity;
}

HostIdentityGenerator::Restored HostIdentityGenerator::restore(std::optional<std::span<const std::uint8_t>> saved) {
    // Nothing here catches a failure to parse the saved bytes, so a damaged identity is not
    // silently replaced by a new one. The flag tells the caller which case it got.
    if (saved) return {HostIdentity::fromSerialized(*saved), false};
    return {make(hostCommonName), true};
}

}  // namespace velmor::hostsupport
