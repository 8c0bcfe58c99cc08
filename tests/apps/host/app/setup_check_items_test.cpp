/*
 * Checks the decisions that turn readings into the outcome and text of a Check Setup row, with no
 * clock, network or coroutine involved. Tables feed the functions of SetupCheck with the switch
 * state, the network reading, the service's answer or the router probe, and compare the
 * SetupCheckResult that comes back. An empty optional stands for a reading that did not come, and
 * the tables keep that apart from a reading that says no. The later tests cover the time limit
 * shown by a running row, when the router is probed and when a row's line is hidden.
 */
#include "apps/host/app/setup_check_items.hpp"

#include <gtest/gtest.h>

namespace velmor::hostapp {
namespace {

using namespace std::chrono_literals;
using protocol::RouterKind;
namespace Words = CheckSetupWords;

// These wrappers take a view so that a Words constant, a literal and a built std::string all fit,
// then copy it into the std::string handed to the factory.
SetupCheckResult pass(std::string_view text) { return SetupCheckResult::pass(std::string(text)); }
SetupCheckResult problem(std::string_view text) { return SetupCheckResult::problem(std::string(text)); }
SetupCheckResult notChecked(std::string_view text) { return SetupCheckResult::notChecked(std::string(text)); }

// The values are positional: switch on, port open, the two mapping flags, router kind, public
// address. The result is reach that is on and open but has no mapping, so a test changes only the
// field it is about.
SetupCheckAnywhere on(RouterKind kind = RouterKind::unknown) { return {true, true, false, false, kind, false}; }

TEST(SetupCheckItemsTest, ServiceTable) {
    // A default SetupCheckAnywhere counts as the switch being off, which is why its rows expect
    // the turnOn text.
    const auto off = SetupCheckAnywhere{};
    auto closed = on();
    closed.isOpen = false;
    struct Case {
        const char* what;
        std::optional<bool> network;
        SetupCheckAnywhere anywhere;
        // Empty means that no answer came in time and gives tryAgain. That differs from
        // notAsked(), which is an answer and gives serviceProblem.
        std::optional<VoruAnswer> voru;
        SetupCheckResult expected;
    };
    // The rows fix the order of precedence: switch, network reading, open port, then the service's
    // answer. For example, a closed port with no network reading gives tryAgain, and with network
    // false it gives noNetwork; only with network true does the port itself become the problem.
    // The last two rows fix the age limit as inclusive: 30 s passes, 30 s and 1 ns does not.
    const Case cases[] = {
        {"switch off wins over everything", true, off, VoruAnswer::answered(1s), notChecked(Words::turnOn)},
        {"no network reading, even with the port closed", std::nullopt, closed, std::nullopt,
         notChecked(Words::tryAgain)},
        {"no network", false, on(), VoruAnswer::answered(1s), problem(Words::noNetwork)},
        {"no network, port not open", false, SetupCheckAnywhere{true, false, false, false, RouterKind::unknown, false},
         std::nullopt, problem(Words::noNetwork)},
        {"port not open", true, closed, VoruAnswer::answered(1s), problem(Words::serviceProblem)},
        {"no answer in time", true, on(), std::nullopt, notChecked(Words::tryAgain)},
        {"still waiting", true, on(), VoruAnswer::waiting(), notChecked(Words::tryAgain)},
        {"never asked", true, on(), VoruAnswer::notAsked(), problem(Words::serviceProblem)},
        {"failed", true, on(), VoruAnswer::failed(), problem(Words::serviceProblem)},
        {"answered 30 s ago", true, on(), VoruAnswer::answered(30s), pass(Words::servicePass)},
        {"answered 30 s and 1 ns ago", true, on(), VoruAnswer::answered(30s + 1ns), problem(Words::serviceProblem)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SetupCheck::service(c.network, c.anywhere, c.voru), c.expected) << c.what;
}

TEST(SetupCheckItemsTest, SleepTable) {
    struct Case {
        const char* what;
        bool keepsAwake;
        // The values are laptop or not, minutes until sleep, and whether this desktop has the
        // setting. Leaving the third out is not the same as false: without minutes the first form
        // gives tryAgain, the second sleepUnknown.
        std::optional<PowerFacts> power;
        SetupCheckResult expected;
    };
    // Being kept awake outweighs missing minutes and a missing setting, but not missing facts, as
    // the first row shows. Zero minutes means the computer never sleeps, so it passes instead of
    // being reported as "0 minutes".
    const Case cases[] = {
        {"no facts", true, std::nullopt, notChecked(Words::tryAgain)},
        {"kept awake without minutes", true, PowerFacts{false, std::nullopt}, pass(Words::awake)},
        {"laptop kept awake", true, PowerFacts{true, 5}, pass(Words::awakeLaptop)},
        {"no minutes", false, PowerFacts{false, std::nullopt}, notChecked(Words::tryAgain)},
        {"no setting on this desktop", false, PowerFacts{false, std::nullopt, false}, notChecked(Words::sleepUnknown)},
        {"kept awake, no setting on this desktop", true, PowerFacts{false, std::nullopt, false}, pass(Words::awake)},
        {"never sleeps", false, PowerFacts{true, 0}, pass(Words::awakeLaptop)},
        {"desktop sleeps", false, PowerFacts{false, 10},
         problem("This computer sleeps after 10 minutes. In Settings, Power, turn off Automatic Suspend.")},
        {"laptop sleeps after one minute", false, PowerFacts{true, 1},
         problem("This computer sleeps after 1 minute. Plug it in, and in Settings, Power, turn off Automatic "
                 "Suspend.")},
    };
    for (const auto& c : cases) EXPECT_EQ(SetupCheck::sleep(c.keepsAwake, c.power), c.expected) << c.what;
    // Two is the smallest plural, next to the singular "1 minute" in the table. The false leaves
    // out the advice to plug the computer in.
    EXPECT_EQ(Words::sleepProblem(2, false), "This computer sleeps after 2 minutes. In Settings, Power, turn off "
                                             "Automatic Suspend.");
}

TEST(SetupCheckItemsTest, SharedFolderTable) {
    struct Case {
        std::optional<ICloudAnswer> answer;
        // This decides the result only when the account's state is unknown or missing: true turns
        // tryAgain into folderProblem. A signedIn answer passes even when it is true.
        bool wasSignedOut;
        SetupCheckResult expected;
    };
    const Case cases[] = {
        {ICloudAnswer::signedIn, true, pass(Words::folderPass)},
        {ICloudAnswer::notUsed, false, problem(Words::folderProblem)},
        {ICloudAnswer::signedOut, false, problem(Words::folderProblem)},
        {ICloudAnswer::unknown, true, problem(Words::folderProblem)},
        {std::nullopt, true, problem(Words::folderProblem)},
        {ICloudAnswer::unknown, false, notChecked(Words::tryAgain)},
        {std::nullopt, false, notChecked(Words::tryAgain)},
    };
    for (const auto& c : cases) EXPECT_EQ(SetupCheck::iCloud(c.answer, c.wasSignedOut), c.expected);
}

TEST(SetupCheckItemsTest, RouterAndNetworkTables) {
    // Starts from on() and adds a mapping that is already held. Whether it is public affects the
    // network row only; the router row passes either way.
    auto mapped = [](bool isPublic, RouterKind kind) {
        auto a = on(kind);
        a.isMapped = true;
        a.isMappedPublic = isPublic;
        return a;
    };
    auto publicAddress = on();
    publicAddress.hasPublicAddress = true;
    const auto accepted = RouterProbe::accepted(true);
    // The router accepted the mapping, but the address it gave is not public, so a second
    // translation lies beyond it. The router row passes and the network row is a problem.
    const auto acceptedPrivate = RouterProbe::accepted(false);
    const auto refused = RouterProbe::refused();
    struct Case {
        const char* what;
        SetupCheckAnywhere anywhere;
        std::optional<bool> network;
        // Empty covers both a probe that gave no answer and one that was not made, as with a
        // public mapping or a public address.
        std::optional<RouterProbe> probe;
        SetupCheckResult router;
        SetupCheckResult networkRow;
    };
    // With a refused probe the router kind decides: none and endpointIndependent give the mild
    // router text and a passing network row, while unknown and symmetric make both rows problems.
    // A symmetric router spoils the network row even when a public mapping is held. With network
    // false both rows carry the noNetwork text, but the router row is notChecked and the network
    // row is a problem.
    const Case cases[] = {
        {"switch off", SetupCheckAnywhere{}, true, accepted, notChecked(Words::turnOn), notChecked(Words::turnOn)},
        {"mapping held, public, unknown kind", mapped(true, RouterKind::unknown), true, std::nullopt,
         pass(Words::routerPass), pass(Words::networkPass)},
        {"mapping held, public, symmetric", mapped(true, RouterKind::symmetric), true, std::nullopt,
         pass(Words::routerPass), problem(Words::networkProblem)},
        {"mapping held, private, unknown kind", mapped(false, RouterKind::unknown), true, std::nullopt,
         pass(Words::routerPass), notChecked(Words::tryAgain)},
        {"refused, no translation", on(RouterKind::none), true, refused, problem(Words::routerProblemMild),
         pass(Words::networkPass)},
        {"refused, endpoint independent", on(RouterKind::endpointIndependent), true, refused,
         problem(Words::routerProblemMild), pass(Words::networkPass)},
        {"refused, unknown", on(RouterKind::unknown), true, refused, problem(Words::routerProblem),
         problem(Words::networkProblem)},
        {"refused, symmetric", on(RouterKind::symmetric), true, refused, problem(Words::routerProblem),
         problem(Words::networkProblem)},
        {"accepted public", on(), true, accepted, pass(Words::routerPass), pass(Words::networkPass)},
        {"accepted private (double translation)", on(), true, acceptedPrivate, pass(Words::routerPass),
         problem(Words::networkProblem)},
        {"no probe answer", on(), true, std::nullopt, notChecked(Words::tryAgain), notChecked(Words::tryAgain)},
        {"no network reading outweighs an old router kind", on(RouterKind::endpointIndependent), std::nullopt,
         std::nullopt, notChecked(Words::tryAgain), notChecked(Words::tryAgain)},
        {"network reading no", on(RouterKind::none), false, std::nullopt, notChecked(Words::noNetwork),
         problem(Words::noNetwork)},
        {"network reading no, switch off", SetupCheckAnywhere{}, false, std::nullopt, notChecked(Words::turnOn),
         notChecked(Words::turnOn)},
        {"public address on the default route", publicAddress, true, std::nullopt, pass(Words::noRouter),
         pass(Words::networkPass)},
    };
    for (const auto& c : cases) {
        // Both rows are decided from the same three readings, so one table holds both expectations
        // and shows where they part.
        EXPECT_EQ(SetupCheck::router(c.anywhere, c.network, c.probe), c.router) << c.what;
        EXPECT_EQ(SetupCheck::network(c.anywhere, c.network, c.probe), c.networkRow) << c.what;
    }
}

TEST(SetupCheckItemsTest, ARunningRowSaysTheLongestItsReadingsMayTake) {
    const SetupCheckLimits limits;
    // The slower of the two parallel parts counts: 3 s + 6.5 s = 9.5 s, shown as 10. The router
    // row shows 10 as well, although its own path of 3 s + 6 s would give 9, so the reach rows
    // share one figure.
    const std::pair<SetupCheckItem, std::string> cases[] = {
        // The reach reading (3 s) and then the service's polls (6.5 s) beside the router probe (6 s).
        {SetupCheckItem::service, "Checking (at most 10 seconds)"},
        {SetupCheckItem::network, "Checking (at most 10 seconds)"},
        {SetupCheckItem::router, "Checking (at most 10 seconds)"},
        {SetupCheckItem::sleep, "Checking (at most 4 seconds)"},
        {SetupCheckItem::iCloud, "Checking (at most 8 seconds)"},
    };
    for (const auto& [item, expected] : cases)
        EXPECT_EQ(Words::checkingFor(SetupCheck::limit(item, limits)), expected) << name(item);
    // Part of a second is rounded up, never down to 0, and one second takes the singular.
    EXPECT_EQ(Words::checkingFor(1ms), "Checking (at most 1 second)");
}

TEST(SetupCheckItemsTest, RouterIsProbedOnlyWithReachOnANetworkAndARouterInTheWay) {
    auto mappedPublic = on();
    // Both flags are needed for this case, a mapping that is held and has a public address.
    mappedPublic.isMapped = mappedPublic.isMappedPublic = true;
    auto publicAddress = on();
    publicAddress.hasPublicAddress = true;
    // The one combination here that allows a probe; the lines below each give one reason against
    // it. A missing network reading blocks the probe just as a false one does.
    EXPECT_TRUE(SetupCheck::probesRouter(on(), true));
    EXPECT_FALSE(SetupCheck::probesRouter(SetupCheckAnywhere{}, true));
    EXPECT_FALSE(SetupCheck::probesRouter(on(), false));
    EXPECT_FALSE(SetupCheck::probesRouter(on(), std::nullopt));
    EXPECT_FALSE(SetupCheck::probesRouter(mappedPublic, true));
    EXPECT_FALSE(SetupCheck::probesRouter(publicAddress, true));
}

TEST(SetupCheckItemsTest, RowLineIsHiddenOnlyForReachRowsSayingToTurnReachOn) {
    const CheckSetupLayout off{false};
    const CheckSetupLayout onLayout{true};
    // Running over all items makes a newly added row take part. Only the turnOn text with the
    // switch off hides a line, and only for reach rows; checking and tryAgain stay visible.
    for (auto item : allSetupCheckItems) {
        EXPECT_TRUE(onLayout.showsLine(item, notChecked(Words::turnOn))) << name(item);
        EXPECT_TRUE(off.showsLine(item, notChecked(Words::tryAgain))) << name(item);
        EXPECT_TRUE(off.showsLine(item, SetupCheckResult::checking())) << name(item);
        EXPECT_EQ(off.showsLine(item, notChecked(Words::turnOn)), !isReachItem(item)) << name(item);
    }
    // A problem on a row that does not depend on reach is shown while the switch is off.
    EXPECT_TRUE(off.showsLine(SetupCheckItem::sleep, problem(Words::sleepProblem(5, true))));
}

}  // namespace
}  // namespace velmor::hostapp
