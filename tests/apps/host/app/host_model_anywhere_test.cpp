/*
 * Runs a real HostModel against a recording controller and a clock moved by hand, and checks when
 * the model switches reach on or off, tries again, reads the status and updates the stored record.
 * AnywhereRig hands the controller straight to the model; StartUpRig builds on it and lets the
 * model's own start-up create the controller, the record store and the wake watch. Both write what
 * happens into one list of steps, so that a test can compare order across parts. Since time stands
 * still by itself, tests let ready work run, move the clock, then let work run again. A rig must
 * release a held switch-on and stop the model before its clock and loop go.
 */
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include "apps/host/app/anywhere_words.hpp"
#include "apps/host/app/host_model.hpp"
#include "apps/host/system/dbus/dbus_connection.hpp"
#include "apps/host/system/dbus/wake_watch.hpp"
#include "kit/hostsupport/in_memory_reachable_mac_store.hpp"
#include "kit/reach/host_reach_controller.hpp"
#include "kit/reach/reach_key_store.hpp"
#include "kit/transport/core/identity.hpp"
#include "kit/transport/trust/paired_devices_file.hpp"
#include "tests/apps/host/app/anywhere_fakes.hpp"
#include "tests/apps/host/app/model_fixture.hpp"
#include "tests/servers/session_bus.hpp"

namespace velmor::hostapp {
namespace {

using namespace std::chrono_literals;
using namespace velmor::hostapp::testing;

// A model that does not start its server, handed a stand-in controller; time moves only by hand.
struct AnywhereRig {
    // Declared first so that it is destroyed last: the stepped clock and the controller must go
    // while the loop in the fixture's runner still exists.
    Fixture fixture;
    SteppedTime time;
    std::shared_ptr<FakeAnywhere> controller = std::make_shared<FakeAnywhere>();
    // Check Setup's runs, its switch-off and the controller's calls, in order.
    std::vector<std::string> steps;
    // Stays true for the rig's life, even after a test clears `steps`, so the switch-off is noted
    // at most once per rig.
    bool toldOff = false;
    std::shared_ptr<HostModel> model;

