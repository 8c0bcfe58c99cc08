/*
 * Feeds LocalAddresses made-up interface lists and compares whole result lists, so order,
 * duplicates and length are checked together. The tests set two steps apart: `all` gives the
 * addresses of interfaces that are up, if asked of one interface only, while `usable` goes on to
 * filter, rank, drop repeats and cut to a limit. Several tests call both on one list to show at
 * which step an address goes. The last test leaves the list out and so reads the machine's own
 * interfaces.
 */
#include "kit/wiring/local_addresses.hpp"

#include <gtest/gtest.h>

namespace velmor::transport::wiring {
namespace {

// Only for text known to parse, since the result is dereferenced without a check.
IPAddress parsed(const char* text) { return *IPAddress::parse(text); }

InterfaceAddress up(const char* name, const char* address) { return {name, true, parsed(address), std::nullopt}; }

// The returned function holds its own copy of the entries and copies them again at each call, so
// one list can serve several calls in a test.
InterfaceList listOf(std::vector<InterfaceAddress> entries) {
    return [entries] { return std::optional(entries); };
}

TEST(LocalAddresses, RanksSharedSpaceAfterPrivateIPv4AndUniqueLocalLast) {
    // The entries come in with ranks 1, 2 and 0, so neither the given order nor its reverse would
    // pass.
    const auto list = listOf({up("utun3", "100.101.1.2"), up("en1", "fd00::5"), up("en0", "192.168.1.20")});
    EXPECT_EQ(LocalAddresses::usable({}, 8, list),
              (std::vector{parsed("192.168.1.20"), parsed("100.101.1.2"), parsed("fd00::5")}));
}

TEST(LocalAddresses, NeverOffersLoopbackLinkLocalPublicOrGlobalAddresses) {
    const auto list = listOf({up("lo", "127.0.0.1"), up("en0", "169.254.3.4"), up("en0", "fe80::1"),
                              up("en0", "2001:db8::7"), up("en0", "8.8.8.8"), up("en0", "10.0.0.9")});
    // `all` judges no address by its range: all six come back, and the five missing below are
    // dropped by `usable` alone.
    EXPECT_EQ(LocalAddresses::all(std::nullopt, list).size(), 6u);
    EXPECT_EQ(LocalAddresses::usable({}, 8, list), std::vector{parsed("10.0.0.9")});
}

TEST(LocalAddresses, KeepsAnAddressListedTwiceOnceAtItsFirstPosition) {
    // The three addresses share a rank, so the expected order also shows that equal ranks keep
    // their order in the list.
    const auto list = listOf({up("en0", "10.0.0.2"), up("en1", "172.16.0.4"), up("bridge0", "10.0.0.2")});
    EXPECT_EQ(LocalAddresses::all(std::nullopt, list).size(), 3u);
    EXPECT_EQ(LocalAddresses::usable({}, 8, list), (std::vector{parsed("10.0.0.2"), parsed("172.16.0.4")}));
}

TEST(LocalAddresses, InterfacesThatAreDownOrWithoutAddressContributeNothing) {
    // The first en0 entry has an address but is down; the second is up but has no address. Either
    // lack is enough to leave an entry out.
    const auto list =
        listOf({{"en0", false, parsed("192.168.1.20"), std::nullopt}, {"en0", true, std::nullopt, std::nullopt},
                up("en1", "10.1.2.3")});
    EXPECT_EQ(LocalAddresses::all(std::nullopt, list), std::vector{parsed("10.1.2.3")});
    EXPECT_EQ(LocalAddresses::usable({}, 8, list), std::vector{parsed("10.1.2.3")});
}

TEST(LocalAddresses, FiltersByExactInterfaceName) {
    const auto list = listOf({up("en0", "10.0.0.1"), up("en01", "10.0.0.2"), up("en0", "fe80::1")});
    EXPECT_EQ(LocalAddresses::all(std::string("en0"), list), (std::vector{parsed("10.0.0.1"), parsed("fe80::1")}));
    EXPECT_TRUE(LocalAddresses::all(std::string("wlan9"), list).empty());
}

TEST(LocalAddresses, LimitCutsTheRankedList) {
    const auto list = listOf({up("a", "100.64.0.1"), up("b", "10.0.0.1"), up("c", "10.0.0.2"), up("d", "fd12::1")});
    struct Case {
        int limit;
        std::vector<IPAddress> expected;
    };
    for (const auto& c :
         std::vector<Case>{{0, {}},
                           {-3, {}},
                           {2, {parsed("10.0.0.1"), parsed("10.0.0.2")}},
                           {9, {parsed("10.0.0.1"), parsed("10.0.0.2"), parsed("100.64.0.1"), parsed("fd12::1")}}}) {
        EXPECT_EQ(LocalAddresses::usable({}, c.limit, list), c.expected) << "limit " << c.limit;
    }
}

TEST(LocalAddresses, AnUnreadableListGivesNothing) {
    // No list at all, as opposed to an empty one: both calls must turn it into an empty result.
    const InterfaceList broken = [] { return std::optional<std::vector<InterfaceAddress>>(); };
    EXPECT_TRUE(LocalAddresses::all(std::nullopt, broken).empty());
    EXPECT_TRUE(LocalAddresses::usable({}, 8, broken).empty());
}

TEST(LocalAddresses, RankTable) {
    struct Case {
        const char* address;
        std::optional<int> rank;
    };
    for (const auto& c : std::vector<Case>{{"100.127.255.255", 1},
                                           {"100.64.0.0", 1},
                                           {"100.128.0.1", 0},
                                           {"100.63.255.255", 0},
                                           {"192.168.0.1", 0},
                                           {"8.8.8.8", 0},
                                           {"127.0.0.1", std::nullopt},
                                           {"127.255.0.1", std::nullopt},
                                           {"169.254.3.4", std::nullopt},
                                           {"fc00::1", 2},
                                           {"fdff::1", 2},
                                           {"fe80::1", std::nullopt},
                                           {"fbff::1", std::nullopt},
                                           {"::1", std::nullopt},
                                           {"2001:db8::1", std::nullopt}}) {
        EXPECT_EQ(LocalAddresses::rank(parsed(c.address)), c.rank) << c.address;
    }
}

TEST(LocalAddresses, TheSystemListIncludesLoopback) {
    const auto addresses = LocalAddresses::all();
    EXPECT_NE(std::find(addresses.begin(), addresses.end(), IPAddress::loopback), addresses.end());
    // On a machine without usable addresses this loop checks nothing and the test still passes.
    for (const auto& a : LocalAddresses::usable({}, 8)) EXPECT_TRUE(LocalAddresses::rank(a).has_value());
}

}  // namespace
}  // namespace velmor::transport::wiring
