/*
 * Drives the setup check's sources with canned readings and checks the answers that come out.
 * hostWith builds a host of fixed replies, each test overrides the replies it cares about, and
 * await runs the resulting coroutine to its end on a local loop. Most tests walk a table of cases
 * with fresh sources per row. The router probe is also called directly with a fake mapper that
 * logs its calls into the test's vectors. The last test runs on virtual time, because its outcome
 * depends on whether the probe or its time limit ends first.
 */
#include "apps/host/app/host_setup_check_sources.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "tests/apps/host/app/virtual_time.hpp"

namespace velmor::hostapp {
namespace {

using namespace std::chrono_literals;
using State = reach::VoruStatus::State;

// Runs one coroutine to its end and hands back its value. The work must finish with a value by the
// time the loop runs dry, since the result is read without a check.
template <typename T>
T await(asio::io_context& io, std::function<asio::awaitable<T>()> work) {
    std::optional<T> out;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await work()); }, asio::detached);
    // A loop that has run out of work stays stopped, and run() would then return at once. The
    // restart lets several cases share one loop.
    io.restart();
    io.run();
    return *out;
}

SetupCheckHost hostWith(SetupCheckReach reach) {
    SetupCheckHost host;
    host.refreshAnywhere = [reach]() -> asio::awaitable<SetupCheckReach> { co_return reach; };
    // Fixed so that ages come out exact: an answer stamped 69'000 ms is 31 s old at 100 s.
    host.now = [] { return support::ContinuousClock::time_point(100s); };
    host.hasPublicAddress = [] { return false; };
    host.networkIsSatisfied = [] { return true; };
    return host;
}