    // The hooks keep a pointer to the rig, so it must stay where it was built. They are in place
    // before a model exists, hence the test for a null model. A test that needs other services
    // wraps `fixture.adjust` before it calls make().
    AnywhereRig() {
        // The controller calls this before it throws for a name listed in `fails`, so failed calls
        // appear among the steps too.
        controller->onCall = [this](const std::string& call) {
            // Check Setup's reach rows turning to "turn on" is its switch-off, seen before the next call.
            if (model && !toldOff && reachRowsSayTurnOn()) {
                // Goes in ahead of the call being noted. If the model changed the rows only after
                // calling turnOff, this step would land behind "turnOff" and the order check would
                // fail.
                steps.push_back("switchTurnedOff");
                toldOff = true;
            }
            steps.push_back(call);
        };
        fixture.adjust = [this](HostModelServices& services) {
            // Both the time and the sleeps come from the stepped clock, so a ten-second limit runs
            // out when a test has advanced ten seconds and not before, however slow the machine
            // is.
            services.clock = {[this] { return time.now(); }, time.sleep()};
            // Check Setup's platform readings: no network (so nothing is probed); each run reads the power
            // facts first.
            services.setupCheck.networkIsSatisfied = [] { return false; };
            services.setupCheck.hasPublicAddress = [] { return false; };
            services.setupCheck.askRouter =
                [](std::optional<std::uint16_t>) -> asio::awaitable<std::optional<RouterProbe>> {
                co_return std::nullopt;
            };
            // The reading doubles as the mark of a run: counting "checkSetup" in `steps` counts
            // Check Setup's runs.
            services.setupCheck.powerFacts = [this]() -> asio::awaitable<std::optional<PowerFacts>> {
                steps.push_back("checkSetup");
                co_return PowerFacts{false, 0};
            };
        };
    }
    // The order matters. The held switch-on is released first, so that no coroutine is left
    // waiting for an answer. The model is then stopped, and settle() runs what the stop posted. A
    // test may have stopped the model already, so stop() is called a second time there, or have
    // dropped it, which the null check covers.
    ~AnywhereRig() {
        controller->release();
        if (model) {
            fixture.runner.await<void>([m = model] { return m->anywhere().stop(); });
            settle();
        }
        // The model's own waits are cancelled as it goes; they end here, while the stepped clock they wait
        // on still exists.
        model.reset();
        fixture.runner.drain();
    }
    // Kept apart from start() so that a test can open Check Setup, or hold the switch-on, before
    // the controller arrives.
    void make(bool startsServer = true) { model = fixture.make(startsServer); }
    // Waits for the first apply to end, so it does not suit a test that holds the switch-on; those
    // call anywhere().start() themselves. A failed ASSERT here leaves just this helper, and the
    // test goes on.
    void start() {
        if (!model) make();
        model->anywhere().start(controller);
        ASSERT_TRUE(fixture.runner.runUntil([&] { return idle(); }));
    }
    AnywhereState anywhere() const { return model->state().anywhere; }
    bool reachRowsSayTurnOn() const {
        // The map is copied into a local so that the iterator from find() stays valid in the lines
        // below. With no service row yet the answer is false.
        const auto results = model->state().setupCheck.results;
        const auto service = results.find(SetupCheckItem::service);
        return service != results.end() &&
               service->second == SetupCheckResult::notChecked(std::string(CheckSetupWords::turnOn));
    }
    // The controller is asked for as well, because a model that has not been given one may have
    // nothing to apply and yet is not ready for a test.
    bool idle() const {
        const auto state = anywhere();
        return state.hasController && !state.isApplying;
    }
    // Runs what is ready now (time does not move).
    void settle() {
        // An io_context that ran out of work counts as stopped, and poll() would then return at
        // once, so each round restarts it. poll() does not block, so work that another thread has
        // yet to post can be missed: use runUntil() for something that must happen, and this to
        // give something unwanted its chance to show.
        for (int round = 0; round < 50; ++round) {
            fixture.runner.io.restart();
            fixture.runner.io.poll();
        }
    }
    bool runUntil(const std::function<bool()>& done) { return fixture.runner.runUntil(done); }
    // Gives nullopt for a key that was not saved, and otherwise the raw JSON, so that a number and
    // a text with the same digits stay different.
    std::optional<nlohmann::json> stored(const std::string& key) const {
        return fixture.settings->stored(key);
    }
};

// The stored choice starts a switch-on, which the controller holds while the owner switches off.
// Were a second apply to run beside the first, the late switch-on could finish last and leave the
// computer reachable against the choice. Here one apply makes two passes: turnOn, then turnOff.
TEST(HostModelAnywhere, OnThenOffWhileTheSwitchOnRunsEndsOffInOneApply) {
    AnywhereRig rig;
    rig.fixture.settings->store(true, "reachFromAnywhere");
    rig.controller->holdsTurnOn = true;
    rig.make();
    rig.model->anywhere().start(rig.controller);
    ASSERT_TRUE(rig.runUntil([&] { return rig.controller->count("turnOn") == 1; }));
    EXPECT_EQ(AnywhereWords::status(rig.anywhere()), AnywhereWords::checking);

    rig.model->anywhere().setReachesFromAnywhere(false);
    rig.settle();
    EXPECT_EQ(rig.controller->count("turnOff"), 0);  // the running apply takes the change after its pass
    rig.controller->release();
    ASSERT_TRUE(
        rig.runUntil([&] { return !rig.anywhere().isApplying && rig.controller->count("turnOff") == 1; }));

    EXPECT_EQ(rig.controller->count("turnOn"), 1);
    EXPECT_FALSE(rig.anywhere().status.isOn);
    EXPECT_FALSE(rig.anywhere().couldNotOpen);
    // The status is read after the last change, so the `isOn` checked above is the controller's
    // answer from after the turnOff.
    EXPECT_EQ(rig.steps.back(), "status");
}

// When the held pass ends, the choice is again what that pass applied, so the off in between
// leaves no trace at the controller.
TEST(HostModelAnywhere, OnOffOnWhileTheSwitchOnRunsNeverTurnsOff) {
    AnywhereRig rig;
    rig.fixture.settings->store(true, "reachFromAnywhere");
    rig.controller->holdsTurnOn = true;
    rig.make();
    rig.model->anywhere().start(rig.controller);
    ASSERT_TRUE(rig.runUntil([&] { return rig.controller->count("turnOn") == 1; }));
    rig.model->anywhere().setReachesFromAnywhere(false);
    rig.model->anywhere().setReachesFromAnywhere(true);
    rig.settle();
    // Cleared before the release, so that a further turnOn would answer at once instead of waiting
    // for a release that no longer comes.
    rig.controller->holdsTurnOn = false;
    rig.controller->release();
    ASSERT_TRUE(rig.runUntil([&] { return !rig.anywhere().isApplying && rig.anywhere().status.isOn; }));
    EXPECT_EQ(rig.controller->count("turnOff"), 0);
    EXPECT_TRUE(rig.anywhere().status.isOn);
}

// `saved` without a value means that the key is absent. `asked` is the whole recorded call, such
// as "turnOn 47000", or "turnOn none" when no port is preferred.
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
    // The first call is checked, so a turnOff or a status read ahead of the switch-on would fail
    // too.
    EXPECT_EQ(rig.controller->calls.front(), c.asked);
    // The controller answers with the preferred port, or 40001 without one. A bad saved value is
    // thus replaced: the text "47000" becomes the number 40001.
    EXPECT_EQ(rig.stored("reachPort"), nlohmann::json(c.kept));
    EXPECT_FALSE(rig.anywhere().couldNotOpen);
}

// 70000 does not fit in 16 bits. Cut down to them it would become 4464, a port nobody saved, so it
// must be dropped rather than converted. Zero fits but is not asked for either, and a text is not
// read as a number.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostModelAnywhereSavedPort,
    ::testing::Values(SavedPortCase{"Zero", nlohmann::json(0), "turnOn none", 40001},
                      SavedPortCase{"TooLarge", nlohmann::json(70000), "turnOn none", 40001},
                      SavedPortCase{"Text", nlohmann::json("47000"), "turnOn none", 40001},
                      SavedPortCase{"Unset", std::nullopt, "turnOn none", 40001},
                      SavedPortCase{"APort", nlohmann::json(47000), "turnOn 47000", 47000}),
    [](const auto& info) { return std::string(info.param.name); });

// An unset choice is applied as off, yet it is not saved as false. Saving it would erase the
// difference between an owner who never chose and one who switched off.
TEST(HostModelAnywhere, NoChoiceTurnsTheControllerOffAndSavesNothing) {
    AnywhereRig rig;
    rig.start();
    EXPECT_EQ(rig.controller->calls, (std::vector<std::string>{"turnOff", "refreshCandidates", "status"}));
    EXPECT_FALSE(rig.stored("reachPort"));
    EXPECT_FALSE(rig.stored("reachFromAnywhere"));
    EXPECT_EQ(AnywhereWords::status(rig.anywhere()), std::nullopt);
}

