// The rendezvous client behind a home router in the NAT lab: the stand-in service at the lab's addresses A
// and B on port 443 (HTTPS and keepalives), coturn answering STUN sent to the same port, the host's
// keepalives leaving through the front door.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "kit/reach/reach_reflector.hpp"
#include "kit/reach/udp_front.hpp"
#include "kit/reach/voru_client.hpp"
#include "tests/lab/voru_nat_lab.hpp"
#include "tests/reach/voru_test_support.hpp"

namespace velmor::reach {
namespace {

using namespace std::chrono_literals;
using protocol::ReachEndpoint;
using velmor::testing::VoruStandIn;
using Kind = VoruStandIn::Kind;

// Builds 198.18.0.last with the given port. The result of normalizing is dereferenced unchecked,
// so it is meant for addresses known to be accepted.
ReachEndpoint labEndpoint(std::uint8_t last, std::uint16_t port) {
    return *ReachEndpoint::normalizing(std::array<std::uint8_t, 4>{198, 18, 0, last}, port);
}
const ReachEndpoint labServiceA = velmor::testing::VoruNatLab::serviceA();
const ReachEndpoint labServiceB = velmor::testing::VoruNatLab::serviceB();

using Loop = velmor::testing::LabLoop;

// Counts datagrams on address A only; those for B are left out. The direction is the service's:
// received is true for keepalives that reached it and false for challenges and acknowledgements it
// sent.
std::size_t count(const VoruStandIn& standIn, Kind kind, bool received) {
    std::size_t n = 0;
    for (const auto& d : standIn.datagrams()) n += d.kind == kind && d.received == received && !d.toB;
    return n;
}

std::size_t posts(const VoruStandIn& standIn) {
    std::size_t n = 0;
    for (const auto& r : standIn.requests()) n += r.path == "/v1/register";
    return n;
}

TEST(VoruNatLab, StaysRegisteredBehindTheHomeRouter) {
    std::string why;
    bool unavailable = false;
    const auto voruLab = velmor::testing::VoruNatLab::make(why, unavailable);
    // A lab that is unavailable skips the test, while any other failure to build it fails the
    // assertion below.
    if (!voruLab && unavailable) GTEST_SKIP() << why;
    ASSERT_TRUE(voruLab) << why;
    const auto& lab = voruLab->lab;
    const auto& standIn = voruLab->standIn;

    Loop loop(lab->home);
    UDPFront::Configuration configuration;
    configuration.quicPort = 1;
    // Opened inside the home side of the lab, so that the front's traffic has to cross the router.
    const auto front =
        lab->home.inside([&] { return UDPFront::open(loop.io.get_executor(), configuration); });
    ASSERT_TRUE(front);
    front->setVoruEndpoints({labServiceA, labServiceB});
    const auto reflector = ReachReflector::forFront(front);

    auto https = std::make_shared<VoruHTTPS>(testing::standInHTTPS(*standIn));
    // Milliseconds the test has added to the continuous clock. The hooks read it while the loop
    // runs the client, hence the atomic.
    std::atomic<std::uint64_t> offset{0};
    const auto start = ReachNow::current();
    VoruClient::Hooks hooks;
    const std::vector<std::uint8_t> secret(32, 0x5E);
    hooks.secrets = [secret](std::uint32_t) -> asio::awaitable<std::vector<std::vector<std::uint8_t>>> {
        co_return std::vector<std::vector<std::uint8_t>>{secret};
    };
    std::atomic<int> reflections{0};
    hooks.known = [reflector, &reflections](
                      VoruServiceRegion,
                      VoruAddresses addresses) -> asio::awaitable<std::optional<ReachEndpoint>> {
        for (int attempt = 0; attempt < 20; ++attempt) {  // coturn may still be starting
            // Only a mapped result counts as a reflection, so failed attempts do not disturb the
            // later check for exactly one. After twenty failures the hook returns no endpoint.
            const auto result = co_await reflector->reflect(addresses.a, addresses.b, std::nullopt);
            if (result.mapped) {
                ++reflections;
                co_return result.mapped;
            }
        }
        co_return std::nullopt;
    };
    // The client's hooks refer to the front, and the front's handler below refers to the client.
    // Weak pointers on both sides keep them from holding each other alive.
    hooks.send = [weak = std::weak_ptr<UDPFront>(front)](std::span<const std::uint8_t> bytes,
                                                         const ReachEndpoint& to) {
        if (auto f = weak.lock()) f->send(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), to);
    };
    // The service's clock is the real one: the wall clock stays real, the continuous one is the test's. In the
    // day's last two hours it runs two hours behind: from 23:00 on the registrar also registers the next day,
    // which the counts below leave out.
    const std::uint64_t behind = start.wallMillis % 86'400'000 >= 79'200'000 ? 7'200'000 : 0;
    hooks.now = [&, behind] {
        // Uptime starts from the real value and then moves only with the offset, so timers fall
        // due exactly when the test steps the clock.
        return ReachNow{ReachNow::current().wallMillis - behind, start.uptimeMillis + offset.load()};
    };
    hooks.awake = [&] { return offset.load(); };
    // A constant in place of a random number makes the delays repeatable, which the exact 60 s
    // check below needs.
    hooks.random = [] { return 0.5; };
    auto region = VoruServiceRegion::all(testing::standInSettings()).front();
    const auto client = VoruClient::make(loop.io.get_executor(), https, {region}, hooks);
    front->onVoru([weak = std::weak_ptr<VoruClient>(client)](std::span<const std::uint8_t> bytes,
                                                             const ReachEndpoint& from) {
        if (auto c = weak.lock()) c->offer(bytes, from);
    });
    // The offset moves before the client steps, so that step already sees the new time. The call
    // returns when the step has finished.
    const auto step = [&](std::uint64_t ms) {
        offset += ms;
        loop.run(client->step());
    };
    // Looks at the newest registration of the single region; the list is empty until one has been
    // made.
    const auto routed = [&] {
        const auto regions = loop.run(client->regions());
        const auto& list = regions.at(0).registrar.registrations;
        return !list.empty() && list.back().routed;
    };

