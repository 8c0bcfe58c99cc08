#include <gtest/gtest.h>

#include "tests/apps/host/app/model_fixture.hpp"

namespace velmor::hostapp {
namespace {

using namespace std::chrono_literals;
using testing::Fixture;
namespace Words = CheckSetupWords;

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
        services.setupCheck.askRouter = [&probes](std::optional<std::uint16_t>)
            -> asio::awaitable<std::optional<RouterProbe>> {
            ++probes;
            co_return RouterProbe::accepted(true);
        };
        services.setupCheck.powerFacts = []() -> asio::awaitable<std::optional<PowerFacts>> {
            co_return PowerFacts{true, 30};
        };
    };

    auto idle = f.make(false);
    idle->runSetupCheck();
    f.runner.runUntil([] { return false; }, 100ms);
    EXPECT_TRUE(idle->state().setupCheck.results.empty());

    auto model = f.make(true);
    // The keep-awake hold: asked of the system on the blocking pool, then taken on the model's strand.
    ASSERT_TRUE(f.runner.runUntil([&] { return !f.system->asked().empty(); }));
    f.runner.drain();
    model->setReachesFromAnywhere(true);
    model->runSetupCheck();
    ASSERT_TRUE(f.runner.runUntil([&] {
        const auto check = model->state().setupCheck;
        return check.results.size() == 5 && !check.isRunning;
    }));
    EXPECT_EQ(probes, 1);
    // No controller has opened the port yet.
    EXPECT_EQ(row(model, SetupCheckItem::service), SetupCheckResult::problem(std::string(Words::serviceProblem)));
    EXPECT_EQ(row(model, SetupCheckItem::router), SetupCheckResult::pass(std::string(Words::routerPass)));
    EXPECT_EQ(row(model, SetupCheckItem::network), SetupCheckResult::pass(std::string(Words::networkPass)));
    EXPECT_EQ(row(model, SetupCheckItem::sleep), SetupCheckResult::pass(std::string(Words::awakeLaptop)));
    EXPECT_EQ(row(model, SetupCheckItem::iCloud), SetupCheckResult::problem(std::string(Words::folderProblem)));

    model->setReachesFromAnywhere(false);
    ASSERT_TRUE(f.runner.runUntil([&] {
        return row(model, SetupCheckItem::service) == SetupCheckResult::notChecked(std::string(Words::turnOn));
    }));
    EXPECT_EQ(row(model, SetupCheckItem::router), SetupCheckResult::notChecked(std::string(Words::turnOn)));
    EXPECT_EQ(row(model, SetupCheckItem::sleep), SetupCheckResult::pass(std::string(Words::awakeLaptop)));
}

}  // namespace
}  // namespace velmor::hostapp
