/*
 * Checks what readAnywhereNetwork reports, and what NetworkWatch hands on, against real kernel
 * state built in a network namespace. The table cases build links, addresses and routes with ip
 * steps, take readings inside the namespace until the expected interfaces appear, and compare the
 * last one field by field. The watch test starts a NetworkWatch inside a namespace, changes routes
 * and addresses one at a time, and takes the resulting readings in order from a locked queue. The
 * namespace tests skip where one cannot be made; the name check needs none.
 */
#include "apps/host/system/network/anywhere_network.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "kit/transport/core/ip_address.hpp"
#include "tests/lab/network_namespace.hpp"

namespace velmor::hostsystem {
namespace {

using testing::NetworkNamespace;

std::vector<std::string> lanTexts(const AnywhereNetwork& network) {
    std::vector<std::string> texts;
    for (const auto& endpoint : network.lanAddresses) {
        texts.push_back(transport::IPAddress::fromBytes(endpoint.address().bytes())->description() + ":" +
                        std::to_string(endpoint.port()));
    }
    return texts;
}

// A veth pair inside the namespace, both ends up; the peer's name keeps it out of the readings.
std::vector<std::string> pair(const std::string& name, const std::string& peer) {
    // A veth end has carrier only while both ends are up, so a case that leaves out either step
    // would see a link that is not running.
    return {"link add " + name + " type veth peer name " + peer, "link set " + peer + " up", "link set " + name + " up"};
}

// Flattens the parts in order. The order matters because the steps run one by one: a route through
// a gateway is refused until the address that makes the gateway reachable is there.
std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// One namespace to build and the reading expected from it. The lists are compared as they stand,
// so their order is part of the expectation.
struct ReadingCase {
    const char* name;
    std::vector<std::string> setup;  // `ip -n <namespace>` arguments
    bool isSatisfied;
    std::vector<std::string> interfaces;
    std::vector<std::string> gateways;
    std::vector<std::string> lan;
};

class AnywhereNetworkReading : public ::testing::TestWithParam<ReadingCase> {};

TEST_P(AnywhereNetworkReading, ReadsTheNamespacesFacts) {
    const auto& c = GetParam();
    auto ns = NetworkNamespace::make("vm-net");
    if (!ns) GTEST_SKIP() << "network namespaces cannot be made here (needs root)";
    // Loopback is up in each case, so OnlyLoopback shows that a running lo is neither listed as an
    // interface nor enough to be satisfied.
    ASSERT_TRUE(ns->ip("link set lo up"));
    for (const auto& step : c.setup) ASSERT_TRUE(ns->ip(step)) << "ip " << step;

    // The kernel passes a carrier change on a moment later (a peer set down leaves the link running for up to
    // a second): the reading is taken again until it shows what is expected, or for at most 30 s (a loaded
    // machine is slow to take it).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The reading is taken through inside() so that it sees the namespace's links and routes
    // instead of the machine's own.
    auto network = ns->inside([] { return readAnywhereNetwork(); });
    // Only these two fields decide when to stop. Gateways and LAN addresses are compared once, on
    // the last reading, so a case whose late change shows only in them would not be waited for.
    while ((network.isSatisfied != c.isSatisfied || network.interfaces != c.interfaces) &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        network = ns->inside([] { return readAnywhereNetwork(); });
    }
    // After a time-out the last reading is still compared, so the failure prints what was actually
    // there.
    EXPECT_EQ(network.isSatisfied, c.isSatisfied);
    EXPECT_EQ(network.interfaces, c.interfaces);
    EXPECT_EQ(network.gateways, c.gateways);
    EXPECT_EQ(lanTexts(network), c.lan);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnywhereNetworkReading,
    ::testing::Values(
        ReadingCase{"OnlyLoopback", {}, false, {}, {}, {}},
        ReadingCase{"AddressWithoutDefaultRoute",
                    join({pair("eth0", "vethp0"), {"addr add 10.60.0.2/24 dev eth0"}}),
                    false, {"eth0"}, {}, {"10.60.0.2:1"}},
        ReadingCase{"DefaultRoute",
                    join({pair("eth0", "vethp0"), {"addr add 10.60.0.2/24 dev eth0", "route add default via 10.60.0.1"}}),
                    true, {"eth0"}, {"10.60.0.1"}, {"10.60.0.2:1"}},
        ReadingCase{"DefaultRouteWithoutGateway",
                    join({pair("eth0", "vethp0"), {"addr add 10.60.0.2/24 dev eth0", "route add default dev eth0"}}),
                    true, {"eth0"}, {}, {"10.60.0.2:1"}},
        ReadingCase{"InterfaceTakenDown",
                    join({pair("eth0", "vethp0"),
                          {"addr add 10.60.0.2/24 dev eth0", "route add default via 10.60.0.1", "link set eth0 down"}}),
                    false, {}, {}, {}},
        ReadingCase{"PeerDownMeansNoCarrier",
                    join({pair("eth0", "vethp0"),
                          {"addr add 10.60.0.2/24 dev eth0", "route add default via 10.60.0.1", "link set vethp0 down"}}),
                    false, {}, {}, {"10.60.0.2:1"}},
        ReadingCase{"LinkLocalOnly",
                    join({pair("eth0", "vethp0"), {"addr add 169.254.7.8/16 dev eth0"}}),
                    false, {}, {}, {}},
        ReadingCase{"ContainerBridgeDoesNotCount",
                    join({pair("docker0", "vethd0"), pair("br-1a2b", "vethb0"),
                          {"addr add 172.17.0.1/16 dev docker0", "addr add 172.18.0.1/16 dev br-1a2b",
                           "route add default via 172.17.0.254"}}),
                    false, {}, {}, {}},
        ReadingCase{"InterfacesByIndexGatewaysAsSortedText",
                    join({pair("eth1", "vethp1"), pair("eth0", "vethp0"),
                          {"addr add 10.9.0.2/24 dev eth0", "addr add 10.10.0.2/24 dev eth1",
                           "route add default via 10.9.0.1 metric 10", "route add default via 10.10.0.1 metric 20"}}),
                    true, {"eth1", "eth0"}, {"10.10.0.1", "10.9.0.1"}, {"10.10.0.2:1", "10.9.0.2:1"}},
        ReadingCase{"IPv6MultipathDefault",
                    join({pair("eth0", "vethp0"), pair("eth1", "vethp1"),
                          {"-6 addr add fd00::2/64 dev eth0 nodad", "-6 addr add fd01::2/64 dev eth1 nodad",
                           "-6 route add default nexthop via fd01::1 dev eth1 nexthop via fd00::1 dev eth0"}}),
                    true, {"eth0", "eth1"}, {"fd00::1", "fd01::1"}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The near misses fix the rule: "br-" with its hyphen is virtual but br0 is not. The veth names
// matter to the tests above, whose peers would otherwise be listed beside eth0.
TEST(AnywhereNetwork, VirtualInterfaceNames) {
    for (const char* name : {"veth3f2a1b", "docker0", "docker_gwbridge", "br-5e1f0c2d9a7b"}) {
        EXPECT_TRUE(isVirtualInterfaceName(name)) << name;
    }
    for (const char* name : {"eth0", "wlan0", "enp3s0", "br0", "tailscale0", "lo"}) {
        EXPECT_FALSE(isVirtualInterfaceName(name)) << name;
    }
}

// The readings a watch hands on, waited for one by one.
class Readings {
public:
    // The lock lets the watch deliver from a thread other than the one waiting in next().
    void add(AnywhereNetwork network) {
        std::lock_guard lock(mutex_);
        readings_.push_back(std::move(network));
        changed_.notify_all();
    }
    // Takes the oldest reading, so a burst of changes is still seen one by one. Nothing after 30
    // s, which lets the caller's ASSERT fail instead of hanging.
    std::optional<AnywhereNetwork> next() {
        std::unique_lock lock(mutex_);
        // The predicate covers a reading that arrived before the wait began, whose notification
        // would otherwise be missed, as well as spurious wake-ups.
        if (!changed_.wait_for(lock, std::chrono::seconds(30), [&] { return !readings_.empty(); })) return std::nullopt;
        auto network = std::move(readings_.front());
        readings_.pop_front();
        return network;
    }

private:
    // Guards readings_; changed_ is signalled on each addition.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<AnywhereNetwork> readings_;
};

TEST(NetworkWatch, HandsOnTheFirstReadingAndEachChangeThatCounts) {
    auto ns = NetworkNamespace::make("vm-watch");
    if (!ns) GTEST_SKIP() << "network namespaces cannot be made here (needs root)";
    for (const auto& step : join({{"link set lo up"}, pair("eth0", "vethp0"), {"addr add 10.60.0.2/24 dev eth0"}})) {
        ASSERT_TRUE(ns->ip(step)) << step;
    }
    // Declared before the watch, whose callback holds a reference to it: when an ASSERT returns
    // early, the watch is destroyed first.
    Readings readings;
    auto watch = ns->inside([&] { return std::make_unique<NetworkWatch>([&](AnywhereNetwork n) { readings.add(std::move(n)); }); });
    ASSERT_TRUE(watch);

    // No change has been made since the watch began, so this is its starting reading: an address
    // but no default route, hence eth0 listed and not satisfied.
    auto first = readings.next();
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->isSatisfied);
    EXPECT_EQ(first->interfaces, std::vector<std::string>{"eth0"});

    ASSERT_TRUE(ns->ip("route add default via 10.60.0.1"));
    auto routed = readings.next();
    ASSERT_TRUE(routed);
    EXPECT_TRUE(routed->isSatisfied);
    EXPECT_EQ(routed->gateways, std::vector<std::string>{"10.60.0.1"});

    // A container's interface changes nothing that counts; the address added after it does, and it is the
    // next reading handed on.
    for (const auto& step : join({pair("docker0", "vethd0"), {"addr add 172.17.0.1/16 dev docker0"}})) {
        ASSERT_TRUE(ns->ip(step)) << step;
    }
    ASSERT_TRUE(ns->ip("addr add 10.60.0.3/24 dev eth0"));
    auto readdressed = readings.next();
    ASSERT_TRUE(readdressed);
    EXPECT_EQ(readdressed->interfaces, std::vector<std::string>{"eth0"});
    EXPECT_EQ(lanTexts(*readdressed), (std::vector<std::string>{"10.60.0.2:1", "10.60.0.3:1"}));
    EXPECT_TRUE(readdressed->isSatisfied);

    ASSERT_TRUE(ns->ip("route del default"));
    auto unrouted = readings.next();
    ASSERT_TRUE(unrouted);
    EXPECT_FALSE(unrouted->isSatisfied);
    watch.reset();
}

}  // namespace
}  // namespace velmor::hostsystem
