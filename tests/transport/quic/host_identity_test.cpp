// The host identity value: its checks, saved form, redacted text, and the device's pin check.

#include "kit/transport/quic/host_identity.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "kit/hostsupport/host_identity_generator.hpp"
#include "kit/transport/trust/pinned_host_keys.hpp"

namespace velmor::transport::quic {
namespace {

using Kind = HostIdentityError::Kind;

// Made once, on the first call, and shared by the tests: repeated calls return the same key and
// certificate, so their bytes and fingerprints can be compared.
const HostIdentity& first() {
    static const HostIdentity id = hostsupport::HostIdentityGenerator::make("A");
    return id;
}
const HostIdentity& second() {
    static const HostIdentity id = hostsupport::HostIdentityGenerator::make("B");
    return id;
}

// Runs f and returns the kind of the HostIdentityError it throws. If nothing is thrown it records
// a failure and returns generationFailed, a kind that no case in the table expects. Other
// exceptions pass through.
Kind errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const HostIdentityError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no error";
    return Kind::generationFailed;
}

TEST(HostIdentity, SavedFormRoundTripsByteForByte) {
    const auto saved = first().serialized();
    // The saved form is one version byte, 97 key bytes, then the certificate up to the end.
    ASSERT_EQ(saved.size(), 1 + 97 + first().certificateDER().size());
    EXPECT_EQ(saved[0], 0x01);
    const auto restored = HostIdentity::fromSerialized(saved);
    EXPECT_EQ(restored.serialized(), saved);
    EXPECT_EQ(restored.fingerprint(), first().fingerprint());
    EXPECT_EQ(restored.fingerprint(), CertificateFingerprint::fromCertificateDER(first().certificateDER()));
}

TEST(HostIdentity, RefusesWhatIsNotAnIdentity) {
    auto saved = first().serialized();
    // 98 bytes are exactly the version and the key (1 + 97), which leaves nothing for the
    // certificate.
    std::vector<std::uint8_t> short98(saved.begin(), saved.begin() + 98);
    auto version2 = saved;
    version2[0] = 0x02;
    // Has the right length and the leading 0x04 of an uncompressed point, so it has to be refused
    // for its contents rather than its size.
    std::vector<std::uint8_t> notAKey(97, 0xEE);
    notAKey[0] = 0x04;
    std::vector<std::uint8_t> garbage{0x30, 0x03, 0x01, 0x01, 0xFF};
    const auto& der = first().certificateDER();
    const auto otherKey = second().privateKey();

    struct Case {
        const char* what;
        std::function<void()> run;
        Kind expected;
    };
    // The cases also fix the order of the checks: with both a bad key and a bad certificate the
    // key is reported, and the mismatch is reached only when each part is valid by itself.
    const Case cases[] = {
        {"98 bytes", [&] { HostIdentity::fromSerialized(short98); }, Kind::malformed},
        {"version 2", [&] { HostIdentity::fromSerialized(version2); }, Kind::malformed},
        {"invalid key before bad certificate", [&] { HostIdentity::make(garbage, notAKey); }, Kind::invalidKey},
        {"short key", [&] { HostIdentity::make(der, std::vector<std::uint8_t>(96, 4)); }, Kind::invalidKey},
        {"not a certificate", [&] { HostIdentity::make(garbage, first().privateKey()); }, Kind::invalidCertificate},
        {"another key", [&] { HostIdentity::make(der, otherKey); }, Kind::keyDoesNotMatchCertificate},
    };
    for (const auto& c : cases) EXPECT_EQ(errorOf(c.run), c.expected) << c.what;
}

TEST(HostIdentity, TextFormShowsOnlyTheFingerprint) {
    std::ostringstream out;
    out << first();
    const std::string text = out.str();
    EXPECT_EQ(text, first().description());
    EXPECT_EQ(text, first().debugDescription());
    EXPECT_TRUE(std::regex_match(text, std::regex("HostIdentity\\(fingerprint: [0-9a-f]{64}, privateKey: redacted\\)")));
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", first().fingerprint().bytes()[0]);
    // The prefix "HostIdentity(fingerprint: " is 26 characters long, so the first two hex digits
    // of the fingerprint start at index 26.
    EXPECT_EQ(text.substr(26, 2), hex);
}

TEST(HostIdentity, MakesATLSIdentity) { EXPECT_NE(first().makeTLSIdentity(), nullptr); }

// The leaf is the first certificate of the chain. The pinned certificate in second place does not
// count, and an empty chain is a mismatch, not an error.
TEST(CertificatePin, OnlyTheLeafDigestCounts) {
    const auto& a = first().certificateDER();
    const auto& b = second().certificateDER();
    std::vector<std::span<const std::uint8_t>> leafMatches{a, b};
    std::vector<std::span<const std::uint8_t>> secondMatches{b, a};
    std::vector<std::span<const std::uint8_t>> empty;
    EXPECT_TRUE(CertificatePin::matches(leafMatches, first().fingerprint()));
    EXPECT_FALSE(CertificatePin::matches(secondMatches, first().fingerprint()));
    EXPECT_FALSE(CertificatePin::matches(empty, first().fingerprint()));
}

// Uses a new identity because the key map outlives a test and other matches may already have
// taught it the key of first().
TEST(CertificatePin, AMatchTeachesTheHostKey) {
    const auto identity = hostsupport::HostIdentityGenerator::make("Pinned");
    std::vector<std::span<const std::uint8_t>> chain{identity.certificateDER()};
    EXPECT_FALSE(CertificatePin::matches(chain, second().fingerprint()));
    // A failed match must not store the presented key under the fingerprint that was asked for.
    EXPECT_FALSE(PinnedHostKeys::key(second().fingerprint()).has_value());
    EXPECT_TRUE(CertificatePin::matches(chain, identity.fingerprint()));
    const auto learned = PinnedHostKeys::key(identity.fingerprint());
    ASSERT_TRUE(learned.has_value());
    // The 97-byte private key form begins with the 65-byte public key, and only that part is
    // learned.
    EXPECT_EQ(*learned,
              std::vector<std::uint8_t>(identity.privateKey().begin(), identity.privateKey().begin() + 65));
}

}  // namespace
}  // namespace velmor::transport::quic
