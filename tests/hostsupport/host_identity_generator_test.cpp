// The generated host identity: a fresh key and a self-signed server certificate with the fields the devices
// and the TLS stack rely on.

#include "kit/hostsupport/host_identity_generator.hpp"

#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace velmor::hostsupport {
namespace {

using transport::quic::HostIdentity;

// Owns one parsed certificate for the length of a test. The pointer stays null when the bytes do
// not parse, and X509_free accepts null. Do not copy an instance, since each destructor frees its
// pointer.
struct Cert {
    X509* x = nullptr;
    explicit Cert(const std::vector<std::uint8_t>& der) {
        // d2i_X509 moves the pointer it is given past the bytes it read, so it gets this local
        // one. The parsed certificate does not refer to the input afterwards, which lets callers
        // pass a temporary.
        const unsigned char* p = der.data();
        x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    }
    ~Cert() { X509_free(x); }
};

// Reads both ASN.1 time forms into seconds since 1970. timegm takes the fields as UTC; mktime
// would shift the result by the machine's time zone.
std::time_t asTime(const ASN1_TIME* t) {
    std::tm tm{};
    EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
    return timegm(&tm);
}

TEST(HostIdentityGenerator, CertificateCarriesTheServerFieldsAndVerifiesWithItsOwnKey) {
    // A fixed clock makes the validity dates below exact numbers.
    const auto now = std::chrono::system_clock::from_time_t(1'800'000'000);
    const auto identity = HostIdentityGenerator::make("Velmor Host", now);
    Cert cert(identity.certificateDER());
    // Must stop the test on failure, as the calls below use the pointer.
    ASSERT_NE(cert.x, nullptr);
    EXPECT_EQ(X509_get_version(cert.x), X509_VERSION_3);
    // Equal names only claim that the certificate is self-signed; the X509_verify check with its
    // own key proves it.
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.x), X509_get_issuer_name(cert.x)), 0);
    char cn[64] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert.x), NID_commonName, cn, sizeof cn);
    EXPECT_STREQ(cn, "Velmor Host");
    EXPECT_EQ(X509_get_signature_nid(cert.x), NID_ecdsa_with_SHA256);
    // Compared with 1 because X509_verify can also return a negative value on error, which would
    // pass as true.
    EXPECT_EQ(X509_verify(cert.x, X509_get0_pubkey(cert.x)), 1);

    // Validity starts one hour early, at 1,799,996,400, so a device whose clock is up to an hour
    // behind does not find the certificate not yet valid.
    EXPECT_EQ(asTime(X509_get0_notBefore(cert.x)), 1'800'000'000 - 3600);
    // 315,360,000 seconds are 3650 days of 86,400, counted from now. Measured from the early
    // start, the span is one hour longer.
    EXPECT_EQ(asTime(X509_get0_notAfter(cert.x)) - asTime(X509_get0_notBefore(cert.x)), 315'360'000 + 3600);

    // Extensions in order, none critical: not a CA, digital signature only, server authentication only.
    ASSERT_EQ(X509_get_ext_count(cert.x), 3);
    const int nids[] = {NID_basic_constraints, NID_key_usage, NID_ext_key_usage};
    for (int i = 0; i < 3; ++i) {
        X509_EXTENSION* ext = X509_get_ext(cert.x, i);
        EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(ext)), nids[i]);
        EXPECT_EQ(X509_EXTENSION_get_critical(ext), 0);
    }
    EXPECT_EQ(X509_check_ca(cert.x), 0);
    // OpenSSL returns all bits set when the extension is missing, so testing for equality proves
    // both that it is present and that no other usage is allowed. The same holds for the extended
    // usage below.
    EXPECT_EQ(X509_get_key_usage(cert.x), static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE));
    EXPECT_EQ(X509_get_extended_key_usage(cert.x), static_cast<std::uint32_t>(XKU_SSL_SERVER));
}