// Runs the same switch-on with the window closed and open. The closed round shows that the extra
// run comes from the window and not from the switch alone.
TEST(HostModelAnywhere, SwitchingOnRunsCheckSetupAgainOnlyWithItsWindowOpen) {
    for (const bool open : {false, true}) {
        SCOPED_TRACE(open);
        AnywhereRig rig;
        rig.make();
        rig.model->settingsAndGuide().setCheckSetupOpen(open);
        rig.start();
        // Drops the steps of the first apply, which turned the controller off for want of a
        // choice, so that the list begins with the switch-on.
        rig.steps.clear();
        rig.model->anywhere().setReachesFromAnywhere(true);
        ASSERT_TRUE(rig.runUntil([&] { return rig.anywhere().status.isOn && !rig.anywhere().isApplying; }));
        if (open) {
            // Check Setup works on after the apply has ended; its five rows are the sign that the
            // run has got through.
            ASSERT_TRUE(rig.runUntil([&] { return rig.model->state().setupCheck.results.size() == 5; }));
        }
        rig.settle();
        // The run comes after the controller's answer and the status read; with the window closed, nothing.
        const std::vector<std::string> applied{"turnOn none", "refreshCandidates", "status"};
        // Guards the range below: taking three steps from a shorter list would read past its end.
        ASSERT_GE(rig.steps.size(), applied.size());
        EXPECT_EQ(std::vector<std::string>(rig.steps.begin(), rig.steps.begin() + 3), applied);
        EXPECT_EQ(std::count(rig.steps.begin(), rig.steps.end(), "checkSetup"), open ? 1 : 0);
        if (!open) {
            EXPECT_EQ(rig.steps, applied);
        }
        EXPECT_EQ(rig.model->state().setupCheck.results.empty(), !open);
        // The request for a check is used up by the apply even when the window is closed; left
        // set, it would start a run after some later, unrelated apply.
        EXPECT_FALSE(rig.anywhere().checksSetupWhenApplied);
    }
}

// The rows must say that the switch is off before the controller is called, since turning off can
// take time and the window would show old results meanwhile. The rig looks at the rows when
// "turnOff" arrives, which is how "switchTurnedOff" comes first. No "checkSetup" in the list means
// no run.
TEST(HostModelAnywhere, SwitchingOffTellsCheckSetupFirstAndRunsNoCheck) {
    AnywhereRig rig;
    rig.fixture.settings->store(true, "reachFromAnywhere");
    rig.make();
    rig.model->settingsAndGuide().setCheckSetupOpen(true);
    rig.start();
    rig.steps.clear();
    rig.model->anywhere().setReachesFromAnywhere(false);
    ASSERT_TRUE(rig.runUntil([&] { return !rig.anywhere().status.isOn && !rig.anywhere().isApplying; }));
    rig.settle();
    EXPECT_EQ(rig.steps,
              (std::vector<std::string>{"switchTurnedOff", "turnOff", "refreshCandidates", "status"}));
    // An explicit off is stored as false, unlike a choice never made, which leaves the key absent.
    EXPECT_EQ(rig.stored("reachFromAnywhere"), nlohmann::json(false));
}

TEST(HostModelAnywhere, TheLoopReadsTheStatusFiveSecondsAfterTheStartAndEndsWithTheController) {
    AnywhereRig rig;
    rig.start();
    // Once a refresh has ended only the loop's own five-second wait is left: the wait limiting the status
    // call (due in ten seconds) ends with the call, a moment after its answer.
    const auto loopWaitsAfter = [&](int reads) {
        return rig.runUntil([&] {
            return rig.controller->count("status") == reads &&
                   rig.time.dueIn() == std::vector<std::chrono::nanoseconds>{5s};
        });
    };
    ASSERT_TRUE(loopWaitsAfter(1));  // the apply's own read
    // 4900 ms leaves the wait 100 ms short, so the count stays at 1; the next 100 ms make exactly
    // 5 s and bring the second read.
    rig.time.advance(4900ms);
    rig.settle();
    EXPECT_EQ(rig.controller->count("status"), 1);
    rig.time.advance(100ms);
    ASSERT_TRUE(loopWaitsAfter(2));
    rig.time.advance(5s);
    ASSERT_TRUE(loopWaitsAfter(3));

    rig.fixture.runner.await<void>([m = rig.model] { return m->anywhere().stop(); });
    EXPECT_FALSE(rig.anywhere().hasController);
    rig.time.advance(5s);
    rig.settle();
    EXPECT_EQ(rig.controller->count("status"), 3);
    // Stopping cancels the loop's sleep, which takes it off the clock's list. A wait left here
    // would mean a coroutine still alive after the controller was let go.
    EXPECT_EQ(rig.time.waiting(), 0u);
}

TEST(HostModelAnywhere, CheckSetupsServiceRowAgesFromTheControllersLatestAnswer) {
    AnywhereRig rig;
    // The rig's own adjust is kept and called first; replacing it outright would lose the stepped
    // clock and the step marks.
    const auto adjust = rig.fixture.adjust;
    rig.fixture.adjust = [&rig, adjust](HostModelServices& services) {
        adjust(services);
        services.setupCheck.networkIsSatisfied = [] { return true; };
        // Check Setup takes its time from the same clock that stamps the answers below, or the
        // ages would mean nothing.
        services.setupCheck.now = [&rig] { return rig.time.now(); };
    };
    // Turns "this long ago" into milliseconds on the stepped clock. That clock starts at 1000 s,
    // so millisAt(0s) is 1,000,000 at first; 30 s later millisAt(14s) is 1,016,000.
    const auto millisAt = [&rig](std::chrono::nanoseconds before) {
        const auto at = rig.time.now().time_since_epoch() - before;
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(at).count());
    };
    // The controller's service answered just now, then keeps answering: the status stays the same but for
    // the answer's time.
    rig.controller->current.knowsVoru = true;
    // Set before the start because the fake's turnOn changes just `isOn` and `port` and leaves
    // this in place, whereas its turnOff would clear it.
    rig.controller->current.voru = {reach::VoruStatus::State::reachable, {}, 0ms, millisAt(0s), false};
    rig.fixture.settings->store(true, "reachFromAnywhere");
    rig.start();
    ASSERT_TRUE(rig.anywhere().status.isOn);
    // Six rounds of 5 s bring the clock to 1030 s. An age counted from the answer the model saw at
    // the start would now be 30 s.
    for (int i = 0; i < 6; ++i) {
        rig.time.advance(5s);
        rig.settle();
    }
    // The controller's newest answer is 14 s old, so the row can pass by this one while the first
    // would be more than twice that age.
    rig.controller->current.voru.answeredAgo = 14s;
    rig.controller->current.voru.lastAnswerAt = millisAt(14s);

    rig.model->settingsAndGuide().runSetupCheck();
    // Five rows alone are not enough, since they could be filled while the run still goes on.
    const auto finished = [&] {
        const auto check = rig.model->state().setupCheck;
        return check.results.size() == 5 && !check.isRunning;
    };
    // Time moves only while the run polls for a fresher answer.
    for (int i = 0; i < 40 && !finished(); ++i) {
        rig.settle();
        if (!finished()) rig.time.advance(500ms);
    }
    ASSERT_TRUE(finished());
    EXPECT_EQ(rig.model->state().setupCheck.results.at(SetupCheckItem::service),
              SetupCheckResult::pass(std::string(CheckSetupWords::servicePass)));
}

