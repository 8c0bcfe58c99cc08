/*
 * Checks the opening handshake: what two Hello messages conclude about each other, how they are
 * encoded and refused, and how capability tokens travel inside the version text. makeAppVersion
 * appends the tokens to a display text and PeerCapabilities splits them off again, so the two must
 * agree on one syntax. The encoder's 64-byte limit on that text ties them together, because the
 * builder shortens the display to make room for the tokens. Codec sets are bit masks in which the
 * codec bits share a byte with feature bits.
 */
#include "kit/protocol/hello.hpp"

#include <gtest/gtest.h>

#include "kit/protocol/protocol_version.hpp"
#include "tests/protocol/session_test_support.hpp"

namespace velmor::protocol {
namespace {

using namespace velmor::protocol::testing;
using K = VersionCompatibility::Kind;

// The version text is the same for both sides, so a verdict can depend on nothing but role,
// version, codecs and frame rate.
Hello hello(PeerRole role, std::uint16_t version, std::uint8_t codecs, std::uint16_t fps = 60) {
    return Hello{version, role, "1.0", Capabilities{VideoCodecSet(codecs), fps}};
}

TEST(Hello, CompatibilityIsTheSameWhicheverSideAsks) {
    // Roles are judged first, then versions, then codecs: two hosts with versions 1 and 2 are
    // invalid roles, and versions 2 and 1 decide before codecs 1 and 2 fail to overlap. 0xFC on
    // both sides shares six bits but neither of the codec bits 0x01 and 0x02. In the last case
    // 0x83 & 0x51 leaves 0x01, and the lower of 60 and 120 is 60.
    struct Case {
        const char* name;
        Hello a, b;
        VersionCompatibility expected;
    } cases[] = {
        {"two hosts", hello(PeerRole::host, 1, 3), hello(PeerRole::host, 2, 3), {K::invalidRoles, {}}},
        {"two clients", hello(PeerRole::client, 1, 3), hello(PeerRole::client, 1, 3), {K::invalidRoles, {}}},
        {"host older", hello(PeerRole::host, 1, 3), hello(PeerRole::client, 2, 3), {K::updateHostApp, {}}},
        {"client older",
         hello(PeerRole::host, 2, 3),
         hello(PeerRole::client, 1, 3),
         {K::updateClientApp, {}}},
        {"version before codecs",
         hello(PeerRole::host, 2, 1),
         hello(PeerRole::client, 1, 2),
         {K::updateClientApp, {}}},
        {"no common codec",
         hello(PeerRole::host, 1, 0x01),
         hello(PeerRole::client, 1, 0x02),
         {K::noCommonCodec, {}}},
        {"features alone are no codec",
         hello(PeerRole::host, 1, 0xFC),
         hello(PeerRole::client, 1, 0xFC),
         {K::noCommonCodec, {}}},
        {"common bits and the lower rate", hello(PeerRole::host, 1, 0x83, 60),
         hello(PeerRole::client, 1, 0x51, 120), VersionCompatibility::compatible({VideoCodecSet(0x01), 60})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a.compatibility(c.b), c.expected) << c.name;
        // Both peers work this out for themselves, so the verdict names host or client and not
        // "mine" or "yours".
        EXPECT_EQ(c.b.compatibility(c.a), c.expected) << c.name;
    }
}

TEST(Hello, RejectReasons) {
    EXPECT_EQ((VersionCompatibility{K::updateHostApp, {}}).rejectReason(), VersionReject::Reason::hostTooOld);
    EXPECT_EQ((VersionCompatibility{K::updateClientApp, {}}).rejectReason(),
              VersionReject::Reason::clientTooOld);
    EXPECT_EQ((VersionCompatibility{K::noCommonCodec, {}}).rejectReason(),
              VersionReject::Reason::noCommonCodec);
    EXPECT_EQ((VersionCompatibility{K::invalidRoles, {}}).rejectReason(),
              VersionReject::Reason::invalidHello);
    // A compatible result has nothing to reject and gives no reason.
    EXPECT_EQ(VersionCompatibility::compatible({}).rejectReason(), std::nullopt);
}

TEST(Hello, DecodingErrors) {
    // The count is checked before the text is looked for: FFFF with no bytes behind it is too
    // long, not truncated. C3 opens a two-byte character that 28 cannot continue, hence the UTF-8
    // error.
    struct Case {
        const char* name;
        MessageType type;
        Bytes payload;
        ProtocolError expected;
    } cases[] = {
        {"role 2", MessageType::hello, hex("0001 02 0000 03 003C"),
         ProtocolError::invalidEnumValue("role", 2)},
        {"65-byte version text", MessageType::hello,
         concat({hex("0001 00 0041"), repeated(65, 'a'), hex("03 003C")}),
         ProtocolError::fieldTooLong("appVersion", 65, 64)},
        {"version text count alone is enough", MessageType::hello, hex("0001 00 FFFF"),
         ProtocolError::fieldTooLong("appVersion", 65535, 64)},
        {"bad UTF-8", MessageType::hello, hex("0001 00 0002 C328 03 003C"),
         ProtocolError::invalidUTF8("appVersion")},
        {"missing frame rate", MessageType::hello, hex("0001 00 0000 03 00"), ProtocolError::truncated()},
        {"reason 0", MessageType::versionReject, hex("00 0001"),
         ProtocolError::invalidEnumValue("reason", 0)},
        {"reason 5", MessageType::versionReject, hex("05 0001"),
         ProtocolError::invalidEnumValue("reason", 5)},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeError(c.type, c.payload), c.expected) << c.name;

    // The encoder keeps the same 64-byte limit, so an overlong text never leaves as a frame the
    // peer would refuse.
    EXPECT_EQ(encodeError(Hello{1, PeerRole::client, std::string(65, 'v'), {}}),
              ProtocolError::fieldTooLong("appVersion", 65, 64));
    // The longest text still allowed: 2 + 1 + 2 + 64 + 1 + 2 makes 72 payload bytes.
    const Message longest = Hello{1, PeerRole::client, std::string(64, 'v'), {VideoCodecSet::h264, 240}};
    EXPECT_EQ(longest.encodedPayload().size(), 72u);
    expectRoundTrip(longest);
}

TEST(Hello, AppVersionCarriesTheTokens) {
    // The standard tokens with their " +" marks take 8 + 7 + 11 + 10 = 36 bytes, which leaves 28
    // of the 64 for the display.
    const auto standard = PeerCapability::standard();
    struct Case {
        const char* name;
        std::string display;
        std::vector<PeerCapability> capabilities;
        // A plus after a space would read back as the start of a token, so the display loses it.
        // Tokens keep the order of their first appearance.
        std::string expected;
    } cases[] = {
        {"two tokens", "2.4.1", {PeerCapability::reach(), PeerCapability::keys()}, "2.4.1 +reach1 +keys1"},
        {"plus in the display",
         "a +b",
         {PeerCapability::reach(), PeerCapability::keys()},
         "a b +reach1 +keys1"},
        {"repeated plus", "a + +b ++c", {}, "a  b c"},
        {"duplicates dropped",
         "1",
         {PeerCapability::keys(), PeerCapability::reach(), PeerCapability::keys()},
         "1 +keys1 +reach1"},
        {"40-byte display cut to 28", std::string(40, 'd'), standard,
         std::string(28, 'd') + " +reach1 +keys1 +password1 +playing1"},
        // 27 ASCII bytes and a two-byte character would need 29: the whole character goes.
        {"never half a character", std::string(27, 'd') + "\xC3\xA9" + "xyz", standard,
         std::string(27, 'd') + " +reach1 +keys1 +password1 +playing1"},
        {"no tokens", "3.0", {}, "3.0"},
    };
    for (const auto& c : cases) {
        const auto text = Hello::makeAppVersion(c.display, c.capabilities);
        EXPECT_EQ(text, c.expected) << c.name;
        EXPECT_LE(text.size(), 64u) << c.name;
        // Cutting by bytes could split a character, and the encoder refuses text that is not valid
        // UTF-8.
        EXPECT_TRUE(isValidUTF8(text)) << c.name;
    }
}

TEST(Hello, TooManyTokensLeaveTheDisplayEmptyAndFailToEncode) {
    std::vector<PeerCapability> many;
    // Each name has the full 16 bytes, so with its mark it takes 18 and four of them take 72.
    for (const char* n : {"aaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbb", "cccccccccccccccc", "dddddddddddddddd"}) {
        many.push_back(*PeerCapability::named(n));
    }
    const auto text = Hello::makeAppVersion("1.0", many);
    EXPECT_EQ(text.size(), 72u);
    // The text begins with a token mark: the display was cut to nothing, but no token was dropped
    // to make it fit.
    EXPECT_EQ(text.substr(0, 2), " +");
    EXPECT_EQ(encodeError(Hello{1, PeerRole::client, text, {VideoCodecSet::hevc, 60}}),
              ProtocolError::fieldTooLong("appVersion", 72, 64));
}

// Reading is all or nothing. A single bad token, be it upper case, repeated, empty or too long,
// turns the whole text into display and leaves no names, even if an earlier token was good.
TEST(PeerCapabilities, ReadsTheTokensOrNothing) {
    struct Case {
        std::string text;
        std::string display;
        std::vector<std::string> names;
        bool wellFormed;
    } cases[] = {
        {"2.4.1 +reach1 +keys1", "2.4.1", {"reach1", "keys1"}, true},
        {"2.4.1", "2.4.1", {}, true},
        {"", "", {}, true},
        {" +keys1", "", {"keys1"}, true},
        {"2.4.1 +Reach1", "2.4.1 +Reach1", {}, false},
        {"2.4.1 +reach1 +reach1", "2.4.1 +reach1 +reach1", {}, false},
        {"2.4.1 +", "2.4.1 +", {}, false},
        {"2.4.1 +reach1 ", "2.4.1 +reach1 ", {}, false},
        {"2.4.1 +reach1 keys1", "2.4.1 +reach1 keys1", {}, false},
        {"2.4.1 +aaaaaaaaaaaaaaaaa", "2.4.1 +aaaaaaaaaaaaaaaaa", {}, false},  // 17-byte token
        {"2.4.1 +aaaaaaaaaaaaaaaa", "2.4.1", {"aaaaaaaaaaaaaaaa"}, true},     // 16 bytes
        {"2.4.1 +re-ach", "2.4.1 +re-ach", {}, false},
        {"2.4.1 +reach1+keys1", "2.4.1 +reach1+keys1", {}, false},
    };
    for (const auto& c : cases) {
        const PeerCapabilities read(c.text);
        EXPECT_EQ(read.display, c.display) << c.text;
        EXPECT_EQ(read.names, c.names) << c.text;
        EXPECT_EQ(read.isWellFormed, c.wellFormed) << c.text;
    }
    EXPECT_TRUE(PeerCapabilities("2.4.1 +reach1 +keys1").isReachCapable());
    EXPECT_TRUE(PeerCapabilities("2.4.1 +reach1 +keys1").contains(PeerCapability::keys()));
    // The repeat makes the text malformed, so reach1 does not count although it is there.
    EXPECT_FALSE(PeerCapabilities("2.4.1 +reach1 +reach1").isReachCapable());
    EXPECT_FALSE(PeerCapabilities("2.4.1 +keys1").contains(PeerCapability::password()));
}

TEST(PeerCapabilities, WhatTheBuilderWritesTheReaderReads) {
    // The display has 15 bytes after losing its plus, well within the 28 available, so nothing is
    // cut and the names come back in the order of standard.
    const auto text = Hello::makeAppVersion("Velmor 1.2 +beta", PeerCapability::standard());
    const PeerCapabilities read(text);
    EXPECT_TRUE(read.isWellFormed);
    EXPECT_EQ(read.display, "Velmor 1.2 beta");
    EXPECT_EQ(read.names, (std::vector<std::string>{"reach1", "keys1", "password1", "playing1"}));
}

TEST(PeerCapability, NamesAreShortLowerCaseAndDigits) {
    EXPECT_TRUE(PeerCapability::named("reach1").has_value());
    EXPECT_FALSE(PeerCapability::named("").has_value());
    EXPECT_FALSE(PeerCapability::named("Reach1").has_value());
    EXPECT_FALSE(PeerCapability::named("reach 1").has_value());
    // One byte over the limit; the 16-byte names used above are the longest accepted.
    EXPECT_FALSE(PeerCapability::named(std::string(17, 'a')).has_value());
    EXPECT_EQ(PeerCapability::reach().name(), "reach1");
    EXPECT_EQ(PeerCapability::playing().name(), "playing1");
}

TEST(VideoCodecSet, SetOperationsAndPreference) {
    const auto both = VideoCodecSet::hevc | VideoCodecSet::h264;
    EXPECT_EQ(both.rawValue, 0x03);
    EXPECT_EQ(VideoCodecSet(VideoCodec::hevc), VideoCodecSet::hevc);
    EXPECT_EQ(VideoCodecSet(VideoCodec::h264).rawValue, 0x02);
    EXPECT_EQ(both.preferred(), VideoCodec::hevc);
    EXPECT_EQ(VideoCodecSet::h264.preferred(), VideoCodec::h264);
    // Feature bits alone hold no codec to prefer.
    EXPECT_EQ(VideoCodecSet::displayOptions.preferred(), std::nullopt);
    EXPECT_TRUE(VideoCodecSet::hevc.isSubset(both));
    EXPECT_TRUE(VideoCodecSet::hevc.isDisjoint(VideoCodecSet::h264));
    auto s = both;
    s.remove(VideoCodecSet::hevc);
    s.insert(VideoCodecSet::macSound);
    // 0x03 without hevc (0x01) is 0x02, and macSound adds 0x10. The exclusive or below takes that
    // bit out again.
    EXPECT_EQ(s.rawValue, 0x12);
    EXPECT_EQ((s ^ VideoCodecSet::macSound).rawValue, 0x02);
    // The masks are and-ed, feature bits included, so 0x40 survives; the frame rate is the lower
    // of the two.
    EXPECT_EQ((Capabilities{VideoCodecSet(0xFF), 30}.intersection({VideoCodecSet(0x41), 240})),
              (Capabilities{VideoCodecSet(0x41), 30}));
}

TEST(ProtocolVersion, Constants) {
    // Written out as literals so that changing either constant fails here. Bonjour peers find each
    // other by the exact service type, so a changed one would hide them from peers using the old.
    EXPECT_EQ(ProtocolVersion::current, 1);
    EXPECT_EQ(ProtocolVersion::bonjourServiceType, "_velmor._udp");
}

}  // namespace
}  // namespace velmor::protocol
