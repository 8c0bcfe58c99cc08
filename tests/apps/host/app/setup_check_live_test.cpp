// Check Setup's live readings inside network namespaces made for the test: a network of loopback alone,
// and a home network behind a router running miniupnpd.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "apps/host/app/host_setup_check_sources.hpp"
#include "kit/support/blocking_pool.hpp"
#include "tests/lab/nat_lab.hpp"

namespace velmor::hostapp {
namespace {

using namespace std::chrono_literals;
using velmor::testing::EnteredNamespace;
using velmor::testing::NatLab;
using velmor::testing::NetworkNamespace;

TEST(SetupCheckLiveTest, WithLoopbackAloneTheServiceCannotBeReachedAndNothingIsProbed) {
    auto place = NetworkNamespace::make("velmor-check-lo");
    if (!place) GTEST_SKIP() << "network namespaces cannot be made here";
    ASSERT_TRUE(place->ip("link set lo up"));
    EnteredNamespace inside(*place);
    ASSERT_TRUE(inside.entered());

    int probes = 0;
    SetupCheckHost host;
    host.refreshAnywhere = []() -> asio::awaitable<SetupCheckReach> {
        SetupCheckReach reach{true, {}, false};
        reach.status.isOn = true;
        co_return reach;
    };
    host.askRouter = [&probes](std::optional<std::uint16_t>) -> asio::awaitable<std::optional<RouterProbe>> {
        ++probes;
        co_return std::nullopt;
    };
    host.powerFacts = []() -> asio::awaitable<std::optional<PowerFacts>> { co_return PowerFacts{false, 0}; };
    EXPECT_FALSE(SetupCheckHost::liveNetworkIsSatisfied());
    EXPECT_FALSE(SetupCheckHost::liveHasPublicAddress());

    asio::io_context io;
    auto state = SetupCheckState::make(io.get_executor());
    auto sources = std::make_shared<HostSetupCheckSources>(host);
    auto run = asio::co_spawn(io, state->run(sources), asio::use_future);
    io.run();
    run.get();
    support::BlockingPool::shared().waitUntilIdle();

    const auto results = state->snapshot().results;
    EXPECT_EQ(results.at(SetupCheckItem::service),
              SetupCheckResult::problem(std::string(CheckSetupWords::serviceProblem)));
    EXPECT_EQ(results.at(SetupCheckItem::network), SetupCheckResult::notChecked(std::string(CheckSetupWords::tryAgain)));
    EXPECT_EQ(probes, 0);
}

std::string routerLog(const NatLab& lab) {
    std::ifstream in(lab.routerLog());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(SetupCheckLiveTest, BehindARouterThatMapsTheProbePassesAndLeavesNoMappingBehind) {
    std::string why;
    const auto lab = NatLab::make({.withRouter = true}, why);
    if (!lab) GTEST_SKIP() << why;
    ASSERT_TRUE(lab->waitForRouter()) << "miniupnpd does not forward:\n" << routerLog(*lab);

    EnteredNamespace inHome(lab->home);
    ASSERT_TRUE(inHome.entered());
    EXPECT_TRUE(SetupCheckHost::liveNetworkIsSatisfied());
    EXPECT_FALSE(SetupCheckHost::liveHasPublicAddress());

    std::vector<bool> told;
    SetupCheckHost host;
    host.refreshAnywhere = []() -> asio::awaitable<SetupCheckReach> { co_return SetupCheckReach{true, {}, false}; };
    host.routerAnswered = [&told](bool accepted) -> asio::awaitable<void> {
        told.push_back(accepted);
        co_return;
    };
    host.reachPort = [] { return std::optional<std::uint16_t>(47860); };
    auto sources = std::make_shared<HostSetupCheckSources>(host);

    // A loop whose thread is born in the home network, where the mapper's requests start.
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread loop([&io] { io.run(); });
    auto probe = asio::co_spawn(io, sources->probeRouter(), asio::use_future).get();
    work.reset();
    loop.join();
    support::BlockingPool::shared().waitUntilIdle();

    ASSERT_TRUE(probe) << routerLog(*lab);
    EXPECT_EQ(probe->kind, RouterProbe::Kind::accepted) << routerLog(*lab);
    EXPECT_EQ(told, std::vector<bool>{true});
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    std::string rules = lab->redirections();
    while (rules.find("dport") != std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        rules = lab->redirections();
    }
    EXPECT_EQ(rules.find("dport"), std::string::npos) << "a mapping stayed:\n" << rules;
}

}  // namespace
}  // namespace velmor::hostapp