// The switch-on has a limit of ten seconds: after 9 s the apply still runs, and 1 s more ends it
// as failed. Without the limit the apply would wait for ever and later changes of the switch would
// never be taken up.
TEST(HostModelAnywhere, ASwitchOnThatHangsCountsAsFailedAfterTenSecondsAndTheSwitchStillWorks) {
    AnywhereRig rig;
    rig.fixture.settings->store(true, "reachFromAnywhere");
    rig.controller->holdsTurnOn = true;
    rig.make();
    rig.model->anywhere().start(rig.controller);
    ASSERT_TRUE(rig.runUntil([&] { return rig.controller->count("turnOn") == 1; }));
    rig.time.advance(9s);
    rig.settle();
    EXPECT_TRUE(rig.anywhere().isApplying);
    rig.time.advance(1s);
    ASSERT_TRUE(rig.runUntil([&] { return !rig.anywhere().isApplying; }));
    EXPECT_TRUE(rig.anywhere().couldNotOpen);
    EXPECT_EQ(AnywhereWords::status(rig.anywhere()), AnywhereWords::unreachable);
    // No port was opened, so none is saved; the next switch-on starts without a preference.
    EXPECT_FALSE(rig.stored("reachPort"));

    rig.model->anywhere().setReachesFromAnywhere(false);
    // The controller is told to turn off although its switch-on never answered, since it may be
    // half open. Doing so also clears the failure.
    ASSERT_TRUE(
        rig.runUntil([&] { return rig.controller->count("turnOff") == 1 && !rig.anywhere().isApplying; }));
    EXPECT_FALSE(rig.anywhere().couldNotOpen);
    rig.controller->release();
}

TEST(HostModelAnywhere, AFailedSwitchOnIsTriedAgainOnAWakeOrASatisfiedNetwork) {
    for (const bool byWake : {true, false}) {
        SCOPED_TRACE(byWake ? "wake" : "network");
        AnywhereRig rig;
        rig.fixture.settings->store(true, "reachFromAnywhere");
        // The call is recorded before this throws, so the failed attempt already counts as the
        // first turnOn.
        rig.controller->opens = [](auto) -> std::uint16_t { throw std::runtime_error("no port binds"); };
        rig.start();
        ASSERT_TRUE(rig.anywhere().couldNotOpen);
        rig.controller->opens = [](auto) { return std::uint16_t(41000); };

        if (byWake) {
            rig.fixture.runner.await<void>([m = rig.model] { return m->anywhere().woke(); });
        } else {
            AnywhereNetwork offline;  // no network: nothing to try on
            rig.fixture.runner.await<void>(
                [m = rig.model, offline] { return m->anywhere().networkChanged(offline); });
            // Gives a wrong retry time to appear, so that the count of 1 really means that being
            // offline starts none.
            rig.settle();
            EXPECT_EQ(rig.controller->count("turnOn"), 1);
            AnywhereNetwork online{true, {"eth0"}, {"10.0.0.1"}, {}};
            rig.fixture.runner.await<void>(
                [m = rig.model, online] { return m->anywhere().networkChanged(online); });
        }
        ASSERT_TRUE(
            rig.runUntil([&] { return rig.controller->count("turnOn") == 2 && !rig.anywhere().isApplying; }));
        EXPECT_FALSE(rig.anywhere().couldNotOpen);
        // 41000 is what the second attempt opened; 40001, the fake's usual answer, would mean that
        // the port came from elsewhere.
        EXPECT_EQ(rig.stored("reachPort"), nlohmann::json(41000));
    }
}