    // STUN to A and B, then POST /v1/register, the first keepalive (counter 1, zero cookie), the
    // challenge answered with its cookie, the acknowledgement.
    loop.run(client->start(std::nullopt));
    loop.run(client->step());
    ASSERT_TRUE(standIn->waitFor([&](const VoruStandIn& s) { return count(s, Kind::ack, false) >= 1; }, 30s))
        << "no acknowledgement was sent";
    EXPECT_EQ(reflections.load(), 1);
    EXPECT_EQ(posts(*standIn), 1u);
    const auto seen = standIn->datagrams();
    const auto firstKeepalive = std::find_if(
        seen.begin(), seen.end(), [](const auto& d) { return d.kind == Kind::keepalive && d.received; });
    ASSERT_NE(firstKeepalive, seen.end());
    EXPECT_EQ(firstKeepalive->counter, 1u);
    EXPECT_TRUE(firstKeepalive->zeroCookie);
    EXPECT_EQ(firstKeepalive->peer,
              labEndpoint(2, front->port()));  // through the router's port-preserving NAT
    EXPECT_EQ(standIn->registrations().at(0).secrets, std::vector<std::vector<std::uint8_t>>{secret});
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!routed() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(routed());
    EXPECT_EQ(loop.run(client->status()).state, VoruStatus::State::reachable);

