// Finding the cellular link among the interfaces of a private network namespace: a veth pair stands for
// the modem's interfaces (named like them), with and without a usable address.

#include <gtest/gtest.h>

#include <net/if.h>

#include "kit/away/cellular_link.hpp"
#include "tests/away/away_test_support.hpp"
#include "tests/lab/network_namespace.hpp"

namespace velmor::away {
namespace {

using velmor::testing::NetworkNamespace;

// One reading taken inside the namespace in a single `inside` call and checked outside it. The
// kernel indices belong in it because an interface name means something only in the namespace
// where it is looked up. Members left out of the braces keep their defaults, as in the reading
// without modems, which leaves both indices at 0.
struct Seen {
    bool exists = false;
    std::optional<CellularLink> current;
    std::vector<std::string> names;
    unsigned wwan0 = 0;
    unsigned wwp9 = 0;
};

// Each case builds its own namespace, so an address given in one case cannot make an interface
// usable in the next.
TEST(CellularLink, TheFirstModemInterfaceWithAUsableAddressIsTheLink) {
    struct Case {
        const char* name;
        std::vector<std::string> setup;  // `ip` arguments after the pair wwan0/wwp9 exists and is up
        // Empty settings take the default names, under which both ends of the pair are candidates;
        // `rmnet` matches neither.
        CellularLink::Settings settings;
        // Goes by names alone: the second case expects true although no interface there has a
        // usable address, so `exists` does not promise that `current` finds a link.
        bool exists;
        std::optional<std::string> link;
        std::vector<ReachAddress> addresses;
    };
    const std::vector<Case> cases = {
        {"only a link-local address on wwan0 passes it over",
         {"address add fe80::1/64 dev wwan0", "address add 10.64.0.2/30 dev wwp9"},
         {},
         true,
         "wwp9",
         {testing::address({10, 64, 0, 2})}},
        {"no usable address anywhere", {"address add fe80::1/64 dev wwan0", "address add 169.254.7.7/16 dev wwp9"}, {}, true,
         std::nullopt, {}},
        {"interfaces of other names are no candidates", {"address add 10.64.0.2/30 dev wwp9"}, {{"rmnet"}}, false,
         std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The skip leaves the whole test, not just this case, since without the needed rights the
        // later cases would fail to make a namespace as well.
        auto ns = NetworkNamespace::make("velmor-cell");
        if (!ns) GTEST_SKIP() << "network namespaces cannot be made here (needs root)";
        ASSERT_TRUE(ns->ip("link add wwan0 type veth peer name wwp9"));
        ASSERT_TRUE(ns->ip("link set wwan0 up"));
        ASSERT_TRUE(ns->ip("link set wwp9 up"));
        for (const auto& arguments : c.setup) ASSERT_TRUE(ns->ip(arguments)) << arguments;
        const auto seen = ns->inside([&] {
            return Seen{CellularLink::exists(c.settings), CellularLink::current(c.settings), CellularLink::names(c.settings),
                        ::if_nametoindex("wwan0"), ::if_nametoindex("wwp9")};
        });
        EXPECT_EQ(seen.exists, c.exists);
        if (c.link) {
            ASSERT_TRUE(seen.current);
            EXPECT_EQ(seen.current->name, *c.link);
            EXPECT_EQ(seen.current->index, *c.link == "wwp9" ? seen.wwp9 : seen.wwan0);
            EXPECT_EQ(seen.current->addresses, c.addresses);
        } else {
            EXPECT_FALSE(seen.current);
        }
        // The names include interfaces without a usable address: in the first case wwan0 is listed
        // although the link is wwp9. Which end of the pair has the lower index is read, not
        // assumed.
        if (c.exists) {
            // Candidates come in index order.
            const std::vector<std::string> ordered =
                seen.wwan0 < seen.wwp9 ? std::vector<std::string>{"wwan0", "wwp9"} : std::vector<std::string>{"wwp9", "wwan0"};
            EXPECT_EQ(seen.names, ordered);
        }
    }
}

TEST(CellularLink, WithBothUsableTheLowerIndexWinsAndANamespaceWithoutModemsHasNone) {
    auto ns = NetworkNamespace::make("velmor-cell");
    if (!ns) GTEST_SKIP() << "network namespaces cannot be made here (needs root)";
    // Brings up an interface that is not a modem, so the empty result below comes from choosing by
    // name and not from a namespace with nothing running.
    ASSERT_TRUE(ns->ip("link set lo up"));
    const auto empty = ns->inside([] { return Seen{CellularLink::exists(), CellularLink::current(), CellularLink::names()}; });
    EXPECT_FALSE(empty.exists);
    EXPECT_FALSE(empty.current);

    ASSERT_TRUE(ns->ip("link add wwan0 type veth peer name wwp9"));
    for (const auto* arguments : {"link set wwan0 up", "link set wwp9 up", "address add 10.64.0.1/30 dev wwan0",
                                  "address add 10.64.0.2/30 dev wwp9"}) {
        ASSERT_TRUE(ns->ip(arguments)) << arguments;
    }
    const auto seen = ns->inside([] {
        return Seen{CellularLink::exists(), CellularLink::current(), {}, ::if_nametoindex("wwan0"), ::if_nametoindex("wwp9")};
    });
    ASSERT_TRUE(seen.current);
    // Both ends carry a usable address, so only the index decides. The expected address follows
    // the winner: its last byte is 1 for wwan0 and 2 for wwp9.
    const bool wwan0First = seen.wwan0 < seen.wwp9;
    EXPECT_EQ(seen.current->name, wwan0First ? "wwan0" : "wwp9");
    EXPECT_EQ(seen.current->addresses,
              std::vector<ReachAddress>{testing::address({10, 64, 0, static_cast<std::uint8_t>(wwan0First ? 1 : 2)})});
}

TEST(CellularLink, FirstAsksOnlyInterfacesTheSystemKnows) {
    std::vector<std::string> asked;
    // The lookup would give an address for either name, so only the system's own knowledge of
    // interfaces can pass over the absent one. `asked` shows that the lookup was not even called
    // for it. This needs no namespace, as the loopback interface is enough.
    const auto link = CellularLink::first({"wwan-absent-7", "lo"}, [&](const std::string& name) {
        asked.push_back(name);
        return std::vector<ReachAddress>{testing::address({10, 0, 0, 1})};
    });
    EXPECT_EQ(asked, std::vector<std::string>{"lo"});
    ASSERT_TRUE(link);
    EXPECT_EQ(link->name, "lo");
    EXPECT_EQ(link->index, ::if_nametoindex("lo"));
}

}  // namespace
}  // namespace velmor::away