// The wake, a network change and the quit each tell the controller within its limit, and a controller that
// fails to hear it is passed over: the path still does its own work after it (a switch-on that could not
// open is tried again; the quit lets the controller go).
TEST(HostModelAnywhere, EachPathGoesOnWhenTheControllerFailsToHearIt) {
    enum class Path { wake, network, quit };
    struct Case {
        Path path;
        std::string call;
        bool triesTheSwitchOnAgain;
    };
    // The quit has no call of its own at the controller: it tells it by turnOff. It is also the
    // one path after which nothing may be switched on again.
    const std::vector<Case> cases{
        {Path::wake, "wake", true},
        {Path::network, "networkChanged", true},
        {Path::quit, "turnOff", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        AnywhereRig rig;
        rig.fixture.settings->store(true, "reachFromAnywhere");
        rig.controller->opens = [](auto) -> std::uint16_t { throw std::runtime_error("no port binds"); };
        rig.start();
        ASSERT_TRUE(rig.anywhere().couldNotOpen);
        // Recorded first, so that the next network is one to tell the controller of.
        AnywhereNetwork offline;
        rig.fixture.runner.await<void>([m = rig.model, offline] { return m->anywhere().networkChanged(offline); });
        rig.controller->opens = [](auto) { return std::uint16_t(41000); };
        // Set after the start, so that just the path under test meets the failure. A failing call
        // is still recorded, which lets the count below be 1.
        rig.controller->fails = {c.call};

        switch (c.path) {
            case Path::wake:
                rig.fixture.runner.await<void>([m = rig.model] { return m->anywhere().woke(); });
                break;
            case Path::network: {
                AnywhereNetwork online{true, {"eth0"}, {"10.0.0.1"}, {}};
                rig.fixture.runner.await<void>(
                    [m = rig.model, online] { return m->anywhere().networkChanged(online); });
                break;
            }
            case Path::quit:
                rig.fixture.runner.await<void>([m = rig.model] { return m->anywhere().stop(); });
                break;
        }
        EXPECT_EQ(rig.controller->count(c.call), 1);
        if (c.triesTheSwitchOnAgain) {
            ASSERT_TRUE(
                rig.runUntil([&] { return rig.controller->count("turnOn") == 2 && !rig.anywhere().isApplying; }));
            EXPECT_FALSE(rig.anywhere().couldNotOpen);
        } else {
            rig.settle();
            EXPECT_FALSE(rig.anywhere().hasController);
            // The model must give up its pointer even though turnOff threw. The rig holds its own,
            // so the counts can still be read.
            EXPECT_FALSE(rig.model->anywhere().controller());
            EXPECT_EQ(rig.controller->count("turnOn"), 1);
        }
    }
}

TEST(HostModelAnywhere, OnlyANewSatisfiedNetworkAfterTheFirstTellsTheController) {
    AnywhereRig rig;
    rig.start();
    const AnywhereNetwork home{true, {"eth0"}, {"192.168.1.1"}, {}};
    const AnywhereNetwork cafe{true, {"wlan0"}, {"10.20.0.1"}, {}};
    const AnywhereNetwork none{};
    struct Step {
        // `toldAfter` is the running total of networkChanged calls once this reading has been
        // handled, not the number for this step.
        AnywhereNetwork network;
        int toldAfter;
    };
    // A reading is compared with the one just before it, not with the last network the controller
    // heard of. That is why the fourth step tells it of `home` although the facts equal those of
    // the first.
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
            [m = rig.model, n = steps[i].network] { return m->anywhere().networkChanged(n); });
        EXPECT_EQ(rig.controller->count("networkChanged"), steps[i].toldAfter);
        // The state takes up each reading, also those that the controller is not told of.
        EXPECT_EQ(rig.anywhere().network, steps[i].network);
    }
}

// With a server to come, the wish for a check is kept until a controller arrives and an apply can
// fulfil it. A serverless model has no such apply ahead, so the wish would stay set for good.
TEST(HostModelAnywhere, WithoutAControllerNothingIsAskedAndAServerlessModelDropsTheCheckRequest) {
    for (const bool startsServer : {true, false}) {
        SCOPED_TRACE(startsServer);
        AnywhereRig rig;
        rig.make(startsServer);
        rig.model->anywhere().setReachesFromAnywhere(true);
        rig.settle();
        EXPECT_TRUE(rig.controller->calls.empty());
        EXPECT_EQ(rig.anywhere().checksSetupWhenApplied, startsServer);
        // Dropped here so that the rig's destructor skips stop(): no controller was handed over,
        // so there is nothing to stop.
        rig.model.reset();
    }
}

}  // namespace
}  // namespace velmor::hostapp

namespace velmor::hostapp {
namespace {

using hostsupport::InMemoryReachableMacStore;
using Operation = InMemoryReachableMacStore::Operation;
using WatchStarter =
    std::function<std::shared_ptr<void>(std::function<void()>, std::function<void(AnywhereNetwork)>)>;

// Start-up as the host program runs it around the rig's controller: reach keys in memory, the record kept in
// `store` (each call noted as a "record" step), one paired device, and the wake and network watch started by
// `watch`, or else handed to the test in `wake` and `network`.
struct StartUpRig : AnywhereRig {
    std::shared_ptr<InMemoryReachableMacStore> store = std::make_shared<InMemoryReachableMacStore>();
    // Both stay empty until start-up asks for the watch, and for good when the test brings a watch
    // of its own.
    std::function<void()> wake;
    std::function<void(AnywhereNetwork)> network;