    // Keepalives every 25 s as the test moves the clock.
    const auto keepalivesBefore = count(*standIn, Kind::keepalive, true);
    // 24 s is short of the interval and the next second completes it. One round then adds two
    // keepalives: the first draws a challenge, the second returns its cookie.
    step(24'000);
    step(1'000);
    ASSERT_TRUE(standIn->waitFor([&](const VoruStandIn& s) { return count(s, Kind::ack, false) >= 2; }, 10s));
    EXPECT_EQ(count(*standIn, Kind::keepalive, true), keepalivesBefore + 2);  // zero cookie, then the cookie

    const auto answered = [&](int answers) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (loop.run(client->regions()).at(0).registrar.answers < answers &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(10ms);
        }
        return loop.run(client->regions()).at(0).registrar.answers >= answers;
    };
    // Two rounds so far, each with a challenge and an acknowledgement, make four.
    ASSERT_TRUE(answered(4));

    // Unanswered keepalives lose the registration; it is made again.
    standIn->drop(Kind::challenge, true);
    standIn->drop(Kind::ack, true);
    // With no challenge there is no cookie to return, so each 25 s step adds one keepalive: two
    // from the round above and three here make the five awaited below. Answers are let through
    // again only after that, so that none of the three is answered.
    for (int i = 0; i < 3; ++i) step(25'000);
    ASSERT_TRUE(standIn->waitFor(
        [&](const VoruStandIn& s) { return count(s, Kind::keepalive, true) >= keepalivesBefore + 5; }, 10s));
    standIn->drop(Kind::challenge, false);
    standIn->drop(Kind::ack, false);
    step(5'000);
    const bool madeAgain = standIn->waitFor([&](const VoruStandIn& s) { return posts(s) == 2; }, 30s);
    // Reports the registrar's state and then leaves, because the checks below count on this second
    // POST.
    if (!madeAgain) {
        const auto r = loop.run(client->regions()).at(0);
        ADD_FAILURE() << "resolving " << r.resolving << " registrations " << r.registrar.registrations.size()
                      << " wanted " << r.registrar.wanted.size() << " inFlight "
                      << r.registrar.inFlight.has_value() << " dueAt " << r.registrar.dueAt << " now "
                      << start.advanced(offset).uptimeMillis << " reflections " << reflections << " lost "
                      << r.registrar.lost << " work " << loop.run(client->workInProgress());
        return;
    }
    EXPECT_EQ(loop.run(client->regions()).at(0).registrar.lost, 1);

    // 429: the next POST comes no sooner than 48 s later (60 s with this jitter).
    ASSERT_TRUE(answered(6));
    standIn->answerNext(VoruStandIn::rateLimited());
    loop.run(client->devicesChanged());
    step(1'000);
    ASSERT_TRUE(standIn->waitFor([&](const VoruStandIn& s) { return posts(s) == 3; }, 30s));
    const auto waitForReply = [&] {
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (loop.run(client->regions()).at(0).registrar.inFlight &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(10ms);
        }
    };
    waitForReply();
    EXPECT_EQ(loop.run(client->status()).state, VoruStatus::State::reachable);  // the old registration holds
    for (int i = 0; i < 48; ++i) step(1'000);
    // 48 s and 11.999 s make 59.999 s, one millisecond short of the delay, so there are still
    // three POSTs. The next step completes 60 s and brings the fourth.
    step(11'999);
    EXPECT_EQ(posts(*standIn), 3u);
    step(1);
    ASSERT_TRUE(standIn->waitFor([&](const VoruStandIn& s) { return posts(s) == 4; }, 30s));
    waitForReply();

    // The service's clock 3 minutes away and a bad request: clockWrong.
    standIn->skewDate(180s);
    standIn->answerNext(VoruStandIn::badRequest());
    loop.run(client->devicesChanged());
    step(1'000);
    ASSERT_TRUE(standIn->waitFor([&](const VoruStandIn& s) { return posts(s) == 5; }, 30s));
    waitForReply();
    const auto regions = loop.run(client->regions());
    EXPECT_EQ(regions.at(0).registrar.lastFailure, VoruFailure::clockWrong);
    const auto status = loop.run(client->status());
    EXPECT_TRUE(status.clockOff);

    // The client stops before the front it sends through.
    loop.run(client->stop());
    loop.run(front->stop());
    HTTPSClient::pool().waitUntilIdle();
}

}  // namespace
}  // namespace velmor::reach