TEST(HostSetupCheckSourcesTest, TheRendezvousAnswerAndItsAgeComeFromTheControllersStatus) {
    struct Case {
        const char* what;
        State state;
        std::optional<std::uint64_t> lastAnswerAt;  // continuous-clock milliseconds; now is 100 s
        std::optional<std::chrono::milliseconds> answeredAgo;
        VoruAnswer expected;
    };
    // The state decides first: an unreachable row stays failed even with an answer time of 90'000.
    // Only a reachable row has an age, taken as 100 s minus 69 s = 31 s over the stored 1 s, or as
    // the stored 12 s when no answer time exists. With neither, the check is still waiting.
    const Case cases[] = {
        {"never asked", State::unknown, std::nullopt, std::nullopt, VoruAnswer::notAsked()},
        {"asking", State::checking, std::nullopt, std::nullopt, VoruAnswer::waiting()},
        {"unreachable", State::unreachable, 90'000, std::nullopt, VoruAnswer::failed()},
        {"reachable without an age", State::reachable, std::nullopt, std::nullopt, VoruAnswer::waiting()},
        {"the answer time wins over a stored age", State::reachable, 69'000, 1s, VoruAnswer::answered(31s)},
        {"a stored age without an answer time", State::reachable, std::nullopt, 12s, VoruAnswer::answered(12s)},
    };
    asio::io_context io;
    for (const auto& c : cases) {
        SetupCheckReach reach{true, {}, false};
        reach.status.voru.state = c.state;
        reach.status.voru.lastAnswerAt = c.lastAnswerAt;
        reach.status.voru.answeredAgo = c.answeredAgo;
        auto sources = std::make_shared<HostSetupCheckSources>(hostWith(reach));
        // Spelled out as a std::function because await cannot deduce T from a bare lambda. The
        // captured pointer keeps the sources alive while the coroutine runs.
        std::function<asio::awaitable<VoruAnswer>()> ask = [sources] { return sources->voruAnswer(); };
        EXPECT_EQ(await(io, ask), c.expected) << c.what;
    }
}

TEST(HostSetupCheckSourcesTest, ReachReadingsAsTheRunnerSeesThem) {
    struct Case {
        const char* what;
        std::optional<bool> choice;
        bool isOn;
        bool couldNotOpen;
        bool isSwitchOn;
        bool isOpen;
    };
    // The switch follows the owner's choice, while openness follows the status. The first row
    // therefore reads off yet open, and the third stays switched on although the failed port makes
    // it not open.
    const Case cases[] = {
        {"never answered counts as off", std::nullopt, true, false, false, true},
        {"on and open", true, true, false, true, true},
        {"on, but the port could not open", true, true, true, true, false},
        {"off", false, false, false, false, false},
    };
    asio::io_context io;
    for (const auto& c : cases) {
        SetupCheckReach reach{c.choice, {}, c.couldNotOpen};
        reach.status.isOn = c.isOn;
        // The same in every row, to show that the mapping and router kind pass through whatever
        // the switch says.
        reach.status.isMapped = true;
        reach.status.routerKind = protocol::RouterKind::symmetric;
        auto sources = std::make_shared<HostSetupCheckSources>(hostWith(reach));
        std::function<asio::awaitable<SetupCheckAnywhere>()> read = [sources] { return sources->readAnywhere(); };
        const auto anywhere = await(io, read);
        EXPECT_EQ(anywhere.isSwitchOn, c.isSwitchOn) << c.what;
        EXPECT_EQ(anywhere.isOpen, c.isOpen) << c.what;
        EXPECT_TRUE(anywhere.isMapped);
        EXPECT_EQ(anywhere.routerKind, protocol::RouterKind::symmetric);
    }
}

TEST(HostSetupCheckSourcesTest, TheSharedFolderAnswer) {
    asio::io_context io;
    auto ask = [&](SetupCheckHost host) {
        auto sources = std::make_shared<HostSetupCheckSources>(std::move(host));
        std::function<asio::awaitable<ICloudAnswer>()> work = [sources] { return sources->iCloudAccount(); };
        return await(io, work);
    };
    // hostWith sets no account check, and that absence is what gives notUsed. The rows below
    // install one.
    EXPECT_EQ(ask(hostWith({})), ICloudAnswer::notUsed);
    const std::pair<reach::ReachableMacCloudStatus, ICloudAnswer> cases[] = {
        {reach::ReachableMacCloudStatus::available, ICloudAnswer::signedIn},
        {reach::ReachableMacCloudStatus::noAccount, ICloudAnswer::signedOut},
        {reach::ReachableMacCloudStatus::unavailable, ICloudAnswer::unknown},
    };
    for (const auto& [status, expected] : cases) {
        auto host = hostWith({});
        host.checkAccount = [status]() -> asio::awaitable<reach::ReachableMacCloudStatus> { co_return status; };
        EXPECT_EQ(ask(host), expected);
    }
}

// A router mapper for the probe's rules: it answers as told and records what it was asked.
class FakeMapper final : public reach::PortMapping {
  public:
    std::optional<Mapped> answer;
    // Both logs belong to the test and must be set before the mapper is used. They outlive it, so
    // they can be read after the probe has dropped its mapper.
    std::vector<std::uint16_t>* asked = nullptr;
    std::vector<std::uint64_t>* released = nullptr;
    asio::awaitable<std::optional<Mapped>> map(std::uint16_t internalPort, std::uint32_t ttl) override {
        EXPECT_EQ(ttl, 120u);
        asked->push_back(internalPort);
        // An empty answer stands for a router that refused the mapping.
        co_return answer;
    }
    asio::awaitable<void> release(std::uint64_t lease) override {
        released->push_back(lease);
        co_return;
    }
};

TEST(HostSetupCheckSourcesTest, TheProbeAsksForASparePortAndGivesTheMappingBack) {
    const std::uint16_t reachPort = 50000;
    struct Case {
        const char* what;
        // A zero asks drawPort for its computed port instead of a literal one.
        std::vector<std::uint16_t> draws;
        std::optional<std::array<std::uint8_t, 4>> external;
        std::optional<RouterProbe> expected;
        std::size_t asked;
    };
    // A granted mapping counts as accepted either way, and the flag tells whether the external
    // address is public. The third row's address lies in the range reserved for carriers' own
    // translation, so it gives false. The last row never reaches the router, hence no answer
    // rather than a refusal.
    const Case cases[] = {
        {"public address, after a draw of the reach port", {reachPort, 0}, std::array<std::uint8_t, 4>{93, 184, 216, 34},
         RouterProbe::accepted(true), 1},
        {"refused", {0}, std::nullopt, RouterProbe::refused(), 1},
        {"double translation", {0}, std::array<std::uint8_t, 4>{100, 64, 0, 7}, RouterProbe::accepted(false), 1},
        {"only the reach port drawn", std::vector<std::uint16_t>(8, reachPort), std::nullopt, std::nullopt, 0},
    };
    asio::io_context io;
    for (const auto& c : cases) {
        std::vector<std::uint16_t> asked;
        std::vector<std::uint64_t> released;
        std::size_t draw = 0;
        std::optional<std::uint16_t> free;
        std::function<std::uint16_t()> drawPort = [&]() -> std::uint16_t {
            // Past the end of the list the last draw repeats, so {reachPort, 0} gives 50000 once
            // and zero from then on. The counter still rises with each call.
            const auto port = c.draws[std::min(draw++, c.draws.size() - 1)];
            if (port != 0) return port;
            // A port the kernel has free, in the dynamic range when it can be had.
            return 0xC000 + static_cast<std::uint16_t>(::getpid() % 0x3000);
        };
        std::function<std::shared_ptr<reach::PortMapping>()> makeMapper = [&] {
            auto mapper = std::make_shared<FakeMapper>();
            if (c.external)
                mapper->answer = reach::PortMapping::Mapped{42, *protocol::ReachEndpoint::normalizing(*c.external, 40000)};
            mapper->asked = &asked;
            mapper->released = &released;
            return mapper;
        };
        std::function<asio::awaitable<std::optional<RouterProbe>>()> probe = [&] {
            return askRouter(reachPort, makeMapper, drawPort);
        };
        const auto answer = await(io, probe);
        EXPECT_EQ(answer, c.expected) << c.what;
        EXPECT_EQ(asked.size(), c.asked) << c.what;
        for (auto port : asked) EXPECT_NE(port, reachPort) << c.what;
        // A granted lease must be given back exactly once, even when its address turned out not to
        // be public. A refusal leaves nothing to release.
        EXPECT_EQ(released, c.external ? std::vector<std::uint64_t>{42} : std::vector<std::uint64_t>{}) << c.what;
        if (std::string(c.what) == "only the reach port drawn") {
            // Pins the retry bound: eight draws of the reach port end the probe without asking the
            // router.
            EXPECT_EQ(draw, 8u);
        }
    }
}

TEST(HostSetupCheckSourcesTest, TheControllerHearsOfAnAnswerButNotOfACutShortProbe) {
    asio::io_context io;
    testing::VirtualTime time(io);
    std::vector<bool> told;
    auto host = hostWith({true, {}, false});
    host.routerAnswered = [&](bool accepted) -> asio::awaitable<void> {
        told.push_back(accepted);
        co_return;
    };
    // A mapper that gives up quietly when cancelled, as the live one does: it then answers "no mapping".
    host.askRouter = [&](std::optional<std::uint16_t>) -> asio::awaitable<std::optional<RouterProbe>> {
        // Swallowing the cancellation makes a cut-short probe return the same value as a real
        // refusal, so the value alone cannot tell the two apart.
        try {
            co_await time.sleep(3500ms);
        } catch (const std::system_error&) {
        }
        co_return RouterProbe::refused();
    };
    auto sources = std::make_shared<HostSetupCheckSources>(host);
    // Three layers: the outer is empty until the call ends, the middle is empty when the time
    // limit won, and the inner is the probe's own answer, which may itself be absent.
    std::optional<std::optional<std::optional<RouterProbe>>> got;
    // Starts the call and returns with it still pending, so the test can then move time. The limit
    // is captured by value because the coroutine outlives this parameter.
    auto call = [&](std::chrono::nanoseconds limit) {
        asio::co_spawn(
            io,
            [&, limit]() -> asio::awaitable<void> {
                std::function<asio::awaitable<std::optional<RouterProbe>>()> job = [sources] {
                    return sources->probeRouter();
                };
                // The limit sleeps on the same virtual clock as the mapper, which makes the race
                // between them repeatable.
                support::Sleep sleep = time.sleeper();
                got = co_await within<std::optional<RouterProbe>>(limit, std::move(job), std::move(sleep));
            },
            asio::detached);
        time.settle();
    };
    // The mapper needs 3.5 s, inside the 6 s limit, so its refusal is genuine and the controller
    // hears one false.
    call(6s);
    time.advance(3500ms);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, RouterProbe::refused());
    EXPECT_EQ(told, std::vector<bool>{false});

    got.reset();
    told.clear();
    // Now the limit ends at 3 s, before the mapper's 3.5 s. Advancing by 4 s passes both moments,
    // so a late report would show up as well.
    call(3s);
    time.advance(4s);
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got);
    EXPECT_TRUE(told.empty());  // the cut-short probe said nothing about the router
}

}  // namespace
}  // namespace velmor::hostapp