    explicit StartUpRig(WatchStarter watch = {}) {
        // The hook runs for status reads as well as writes, so one update of the record leaves two
        // "record" steps.
        store->setBeforeCall([this](Operation) -> asio::awaitable<void> {
            steps.push_back("record");
            co_return;
        });
        // Keeps the base rig's services, with their stepped clock and step marks, beneath the ones
        // added here.
        const auto plain = fixture.adjust;
        fixture.adjust = [this, plain, watch = std::move(watch)](HostModelServices& services) {
            plain(services);
            services.openStorage = [this](std::function<void(hostsupport::HostKeyStorage)> keyStorage)
                -> asio::awaitable<hostsupport::HostVault::Opened> {
                keyStorage(hostsupport::HostKeyStorage::loginKeychain);
                auto devices = std::make_shared<transport::FilePairedDeviceStore>(
                    fixture.home.folder() / "Velmor" / "paired-devices.json", std::nullopt);
                // One device has to be paired before the model is up, because the published record
                // is expected to say that there are paired devices.
                const transport::ClientIdentity device;
                transport::PairedDevice pad{device.deviceID(), "Pad", device.publicKey(), fixture.now};
                co_await devices->add(std::move(pad));
                co_return hostsupport::HostVault::Opened{fixture.identity, devices, false};
            };
            // The reach controller is a real one. Its save callback answers true and keeps
            // nothing, so the keys live no longer than the objects holding them.
            services.anywhere.makeReach =
                [executor = fixture.runner.io.get_executor()](
                    auto) -> asio::awaitable<std::shared_ptr<reach::HostReachController>> {
                auto keys = reach::BlobReachKeyStore::make(
                    executor, std::nullopt,
                    [](std::vector<std::uint8_t>) -> asio::awaitable<bool> { co_return true; });
                co_return reach::HostReachController::make(executor, keys);
            };
            services.anywhere.makeController = [this](auto keys, auto server) {
                // Start-up must have both the keys and the server in hand before it asks for a
                // controller; the rig's fake is returned whatever they hold.
                EXPECT_TRUE(keys && server);
                return controller;
            };
            services.anywhere.watchWakeAndNetwork = [this, watch](auto onWake,
                                                                  auto onNetwork) -> std::shared_ptr<void> {
                if (watch) return watch(std::move(onWake), std::move(onNetwork));
                wake = std::move(onWake);
                network = std::move(onNetwork);
                // The handle stands for the running watch. It has to be non-null but has no work
                // behind it, as the test calls the two callbacks itself.
                return std::make_shared<int>(0);
            };
            services.anywhere.reachableMacStore = [store = store] { return store; };
            // The readers give constants and the two writers drop what they get, so no update
            // depends on an earlier one through these. The values go in by position, so their
            // order must follow the struct's fields.
            services.anywhere.reachableMacSurroundings = {[] { return std::uint64_t(1'800'000'000'000); },
                                                          [] { return std::chrono::nanoseconds(1); },
                                                          [] { return std::nullopt; },
                                                          [](std::uint64_t) {},
                                                          [] { return false; },
                                                          [](bool) {}};
        };
    }

    // The quit stops the server, whose streams hold the model until then.
    ~StartUpRig() {
        // Runs before the base rig's destructor, so the server is down by the time that one lets
        // go of the model. The release comes first because a test may end with its switch-on still
        // held.
        controller->release();
        if (model) fixture.stop(model);
    }

