// Check Setup's live readings inside network namespaces made for the test: a network of loopback alone,
// and a home network behind a router running miniupnpd.

#include <future>
#include <thread>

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

// Runs the whole check with the real network readings and scripted answers for the rest. The live
// reading says there is no network, which must settle the reach rows before the router is asked.
TEST(SetupCheckLiveTest, WithLoopbackAloneTheServiceCannotBeReachedAndNothingIsProbed) {
    auto place = NetworkNamespace::make("velmor-check-lo");
    if (!place) GTEST_SKIP() << "network namespaces cannot be made here";
    // Linux creates a network namespace with its loopback interface down.
    ASSERT_TRUE(place->ip("link set lo up"));
    // On Linux a thread enters a namespace by itself, so the readings and io.run() below stay on
    // this thread. Declared after place, this object is destroyed before it.
    EnteredNamespace inside(*place);
    ASSERT_TRUE(inside.entered());

    int probes = 0;
    SetupCheckHost host;
    host.refreshAnywhere = []() -> asio::awaitable<SetupCheckReach> {
        SetupCheckReach reach{true, {}, false};
        // Without the switch on, the reach rows would end with the turnOn text and the network
        // reading would not show.
        reach.status.isOn = true;
        co_return reach;
    };
    // The count is what matters here: it must still be 0 at the end.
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
    // Returns once no work is left, so the future is ready afterwards and run.get() only rethrows
    // an exception from the run.
    io.run();
    run.get();
    // Lets jobs on the shared pool finish before the results are read and the namespace is left.
    support::BlockingPool::shared().waitUntilIdle();

    const auto results = state->snapshot().results;
    // No network: the reach rows say so.
    EXPECT_EQ(results.at(SetupCheckItem::service), SetupCheckResult::problem(std::string(CheckSetupWords::noNetwork)));
    EXPECT_EQ(results.at(SetupCheckItem::network), SetupCheckResult::problem(std::string(CheckSetupWords::noNetwork)));
    EXPECT_EQ(results.at(SetupCheckItem::router), SetupCheckResult::notChecked(std::string(CheckSetupWords::noNetwork)));
    EXPECT_EQ(probes, 0);
}

// A router that takes every request and never answers: the NAT-PMP library asks it again and again for
// about two minutes before it gives up.
TEST(SetupCheckLiveTest, BehindARouterThatNeverAnswersEveryRowEndsWithinItsLimit) {
    auto place = velmor::testing::behindSilentRouter("velmor-check-silent");
    if (!place) GTEST_SKIP() << "network namespaces cannot be made here";
    EnteredNamespace inside(*place);
    ASSERT_TRUE(inside.entered());

    SetupCheckHost host;
    // Unlike in the loopback test, askRouter is not replaced, so the probe goes out to the silent
    // router.
    host.refreshAnywhere = []() -> asio::awaitable<SetupCheckReach> {
        SetupCheckReach reach{true, {}, false};
        reach.status.isOn = true;
        co_return reach;
    };
    host.powerFacts = []() -> asio::awaitable<std::optional<PowerFacts>> { co_return PowerFacts{false, 0}; };
    EXPECT_TRUE(SetupCheckHost::liveNetworkIsSatisfied());
    EXPECT_FALSE(SetupCheckHost::liveHasPublicAddress());

    // A loop whose thread is born in this network, where the probe's requests start.
    asio::io_context io;
    // Keeps io.run() from returning on the loop thread before the run is spawned.
    auto work = asio::make_work_guard(io);
    // On Linux a new thread starts in the network namespace of the thread that creates it, so this
    // must come after EnteredNamespace.
    std::thread loop([&io] { io.run(); });
    auto state = SetupCheckState::make(io.get_executor());
    auto run = asio::co_spawn(io, state->run(std::make_shared<HostSetupCheckSources>(host)), asio::use_future);
    // The probe's limit (6 s) with room for a loaded machine; the library gives up only after about two
    // minutes.
    const bool ended = run.wait_for(45s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "Check Setup waited for the router's library";
    const auto results = state->snapshot().results;
    work.reset();
    loop.join();
    // Returns only after the join, because destroying a joinable std::thread ends the program. The
    // rows of an unfinished run would say nothing useful.
    if (!ended) return;
    // In the items tables the router row is a problem only for a refused probe; a probe without an
    // answer gives notChecked. Only the kinds are compared, not the texts.
    EXPECT_EQ(results.at(SetupCheckItem::router).kind, SetupCheckResult::Kind::problem);
    EXPECT_EQ(results.at(SetupCheckItem::network).kind, SetupCheckResult::Kind::problem);
    EXPECT_EQ(results.at(SetupCheckItem::sleep).kind, SetupCheckResult::Kind::pass);
}

// A log that cannot be opened gives an empty string, so this can be used inside any failure
// message.
std::string routerLog(const NatLab& lab) {
    std::ifstream in(lab.routerLog());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(SetupCheckLiveTest, BehindARouterThatMapsTheProbePassesAndLeavesNoMappingBehind) {
    std::string why;
    // When the lab cannot be built, why holds the reason and the test is skipped instead of
    // failing.
    const auto lab = NatLab::make({.withRouter = true}, why);
    if (!lab) GTEST_SKIP() << why;
    ASSERT_TRUE(lab->waitForRouter()) << "miniupnpd does not forward:\n" << routerLog(*lab);

    EnteredNamespace inHome(lab->home);
    ASSERT_TRUE(inHome.entered());
    EXPECT_TRUE(SetupCheckHost::liveNetworkIsSatisfied());
    EXPECT_FALSE(SetupCheckHost::liveHasPublicAddress());

    // Records every report of the router's answer, so the comparison below also fails if the
    // answer is told twice.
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
    // Calls probeRouter() directly instead of a full run. get() blocks this thread while the loop
    // thread drives the probe.
    auto probe = asio::co_spawn(io, sources->probeRouter(), asio::use_future).get();
    work.reset();
    loop.join();
    support::BlockingPool::shared().waitUntilIdle();

    ASSERT_TRUE(probe) << routerLog(*lab);
    EXPECT_EQ(probe->kind, RouterProbe::Kind::accepted) << routerLog(*lab);
    EXPECT_EQ(told, std::vector<bool>{true});
    // The mapping may go a little after the probe has returned, so the rules are read every 50 ms
    // for up to 15 s. A listed rule with "dport" counts as a mapping that is still there.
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
