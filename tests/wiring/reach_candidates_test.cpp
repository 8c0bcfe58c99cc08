/*
 * Checks how LocalAddresses::reachCandidates sorts interface addresses into global IPv6 and
 * private IPv4 endpoints that carry the given port. Two tests pass in lists built with `entry` and
 * compare the outcome with endpoints built with `at`. The third makes a network namespace, brings
 * real addresses into different states there and has the code read them from the kernel, which
 * shows that the flags used in the made-up lists match what the system reports.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kit/wiring/local_addresses.hpp"
#include "tests/lab/network_namespace.hpp"

using namespace velmor::transport;
using namespace velmor::transport::wiring;
using velmor::protocol::ReachEndpoint;

namespace {

// An IPv6 address given without flags gets 0, meaning known and none set; an IPv4 address keeps
// nullopt. A test that needs an IPv6 address with unknown flags has to clear them afterwards.
InterfaceAddress entry(const char* text, std::optional<std::int32_t> flags = std::nullopt, bool up = true,
                       std::string name = "eth0") {
    const auto address = IPAddress::parse(text);
    EXPECT_TRUE(address) << text;
    if (address && address->isV6() && !flags) flags = 0;
    return InterfaceAddress{std::move(name), up, address, flags};
}

// The default port is the one that the first and third tests pass to reachCandidates; both parse
// and normalizing must succeed for the text given.
ReachEndpoint at(const char* text, std::uint16_t port = 47860) {
    return *ReachEndpoint::normalizing(IPAddress::parse(text)->bytes(), port);
}

InterfaceList interfaces(std::vector<InterfaceAddress> entries) {
    return [entries] { return std::optional(entries); };
}

}  // namespace

TEST(ReachCandidates, OffersStableGlobalIPv6AndPrivateIPv4Only) {
    const auto candidates = LocalAddresses::reachCandidates(
        47860, interfaces({
                   entry("2001:2::1", IPv6AddressFlag::autoconf | IPv6AddressFlag::secured),
                   entry("2001:2::2", IPv6AddressFlag::temporary),
                   entry("2001:2::3", IPv6AddressFlag::deprecated),
                   entry("2001:2::4", IPv6AddressFlag::tentative),
                   entry("2001:2::5", IPv6AddressFlag::duplicated),
                   entry("2001:2::6", IPv6AddressFlag::optimistic),
                   entry("fd00::7"),
                   entry("fe80::8"),
                   entry("2001:db8::9"),
                   entry("2001:2::a", std::nullopt, false),  // interface down
                   entry("2001:2::1"),                       // again, elsewhere
                   entry("192.168.1.10"),
                   entry("100.64.1.2"),
                   entry("169.254.3.4"),
                   entry("127.0.0.1"),
                   entry("81.2.3.4"),
                   entry("10.0.0.1", std::nullopt, false),
               }));
    EXPECT_EQ(candidates.ipv6, std::vector{at("2001:2::1")});
    EXPECT_EQ(candidates.lan, std::vector{at("192.168.1.10")});
}

TEST(ReachCandidates, TakesTheFirstFourOfEachAndNeedsKnownFlags) {
    std::vector<InterfaceAddress> entries;
    // Six IPv6 and five IPv4 addresses, each more than the four that are taken, so both cuts show.
    for (const char* a : {"2001:2::1", "2001:2::2", "2001:2::3", "2001:2::4", "2001:2::5", "2001:2::6"}) entries.push_back(entry(a));
    for (const char* a : {"10.0.0.1", "10.0.0.2", "172.16.0.3", "192.168.0.4", "192.168.0.5"}) entries.push_back(entry(a));
    // `entry` would have set the flags to 0, so they are cleared by hand.
    InterfaceAddress unknownFlags = entry("2001:2::99");
    unknownFlags.ipv6Flags.reset();
    // At the front, the address would take the first of the four places if unknown flags were
    // accepted.
    entries.insert(entries.begin(), unknownFlags);
    const auto candidates = LocalAddresses::reachCandidates(1, interfaces(entries));
    EXPECT_EQ(candidates.ipv6, (std::vector{at("2001:2::1", 1), at("2001:2::2", 1), at("2001:2::3", 1), at("2001:2::4", 1)}));
    EXPECT_EQ(candidates.lan, (std::vector{at("10.0.0.1", 1), at("10.0.0.2", 1), at("172.16.0.3", 1), at("192.168.0.4", 1)}));
    EXPECT_EQ(LocalAddresses::reachCandidates(1, [] { return std::optional<std::vector<InterfaceAddress>>(); }),
              ReachCandidates{});
}

TEST(ReachCandidates, ReadsTheKernelsAddressStatesInANamespace) {
    auto lab = velmor::testing::NetworkNamespace::make("velmor-cand");
    if (!lab) GTEST_SKIP() << "network namespaces cannot be made here (needs root)";
    // Two veth ends: d0 carries the settled addresses, v0 runs duplicate address detection, kept slow so
    // its address stays tentative.
    ASSERT_TRUE(lab->ip("link set lo up") && lab->ip("link add v0 type veth peer name d0"));
    // These settings must be in place before the addresses are added. use_tempaddr=2 lets the
    // kernel make temporary addresses on d0. Ten probes 30 seconds apart keep detection on v0
    // running for about five minutes, far longer than the test needs.
    ASSERT_TRUE(lab->exec("sysctl -w net.ipv6.conf.d0.use_tempaddr=2") &&
                lab->exec("sysctl -w net.ipv6.conf.v0.dad_transmits=10") &&
                lab->exec("sysctl -w net.ipv6.neigh.v0.retrans_time_ms=30000"));
    // A veth end has carrier only while its peer is up too, so both are raised.
    ASSERT_TRUE(lab->ip("link set d0 up") && lab->ip("link set v0 up"));
    ASSERT_TRUE(lab->ip("-6 addr add 2001:2:0:1::10/64 dev d0 nodad"));                  // stable
    // The address itself is stable and is expected among the candidates; only the one the kernel
    // derives from its prefix is temporary.
    ASSERT_TRUE(lab->ip("-6 addr add 2001:2:0:2::20/64 dev d0 nodad mngtmpaddr"));       // makes a temporary
    ASSERT_TRUE(lab->ip("-6 addr add 2001:2:0:3::30/64 dev d0 nodad preferred_lft 0"));  // deprecated
    // Without nodad, unlike those on d0, so that this address has to go through detection.
    ASSERT_TRUE(lab->ip("-6 addr add 2001:2:0:4::40/64 dev v0"));                        // tentative
    for (const char* v4 : {"10.7.0.2/24", "100.64.1.2/10", "169.254.3.4/16"}) {
        ASSERT_TRUE(lab->ip(std::string("addr add ") + v4 + " dev d0"));
    }

    // Both reads run inside the namespace; outside it they would see the machine's own interfaces.
    const auto [list, candidates] = lab->inside([] {
        return std::pair{LocalAddresses::system().value_or(std::vector<InterfaceAddress>{}),
                         LocalAddresses::reachCandidates(47860)};
    });
    // Proves that the three states really occurred. Without this the candidates could look right
    // merely because the kernel never made such addresses.
    bool sawTemporary = false, sawTentative = false, sawDeprecated = false;
    for (const auto& item : list) {
        if (!item.address || !item.address->isV6() || !item.ipv6Flags) continue;
        sawTemporary |= (*item.ipv6Flags & IPv6AddressFlag::temporary) != 0;
        sawTentative |= (*item.ipv6Flags & IPv6AddressFlag::tentative) != 0;
        sawDeprecated |= (*item.ipv6Flags & IPv6AddressFlag::deprecated) != 0;
    }
    EXPECT_TRUE(sawTemporary && sawTentative && sawDeprecated) << sawTemporary << sawTentative << sawDeprecated;
    // In the order the system lists them, which is its own.
    EXPECT_THAT(candidates.ipv6, ::testing::UnorderedElementsAre(at("2001:2:0:1::10"), at("2001:2:0:2::20")));
    // The shared-space and link-local addresses added to the same interface must be missing.
    EXPECT_EQ(candidates.lan, std::vector{at("10.7.0.2")});
}
