// The router port mapper against a real router: miniupnpd (UPnP IGD and NAT-PMP) in a lab of network
// namespaces, behind which the host asks for its reach port and a datagram from outside finds it.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include "kit/hostsupport/dns_service_port_mapper.hpp"
#include "kit/support/unique_fd.hpp"
#include "tests/lab/nat_lab.hpp"

namespace velmor::hostsupport {
namespace {

using namespace std::chrono_literals;
using velmor::testing::EnteredNamespace;
using velmor::testing::NatLab;

constexpr std::uint16_t homeReachPort = 47860;

// An event loop on a thread of its own, born in whichever namespace the creating thread is in.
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

// A UDP socket in the calling thread's namespace; receives give up after 3 s.
int udpSocket(const char* address, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &local.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return -1;
    }
    timeval tv{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

std::string received(int fd) {
    char buffer[256];
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

std::string routerLog(const NatLab& lab) {
    std::ifstream in(lab.routerLog());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Waits until the router holds (or no longer holds) a redirection of the reach port.
bool routerForwards(const NatLab& lab, bool wanted) {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
        const bool holds = lab.redirections().find(std::to_string(homeReachPort)) != std::string::npos;
        if (holds == wanted) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

struct ProtocolCase {
    const char* name;
    std::shared_ptr<RouterMappingProtocol> (*make)();
};

TEST(NatLabPortMapper, EachProtocolAloneMapsTheReachPortAndAnOutsiderReachesTheHost) {
    std::string why;
    const auto lab = NatLab::make({.withRouter = true}, why);
    if (!lab) GTEST_SKIP() << why;
    ASSERT_TRUE(lab->waitForRouter()) << "miniupnpd does not forward:\n" << routerLog(*lab);
    ASSERT_TRUE(lab->addOutsideAddress("198.18.0.20"));
    const support::UniqueFd outsider(lab->inet.inside([] { return udpSocket("198.18.0.20", 6000); }));
    ASSERT_GE(outsider.get(), 0);

    EnteredNamespace inHome(lab->home);
    ASSERT_TRUE(inHome.entered());
    const support::UniqueFd host(udpSocket("0.0.0.0", homeReachPort));
    ASSERT_GE(host.get(), 0);

    const ProtocolCase cases[] = {
        {"NAT-PMP", [] { return makeNatPmpProtocol(); }},
        {"UPnP", [] { return makeUpnpProtocol(); }},
    };
    for (const auto& protocol : cases) {
        SCOPED_TRACE(protocol.name);
        Loop loop;
        DNSServicePortMapper mapper({protocol.make()}, 6s);
        const auto mapped = asio::co_spawn(loop.io, mapper.map(homeReachPort, 120), asio::use_future).get();
        ASSERT_TRUE(mapped) << "no mapping:\n" << routerLog(*lab);
        const auto& address = mapped->endpoint.address().bytes();
        EXPECT_EQ(std::vector<std::uint8_t>(address.begin(), address.end()),
                  (std::vector<std::uint8_t>{198, 18, 0, 2}));
        EXPECT_EQ(mapped->endpoint.port(), homeReachPort);
        EXPECT_TRUE(routerForwards(*lab, true)) << lab->redirections();

        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(mapped->endpoint.port());
        ::inet_pton(AF_INET, NatLab::routerWAN, &to.sin_addr);
        const std::string knock = std::string("from outside over ") + protocol.name;
        ::sendto(outsider.get(), knock.data(), knock.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to);
        EXPECT_EQ(received(host.get()), knock);

        asio::co_spawn(loop.io, mapper.release(mapped->lease), asio::use_future).get();
        EXPECT_TRUE(routerForwards(*lab, false)) << "the rule stayed after release:\n" << lab->redirections();
    }
}

TEST(NatLabPortMapper, ARouterThatDoesNotForwardGivesNoMapping) {
    std::string why;
    const auto lab = NatLab::make({.withRouter = true, .stunRefused = true}, why);
    if (!lab) GTEST_SKIP() << why;
    ASSERT_FALSE(lab->waitForRouter()) << routerLog(*lab);

    EnteredNamespace inHome(lab->home);
    ASSERT_TRUE(inHome.entered());
    Loop loop;
    DNSServicePortMapper mapper(6s);
    const auto mapped = asio::co_spawn(loop.io, mapper.map(homeReachPort, 120), asio::use_future).get();
    EXPECT_FALSE(mapped);
    EXPECT_TRUE(lab->redirections().find(std::to_string(homeReachPort)) == std::string::npos);
}

// The live mapper as the reach controller holds it, behind a router that never answers: no mapping comes
// within the answer wait, and the owner that lets the mapper go (turning reach off does, on the
// controller's strand) goes on at once, while the router libraries keep asking for minutes.
TEST(NatLabPortMapper, BehindASilentRouterTheLiveMapperIsLetGoAtOnce) {
    auto place = velmor::testing::behindSilentRouter("velmor-mapper-silent");
    if (!place) GTEST_SKIP() << "network namespaces cannot be made here";
    EnteredNamespace inside(*place);
    ASSERT_TRUE(inside.entered());

    Loop owner;  // the owner's loop, born in the silent network
    auto live = DNSServicePortMapper::live(1s);
    const auto mapped = asio::co_spawn(owner.io, live->map(homeReachPort, 120), asio::use_future).get();
    EXPECT_FALSE(mapped);

    auto letGo = asio::post(owner.io, asio::use_future([&live] { live.reset(); }));
    // The libraries give up only after about two minutes; a loaded machine still lets go well within this.
    const bool wentOn = letGo.wait_for(30s) == std::future_status::ready;
    EXPECT_TRUE(wentOn) << "the owner waited for the router libraries";
}

}  // namespace
}  // namespace velmor::hostsupport
