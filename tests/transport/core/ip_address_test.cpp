/*
 * Covers IP addresses from input to decision. Text or raw bytes become an optional address value,
 * the value prints in a full form that parses back, and the policy answers whether it lies in a
 * local range. Refused input is an empty optional or false, not an exception. IPv4 and IPv4-mapped
 * IPv6 remain different values, although the policy judges a mapped address by the IPv4 address
 * inside it. The closing test applies the policy to the address list of a pairing payload.
 */
#include "kit/transport/core/ip_address.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

#include "tests/support/case_names.hpp"

namespace velmor::transport {
namespace {

struct PolicyCase {
    const char* text;
    bool allowed;
};

class AddressPolicyTable : public ::testing::TestWithParam<PolicyCase> {};

// The policy can be asked with an address value, its text or its raw bytes; the three must agree
// on every row.
TEST_P(AddressPolicyTable, AllowsOnlyLocalRanges) {
    const auto& c = GetParam();
    const auto address = IPAddress::parse(c.text);
    ASSERT_TRUE(address) << c.text;
    EXPECT_EQ(AddressPolicy{}.allows(*address), c.allowed) << c.text;
    EXPECT_EQ(AddressPolicy{}.allowsString(c.text), c.allowed) << c.text;
    EXPECT_EQ(AddressPolicy{}.allows(std::span<const std::uint8_t>(address->bytes())), c.allowed) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, AddressPolicyTable,
    ::testing::Values(PolicyCase{"10.0.0.1", true}, PolicyCase{"172.16.0.1", true},
                      PolicyCase{"172.31.255.255", true}, PolicyCase{"192.168.0.1", true},
                      PolicyCase{"169.254.1.1", true}, PolicyCase{"100.64.0.1", true},
                      PolicyCase{"100.127.255.255", true}, PolicyCase{"127.0.0.1", true}, PolicyCase{"::1", true},
                      PolicyCase{"fe80::1", true}, PolicyCase{"febf:ffff::1", true}, PolicyCase{"fd00::1", true},
                      PolicyCase{"fc00::1", true}, PolicyCase{"fd7a:115c:a1e0::1", true},
                      PolicyCase{"::ffff:192.168.1.1", true}, PolicyCase{"::ffff:127.0.0.1", true},
                      PolicyCase{"172.15.255.255", false}, PolicyCase{"172.32.0.0", false},
                      PolicyCase{"100.63.255.255", false}, PolicyCase{"100.128.0.0", false},
                      PolicyCase{"8.8.8.8", false}, PolicyCase{"0.0.0.0", false},
                      PolicyCase{"255.255.255.255", false}, PolicyCase{"::", false}, PolicyCase{"::2", false},
                      PolicyCase{"2001:db8::1", false}, PolicyCase{"fec0::1", false}, PolicyCase{"ff02::1", false},
                      PolicyCase{"::ffff:8.8.8.8", false}, PolicyCase{"::192.168.1.1", false},
                      PolicyCase{"fe00::1", false}, PolicyCase{"fe:ffff::1", false}),
    [](const auto& info) { return velmor::testing::caseName(info.param.text, info.index); });

struct ParseCase {
    const char* text;
    const char* description;  // nullptr: refused
};

class IPAddressParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(IPAddressParse, ParsesStrictlyAndPrintsUncompressed) {
    const auto& c = GetParam();
    const auto address = IPAddress::parse(c.text);
    // A refused text has no value to print, so the case ends before the dereferences below.
    if (!c.description) {
        EXPECT_FALSE(address) << c.text;
        return;
    }
    ASSERT_TRUE(address) << c.text;
    EXPECT_EQ(address->description(), c.description);
    // The printed form parses back to the same value (the listener hands it to the platform).
    EXPECT_EQ(IPAddress::parse(address->description()), address);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, IPAddressParse,
    ::testing::Values(ParseCase{"192.168.1.2", "192.168.1.2"}, ParseCase{"0.0.0.0", "0.0.0.0"},
                      ParseCase{"::1", "0:0:0:0:0:0:0:1"}, ParseCase{"fe80::1", "fe80:0:0:0:0:0:0:1"},
                      ParseCase{"2001:db8::1", "2001:db8:0:0:0:0:0:1"},
                      ParseCase{"::ffff:10.0.0.1", "0:0:0:0:0:ffff:a00:1"},
                      ParseCase{"FE80::ABCD", "fe80:0:0:0:0:0:0:abcd"},
                      ParseCase{"fe80::1%en0", "fe80:0:0:0:0:0:0:1"},
                      ParseCase{"fe80::1%eth0_1-x", "fe80:0:0:0:0:0:0:1"},
                      ParseCase{"fe80::1%abcdefghijklmno", "fe80:0:0:0:0:0:0:1"},  // 15-byte zone
                      ParseCase{"fd00::1%en0", nullptr},            // zone on a non-link-local address
                      ParseCase{"fe80::1%", nullptr},               // empty zone
                      ParseCase{"fe80::1%abcdefghijklmnop", nullptr},  // 16-byte zone
                      ParseCase{"fe80::1%en0%x", nullptr},          // "%" in the zone
                      ParseCase{"fe80::1%en 0", nullptr}, ParseCase{"192.168.1.1%en0", nullptr},
                      ParseCase{"1.2.3", nullptr}, ParseCase{"1.2.3.4.5", nullptr}, ParseCase{"01.2.3.4", nullptr},
                      ParseCase{"256.1.1.1", nullptr}, ParseCase{" 1.2.3.4", nullptr}, ParseCase{"", nullptr},
                      ParseCase{"1:2:3:4:5:6:7:8:9", nullptr}, ParseCase{"example.com", nullptr}),
    [](const auto& info) { return velmor::testing::caseName(info.param.text, info.index); });

TEST(IPAddress, RefusesOverlongTextAndEmbeddedNul) {
    EXPECT_FALSE(IPAddress::parse(std::string(65, '1')));
    // The explicit length 8 takes in the NUL after the seven visible characters. A parser that
    // handed the text to a C function unchecked would stop at the NUL and accept it.
    EXPECT_FALSE(IPAddress::parse(std::string_view("1.2.3.4\0", 8)));
    // 64 bytes is still within the limit: a zone-less address padded with leading zero groups.
    EXPECT_TRUE(IPAddress::parse("0000:0000:0000:0000:0000:0000:0000:0001"));
}

TEST(IPAddress, BytesRoundTripAndFamiliesNeverMix) {
    const std::uint8_t v4Bytes[] = {192, 168, 1, 2};
    const auto v4 = IPAddress::fromBytes(v4Bytes);
    ASSERT_TRUE(v4);
    // The value is big-endian: 192, 168, 1 and 2 are C0, A8, 01 and 02.
    EXPECT_EQ(*v4, IPAddress::v4(0xC0A80102));
    EXPECT_EQ(IPAddress::fromBytes(v4->bytes()), v4);

    const auto mapped = IPAddress::parse("::ffff:192.168.1.2");
    ASSERT_TRUE(mapped);
    // The mapped form keeps its 16 bytes and is not folded into IPv4, so code that compares or
    // looks up addresses must settle on one form first.
    EXPECT_EQ(mapped->bytes().size(), 16u);
    EXPECT_EQ(IPAddress::fromBytes(mapped->bytes()), mapped);
    EXPECT_NE(*mapped, *v4);
    EXPECT_NE(std::hash<IPAddress>{}(*mapped), std::hash<IPAddress>{}(*v4));

    const auto v6 = IPAddress::parse("2001:db8::1");
    // The two arguments are the upper and lower 64 bits: groups 2001:0db8:0:0 in the first, and 1
    // in the second.
    EXPECT_EQ(*v6, IPAddress::v6(0x20010DB800000000ULL, 1));

    // Only 4 and 16 bytes make an address. These lengths include none at all and the neighbours of
    // both, and the policy's byte overload answers false for them.
    for (std::size_t n : {0u, 3u, 5u, 15u, 17u}) {
        std::vector<std::uint8_t> bytes(n, 1);
        EXPECT_FALSE(IPAddress::fromBytes(bytes)) << n;
        EXPECT_FALSE(AddressPolicy{}.allows(std::span<const std::uint8_t>(bytes))) << n;
    }
    EXPECT_FALSE(AddressPolicy{}.allowsString("not an address"));
}

TEST(IPAddress, LinkLocalAndLoopback) {
    EXPECT_TRUE(IPAddress::parse("fe80::1")->isIPv6LinkLocal());
    // The test covers the top 10 bits: febf masked with ffc0 gives fe80 and passes, while fec0
    // masked the same way stays fec0 and fails.
    EXPECT_TRUE(IPAddress::parse("febf::1")->isIPv6LinkLocal());
    EXPECT_FALSE(IPAddress::parse("fec0::1")->isIPv6LinkLocal());
    // IPv4 has its own link-local range, but this query is about IPv6 and must say no.
    EXPECT_FALSE(IPAddress::parse("169.254.1.1")->isIPv6LinkLocal());
    EXPECT_EQ(IPAddress::loopback.description(), "127.0.0.1");
    // Equal addresses must also hash equally, or the set would hold two entries.
    std::unordered_set<IPAddress> set{IPAddress::loopback, *IPAddress::parse("127.0.0.1")};
    EXPECT_EQ(set.size(), 1u);
}

}  // namespace
}  // namespace velmor::transport

#include "kit/transport/pairing/pairing_payload.hpp"

namespace velmor::transport {
namespace {

// The filter must not sort or group by family: of the five addresses the two public ones drop out
// and the other three keep their places, with an IPv6 address between two IPv4 ones.
TEST(PairingPayload, AllowedAddressesKeepPayloadOrder) {
    PairingPayload payload;
    for (const char* a : {"8.8.8.8", "192.168.1.2", "2001:db8::1", "fe80::1", "10.0.0.2"}) {
        payload.addresses.push_back(*IPAddress::parse(a));
    }
    const std::vector<IPAddress> want{*IPAddress::parse("192.168.1.2"), *IPAddress::parse("fe80::1"),
                                      *IPAddress::parse("10.0.0.2")};
    EXPECT_EQ(payload.allowedAddresses(AddressPolicy{}), want);
    // When nothing is allowed the result is an empty list and not an error. The call without an
    // argument also exercises the default policy.
    payload.addresses = {*IPAddress::parse("1.1.1.1")};
    EXPECT_TRUE(payload.allowedAddresses().empty());
}

}  // namespace
}  // namespace velmor::transport
