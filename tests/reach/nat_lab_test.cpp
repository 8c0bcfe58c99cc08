// The front door behind a home router in a lab of network namespaces, reflecting off a real STUN server
// (coturn) on the lab's two rendezvous addresses.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "kit/reach/reach_reflector.hpp"
#include "kit/reach/udp_front.hpp"
#include "kit/support/blocking_pool.hpp"
#include "tests/lab/lab_socket.hpp"
#include "tests/lab/nat_lab.hpp"
#include "tests/reach/reach_test_support.hpp"
#include "tests/servers/child_process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace velmor::reach;
using velmor::protocol::ReachAddress;
using velmor::protocol::ReachEndpoint;
using velmor::protocol::RouterKind;
using velmor::testing::LabSocket;
using velmor::testing::NatLab;
using velmor::testing::endpointOf;
using velmor::testing::socketAddressOf;
using velmor::testing::NetworkNamespace;
using namespace std::chrono_literals;

namespace {

ReachEndpoint endpointAt(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
    return *ReachEndpoint::make(*ReachAddress::fromBytes(std::vector<std::uint8_t>{a, b, c, d}), port);
}
const ReachEndpoint stunA = endpointAt(198, 18, 0, 10, 3478);
const ReachEndpoint stunB = endpointAt(198, 18, 0, 11, 3478);
const ReachEndpoint routerWAN = endpointAt(198, 18, 0, 2, 1);

using velmor::testing::NamespaceLoop;

// Reflects until the server answers (it takes a moment to start); the last result.
ReachReflector::Result reflectWhenUp(NamespaceLoop& loop, const std::shared_ptr<ReachReflector>& reflector) {
    ReachReflector::Result result;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
        result = asio::co_spawn(loop.io, reflector->reflect(stunA, stunB, std::nullopt), asio::use_future).get();
        if (result.mapped) break;
    }
    return result;
}

std::uint64_t namespaceIdentity(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_ino) : 0;
}

// The network namespace of each thread of a pool of `threads` threads: each takes one job, held until all
// are taken.
std::set<std::uint64_t> namespacesOf(velmor::support::BlockingPool& pool, std::size_t threads) {
    std::latch all(static_cast<std::ptrdiff_t>(threads));
    std::latch done(static_cast<std::ptrdiff_t>(threads));
    std::mutex lock;
    std::set<std::uint64_t> seen;
    for (std::size_t i = 0; i < threads; ++i) {
        asio::post(pool.executor(), [&] {
            {
                std::lock_guard guard(lock);
                seen.insert(namespaceIdentity("/proc/thread-self/ns/net"));
            }
            all.arrive_and_wait();
            done.count_down();
        });
    }
    done.wait();
    return seen;
}

}  // namespace

// A pool born in one namespace (an earlier test's lab) follows the next lab: every thread moves.
TEST(NatLab, EveryThreadOfAPoolMovesIntoTheNextLab) {
    auto first = velmor::testing::NetworkNamespace::make("velmor-nat-first");
    auto next = velmor::testing::NetworkNamespace::make("velmor-nat-next");
    if (!first || !next) GTEST_SKIP() << "network namespaces cannot be made here (needs root)";
    const auto firstIdentity = namespaceIdentity("/var/run/netns/" + first->name());
    const auto nextIdentity = namespaceIdentity("/var/run/netns/" + next->name());
    ASSERT_NE(firstIdentity, nextIdentity);
    const std::size_t threads = 3;
    auto pool = first->inside([threads] { return std::make_unique<velmor::support::BlockingPool>(threads); });
    ASSERT_TRUE(pool);
    EXPECT_EQ(namespacesOf(*pool, threads), std::set<std::uint64_t>{firstIdentity});

    EXPECT_TRUE(next->moveThreads(pool->executor(), threads));
    EXPECT_EQ(namespacesOf(*pool, threads), std::set<std::uint64_t>{nextIdentity});
    // Asked for more threads than the pool has, it says so rather than waiting for ever.
    EXPECT_FALSE(first->moveThreads(pool->executor(), threads + 1, 200ms));
}