// X.509 requires the two-digit-year UTCTime through 2049 and GeneralizedTime from 2050 on. A start
// in January 2046 and an end ten years later put both forms in one certificate, so the form has to
// be chosen for each date separately.
TEST(HostIdentityGenerator, ValidityAfter2049IsGeneralizedTime) {
    const auto identity = HostIdentityGenerator::make("Velmor Host", std::chrono::system_clock::from_time_t(2'400'000'000));
    Cert cert(identity.certificateDER());
    EXPECT_EQ(ASN1_STRING_type(X509_get0_notBefore(cert.x)), V_ASN1_UTCTIME);         // 2046
    EXPECT_EQ(ASN1_STRING_type(X509_get0_notAfter(cert.x)), V_ASN1_GENERALIZEDTIME);  // 2056
}

TEST(HostIdentityGenerator, TwoIdentitiesDifferInKeySerialAndFingerprint) {
    // Name and default arguments are the same for both, so the differences must come from the
    // generated key and serial.
    const auto a = HostIdentityGenerator::make("Velmor Host");
    const auto b = HostIdentityGenerator::make("Velmor Host");
    EXPECT_NE(a.privateKey(), b.privateKey());
    EXPECT_NE(a.fingerprint(), b.fingerprint());
    Cert ca(a.certificateDER()), cb(b.certificateDER());
    EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(ca.x), X509_get0_serialNumber(cb.x)), 0);
}

// A serial is a signed ASN.1 integer, so a first byte of 0x80 or more needs a zero byte before it
// to stay positive. The rows give 20 significant bytes when the first byte is not zero, 19 when it
// is zero, and 18 when two are. In the second row 0x91 moves to the front, so the sign question
// returns after the zero is dropped.
TEST(HostIdentityGenerator, SerialIsPositiveWithoutLeadingZeros) {
    struct Case {
        std::uint8_t first;
        std::uint8_t second;
        std::size_t length;  // significant bytes of the serial
    };
    for (const Case c : {Case{0x80, 0x11, 20}, Case{0x00, 0x91, 19}, Case{0x00, 0x00, 18}}) {
        // The third argument supplies the serial's bytes in place of random ones. Everything after
        // the first two is 0x5A, so those two alone decide the length.
        const auto identity = HostIdentityGenerator::make(
            "Velmor Host", std::chrono::system_clock::now(), [&](std::span<std::uint8_t> out) {
                std::fill(out.begin(), out.end(), 0x5A);
                out[0] = c.first;
                out[1] = c.second;
            });
        Cert cert(identity.certificateDER());
        const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.x);
        // Passing null makes OpenSSL allocate the number, so it has to be freed below.
        BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
        EXPECT_FALSE(BN_is_negative(bn));
        // BN_num_bytes counts significant bytes, so a sign byte in the encoding does not add to
        // the length.
        EXPECT_EQ(static_cast<std::size_t>(BN_num_bytes(bn)), c.length);
        BN_free(bn);
    }
}

TEST(HostIdentityGenerator, RestoreGivesTheSavedIdentityOrANewOne) {
    // With nothing saved, a new identity is made and flagged, which tells the caller that it still
    // has to be stored.
    const auto fresh = HostIdentityGenerator::restore(std::nullopt);
    EXPECT_TRUE(fresh.isNew);
    const auto saved = fresh.identity.serialized();
    const auto again = HostIdentityGenerator::restore(std::span<const std::uint8_t>(saved));
    EXPECT_FALSE(again.isNew);
    EXPECT_EQ(again.identity.fingerprint(), fresh.identity.fingerprint());
    // Keeps the first 98 bytes only. A damaged save must throw: quietly making a new identity
    // would change the fingerprint.
    std::vector<std::uint8_t> broken(saved.begin(), saved.begin() + 98);
    EXPECT_THROW(HostIdentityGenerator::restore(std::span<const std::uint8_t>(broken)),
                 transport::quic::HostIdentityError);
}

}  // namespace
}  // namespace velmor::hostsupport
