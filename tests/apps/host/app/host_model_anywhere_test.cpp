#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/host/app/anywhere_words.hpp"
#include "apps/host/app/host_model.hpp"
#include "kit/hostsupport/in_memory_reachable_mac_store.hpp"
#include "kit/reach/host_reach.hpp"
#include "kit/reach/reach_key_store.hpp"
#include "kit/transport/core/identity.hpp"
#include "kit/transport/trust/paired_devices_file.hpp"
#include "tests/apps/host/app/anywhere_fakes.hpp"
#include "tests/apps/host/app/model_fixture.hpp"

namespace velmor::hostapp {
namespace {

using namespace std::chrono_literals;
using namespace velmor::hostapp::testing;

// A model that does not start its server, handed a stand-in controller; time moves only by hand.
struct AnywhereRig {
    Fixture fixture;
    SteppedTime time;
    std::shared_ptr<FakeAnywhere> controller = std::make_shared<FakeAnywhere>();
    std::vector<std::string> steps;  // Check Setup's runs, its switch-off and the controller's calls, in order
    bool toldOff = false;
    std::shared_ptr<HostModel> model;

    AnywhereRig() {
        controller->onCall = [this](const std::string& call) {
            // Check Setup's reach rows turning to "turn on" is its switch-off, seen before the next call.
            if (model && !toldOff && reachRowsSayTurnOn()) {
                steps.push_back("switchTurnedOff");
                toldOff = true;
            }
            steps.push_back(call);
        };
        fixture.adjust = [this](HostModelServices& services) {
            services.clock = {[this] { return time.now(); }, time.sleep()};
            // Check Setup's platform readings: no network (so nothing is probed); each run reads the power
            // facts first.
            services.setupCheck.networkIsSatisfied = [] { return false; };
            services.setupCheck.hasPublicAddress = [] { return false; };
            services.setupCheck.askRouter = [](std::optional<std::uint16_t>)
                -> asio::awaitable<std::optional<RouterProbe>> { co_return std::nullopt; };
            services.setupCheck.powerFacts = [this]() -> asio::awaitable<std::optional<PowerFacts>> {
                steps.push_back("checkSetup");
                co_return PowerFacts{false, 0};
            };
        };
    }
    ~AnywhereRig() {
        controller->release();
        if (model) {
            fixture.runner.await<void>([m = model] { return m->stopAnywhere(); });
            settle();
        }
    }
    void make(bool startsServer = true) { model = fixture.make(startsServer); }
    void start() {
        if (!model) make();
        model->startAnywhere(controller);
        ASSERT_TRUE(fixture.runner.runUntil([&] { return idle(); }));
    }
    AnywhereState anywhere() const { return model->state().anywhere; }
    bool reachRowsSayTurnOn() const {
        const auto results = model->state().setupCheck.results;
        const auto service = results.find(SetupCheckItem::service);
        return service != results.end() &&
               service->second == SetupCheckResult::notChecked(std::string(CheckSetupWords::turnOn));
    }
    bool idle() const {
        const auto state = anywhere();
        return state.hasController && !state.isApplying;
    }
    // Runs what is ready now (time does not move).
    void settle() {
        for (int round = 0; round < 50; ++round) {
            fixture.runner.io.restart();
            fixture.runner.io.poll();
        }
    }
    bool runUntil(const std::function<bool()>& done) { return fixture.runner.runUntil(done); }
    std::optional<nlohmann::json> stored(const std::string& key) const { return fixture.settings->stored(key); }
};

TEST(HostModelAnywhere, OnThenOffWhileTheSwitchOnRunsEndsOffInOneApply) {
    AnywhereRig rig;
    rig.fixture.settings->store(true, "reachFromAnywhere");
    rig.controller->holdsTurnOn = true;
    rig.make();
    rig.model->startAnywhere(rig.controller);
    ASSERT_TRUE(rig.runUntil([&] { return rig.controller->count("turnOn") == 1; }));
    EXPECT_EQ(AnywhereWords::status(rig.anywhere()), AnywhereWords::checking);

    rig.model->setReachesFromAnywhere(false);
    rig.settle();
    EXPECT_EQ(rig.controller->count("turnOff"), 0);  // the running apply takes the change after its pass
    rig.controller->release();
    ASSERT_TRUE(rig.runUntil([&] { return !rig.anywhere().isApplying && rig.controller->count("turnOff") == 1; }));

    EXPECT_EQ(rig.controller->count("turnOn"), 1);
    EXPECT_FALSE(rig.anywhere().status.isOn);
    EXPECT_FALSE(rig.anywhere().couldNotOpen);
    EXPECT_EQ(rig.steps.back(), "status");
}

TEST(HostModelAnywhere, OnOffOnWhileTheSwitchOnRunsNeverTurnsOff) {
    AnywhereRig rig;
    rig.fixture.settings->store(true, "reachFromAnywhere");
    rig.controller->holdsTurnOn = true;
    rig.make();
    rig.model->startAnywhere(rig.controller);
    ASSERT_TRUE(rig.runUntil([&] { return rig.controller->count("turnOn") == 1; }));
    rig.model->setReachesFromAnywhere(false);
    rig.model->setReachesFromAnywhere(true);
    rig.settle();
    rig.controller->holdsTurnOn = false;
    rig.controller->release();
    ASSERT_TRUE(rig.runUntil([&] { return !rig.anywhere().isApplying && rig.anywhere().status.isOn; }));
    EXPECT_EQ(rig.controller->count("turnOff"), 0);
    EXPECT_TRUE(rig.anywhere().status.isOn);
}

struct SavedPortCase {
    const char* name;
    std::optional<nlohmann::json> saved;
    std::string asked;
    int kept;  // the port saved afterwards
};

class HostModelAnywhereSavedPort : public ::testing::TestWithParam<SavedPortCase> {};

TEST_P(HostModelAnywhereSavedPort, AsksForTheSavedPortOnlyWhenItIsOneAndSavesTheOpenedOne) {
    const auto& c = GetParam();
    AnywhereRig rig;
    rig.fixture.settings->store(true, "reachFromAnywhere");
    if (c.saved) rig.fixture.settings->store(*c.saved, "reachPort");
    rig.start();
    EXPECT_EQ(rig.controller->calls.front(), c.asked);
    EXPECT_EQ(rig.stored("reachPort"), nlohmann::json(c.kept));
    EXPECT_FALSE(rig.anywhere().couldNotOpen);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostModelAnywhereSavedPort,
                         ::testing::Values(SavedPortCase{"Zero", nlohmann::json(0), "turnOn none", 40001},
                                           SavedPortCase{"TooLarge", nlohmann::json(70000), "turnOn none", 40001},
                                           SavedPortCase{"Text", nlohmann::json("47000"), "turnOn none", 40001},
                                           SavedPortCase{"Unset", std::nullopt, "turnOn none", 40001},
                                           SavedPortCase{"APort", nlohmann::json(47000), "turnOn 47000", 47000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HostModelAnywhere, NoChoiceTurnsTheControllerOffAndSavesNothing) {
    AnywhereRig rig;
    rig.start();
    EXPECT_EQ(rig.controller->calls, (std::vector<std::string>{"turnOff", "refreshCandidates", "status"}));
    EXPECT_FALSE(rig.stored("reachPort"));
    EXPECT_FALSE(rig.stored("reachFromAnywhere"));
    EXPECT_EQ(AnywhereWords::status(rig.anywhere()), std::nullopt);
}

TEST(HostModelAnywhere, SwitchingOnRunsCheckSetupAgainOnlyWithItsWindowOpen) {
    for (const bool open : {false, true}) {
        SCOPED_TRACE(open);
        AnywhereRig rig;
        rig.make();
        rig.model->setCheckSetupOpen(open);
        rig.start();
        rig.steps.clear();
        rig.model->setReachesFromAnywhere(true);
        ASSERT_TRUE(rig.runUntil([&] { return rig.anywhere().status.isOn && !rig.anywhere().isApplying; }));
        if (open) {
            ASSERT_TRUE(rig.runUntil([&] { return rig.model->state().setupCheck.results.size() == 5; }));
        }
        rig.settle();
        // The run comes after the controller's answer and the status read; with the window closed, nothing.
        const std::vector<std::string> applied{"turnOn none", "refreshCandidates", "status"};
        ASSERT_GE(rig.steps.size(), applied.size());
        EXPECT_EQ(std::vector<std::string>(rig.steps.begin(), rig.steps.begin() + 3), applied);
        EXPECT_EQ(std::count(rig.steps.begin(), rig.steps.end(), "checkSetup"), open ? 1 : 0);
        if (!open) {
            EXPECT_EQ(rig.steps, applied);
        }
        EXPECT_EQ(rig.model->state().setupCheck.results.empty(), !open);
        EXPECT_FALSE(rig.anywhere().checksSetupWhenApplied);
    }
}

TEST(HostModelAnywhere, SwitchingOffTellsCheckSetupFirstAndRunsNoCheck) {
    AnywhereRig rig;
    rig.fixture.settings->store(true, "reachFromAnywhere");
    rig.make();
    rig.model->setCheckSetupOpen(true);
    rig.start();
    rig.steps.clear();
    rig.model->setReachesFromAnywhere(false);
    ASSERT_TRUE(rig.runUntil([&] { return !rig.anywhere().status.isOn && !rig.anywhere().isApplying; }));
    rig.settle();
    EXPECT_EQ(rig.steps, (std::vector<std::string>{"switchTurnedOff", "turnOff", "refreshCandidates", "status"}));
    EXPECT_EQ(rig.stored("reachFromAnywhere"), nlohmann::json(false));
}

TEST(HostModelAnywhere, TheLoopReadsTheStatusFiveSecondsAfterTheStartAndEndsWithTheController) {
    AnywhereRig rig;
    rig.start();
    // Only the loop's own wait is left once a refresh has ended (the call limits' waits end with their calls).
    const auto loopWaitsAfter = [&](int reads) {
        return rig.runUntil([&] { return rig.controller->count("status") == reads && rig.time.waiting() == 1; });
    };
    ASSERT_TRUE(loopWaitsAfter(1));  // the apply's own read
    rig.time.advance(4900ms);
    rig.settle();
    EXPECT_EQ(rig.controller->count("status"), 1);
    rig.time.advance(100ms);
    ASSERT_TRUE(loopWaitsAfter(2));
    rig.time.advance(5s);
    ASSERT_TRUE(loopWaitsAfter(3));

    rig.fixture.runner.await<void>([m = rig.model] { return m->stopAnywhere(); });
    EXPECT_FALSE(rig.anywhere().hasController);
    rig.time.advance(5s);
    rig.settle();
    EXPECT_EQ(rig.controller->count("status"), 3);
    EXPECT_EQ(rig.time.waiting(), 0u);
}

TEST(HostModelAnywhere, ASwitchOnThatHangsCountsAsFailedAfterTenSecondsAndTheSwitchStillWorks) {
    AnywhereRig rig;
    rig.fixture.settings->store(true, "reachFromAnywhere");
    rig.controller->holdsTurnOn = true;
    rig.make();
    rig.model->startAnywhere(rig.controller);
    ASSERT_TRUE(rig.runUntil([&] { return rig.controller->count("turnOn") == 1; }));
    rig.time.advance(9s);
    rig.settle();
    EXPECT_TRUE(rig.anywhere().isApplying);
    rig.time.advance(1s);
    ASSERT_TRUE(rig.runUntil([&] { return !rig.anywhere().isApplying; }));
    EXPECT_TRUE(rig.anywhere().couldNotOpen);
    EXPECT_EQ(AnywhereWords::status(rig.anywhere()), AnywhereWords::unreachable);
    EXPECT_FALSE(rig.stored("reachPort"));

    rig.model->setReachesFromAnywhere(false);
    ASSERT_TRUE(rig.runUntil([&] { return rig.controller->count("turnOff") == 1 && !rig.anywhere().isApplying; }));
    EXPECT_FALSE(rig.anywhere().couldNotOpen);
    rig.controller->release();
}

TEST(HostModelAnywhere, AFailedSwitchOnIsTriedAgainOnAWakeOrASatisfiedNetwork) {
    for (const bool byWake : {true, false}) {
        SCOPED_TRACE(byWake ? "wake" : "network");
        AnywhereRig rig;
        rig.fixture.settings->store(true, "reachFromAnywhere");
        rig.controller->opens = [](auto) -> std::uint16_t { throw std::runtime_error("no port binds"); };
        rig.start();
        ASSERT_TRUE(rig.anywhere().couldNotOpen);
        rig.controller->opens = [](auto) { return std::uint16_t(41000); };

        if (byWake) {
            rig.fixture.runner.await<void>([m = rig.model] { return m->anywhereWoke(); });
        } else {
            AnywhereNetwork offline;  // no network: nothing to try on
            rig.fixture.runner.await<void>([m = rig.model, offline] { return m->anywhereNetworkChanged(offline); });
            rig.settle();
            EXPECT_EQ(rig.controller->count("turnOn"), 1);
            AnywhereNetwork online{true, {"eth0"}, {"10.0.0.1"}, {}};
            rig.fixture.runner.await<void>([m = rig.model, online] { return m->anywhereNetworkChanged(online); });
        }
        ASSERT_TRUE(rig.runUntil([&] { return rig.controller->count("turnOn") == 2 && !rig.anywhere().isApplying; }));
        EXPECT_FALSE(rig.anywhere().couldNotOpen);
        EXPECT_EQ(rig.stored("reachPort"), nlohmann::json(41000));
    }
}

TEST(HostModelAnywhere, OnlyANewSatisfiedNetworkAfterTheFirstTellsTheController) {
    AnywhereRig rig;
    rig.start();
    const AnywhereNetwork home{true, {"eth0"}, {"192.168.1.1"}, {}};
    const AnywhereNetwork cafe{true, {"wlan0"}, {"10.20.0.1"}, {}};
    const AnywhereNetwork none{};
    struct Step {
        AnywhereNetwork network;
        int toldAfter;
    };
    const std::vector<Step> steps{
        {home, 0},  // the first reading is only recorded
        {home, 0},  // the same facts
        {none, 0},  // no network: nothing to tell
        {home, 1},  // back after none
        {cafe, 2},  // other facts
        {cafe, 2},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        rig.fixture.runner.await<void>(
            [m = rig.model, n = steps[i].network] { return m->anywhereNetworkChanged(n); });
        EXPECT_EQ(rig.controller->count("networkChanged"), steps[i].toldAfter);
        EXPECT_EQ(rig.anywhere().network, steps[i].network);
    }
}

TEST(HostModelAnywhere, WithoutAControllerNothingIsAskedAndAServerlessModelDropsTheCheckRequest) {
    for (const bool startsServer : {true, false}) {
        SCOPED_TRACE(startsServer);
        AnywhereRig rig;
        rig.make(startsServer);
        rig.model->setReachesFromAnywhere(true);
        rig.settle();
        EXPECT_TRUE(rig.controller->calls.empty());
        EXPECT_EQ(rig.anywhere().checksSetupWhenApplied, startsServer);
        rig.model.reset();
    }
}

}  // namespace
}  // namespace velmor::hostapp

namespace velmor::hostapp {
namespace {

// The model makes its controller from the rig's stand-in and keeps the reachable-computer record in `store`;
// the wake and network handlers it installs land in `wake` and `network`.
void keepRecordIn(AnywhereRig& rig, std::shared_ptr<hostsupport::InMemoryReachableMacStore> store,
                  std::function<void()>& wake, std::function<void(AnywhereNetwork)>& network) {
    const auto plain = rig.fixture.adjust;
    rig.fixture.adjust = [&rig, &wake, &network, plain, store](HostModelServices& services) {
        plain(services);
        services.anywhere.makeReach = [executor = rig.fixture.runner.io.get_executor()](auto)
            -> asio::awaitable<std::shared_ptr<reach::HostReach>> {
            auto keys = reach::BlobReachKeyStore::make(executor, std::nullopt,
                                                       [](std::vector<std::uint8_t>) -> asio::awaitable<bool> {
                                                           co_return true;
                                                       });
            co_return reach::HostReach::make(executor, keys);
        };
        services.anywhere.makeController = [&rig](auto keys, auto server) {
            EXPECT_TRUE(keys && server);
            return rig.controller;
        };
        services.anywhere.watchWakeAndNetwork = [&wake, &network](auto onWake, auto onNetwork) {
            wake = onWake;
            network = onNetwork;
            return std::make_shared<int>(0);
        };
        services.anywhere.reachableMacStore = [store] { return store; };
        services.anywhere.reachableMacSurroundings = {[] { return std::uint64_t(1'800'000'000'000); },
                                                      [] { return std::chrono::nanoseconds(1); },
                                                      [] { return std::nullopt; },
                                                      [](std::uint64_t) {},
                                                      [] { return false; },
                                                      [](bool) {}};
    };
}

TEST(HostModelAnywhereStart, AWakeTellsTheControllerThenReadsTheStatusThenForcesTheRecord) {
    AnywhereRig rig;
    auto store = std::make_shared<hostsupport::InMemoryReachableMacStore>();
    store->setBeforeCall([&rig](hostsupport::InMemoryReachableMacStore::Operation) -> asio::awaitable<void> {
        rig.steps.push_back("record");
        co_return;
    });
    std::function<void()> wake;
    std::function<void(AnywhereNetwork)> network;
    keepRecordIn(rig, store, wake, network);
    rig.make();
    rig.fixture.start(rig.model);
    ASSERT_EQ(rig.model->state().phase, Phase::ready);
    ASSERT_TRUE(rig.runUntil([&] { return rig.idle(); }));
    ASSERT_TRUE(wake && network);
    ASSERT_TRUE(rig.model->reachableMac());
    rig.settle();
    rig.steps.clear();

    wake();
    ASSERT_TRUE(rig.runUntil([&] { return std::count(rig.steps.begin(), rig.steps.end(), "record") > 0; }));
    const auto at = [&](const std::string& step) {
        return std::find(rig.steps.begin(), rig.steps.end(), step) - rig.steps.begin();
    };
    EXPECT_LT(at("wake"), at("refreshCandidates"));
    EXPECT_LT(at("refreshCandidates"), at("status"));
    EXPECT_LT(at("status"), at("record"));

    // The network watch reaches the controller too; the first reading is only recorded.
    network(AnywhereNetwork{true, {"eth0"}, {"10.0.0.1"}, {}});
    network(AnywhereNetwork{true, {"eth0"}, {"10.0.0.2"}, {}});
    ASSERT_TRUE(rig.runUntil([&] { return rig.controller->count("networkChanged") == 1; }));
    rig.fixture.stop(rig.model);
    EXPECT_FALSE(rig.anywhere().hasController);
}

TEST(HostModelAnywhereStart, ARecordStoreWithoutAnAccountShowsAsOffAndCheckSetupFallsBackOnIt) {
    AnywhereRig rig;
    auto store = std::make_shared<hostsupport::InMemoryReachableMacStore>();
    store->setStatus(reach::ReachableMacCloudStatus::noAccount);
    std::function<void()> wake;
    std::function<void(AnywhereNetwork)> network;
    keepRecordIn(rig, store, wake, network);
    rig.fixture.settings->store(true, "reachFromAnywhere");
    // A record is wanted only with a paired device.
    {
        transport::FilePairedDeviceStore devices(rig.fixture.home.folder() / "Velmor" / "paired-devices.json",
                                                 std::nullopt);
        const transport::ClientIdentity phone;
        transport::PairedDevice device{phone.deviceID(), "Phone", phone.publicKey(), rig.fixture.now};
        rig.fixture.runner.run([&] { return devices.add(device); });
    }
    rig.make();
    rig.fixture.start(rig.model);
    ASSERT_EQ(rig.model->state().phase, Phase::ready);
    ASSERT_TRUE(rig.runUntil([&] { return rig.idle() && rig.anywhere().status.isOn; }));
    // Runs Check Setup and waits for its shared-folder row to read `expected` (each differs from the one
    // before).
    const auto folderRowReads = [&](const SetupCheckResult& expected) {
        rig.model->runSetupCheck();
        return rig.runUntil([&] {
            const auto check = rig.model->state().setupCheck;
            const auto row = check.results.find(SetupCheckItem::iCloud);
            return !check.isRunning && row != check.results.end() && row->second == expected;
        });
    };

    wake();
    ASSERT_TRUE(rig.runUntil([&] { return rig.model->state().isICloudOff; }));
    // The account check now gives nothing it can tell by: the row keeps to what the record update saw.
    store->setStatus(reach::ReachableMacCloudStatus::unavailable);
    EXPECT_TRUE(folderRowReads(SetupCheckResult::problem(std::string(CheckSetupWords::folderProblem))));

    store->setStatus(reach::ReachableMacCloudStatus::available);
    wake();
    ASSERT_TRUE(rig.runUntil([&] { return !rig.model->state().isICloudOff; }));
    EXPECT_EQ(store->records().size(), 1u);
    store->setStatus(reach::ReachableMacCloudStatus::unavailable);
    EXPECT_TRUE(folderRowReads(SetupCheckResult::notChecked(std::string(CheckSetupWords::tryAgain))));
    rig.fixture.stop(rig.model);
}

}  // namespace
}  // namespace velmor::hostapp