TEST(NatLab, ReflectionTellsThePortPreservingRouterFromTheSymmetricOne) {
    for (const bool symmetric : {false, true}) {
        std::string why;
        const auto lab = NatLab::make({.symmetric = symmetric}, why);
        if (!lab) GTEST_SKIP() << why;
        NamespaceLoop loop(lab->home);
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

TEST(NatLab, KnocksRelayedByTheServiceAdmitAndOnlyThem) {
    std::string why;
    const auto lab = NatLab::make({}, why);
    if (!lab) GTEST_SKIP() << why;
    NamespaceLoop loop(lab->home);
    velmor::reach::testing::TestDevice device(1);
    // The rendezvous service's stand-in at A:443, a phone and a stranger on the internet.
    ASSERT_TRUE(lab->inet.ip("addr add 198.18.0.20/24 dev br0") && lab->inet.ip("addr add 198.18.0.21/24 dev br0"));
    auto [service, phone, stranger] = lab->inet.inside([] {
        return std::tuple{LabSocket("198.18.0.10", 443), LabSocket("198.18.0.20", 5000), LabSocket("198.18.0.21", 6000)};
    });
    const auto inner = lab->home.inside([] { return LabSocket("127.0.0.1", 0); });
    const auto serviceEndpoint = endpointAt(198, 18, 0, 10, 443);

    UDPFront::Configuration configuration;
    configuration.quicPort = inner.port();
    const auto front = lab->home.inside([&] { return UDPFront::open(loop.io.get_executor(), configuration); });
    ASSERT_TRUE(front);
    front->setVoruEndpoints({serviceEndpoint});
    front->setDevices({{device.id, device.key}});

    // The host speaks first (as its keepalives do), so the router lets the service's answers in.
    front->send({0x40, 1}, serviceEndpoint);
    const auto hello = service.receive();
    ASSERT_TRUE(hello) << "nothing from the host reached the service";
    const auto publicEndpoint = endpointOf(hello->second);
    EXPECT_EQ(publicEndpoint, endpointAt(198, 18, 0, 2, front->port()));

    // A knock sent straight to the public port by anyone else is nobody's.
    front->send({0x40, 2}, endpointAt(198, 18, 0, 21, 6000));
    ASSERT_TRUE(stranger.receive());
    const auto now = ReachNow::current();
    velmor::reach::testing::TestDevice::Knock knock;
    knock.candidates = {velmor::reach::testing::quicAt(endpointAt(198, 18, 0, 20, 5000))};
    knock.sentAt = now.wallMillis;
    knock.day = now.day();
    stranger.sendTo(device.knock(knock), socketAddressOf(publicEndpoint));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (front->counters().front[FrontDrop::unknownSource] == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(front->counters().front[FrontDrop::unknownSource], 1u);

    // Relayed by the service, it is answered through the service and the phone is punched.
    service.sendTo(device.knock(knock), socketAddressOf(publicEndpoint));
    const auto reply = service.receive();
    ASSERT_TRUE(reply) << "no knock reply";
    EXPECT_EQ(endpointOf(reply->second), publicEndpoint);
    const auto punch = phone.receive();
    ASSERT_TRUE(punch) << "no punch reached the phone";
    EXPECT_EQ(endpointOf(punch->second), publicEndpoint);

    // The phone's first QUIC datagram reaches the inner listener through a lane.
    phone.sendTo({0xC3, 0, 0, 0, 1}, socketAddressOf(publicEndpoint));
    const auto relayed = inner.receive();
    ASSERT_TRUE(relayed) << "nothing reached the inner listener";
    EXPECT_EQ(relayed->first, (std::vector<std::uint8_t>{0xC3, 0, 0, 0, 1}));
    asio::co_spawn(loop.io, front->stop(), asio::use_future).get();
}
