/*
 * Runs the setup check of a HostModel against faked services and compares the published rows with
 * the expected wording. One test scripts the router and power answers, then turns the reach switch
 * off; the parameterised suite varies the record folder and looks at the shared-folder row. Both
 * set the fixture's adjust hook before making a model, start the run, and keep the loop turning
 * until five rows are in and the run has ended, because the probes are coroutines that answer
 * later.
 */
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "apps/host/app/live_anywhere.hpp"
#include "tests/apps/host/app/model_fixture.hpp"

namespace velmor::hostapp {
namespace {

using namespace std::chrono_literals;
using testing::Fixture;
namespace Words = CheckSetupWords;

// A row not yet published reads as checking(), so a comparison with a pass or a problem fails
// plainly and the end iterator is not dereferenced.
SetupCheckResult row(const std::shared_ptr<HostModel>& model, SetupCheckItem item) {
    const auto results = model->state().setupCheck.results;
    const auto found = results.find(item);
    return found == results.end() ? SetupCheckResult::checking() : found->second;
}

TEST(HostModelSetupCheckTest, ARunPublishesItsRowsAndSwitchingReachOffTurnsTheReachRows) {
    Fixture f;
    int probes = 0;
    f.adjust = [&probes](HostModelServices& services) {
        services.setupCheck.networkIsSatisfied = [] { return true; };
        services.setupCheck.hasPublicAddress = [] { return false; };
        services.setupCheck.askRouter =
            [&probes](std::optional<std::uint16_t>) -> asio::awaitable<std::optional<RouterProbe>> {
            ++probes;
            co_return RouterProbe::accepted(true);
        };
        services.setupCheck.powerFacts = []() -> asio::awaitable<std::optional<PowerFacts>> {
            co_return PowerFacts{true, 30};
        };
    };

    auto idle = f.make(false);
    idle->settingsAndGuide().runSetupCheck();
    // The condition is never true, so the loop runs for the full 100 ms and a row that came late
    // would still be seen by the next line.
    f.runner.runUntil([] { return false; }, 100ms);
    EXPECT_TRUE(idle->state().setupCheck.results.empty());

    auto model = f.make(true);
    // The keep-awake hold: asked on the pool, and taken once its answer is back on the model's strand.
    ASSERT_TRUE(f.runner.runUntil([&] { return !f.system->asked().empty(); }));
    f.runner.drain();
    model->anywhere().setReachesFromAnywhere(true);
    model->settingsAndGuide().runSetupCheck();
    // The count of rows is not enough: the run must also have ended before their final values are
    // compared.
    ASSERT_TRUE(f.runner.runUntil([&] {
        const auto check = model->state().setupCheck;
        return check.results.size() == 5 && !check.isRunning;
    }));
    // Both models were made with the same hook and share this counter, so 1 also shows that the
    // idle model's run did not ask the router.
    EXPECT_EQ(probes, 1);
    // No controller has opened the port yet.
    EXPECT_EQ(row(model, SetupCheckItem::service),
              SetupCheckResult::problem(std::string(Words::serviceProblem)));
    EXPECT_EQ(row(model, SetupCheckItem::router), SetupCheckResult::pass(std::string(Words::routerPass)));
    EXPECT_EQ(row(model, SetupCheckItem::network), SetupCheckResult::pass(std::string(Words::networkPass)));
    EXPECT_EQ(row(model, SetupCheckItem::sleep), SetupCheckResult::pass(std::string(Words::awakeLaptop)));
    EXPECT_EQ(row(model, SetupCheckItem::iCloud),
              SetupCheckResult::problem(std::string(Words::folderProblem)));

    model->anywhere().setReachesFromAnywhere(false);
    // The service row is the signal that the switch took effect. The router row is then read
    // without another wait, so both have to turn together, while the sleep row keeps its earlier
    // result.
    ASSERT_TRUE(f.runner.runUntil([&] {
        return row(model, SetupCheckItem::service) ==
               SetupCheckResult::notChecked(std::string(Words::turnOn));
    }));
    EXPECT_EQ(row(model, SetupCheckItem::router), SetupCheckResult::notChecked(std::string(Words::turnOn)));
    EXPECT_EQ(row(model, SetupCheckItem::sleep), SetupCheckResult::pass(std::string(Words::awakeLaptop)));
}

// The shared-folder row over the live record store, as velmor-host makes it from the settings.
struct FolderCase {
    // Ends up in the test's name, so it must be unique and made of letters, digits or underscores.
    const char* name;
    std::optional<std::string> folder;  // below the test's data folder; none: no folder set
    bool makesFolder;
    SetupCheckResult row;
};

class HostModelSharedFolderTest : public ::testing::TestWithParam<FolderCase> {};

TEST_P(HostModelSharedFolderTest, TheRowFollowsTheRecordFolder) {
    const auto& param = GetParam();
    Fixture f;
    if (param.folder) {
        const auto folder = f.home.folder() / *param.folder;
        if (param.makesFolder) std::filesystem::create_directories(folder);
        f.settings->store(folder.string(), "reachableMacFolder");
    }
    // Takes just the record store and its surroundings from the live services. They are built from
    // the settings, so the folder has to be stored before the model is made.
    f.adjust = [&f](HostModelServices& services) {
        const auto live = liveAnywhereServices(f.runner.io.get_executor(), f.settings, nullptr);
        services.anywhere.reachableMacStore = live.reachableMacStore;
        services.anywhere.reachableMacSurroundings = live.reachableMacSurroundings;
        services.setupCheck.networkIsSatisfied = [] { return false; };
        services.setupCheck.powerFacts = []() -> asio::awaitable<std::optional<PowerFacts>> {
            co_return PowerFacts{false, 0};
        };
    };
    auto model = f.make(true);
    f.start(model);
    ASSERT_EQ(model->state().phase, Phase::ready);
    // A store exists whenever a folder is set, even one missing from the disk. That is what
    // separates "gone" (not checked) from no folder (a problem).
    EXPECT_EQ(model->anywhere().reachableMac() != nullptr, param.folder.has_value());
    model->settingsAndGuide().runSetupCheck();
    ASSERT_TRUE(f.runner.runUntil([&] {
        const auto check = model->state().setupCheck;
        return check.results.size() == 5 && !check.isRunning;
    }));
    EXPECT_EQ(row(model, SetupCheckItem::iCloud), param.row);
    f.stop(model);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, HostModelSharedFolderTest,
    ::testing::Values(
        FolderCase{"SetAndWritable", "shared", true, SetupCheckResult::pass(std::string(Words::folderPass))},
        FolderCase{"NoneSet", std::nullopt, false,
                   SetupCheckResult::problem(std::string(Words::folderProblem))},
        // Set, but not there now: the store cannot tell, and nothing earlier said the account was off.
        FolderCase{"SetButGone", "gone", false, SetupCheckResult::notChecked(std::string(Words::tryAgain))}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmor::hostapp
