// The front door behind a home router in a lab of network namespaces, reflecting off a real STUN server
// (coturn) on the lab's two rendezvous addresses.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "kit/reach/reach_reflector.hpp"
#include "kit/reach/udp_front.hpp"
#include "tests/lab/network_namespace.hpp"
#include "tests/servers/child_process.hpp"

using namespace velmor::reach;
using velmor::protocol::ReachAddress;
using velmor::protocol::ReachEndpoint;
using velmor::protocol::RouterKind;
using velmor::testing::NetworkNamespace;
using namespace std::chrono_literals;

namespace {

ReachEndpoint lab(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
    return *ReachEndpoint::make(*ReachAddress::fromBytes(std::vector<std::uint8_t>{a, b, c, d}), port);
}
const ReachEndpoint stunA = lab(198, 18, 0, 10, 3478);
const ReachEndpoint stunB = lab(198, 18, 0, 11, 3478);
const ReachEndpoint routerWAN = lab(198, 18, 0, 2, 1);

// The internet (a bridge holding the rendezvous addresses A and B, with coturn on both), a home router
// that masquerades its LAN, and the host behind it.
struct NatLab {
    NetworkNamespace inet, router, home;
    std::filesystem::path folder;
    std::unique_ptr<velmor::testing::ChildProcess> coturn;

    ~NatLab() {
        if (coturn) coturn->stop();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }

    static std::unique_ptr<NatLab> make(bool symmetric, std::string& why) {
        auto inet = NetworkNamespace::make("velmor-nat-inet");
        auto router = NetworkNamespace::make("velmor-nat-rtr");
        auto home = NetworkNamespace::make("velmor-nat-home");
        if (!inet || !router || !home) {
            why = "network namespaces cannot be made here (needs root)";
            return nullptr;
        }
        auto made = std::unique_ptr<NatLab>(new NatLab{std::move(*inet), std::move(*router), std::move(*home), {}, {}});
        const auto& I = made->inet;
        const auto& R = made->router;
        const auto& H = made->home;
        const bool ok =
            I.ip("link set lo up") && R.ip("link set lo up") && H.ip("link set lo up") &&
            I.ip("link add br0 type bridge") && I.ip("link set br0 up") && I.ip("addr add 198.18.0.10/24 dev br0") &&
            I.ip("addr add 198.18.0.11/24 dev br0") &&
            R.ip("link add wan type veth peer name rtr netns " + I.name()) && I.ip("link set rtr master br0") &&
            I.ip("link set rtr up") && R.ip("addr add 198.18.0.2/24 dev wan") && R.ip("link set wan up") &&
            R.ip("link add lan type veth peer name eth0 netns " + H.name()) && R.ip("addr add 10.77.0.1/24 dev lan") &&
            R.ip("link set lan up") && H.ip("addr add 10.77.0.2/24 dev eth0") && H.ip("link set eth0 up") &&
            H.ip("route add default via 10.77.0.1") && R.exec("sysctl -qw net.ipv4.ip_forward=1");
        if (!ok) {
            why = "the lab's links cannot be made here";
            return nullptr;
        }
        made->folder = std::filesystem::temp_directory_path() / ("velmor-nat-" + I.name());
        std::filesystem::create_directories(made->folder);
        const auto rules = made->folder / "router.nft";
        std::ofstream(rules) << "table ip nat {\n chain postrouting {\n  type nat hook postrouting priority srcnat;\n"
                                "  ip saddr 10.77.0.0/24 oifname \"wan\" masquerade"
                             << (symmetric ? " random" : "") << "\n }\n}\n"
                             << "table ip filter {\n chain input {\n  type filter hook input priority filter;\n"
                                "  iifname \"wan\" udp sport 3478-3479 accept\n"
                                "  iifname \"wan\" meta l4proto udp ct state new drop\n }\n}\n";
        if (!R.exec("nft -f " + rules.string())) {
            why = "nftables cannot be loaded in the router namespace";
            return nullptr;
        }
        const auto config = made->folder / "turnserver.conf";
        std::ofstream(config) << "listening-ip=198.18.0.10\nlistening-ip=198.18.0.11\nlistening-port=3478\n"
                                 "stun-only\nno-cli\nno-tls\nno-dtls\nsimple-log\n"
                              << "log-file=" << (made->folder / "turn.log").string() << "\n"
                              << "pidfile=" << (made->folder / "turn.pid").string() << "\n"
                              << "userdb=" << (made->folder / "turndb").string() << "\n";
        made->coturn = velmor::testing::ChildProcess::spawn(
            {"ip", "netns", "exec", I.name(), "turnserver", "-c", config.string()});
        return made;
    }
};

struct Loop {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::thread thread{[this] { io.run(); }};
    ~Loop() {
        work.reset();
        io.stop();
        thread.join();
    }
};

// Reflects until the server answers (it takes a moment to start); the last result.
ReachReflector::Result reflectWhenUp(Loop& loop, const std::shared_ptr<ReachReflector>& reflector) {
    ReachReflector::Result result;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
        result = asio::co_spawn(loop.io, reflector->reflect(stunA, stunB, std::nullopt), asio::use_future).get();
        if (result.mapped) break;
    }
    return result;
}

}  // namespace

TEST(NatLab, ReflectionTellsThePortPreservingRouterFromTheSymmetricOne) {
    for (const bool symmetric : {false, true}) {
        std::string why;
        const auto lab = NatLab::make(symmetric, why);
        if (!lab) GTEST_SKIP() << why;
        Loop loop;
        UDPFront::Configuration configuration;
        configuration.quicPort = 1;
        const auto front = lab->home.inside([&] { return UDPFront::open(loop.io.get_executor(), configuration); });
        ASSERT_TRUE(front) << "the front door does not open in the home namespace";
        front->setVoruEndpoints({stunA, stunB});
        const auto reflector = ReachReflector::forFront(front);

        const auto result = reflectWhenUp(loop, reflector);
        ASSERT_TRUE(result.mapped) << "coturn did not answer";
        EXPECT_EQ(result.mapped->address(), routerWAN.address());
        if (symmetric) {
            EXPECT_EQ(result.kind, RouterKind::symmetric);
        } else {
            EXPECT_EQ(result.kind, RouterKind::endpointIndependent);
            EXPECT_EQ(result.mapped->port(), front->port());
        }
        asio::co_spawn(loop.io, front->stop(), asio::use_future).get();
    }
}