    // Starts the model, lets the first apply answer (or hang in its switch-on) and brings the record in line
    // with what the controller then says.
    void startUp() {
        make();
        fixture.start(model);
        ASSERT_EQ(model->state().phase, Phase::ready);
        ASSERT_TRUE(model->anywhere().reachableMac());
        // Asks for a recorded call as well, since before the first one an apply that has not begun
        // looks the same as one that has ended. With a held switch-on the apply cannot end, so the
        // call alone must do.
        ASSERT_TRUE(runUntil([&] {
            return !controller->calls.empty() && (!anywhere().isApplying || controller->holdsTurnOn);
        }));
        fixture.runner.run([m = model] { return m->refresh(); });
        settle();
    }
    std::vector<Operation> recordCalls() const {
        std::vector<Operation> out;
        for (const auto& call : store->calls()) out.push_back(call.operation);
        return out;
    }
    // Gives the place of the first match, or the length of the list when the step is missing. A
    // missing later step would therefore still pass an "earlier than" check, so tests first wait
    // until the last step of the chain is there.
    std::ptrdiff_t at(const std::string& step) const {
        return std::find(steps.begin(), steps.end(), step) - steps.begin();
    }
};

TEST(HostModelAnywhereStart, AWakeTellsTheControllerThenReadsTheStatusThenForcesTheRecord) {
    StartUpRig rig;
    rig.startUp();
    ASSERT_TRUE(rig.wake && rig.network);
    // Start-up leaves the same names in the list, and at() would find those first.
    rig.steps.clear();

    rig.wake();
    // The callback returns at once and the work follows on the loop. The record comes last, so its
    // arrival means that the steps before it can be compared.
    ASSERT_TRUE(rig.runUntil([&] { return std::count(rig.steps.begin(), rig.steps.end(), "record") > 0; }));
    EXPECT_LT(rig.at("wake"), rig.at("refreshCandidates"));
    EXPECT_LT(rig.at("refreshCandidates"), rig.at("status"));
    EXPECT_LT(rig.at("status"), rig.at("record"));

    // The network watch reaches the controller too; the first reading is only recorded.
    rig.network(AnywhereNetwork{true, {"eth0"}, {"10.0.0.1"}, {}});
    // Differs from the first reading in one address, which is enough to count as another network.
    rig.network(AnywhereNetwork{true, {"eth0"}, {"10.0.0.2"}, {}});
    ASSERT_TRUE(rig.runUntil([&] { return rig.controller->count("networkChanged") == 1; }));
    rig.fixture.stop(rig.model);
    // The rig still holds the stopped model, so its state can be read.
    EXPECT_FALSE(rig.anywhere().hasController);
}

// The watch's threads call into the model and start work on its loop: the quit ends the watch while the
// model is still held, so that none of them reaches a loop its owner is about to destroy.
TEST(HostModelAnywhereStart, TheQuitEndsTheWakeAndNetworkWatchBeforeTheModelGoes) {
    // Declared before the rig, because the starter refers to it and runs later, inside startUp().
    std::weak_ptr<void> watch;
    StartUpRig rig([&](std::function<void()>, std::function<void(AnywhereNetwork)>) {
        auto handle = std::make_shared<int>(0);
        // A weak pointer does not keep the handle alive, so it expires as soon as the model lets
        // its own go.
        watch = handle;
        return std::shared_ptr<void>(handle);
    });
    rig.startUp();
    ASSERT_FALSE(watch.expired());
    rig.fixture.stop(rig.model);
    // `rig.model` is still held here, so it is the quit that ended the watch and not the model's
    // destruction.
    EXPECT_TRUE(watch.expired());
}

// The same store reading, `unavailable`, is given twice and must lead to two different rows. After
// an update that met `noAccount` the row reports a problem; after one that succeeded it asks to
// try again. What decides is the flag left by the last record update.
TEST(HostModelAnywhereStart, ARecordStoreWithoutAnAccountShowsAsOffAndCheckSetupFallsBackOnIt) {
    StartUpRig rig;
    auto& store = rig.store;
    auto& wake = rig.wake;
    store->setStatus(reach::ReachableMacCloudStatus::noAccount);
    rig.fixture.settings->store(true, "reachFromAnywhere");
    rig.startUp();
    ASSERT_TRUE(rig.runUntil([&] { return rig.idle() && rig.anywhere().status.isOn; }));
    // Runs Check Setup and waits for its shared-folder row to read `expected` (each differs from the one
    // before).
    const auto folderRowReads = [&](const SetupCheckResult& expected) {
        rig.model->settingsAndGuide().runSetupCheck();
        return rig.runUntil([&] {
            const auto check = rig.model->state().setupCheck;
            const auto row = check.results.find(SetupCheckItem::iCloud);
            return !check.isRunning && row != check.results.end() && row->second == expected;
        });
    };

    wake();
    // The wake forces an update, which meets `noAccount` and sets the flag.
    ASSERT_TRUE(rig.runUntil([&] { return rig.model->state().isRecordStoreOff; }));
    // The account check now gives nothing it can tell by: the row keeps to what the record update saw.
    store->setStatus(reach::ReachableMacCloudStatus::unavailable);
    EXPECT_TRUE(folderRowReads(SetupCheckResult::problem(std::string(CheckSetupWords::folderProblem))));

    store->setStatus(reach::ReachableMacCloudStatus::available);
    wake();
    // Check Setup's own account check already read the store as unavailable, which alone is not "off": wait
    // for the forced update's write.
    ASSERT_TRUE(rig.runUntil([&] { return store->records().size() == 1u; }));
    ASSERT_TRUE(rig.runUntil([&] { return !rig.model->state().isRecordStoreOff; }));
    store->setStatus(reach::ReachableMacCloudStatus::unavailable);
    EXPECT_TRUE(folderRowReads(SetupCheckResult::notChecked(std::string(CheckSetupWords::tryAgain))));
    rig.fixture.stop(rig.model);
}

// logind's PrepareForSleep(false), sent by python3-dbusmock's logind on a private bus that stands in for the
// system bus, reaches the model through the host's wake watch.
TEST(HostModelAnywhereStart, LogindsWakeOnTheSystemBusTellsTheControllerThenTheStatusThenTheRecord) {
    velmor::testing::SessionBus bus;
    // The mock is given the private bus as its system bus, so the machine's real logind plays no
    // part.
    bus.attach({"/usr/bin/python3", "-m", "dbusmock", "--template", "logind"},
               {"DBUS_SYSTEM_BUS_ADDRESS=" + bus.address()});
    // The mock is a separate process and takes a while to claim its name; a call before that would
    // find nobody.
    ASSERT_TRUE(bus.waitForName("org.freedesktop.login1"));
    // Declared ahead of the rig and filled after it: the connection needs the rig's loop, while
    // the starter refers to this variable and uses it only once startUp() asks for the watch.
    std::shared_ptr<hostsystem::DBusConnection> system;
    StartUpRig rig([&](std::function<void()> onWake, std::function<void(AnywhereNetwork)>) {
        return hostsystem::watchWake(*system, std::move(onWake));
    });
    system = hostsystem::DBusConnection::openAddress(rig.fixture.runner.io.get_executor(), bus.address());
    rig.fixture.settings->store(true, "reachFromAnywhere");
    rig.startUp();
    // A round trip after the match was posted: it is in place once the answer is back.
    rig.fixture.runner.await<std::optional<std::string>>([system] {
        return system->stringProperty("org.freedesktop.login1", "/org/freedesktop/login1",
                                      "org.freedesktop.login1.Manager", "IdleHint");
    });
    // Start-up wrote the record: another write of the same is due only when forced.
    ASSERT_FALSE(rig.recordCalls().empty());
    ASSERT_EQ(rig.recordCalls().back(), Operation::save);
    const auto before = rig.recordCalls().size();
    rig.steps.clear();

    // The signal is asked for over a second connection, as another program would do it.
    sd_bus* client = nullptr;
    ASSERT_GE(sd_bus_new(&client), 0);
    ASSERT_GE(sd_bus_set_address(client, bus.address().c_str()), 0);
    ASSERT_GE(sd_bus_set_bus_client(client, 1), 0);
    ASSERT_GE(sd_bus_start(client), 0);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // The mock is told to emit the signal itself, so that it comes from the owner of logind's
    // name. After interface, signal name and argument type "b" follows an array of one variant
    // holding 0, that is false: the system has woken. True would announce the sleep.
    const int emitted =
        sd_bus_call_method(client, "org.freedesktop.login1", "/org/freedesktop/login1",
                           "org.freedesktop.DBus.Mock", "EmitSignal", &error, nullptr, "sssav",
                           "org.freedesktop.login1.Manager", "PrepareForSleep", "b", 1, "b", 0);
    // Cleaned up before the result is checked, since a failed ASSERT leaves the test at once.
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(client);
    ASSERT_GE(emitted, 0);

    // A forced update makes two calls, the status read and the save, though the record itself is
    // unchanged.
    ASSERT_TRUE(rig.runUntil([&] { return rig.recordCalls().size() == before + 2; }));
    EXPECT_EQ(rig.recordCalls().back(), Operation::save);
    EXPECT_EQ(rig.controller->count("wake"), 1);
    EXPECT_LT(rig.at("wake"), rig.at("refreshCandidates"));
    EXPECT_LT(rig.at("refreshCandidates"), rig.at("status"));
    EXPECT_LT(rig.at("status"), rig.at("record"));

    rig.fixture.stop(rig.model);
    // Closed on the loop, and only after the quit has ended the watch that listens on this
    // connection.
    rig.fixture.runner.run([system]() -> asio::awaitable<void> {
        system->close();
        co_return;
    });
    system.reset();  // the model's match holds the connection until the model goes, before the loop
}

// What start-up's record publisher is handed after a wake (a forced update), by the switch and what the
// controller says.
struct RecordCase {
    const char* name;
    // No value means that the owner never chose, and then nothing is stored.
    std::optional<bool> choice;
    // The switch-on answers with a port, stays held, or throws.
    enum class Opening { opens, hangs, fails } opening;
    std::optional<protocol::ReachEndpoint> reflected;
    // The store's calls after the wake: none (nothing handed), a delete (reach-off inputs) or a save of
    // reach-on inputs whose reflected IPv4 endpoint is `reflectedIPv4`.
    std::vector<Operation> calls;
    std::optional<protocol::ReachableMacPayload::ReflectedIPv4> reflectedIPv4;
};

// Both results are used unchecked, so the bytes must form a valid address and the port a valid
// one.
protocol::ReachEndpoint endpoint(std::vector<std::uint8_t> address, std::uint16_t port) {
    return *protocol::ReachEndpoint::make(*protocol::ReachAddress::fromBytes(address), port);
}

// Serves twice: as the controller's own address in every case, and as the reflected one in the
// case where that must be left out.
const std::vector<std::uint8_t> globalIPv6{0x26, 0x06, 0x47, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

class HostModelReachableMacInputs : public ::testing::TestWithParam<RecordCase> {};

TEST_P(HostModelReachableMacInputs, FollowTheSwitchAndTheStoredStatus) {
    const auto& c = GetParam();
    StartUpRig rig;
    if (c.choice) rig.fixture.settings->store(*c.choice, "reachFromAnywhere");
    auto& status = rig.controller->current;
    // These facts survive a switch-on, but the fake's turnOff resets the whole status, so the
    // cases that are off end up without them.
    status.ipv6 = {endpoint(globalIPv6, 40001)};
    status.reflected = c.reflected;
    status.routerKind = protocol::RouterKind::endpointIndependent;
    status.voruRegions = {"eu", "us"};
    status.knowsVoru = true;
    rig.controller->holdsTurnOn = c.opening == RecordCase::Opening::hangs;
    if (c.opening == RecordCase::Opening::fails) {
        rig.controller->opens = [](auto) -> std::uint16_t { throw std::runtime_error("no port binds"); };
    }
    rig.startUp();
    // Counted after start-up, which already made calls of its own, so that just those caused by
    // the wake are compared.
    const auto before = rig.recordCalls().size();
    const auto reads = rig.controller->count("status");

    rig.wake();
    ASSERT_TRUE(rig.runUntil([&] { return rig.controller->count("status") > reads; }));
    // With no calls expected this holds at once; settle() below then gives an unwanted call its
    // chance to show.
    ASSERT_TRUE(rig.runUntil([&] { return rig.recordCalls().size() >= before + c.calls.size(); }));
    rig.settle();
    const auto calls = rig.recordCalls();
    EXPECT_EQ(std::vector<Operation>(calls.begin() + before, calls.end()), c.calls);

    const auto published = rig.model->anywhere().reachableMac()->snapshot().published;
    // Without a save there are no reach-on inputs to compare. After a delete the publisher must
    // remember that it deleted; after no call there is nothing to say about it.
    if (c.calls.empty() || c.calls.back() != Operation::save) {
        if (!c.calls.empty()) {
            EXPECT_EQ(published.kind, hostsupport::ReachableMacPublisher::Published::Kind::deleted);
        }
        return;
    }
    // Compared as a whole, so a field that start-up fills in without an entry here fails the test.
    hostsupport::ReachableMacInputs on;
    on.isReachOn = true;
    on.hasPairedDevices = true;
    on.name = "Test Computer";
    // The fake's answer when no port is preferred, as none was saved.
    on.port = 40001;
    on.ipv6Addresses = {globalIPv6};
    on.reflectedIPv4 = c.reflectedIPv4;
    on.routerKind = 2;
    on.voruRegions = {"eu", "us"};
    EXPECT_EQ(published.inputs, on);
}

// Either way the store's status is read before the record is touched.
const std::vector<Operation> deleted{Operation::status, Operation::deleteRecord};
const std::vector<Operation> saved{Operation::status, Operation::save};

// An IPv6 reflection is still saved as a record, but without a reflected IPv4 endpoint. A
// switch-on that hangs leaves the record alone, since it is not yet known whether the computer can
// be reached, while one that failed deletes it just as an off switch does.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostModelReachableMacInputs,
    ::testing::Values(
        RecordCase{"OnAndOpen", true, RecordCase::Opening::opens, endpoint({81, 2, 3, 4}, 50000), saved,
                   protocol::ReachableMacPayload::ReflectedIPv4{{81, 2, 3, 4}, 50000}},
        RecordCase{"OnWithAnIPv6Reflection", true, RecordCase::Opening::opens, endpoint(globalIPv6, 50000),
                   saved, std::nullopt},
        RecordCase{"OnWithoutAReflection", true, RecordCase::Opening::opens, std::nullopt, saved,
                   std::nullopt},
        RecordCase{"OnButNotOpenYet", true, RecordCase::Opening::hangs, std::nullopt, {}, std::nullopt},
        RecordCase{"OnButCouldNotOpen", true, RecordCase::Opening::fails, std::nullopt, deleted,
                   std::nullopt},
        RecordCase{"Off", false, RecordCase::Opening::opens, std::nullopt, deleted, std::nullopt},
        RecordCase{"NeverChosen", std::nullopt, RecordCase::Opening::opens, std::nullopt, deleted,
                   std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmor::hostapp
