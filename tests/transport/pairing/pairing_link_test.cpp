/*
 * Tests the text form of a pairing payload in both directions: PairingLink::make checks values,
 * url writes them and read parses them back. Fields assembles links as plain text, so a test can
 * break one part while the rest stays valid, and readError turns the resulting exception into its
 * kind. Precedence matters as much as refusal, since a link with several faults must report the
 * earliest one. Whole-link checks come first, then the fields from version to port, and last the
 * token length and address count.
 */
#include "kit/transport/pairing/pairing_link.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "kit/transport/core/transport_support.hpp"

namespace velmor::transport {
namespace {

using PayloadErrorKind = PairingPayloadError::Kind;

// Counts upward from first, so sequence(16, 1) gives 1 to 16. Distinct bytes reveal a swap or
// shift that a repeated fill would hide.
std::vector<std::uint8_t> sequence(std::size_t count, std::uint8_t first) {
    std::vector<std::uint8_t> out(count);
    std::iota(out.begin(), out.end(), first);
    return out;
}

// The result is dereferenced unchecked, which relies on 32 being an accepted length; the link
// tables below refuse 31 and 33.
CertificateFingerprint linkFingerprint() { return *CertificateFingerprint::fromBytes(sequence(32, 100)); }

// Mixes an IPv4 and an IPv6 address, so a round trip has to carry both widths in one list. The
// IPv4 number is packed high byte first: 0xC0A80105 is 192, 168, 1, 5.
PairingPayload sample() {
    return PairingLink::make(sequence(16, 1), linkFingerprint(), "Studio Mac",
                             {IPAddress::v4(0xC0A80105), *IPAddress::parse("fe80::1")}, 47860);
}

// Encodes the characters as raw bytes without checking them, so tests can build names that the
// reader must refuse, such as one with a leading blank.
std::string b64(std::string_view text) {
    return Base64URL::encode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// The fields of a link, in the order and spelling given; values are already encoded.
struct Fields {
    // The defaults form a valid link. Version and port are kept as text rather than numbers so
    // that spellings such as "01", "+80" or a 20-digit port can be written.
    std::string v = "1";
    std::string t = Base64URL::encode(sequence(16, 1));
    std::string f = Base64URL::encode(sequence(32, 100));
    std::string n = b64("Studio Mac");
    std::string a = Base64URL::encode(std::vector<std::uint8_t>{192, 168, 1, 5});
    std::string p = "47860";

    // Joins the values without escaping or checking them; a bad value reaches the reader exactly
    // as the test set it.
    std::string link() const { return "velmor://pair?v=" + v + "&t=" + t + "&f=" + f + "&n=" + n + "&a=" + a + "&p=" + p; }
};

// Gives the kind of the refusal. An exception of another type is not caught here and fails the
// calling test.
PayloadErrorKind readError(const std::string& link) {
    try {
        PairingLink::read(link);
    } catch (const PairingPayloadError& e) {
        return e.kind();
    }
    // ADD_FAILURE records the failure but does not leave the function, so a value must still be
    // returned. The kind below is a filler: the test has failed by then, even if the caller
    // expected tooLong.
    ADD_FAILURE() << "accepted: " << link;
    return PayloadErrorKind::tooLong;
}

TEST(PairingLink, WritesTheExactText) {
    // Comparing with literal text catches a mistake that writer and reader share, which a round
    // trip would cancel out. The 16 token bytes become 22 characters and the 32 fingerprint bytes
    // 43; the address bytes 10, 0, 0, 1 become "CgAAAQ".
    const auto payload = PairingLink::make(sequence(16, 0), *CertificateFingerprint::fromBytes(sequence(32, 0)),
                                           "Mac", {IPAddress::v4(0x0A000001)}, 8);
    EXPECT_EQ(PairingLink::url(payload),
              "velmor://pair?v=1&t=AAECAwQFBgcICQoLDA0ODw"
              "&f=AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"
              "&n=TWFj&a=CgAAAQ&p=8");
}

TEST(PairingLink, RoundTripsEveryShapeOfPayload) {
    std::vector<IPAddress> sixteen;
    // Sixteen is the largest accepted count, as 17 is refused below. The low half starts at 1 and
    // differs per entry, so a lost or reordered address breaks the comparison.
    for (std::uint32_t i = 0; i < 16; ++i) sixteen.push_back(IPAddress::v6(0xfd00000000000000ULL, i + 1));
    // The second payload takes name, address count and port to their upper limits at once and
    // comes to 640 characters. The third has the lowest port and a name whose UTF-8 form is longer
    // than its character count.
    const std::vector<PairingPayload> payloads = {
        sample(),
        PairingLink::make(sequence(16, 200), linkFingerprint(), std::string(128, 'x'), sixteen, 65535),
        PairingLink::make(sequence(16, 9), linkFingerprint(), "Büro — Mac 🖥", {IPAddress::v4(0x7F000001)}, 1),
    };
    for (const auto& payload : payloads) {
        const auto link = PairingLink::url(payload);
        EXPECT_LE(link.size(), PairingLink::maxURLLength);
        EXPECT_EQ(PairingLink::read(link), payload) << link;
    }
}

TEST(PairingLink, ReadsKeysInAnyOrderAndSchemeAndHostInAnyCase) {
    const Fields f;
    const std::string reordered =
        "velmor://pair?p=" + f.p + "&a=" + f.a + "&n=" + f.n + "&f=" + f.f + "&t=" + f.t + "&v=1";
    const auto expected = PairingLink::read(f.link());
    EXPECT_EQ(PairingLink::read(reordered), expected);
    EXPECT_EQ(PairingLink::read("VELMOR://PAIR?" + f.link().substr(14)), expected);
    EXPECT_EQ(PairingLink::read("VelMor://pAir?" + f.link().substr(14)), expected);
}

TEST(PairingLink, KeepsAnIPv4MappedAddressAsIPv6) {
    Fields f;
    // Ten zero bytes, two of 0xFF and then four IPv4 bytes make the mapped form. The decoded
    // length picks the family, 4 bytes or 16; folding this one to IPv4 would make the payload
    // differ from its link.
    std::vector<std::uint8_t> mapped(16, 0);
    mapped[10] = mapped[11] = 0xFF;
    mapped[12] = 192, mapped[13] = 168, mapped[14] = 1, mapped[15] = 5;
    f.a = Base64URL::encode(mapped);
    const auto payload = PairingLink::read(f.link());
    // Stops the test here on a wrong count, because the next lines index the first element.
    ASSERT_EQ(payload.addresses.size(), 1u);
    EXPECT_TRUE(payload.addresses[0].isV6());
    EXPECT_EQ(payload.addresses[0].bytes(), mapped);
}

TEST(PairingLink, AcceptsTheLimits) {
    Fields f;
    // The table of bad links holds the other side of both limits: a name of 129 bytes and port
    // 65536.
    f.n = b64(std::string(128, 'n'));
    f.p = "65535";
    const auto payload = PairingLink::read(f.link());
    EXPECT_EQ(payload.hostName.size(), 128u);
    EXPECT_EQ(payload.port, 65535);
}

struct BadLink {
    const char* what;
    std::string link;
    PayloadErrorKind error;
};

// Lists links with the error each must give. Rows with two faults fix the order of the checks:
// version 2 with token "!" must report the version, and a bad address with port 0 must report the
// address.
std::vector<BadLink> badLinks() {
    const Fields ok;
    // Changes a fresh copy of the valid fields, so no row inherits the fault of another. The
    // parameter is auto because every lambda has a type of its own.
    const auto with = [&](auto change) {
        Fields f = ok;
        change(f);
        return f.link();
    };
    // Holds everything after the "?", starting with "v=1&". Rows that supply their own beginning
    // skip those four characters with substr(4).
    const auto tail = ok.link().substr(std::string_view("velmor://pair?").size());
    std::string seventeen;
    // Repeats one well-formed 4-byte address, so every piece decodes and the list is refused for
    // its count. At 118 characters it stays far from the length limit.
    for (int i = 0; i < 17; ++i) seventeen += (i ? "," : "") + Base64URL::encode(std::vector<std::uint8_t>{10, 0, 0, 1});

    // The first row pads to exactly 2049 bytes, the extra 1 standing for the "&". Its filler has
    // no "=", so a reader that parsed before measuring would report malformedQuery instead. In the
    // non-canonical token, 22 characters carry 132 bits for 128; the final "x" is 110001 and its
    // four spare bits 0001 are not zero. The 20-digit port exceeds 64 bits, so the parser has to
    // refuse it and not wrap round.
    return {
        {"2049 bytes", ok.link() + "&" + std::string(2049 - ok.link().size() - 1, 'x'), PayloadErrorKind::tooLong},
        {"too long beats a bad scheme", std::string(2049, 'x'), PayloadErrorKind::tooLong},
        {"no ://", "velmor:/pair?" + tail, PayloadErrorKind::wrongScheme},
        {"other scheme", "https://pair?" + tail, PayloadErrorKind::wrongScheme},
        {"empty scheme", "://pair?" + tail, PayloadErrorKind::wrongScheme},
        {"host pairing", "velmor://pairing?" + tail, PayloadErrorKind::wrongHost},
        {"no ?", "velmor://pair", PayloadErrorKind::wrongHost},
        {"path after host", "velmor://pair/?" + tail, PayloadErrorKind::wrongHost},
        {"ends after ?", "velmor://pair?", PayloadErrorKind::malformedQuery},
        {"ends with &", ok.link() + "&", PayloadErrorKind::malformedQuery},
        {"piece without =", "velmor://pair?v", PayloadErrorKind::malformedQuery},
        {"empty piece inside", "velmor://pair?v=1&&" + tail.substr(4), PayloadErrorKind::malformedQuery},
        {"seventh key", ok.link() + "&x=1", PayloadErrorKind::unknownField},
        {"upper-case key", "velmor://pair?V=1&" + tail.substr(4), PayloadErrorKind::unknownField},
        {"unknown key before a missing one", "velmor://pair?x=1", PayloadErrorKind::unknownField},
        {"duplicate key", ok.link() + "&v=1", PayloadErrorKind::duplicateField},
        {"duplicate beats missing", "velmor://pair?v=1&v=1", PayloadErrorKind::duplicateField},
        {"missing port", ok.link().substr(0, ok.link().find("&p=")), PayloadErrorKind::missingField},
        {"only a version", "velmor://pair?v=1", PayloadErrorKind::missingField},
        {"version 01", with([](Fields& f) { f.v = "01"; }), PayloadErrorKind::unsupportedVersion},
        {"version 2", with([](Fields& f) { f.v = "2"; }), PayloadErrorKind::unsupportedVersion},
        {"version empty", with([](Fields& f) { f.v = ""; }), PayloadErrorKind::unsupportedVersion},
        {"bad version beats a bad token", with([](Fields& f) { f.v = "2", f.t = "!"; }), PayloadErrorKind::unsupportedVersion},
        {"token padded", with([](Fields& f) { f.t += "=="; }), PayloadErrorKind::invalidToken},
        {"token of 21 characters", with([](Fields& f) { f.t.pop_back(); }), PayloadErrorKind::invalidToken},
        {"token with +", with([](Fields& f) { f.t[0] = '+'; }), PayloadErrorKind::invalidToken},
        {"token non-canonical tail", with([](Fields& f) { f.t.back() = 'x'; }), PayloadErrorKind::invalidToken},
        {"token percent-encoded", with([](Fields& f) { f.t = "%41" + f.t.substr(1); }), PayloadErrorKind::invalidToken},
        {"fingerprint of 31 bytes", with([](Fields& f) { f.f = Base64URL::encode(sequence(31, 0)); }),
         PayloadErrorKind::invalidFingerprint},
        {"fingerprint of 33 bytes", with([](Fields& f) { f.f = Base64URL::encode(sequence(33, 0)); }),
         PayloadErrorKind::invalidFingerprint},
        {"fingerprint not base64url", with([](Fields& f) { f.f = "abc="; }), PayloadErrorKind::invalidFingerprint},
        {"name not base64url", with([](Fields& f) { f.n = "a"; }), PayloadErrorKind::invalidHostName},
        {"name not UTF-8", with([](Fields& f) { f.n = Base64URL::encode(std::vector<std::uint8_t>{0x4D, 0xC3}); }),
         PayloadErrorKind::invalidHostName},
        {"name with a leading blank", with([](Fields& f) { f.n = b64(" Mac"); }), PayloadErrorKind::invalidHostName},
        {"name with a line feed", with([](Fields& f) { f.n = b64("My\nMac"); }), PayloadErrorKind::invalidHostName},
        {"name empty", with([](Fields& f) { f.n = ""; }), PayloadErrorKind::invalidHostName},
        {"name of 129 bytes", with([](Fields& f) { f.n = b64(std::string(129, 'n')); }), PayloadErrorKind::invalidHostName},
        {"address list empty", with([](Fields& f) { f.a = ""; }), PayloadErrorKind::invalidAddress},
        {"empty address between commas", with([](Fields& f) { f.a = f.a + ",," + f.a; }), PayloadErrorKind::invalidAddress},
        {"address of 5 bytes", with([](Fields& f) { f.a = Base64URL::encode(sequence(5, 1)); }),
         PayloadErrorKind::invalidAddress},
        {"bad address beats a bad port", with([](Fields& f) { f.a = "!", f.p = "0"; }), PayloadErrorKind::invalidAddress},
        {"port 047860", with([](Fields& f) { f.p = "047860"; }), PayloadErrorKind::invalidPort},
        {"port 0", with([](Fields& f) { f.p = "0"; }), PayloadErrorKind::invalidPort},
        {"port 65536", with([](Fields& f) { f.p = "65536"; }), PayloadErrorKind::invalidPort},
        {"port empty", with([](Fields& f) { f.p = ""; }), PayloadErrorKind::invalidPort},
        {"port signed", with([](Fields& f) { f.p = "+80"; }), PayloadErrorKind::invalidPort},
        {"port huge", with([](Fields& f) { f.p = "99999999999999999999"; }), PayloadErrorKind::invalidPort},
        // A token that decodes, but to 15 bytes, is refused only by the value checks after the port.
        {"token of 15 bytes", with([](Fields& f) { f.t = Base64URL::encode(sequence(15, 0)); }),
         PayloadErrorKind::invalidToken},
        {"15-byte token is reported after the port", with([](Fields& f) { f.t = Base64URL::encode(sequence(15, 0)), f.p = "0"; }),
         PayloadErrorKind::invalidPort},
        {"17 addresses", with([&](Fields& f) { f.a = seventeen; }), PayloadErrorKind::invalidAddress},
        {"17 addresses are reported after the port", with([&](Fields& f) { f.a = seventeen, f.p = "x"; }),
         PayloadErrorKind::invalidPort},
    };
}

TEST(PairingLink, RefusesEachMalformedLinkWithTheFirstErrorInOrder) {
    for (const auto& bad : badLinks()) {
        // The second readError call runs only when the comparison fails, to name the kind that was
        // reported.
        EXPECT_EQ(readError(bad.link), bad.error) << bad.what << ": got " << name(readError(bad.link));
    }
}

TEST(PairingLink, MakeChecksTheValueInOrder) {
    const auto fp = linkFingerprint();
    const std::vector<IPAddress> one = {IPAddress::v4(0x0A000001)};
    // An empty optional means make accepted the values. The arguments are taken by value so they
    // can be moved on, and the port type already rules out anything above 65535.
    const auto error = [&](std::vector<std::uint8_t> token, std::string name, std::vector<IPAddress> addresses,
                           std::uint16_t port) {
        try {
            PairingLink::make(std::move(token), fp, std::move(name), std::move(addresses), port);
        } catch (const PairingPayloadError& e) {
            return std::optional<PayloadErrorKind>(e.kind());
        }
        return std::optional<PayloadErrorKind>();
    };
    // Later arguments are left bad on purpose: here the name is empty, the list is empty and the
    // port is 0, yet the token must be reported. The following calls repair one value at a time to
    // expose the next check.
    EXPECT_EQ(error(sequence(17, 0), "", {}, 0), PayloadErrorKind::invalidToken);
    EXPECT_EQ(error(sequence(16, 0), "Mac\t", {}, 0), PayloadErrorKind::invalidHostName);
    EXPECT_EQ(error(sequence(16, 0), std::string(129, 'm'), one, 1), PayloadErrorKind::invalidHostName);
    EXPECT_EQ(error(sequence(16, 0), "Mac", {}, 0), PayloadErrorKind::invalidAddress);
    EXPECT_EQ(error(sequence(16, 0), "Mac", std::vector<IPAddress>(17, one[0]), 1), PayloadErrorKind::invalidAddress);
    EXPECT_EQ(error(sequence(16, 0), "Mac", one, 0), PayloadErrorKind::invalidPort);
    EXPECT_EQ(error(sequence(16, 0), "Mac", one, 1), std::nullopt);
}

TEST(PairingLink, RefusesToWriteALinkThatWouldNotReadBack) {
    auto payload = sample();
    // The payload's fields stay open to change after make has checked them, so url has to check
    // again; a link with an empty address list would be refused by read.
    payload.addresses.clear();
    EXPECT_THROW(PairingLink::url(payload), PairingPayloadError);
}

}  // namespace
}  // namespace velmor::transport
