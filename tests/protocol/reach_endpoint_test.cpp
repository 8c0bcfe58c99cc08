/*
 * Checks address classification, the endpoint wire format and the cleaning of display names.
 * Addresses written as text become raw bytes first, and the free functions and ReachAddress must
 * then agree about them. An endpoint is encoded as a family byte, the address and a two-byte port;
 * its factories return an empty result for bad input, while decoding throws a ProtocolError. An
 * IPv4-mapped IPv6 address turns into plain IPv4 when normalised but is refused by the strict
 * paths. For names, whatever the cleaning returns must also pass the acceptance check.
 */
#include "kit/protocol/reach_endpoint.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "kit/protocol/byte_codec.hpp"
#include "kit/protocol/protocol_error.hpp"
#include "kit/protocol/reach_name.hpp"
#include "tests/protocol/protocol_test_support.hpp"

namespace velmor::protocol {
namespace {

using testing::Bytes;
using testing::errorOf;
using testing::ip;

TEST(ReachAddressTest, GlobalAndPrivateClassification) {
    struct Case {
        const char* address;
        bool global;
        bool isPrivate;
    };
    const Case cases[] = {
        {"100.63.255.255", true, false}, {"100.64.0.1", false, true},     {"100.127.255.255", false, true},
        {"100.128.0.1", true, false},    {"172.15.0.1", true, false},     {"172.32.0.1", true, false},
        {"172.16.0.1", false, true},     {"172.31.255.255", false, true}, {"192.0.2.7", false, false},
        {"203.0.113.9", false, false},   {"198.51.100.1", false, false},  {"192.0.3.1", true, false},
        {"223.255.255.255", true, false}, {"224.0.0.1", false, false},    {"255.255.255.255", false, false},
        {"10.1.2.3", false, true},       {"192.168.1.1", false, true},    {"127.0.0.1", false, false},
        {"169.254.1.1", false, false},   {"0.1.2.3", false, false},       {"8.8.8.8", true, false},
        // The one address rule counts the benchmarking range as reachable.
        {"198.18.0.1", true, false},
        {"2001:db8::1", false, false},   {"2001:db9::1", true, false},    {"3fff:fff::1", false, false},
        {"3fff:1000::1", true, false},   {"3ff0::1", true, false},        {"2400::1", true, false},
        {"fe80::1", false, true},        {"febf::1", false, true},        {"fec0::1", false, false},
        {"fd00::1", false, true},        {"fc00::1", false, true},        {"::1", false, false},
        {"4000::1", false, false},       {"1fff::1", false, false},
        // Mapped IPv4 follows its IPv4 rule.
        {"::ffff:8.8.8.8", true, false}, {"::ffff:10.0.0.1", false, true},
    };
    for (const auto& c : cases) {
        const Bytes bytes = ip(c.address);
        EXPECT_EQ(isGlobalUnicastAddress(bytes), c.global) << c.address;
        EXPECT_EQ(isPrivateAddress(bytes), c.isPrivate) << c.address;
        // Normalising turns the mapped rows into 4-byte addresses, so here the methods judge
        // another form than the free functions did and must reach the same answer.
        if (auto address = ReachAddress::normalizing(bytes)) {
            EXPECT_EQ(address->isGlobalUnicast(), c.global) << c.address;
            EXPECT_EQ(address->isPrivate(), c.isPrivate) << c.address;
        } else {
            ADD_FAILURE() << c.address;
        }
    }
    // Three bytes are no address of either family, and the answer is false instead of an error.
    EXPECT_FALSE(isGlobalUnicastAddress(Bytes{8, 8, 8}));
}

TEST(ReachAddressTest, MappedAddressesAreNormalisedOrRefused) {
    const Bytes mapped = ip("::ffff:192.0.2.1");
    EXPECT_TRUE(ReachAddress::isMapped(mapped));
    // The strict factory refuses the mapped form, so one IPv4 host cannot exist as two different
    // addresses.
    EXPECT_FALSE(ReachAddress::fromBytes(mapped));
    const auto endpoint = ReachEndpoint::normalizing(mapped, 443);
    ASSERT_TRUE(endpoint);
    EXPECT_TRUE(endpoint->address().isV4());
    EXPECT_EQ(Bytes(endpoint->address().bytes().begin(), endpoint->address().bytes().end()), ip("192.0.2.1"));
    EXPECT_EQ(*endpoint, *ReachEndpoint::normalizing(ip("192.0.2.1"), 443));

    // Only 4 and 16 bytes are addresses; these lengths are empty or lie next to a valid one.
    for (std::size_t length : {0u, 5u, 15u, 17u}) {
        EXPECT_FALSE(ReachAddress::fromBytes(Bytes(length, 1))) << length;
        EXPECT_FALSE(ReachEndpoint::normalizing(Bytes(length, 1), 80)) << length;
    }
    // Port 0 is refused by both factories, even with a valid address.
    EXPECT_FALSE(ReachEndpoint::normalizing(ip("192.0.2.1"), 0));
    EXPECT_FALSE(ReachEndpoint::make(*ReachAddress::fromBytes(ip("::1")), 0));
}

TEST(ReachEndpointTest, EncodingRoundTripsBothFamilies) {
    const auto v4 = *ReachEndpoint::normalizing(ip("203.0.113.5"), 40000);
    // Family 4, the four address bytes, then the port with its high byte first: 40000 = 0x9c * 256
    // + 0x40.
    EXPECT_EQ(v4.encoded(), (Bytes{4, 203, 0, 113, 5, 0x9c, 0x40}));
    EXPECT_EQ(ReachEndpoint::decodeWhole(v4.encoded()), v4);

    const auto v6 = *ReachEndpoint::normalizing(ip("2001:db8::7"), 1);
    const auto encoded = v6.encoded();
    // One family byte, 16 address bytes and 2 port bytes.
    ASSERT_EQ(encoded.size(), 19u);
    EXPECT_EQ(encoded[0], 6);
    EXPECT_EQ(ReachEndpoint::decodeWhole(encoded), v6);
}

TEST(ReachEndpointTest, DecodingFailuresNameTheirField) {
    Bytes v6 = ReachEndpoint::normalizing(ip("2001:db8::7"), 9)->encoded();
    Bytes extra = v6;
    extra.push_back(0);
    // Put together by hand, because normalising would turn this address into IPv4 and encode it
    // with family 4.
    Bytes mapped{6};
    const Bytes m = ip("::ffff:1.2.3.4");
    mapped.insert(mapped.end(), m.begin(), m.end());
    mapped.insert(mapped.end(), {0, 80});
    struct Case {
        const char* name;
        Bytes bytes;
        ProtocolError error;
    };
    // A wrong value is reported by field name, missing input as truncated, and surplus input with
    // its byte count. The family 5 row has the full length of an IPv4 endpoint, so only its first
    // byte is wrong.
    const Case cases[] = {
        {"empty", {}, ProtocolError::truncated()},
        {"one extra byte", extra, ProtocolError::trailingBytes(1)},
        {"family 5", {5, 1, 2, 3, 4, 0, 80}, ProtocolError::invalidValue("family")},
        {"short address", {4, 1, 2, 3}, ProtocolError::truncated()},
        {"short port", {4, 1, 2, 3, 4, 0}, ProtocolError::truncated()},
        {"port 0", {4, 1, 2, 3, 4, 0, 0}, ProtocolError::invalidValue("port")},
        {"mapped IPv6", mapped, ProtocolError::invalidValue("address")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf([&] { ReachEndpoint::decodeWhole(c.bytes); }), c.error) << c.name;
    }
}

TEST(ReachEndpointTest, SetsAndDescriptionsKeepAddressesPrivate) {
    std::unordered_set<ReachEndpoint> set;
    set.insert(*ReachEndpoint::normalizing(ip("192.0.2.1"), 5));
    // Becomes the same endpoint as the line above, so the set must drop it; this needs hash and
    // equality to agree. Of four inserts, three entries remain.
    set.insert(*ReachEndpoint::normalizing(ip("::ffff:192.0.2.1"), 5));
    set.insert(*ReachEndpoint::normalizing(ip("192.0.2.1"), 6));
    set.insert(*ReachEndpoint::normalizing(ip("2001:db8::1"), 5));
    EXPECT_EQ(set.size(), 3u);

    std::ostringstream out;
    out << *ReachEndpoint::normalizing(ip("192.0.2.1"), 5) << " " << *ReachEndpoint::normalizing(ip("::1"), 5);
    // The text names the family only, so neither address nor port ends up in logs.
    EXPECT_EQ(out.str(), "ReachEndpoint(v4) ReachEndpoint(v6)");
}

TEST(ReachNameTest, Clean) {
    const std::string ascii70(70, 'a');
    // 63 letters then "é" (2 bytes) would be 65 bytes: the scalar is never cut.
    const std::string letters63(63, 'b');
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    // Unwanted characters go first, then the ends are trimmed and the result is limited to 64
    // bytes. Trimming has to happen after the cut as well: 63 letters, a space and "xyz" are cut
    // right after the space, which would otherwise stay at the end. If nothing is left, the name
    // becomes "Computer". The literal before "e" is split because the hex escape would swallow
    // that letter.
    const Case cases[] = {
        {"spaces and controls", " \t\x01  \x7f ", "Computer"},
        {"padding", "  Studio  Mac  ", "Studio  Mac"},
        {"70 bytes", ascii70, std::string(64, 'a')},
        {"whole scalars", letters63 + "\xc3\xa9", letters63},
        {"space left at the cut", std::string(63, 'c') + " xyz", std::string(63, 'c')},
        {"override inside", "Ann\xe2\x80\xae" "e", "Anne"},
        {"no-break space at start", "\xc2\xa0Office", "Office"},
        {"zero-width space at end", "Office\xe2\x80\x8b", "Office"},
        {"broken UTF-8 dropped", "Of\xff" "fice", "Office"},
        {"empty", "", "Computer"},
    };
    for (const auto& c : cases) {
        const auto cleaned = ReachName::clean(c.input);
        EXPECT_EQ(cleaned, c.expected) << c.name;
        // Ties the two functions together: a cleaned name never needs cleaning again to be
        // accepted.
        EXPECT_TRUE(ReachName::isAcceptable(cleaned)) << c.name;
    }
}

TEST(ReachNameTest, ScalarTablesAtTheirBoundaries) {
    struct Case {
        char32_t scalar;
        bool removed;
        bool trimmed;
    };
    // Removed characters vanish anywhere in a name, trimmed ones only at its ends, and no row is
    // both. The rows test the edges of each range, such as 0x2066 to 0x2069 removed with 0x2065
    // and 0x206a untouched.
    const Case cases[] = {
        {0x00, true, false},    {0x1f, true, false},    {0x20, false, true},    {0x7e, false, false},
        {0x7f, true, false},    {0x9f, true, false},    {0xa0, false, true},    {0x61b, false, false},
        {0x61c, true, false},   {0x1680, false, true},  {0x180e, false, true},  {0x1fff, false, false},
        {0x2000, false, true},  {0x200b, false, true},  {0x200c, false, false}, {0x200d, false, false},
        {0x200e, true, false},  {0x200f, true, false},  {0x2028, false, true},  {0x2029, false, true},
        {0x202a, true, false},  {0x202e, true, false},  {0x202f, false, true},  {0x205f, false, true},
        {0x2065, false, false}, {0x2066, true, false},  {0x2069, true, false},  {0x206a, false, false},
        {0x3000, false, true},  {0xfeff, false, true},  {0xfffe, false, false}, {'M', false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReachName::isRemoved(c.scalar), c.removed) << std::hex << static_cast<std::uint32_t>(c.scalar);
        EXPECT_EQ(ReachName::isTrimmed(c.scalar), c.trimmed) << std::hex << static_cast<std::uint32_t>(c.scalar);
    }
}

TEST(ReachNameTest, IsAcceptable) {
    struct Case {
        const char* name;
        std::string input;
        bool acceptable;
    };
    // Nothing is repaired here: a name that cleaning would change is refused. The limit counts
    // bytes, so 64 pass and 65 do not. The last row ends in a lead byte whose continuation is
    // missing.
    const Case cases[] = {
        {"Mac", "Mac", true},
        {"empty", "", false},
        {"64 bytes", std::string(64, 'x'), true},
        {"65 bytes", std::string(65, 'x'), false},
        {"leading space", " Mac", false},
        {"trailing zero-width space", "Mac\xe2\x80\x8b", false},
        {"right-to-left override", "M\xe2\x80\xae" "ac", false},
        {"inner space", "My Mac", true},
        {"broken UTF-8", "Ma\xc3", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReachName::isAcceptable(c.input), c.acceptable) << c.name;
    }
}

}  // namespace
}  // namespace velmor::protocol
