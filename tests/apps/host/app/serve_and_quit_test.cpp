// Serving devices into the one streaming session, the ordered quit with its waits and deadline budget, the
// terminate request, quit and reopen, all over recording fakes on a hand-moved clock.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <csignal>

#include <asio/steady_timer.hpp>

#include "apps/host/app/relaunch.hpp"
#include "apps/host/app/stop_deadline.hpp"
#include "apps/host/app/updater.hpp"
#include "apps/host/input/held_input_registry.hpp"
#include "tests/apps/host/app/model_fixture.hpp"
#include "tests/apps/host/input/recording_poster.hpp"

namespace velmor::hostapp {
namespace {

using namespace std::chrono_literals;
using namespace velmor::hostapp::testing;
using std::chrono::milliseconds;

transport::DeviceID device(std::uint8_t n) { return transport::DeviceID{n, n}; }

void serve(Fixture& fixture, const std::shared_ptr<HostModel>& model, std::uint8_t n) {
    fixture.runner.await<void>([&] { return model->serve(nullptr, device(n)); });
}

// The model's requests to end the program.
std::vector<UIRequest> endings(Fixture& fixture, const std::shared_ptr<HostModel>& model) {
    std::vector<UIRequest> out;
    for (auto request : fixture.requests(model))
        if (request == UIRequest::terminate || request == UIRequest::replyToTerminate) out.push_back(request);
    return out;
}

// A model serving a device that holds Shift throughout, where the stop paths find it.
std::shared_ptr<HostModel> serveAHeldShift(Fixture& fixture) {
    auto held = std::make_shared<protocol::HeldInputs>();
    held->set(56, true);  // shift
    hostinput::HeldInputRegistry::shared().add(held);
    fixture.shapeSession = [](FakeSession& session) { session.held = [] { return std::int64_t(1); }; };
    auto model = fixture.make(false);
    serve(fixture, model, 1);
    return model;
}

void quitAndFinish(Fixture& fixture, const std::shared_ptr<HostModel>& model, std::chrono::nanoseconds limit) {
    fixture.recorder.restart();
    model->quitSequence().quit(limit);
    ASSERT_TRUE(fixture.runner.runUntil([&] { return model->state().quitting.hasFinished; }));
}

TEST(ServeTest, TheFirstDeviceMakesTheSessionAndASecondJoinsIt) {
    Fixture fixture;
    auto model = fixture.make(false);
    serve(fixture, model, 1);
    ASSERT_EQ(fixture.sessions.size(), 1u);
    EXPECT_EQ(model->session(), fixture.sessions[0]);
    EXPECT_TRUE(model->state().hasSession);
    serve(fixture, model, 2);
    EXPECT_EQ(fixture.sessions.size(), 1u);
    EXPECT_EQ(fixture.sessions[0]->joined, std::vector<std::optional<transport::DeviceID>>{device(2)});
    fixture.sessions[0]->finish();
    ASSERT_TRUE(fixture.runner.runUntil([&] { return !model->state().hasSession; }));
}

TEST(ServeTest, UnpairingDropsTheDevicesDisplayAndAClipboardSwitchRetellsTheDevices) {
    Fixture fixture;
    auto model = fixture.make(false);
    serve(fixture, model, 1);
    ASSERT_EQ(fixture.sessions.size(), 1u);
    model->revoke(device(1));
    ASSERT_TRUE(fixture.runner.runUntil([&] { return !fixture.sessions[0]->dropped.empty(); }));
    EXPECT_EQ(fixture.sessions[0]->dropped, std::vector<transport::DeviceID>{device(1)});
    model->settingsAndGuide().setSharesClipboard(false);
    ASSERT_TRUE(fixture.runner.runUntil([&] { return fixture.sessions[0]->retold == 1; }));
    fixture.sessions[0]->finish();
    ASSERT_TRUE(fixture.runner.runUntil([&] { return !model->state().hasSession; }));
}

TEST(ServeTest, ADeviceArrivingWhileTheSessionEndsGetsANewOneThatTheOldEndLeavesAlone) {
    Fixture fixture;
    auto model = fixture.make(false);
    serve(fixture, model, 1);
    fixture.sessions[0]->beginEnding();
    serve(fixture, model, 2);
    ASSERT_EQ(fixture.sessions.size(), 2u);
    EXPECT_TRUE(fixture.sessions[0]->joined.empty());
    EXPECT_EQ(model->session(), fixture.sessions[1]);
    fixture.sessions[0]->finish();
    fixture.runner.runUntil([] { return false; }, 50ms);
    EXPECT_EQ(model->session(), fixture.sessions[1]);
    fixture.sessions[1]->finish();
    ASSERT_TRUE(fixture.runner.runUntil([&] { return model->session() == nullptr; }));
}

TEST(ServeTest, ScreenRecordingRefusedFollowsHowEachSessionEnded) {
    struct Ending {
        bool refused;
        bool started;
    };
    struct Case {
        const char* what;
        std::vector<Ending> sessions;
        bool refused;
    };
    const Case cases[] = {
        {"refused", {{true, false}}, true},
        {"refused after it had started", {{true, true}}, true},
        {"a later session that captures clears it", {{true, false}, {false, true}}, false},
        {"a session that never started capturing changes nothing", {{true, false}, {false, false}}, true},
        {"never refused", {{false, false}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture fixture;
        auto model = fixture.make(false);
        std::uint8_t n = 1;
        for (const auto& ending : c.sessions) {
            fixture.shapeSession = [ending](FakeSession& session) {
                session.refused = ending.refused;
                session.started = ending.started;
            };
            serve(fixture, model, n++);
            fixture.sessions.back()->finish();
            ASSERT_TRUE(fixture.runner.runUntil([&] { return model->session() == nullptr; }));
        }
        EXPECT_EQ(model->state().isScreenRecordingRefused, c.refused);
    }
}

TEST(QuitTest, StepsRunInOrderAndEndByAskingToTerminate) {
    Fixture fixture;
    fixture.controlPath = (fixture.home.folder() / "control" / "velmorctl.sock").string();
    auto model = fixture.make();
    fixture.start(model);
    ASSERT_TRUE(model->state().hasControl);
    ASSERT_TRUE(fixture.runner.runUntil([&] { return fixture.system->asked().size() == 1; }));
    quitAndFinish(fixture, model, 2s);
    const std::vector<std::string> steps{"endPairing", "stopAnywhere", "releaseInput", "restoreSound",
                                         "closeDisplay"};
    EXPECT_EQ(fixture.recorder.names(), steps);
    // The program hears that the quit has finished once its last step is done, so that its own ending
    // (the windows closing before the terminate request is answered) is not held to the quit's deadline.
    EXPECT_EQ(fixture.quitFinishedAfter, std::vector<std::vector<std::string>>{steps});
    // No device: neither wait takes any time.
    EXPECT_EQ(fixture.recorder.at("releaseInput"), 0ns);
    EXPECT_EQ(fixture.system->asked(), (std::vector<bool>{true, false}));
    const auto state = model->state();
    EXPECT_FALSE(state.hasControl);
    EXPECT_TRUE(state.quitting.hasStarted && state.quitting.hasFinished);
    EXPECT_EQ(endings(fixture, model), std::vector<UIRequest>{UIRequest::terminate});
    // A quit nobody signalled has a deadline too.
    ASSERT_EQ(fixture.armed.size(), 1u);
    EXPECT_EQ(fixture.armed[0].first, StopDeadline::afterQuit);
    // A second quit does nothing.
    model->quitSequence().quit(2s);
    fixture.runner.runUntil([] { return false; }, 20ms);
    EXPECT_EQ(fixture.recorder.names().size(), 5u);
    EXPECT_EQ(fixture.quitFinishedAfter.size(), 1u);
}

TEST(QuitTest, TheSessionWaitNeverRunsPastTheInputDeadline) {
    struct Case {
        const char* what;
        std::chrono::nanoseconds limit;
        std::optional<std::chrono::nanoseconds> releasedAfter;  // none: held throughout
        std::chrono::nanoseconds released;                      // when the quit releases what is left
    };
    const Case cases[] = {
        {"1 s limit, released at 0.6 s", 1s, 600ms, 1s},
        {"2 s limit, released at 0.6 s", 2s, 600ms, 1600ms},
        {"1 s limit, never released", 1s, std::nullopt, 1s},
        {"released at once", 2s, 0ns, 1s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture fixture;
        auto model = fixture.make(false);
        const auto start = fixture.clock.now();
        fixture.shapeSession = [&](FakeSession& session) {
            session.held = [&fixture, start, after = c.releasedAfter] {
                return !after || fixture.clock.since(start) < *after ? std::int64_t(1) : std::int64_t(0);
            };
        };
        serve(fixture, model, 1);
        quitAndFinish(fixture, model, c.limit);
        const auto released = fixture.recorder.at("releaseInput");
        ASSERT_TRUE(released);
        EXPECT_GE(*released, c.released);
        EXPECT_LE(*released, c.released + 10ms);
        fixture.sessions[0]->finish();
    }
}

// The quit stops waiting for a session's end once its budget is spent; the program's end waits for the rest,
// so the loops never stop with the session's end half run.
TEST(QuitTest, TheProgramsEndWaitsForASessionTheQuitLeftEnding) {
    Fixture fixture;
    auto model = fixture.make(false);
    serve(fixture, model, 1);
    quitAndFinish(fixture, model, 1s);
    ASSERT_EQ(model->session(), fixture.sessions[0]);
    auto waitOn = [&](std::chrono::milliseconds limit) {
        auto ended = std::async(std::launch::async, [&model, limit] { return model->quitSequence().waitForSessionsToEnd(limit); });
        // The model's loop runs on this thread.
        EXPECT_TRUE(fixture.runner.runUntil([&] { return ended.wait_for(0s) == std::future_status::ready; }));
        return ended;
    };
    EXPECT_FALSE(waitOn(20ms).get()) << "the session has not ended";
    auto ended = std::async(std::launch::async, [&model] { return model->quitSequence().waitForSessionsToEnd(60s); });
    fixture.sessions[0]->finish();
    ASSERT_TRUE(fixture.runner.runUntil([&] { return ended.wait_for(0s) == std::future_status::ready; }));
    EXPECT_TRUE(ended.get());
}

TEST(QuitTest, AHeldShiftIsReleasedAsAFlagsChangeBeforeTheSoundIsRestored) {
    Fixture fixture;
    auto poster = std::make_shared<hostinput::testing::RecordingPoster>();
    fixture.adjust = [&](HostModelServices& services) {
        services.stopping.releaseInput = [&fixture, poster](std::chrono::milliseconds) {
            hostinput::HeldInputRegistry::shared().releaseEverything(*poster);
            fixture.recorder.add("releaseInput " + std::to_string(poster->events.size()));
        };
    };
    auto model = serveAHeldShift(fixture);
    quitAndFinish(fixture, model, 1s);
    EXPECT_EQ(poster->events, std::vector<std::string>{"flags 56 up f0"});
    const auto names = fixture.recorder.names();
    ASSERT_GE(names.size(), 4u);
    EXPECT_EQ(names[2], "releaseInput 1");
    EXPECT_EQ(names[3], "restoreSound");
    fixture.sessions[0]->finish();
}

TEST(QuitTest, ATerminateRequestDuringTheQuitIsAnsweredOnceWhenItEnds) {
    Fixture fixture;
    fixture.shapeSession = [](FakeSession& session) { session.held = [] { return std::int64_t(1); }; };
    // The hand-moved clock ends every wait at once, so a fast build could run the whole quit before the test
    // asks: the model's waits are held while the test asks.
    auto holdsWaits = std::make_shared<std::atomic<bool>>(false);
    fixture.adjust = [holdsWaits](HostModelServices& services) {
        services.clock.sleep = [holdsWaits, moved = services.clock.sleep](
                                   std::chrono::nanoseconds duration) -> asio::awaitable<void> {
            while (*holdsWaits) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            co_await moved(duration);
        };
    };
    auto model = fixture.make();
    fixture.start(model);
    serve(fixture, model, 1);
    *holdsWaits = true;
    model->quitSequence().quit(2s);
    ASSERT_TRUE(fixture.runner.runUntil([&] { return model->state().quitting.hasStarted; }));
    EXPECT_EQ(model->quitSequence().shouldTerminate(), TerminateReply::later);
    EXPECT_EQ(model->quitSequence().shouldTerminate(), TerminateReply::later);
    *holdsWaits = false;
    ASSERT_TRUE(fixture.runner.runUntil([&] { return model->state().quitting.hasFinished; }));
    EXPECT_EQ(endings(fixture, model), std::vector<UIRequest>{UIRequest::replyToTerminate});
    EXPECT_EQ(model->quitSequence().shouldTerminate(), TerminateReply::now);
    fixture.sessions[0]->finish();
}

TEST(QuitTest, AModelThatDoesNotServeTerminatesAtOnce) {
    Fixture fixture;
    auto model = fixture.make(false);
    EXPECT_EQ(model->quitSequence().shouldTerminate(), TerminateReply::now);
    fixture.runner.runUntil([] { return false; }, 20ms);
    EXPECT_FALSE(model->state().quitting.hasStarted);
    EXPECT_TRUE(fixture.recorder.names().empty());
}

// A stop signal's road with a sound output that hangs: the handler's, the quit's and the last put-back's
// waits share the 2 s the deadline gives, so the orderly road ends before the deadline does.
TEST(QuitTest, AStopSignalsWaitsShareOneBudget) {
    Fixture fixture;
    fixture.soundHangs = true;
    fixture.shapeSession = [](FakeSession& session) { session.held = [] { return std::int64_t(1); }; };
    auto model = fixture.make(false);
    serve(fixture, model, 1);
    fixture.recorder.restart();
    const auto signalled = fixture.clock.now();
    model->quitSequence().stopSignal(SIGTERM, signalled + StopDeadline::afterSignal);
    ASSERT_TRUE(fixture.runner.runUntil([&] { return model->state().quitting.hasFinished; }));
    model->quitSequence().willTerminate();
    // 0.5 s in the handler; the quit's input wait ends at its 1 s limit (1.5 s); its restore gets what is
    // left before the reserve (0.2 s); nothing is left for the last one.
    EXPECT_EQ(fixture.limits(), (std::vector<milliseconds>{500ms, 200ms, 0ms}));
    EXPECT_LT(fixture.clock.since(signalled), StopDeadline::afterSignal);
    // The signal's deadline was armed by the deadline thread; the quit arms no second one.
    EXPECT_TRUE(fixture.armed.empty());
    fixture.sessions[0]->finish();
}

// A compositor that never takes the releases (the in-memory poster never answers): the stop signal's release
// waits out its own bound and no more, so the quit that follows still ends before the stop deadline, and
// people are told that held input was cut short.
TEST(QuitTest, AReleaseTheDesktopNeverTakesHoldsAStopOnlyForItsBound) {
    Fixture fixture;
    std::vector<std::string> lines;
    support::captureLogLines([&](support::LogLevel, std::string_view category, std::string_view line) {
        if (category == "input") lines.emplace_back(line);
    });
    auto poster = std::make_shared<hostinput::testing::RecordingPoster>();
    poster->answers = false;
    fixture.adjust = [&fixture, poster](HostModelServices& services) {
        services.stopping.releaseInput = [&fixture, poster](std::chrono::milliseconds within) {
            {
                std::lock_guard lock(fixture.soundMutex);
                fixture.releaseLimits.push_back(within);
            }
            // Cut short: the whole bound went by waiting.
            if (!hostinput::HeldInputRegistry::shared().releaseEverything(*poster, within)) fixture.clock.advance(within);
        };
    };
    auto model = serveAHeldShift(fixture);
    const auto signalled = fixture.clock.now();
    model->quitSequence().stopSignal(SIGTERM, signalled + StopDeadline::afterSignal);
    ASSERT_TRUE(fixture.runner.runUntil([&] { return model->state().quitting.hasFinished; }));
    support::captureLogLines(nullptr);
    // The signal's release gets its 0.5 s; the quit's input wait ends at its 1 s limit (1.5 s), and its release
    // gets what the budget leaves (0.2 s), which is also the least any release gets.
    EXPECT_EQ(fixture.releases(), (std::vector<milliseconds>{500ms, 200ms}));
    EXPECT_EQ(poster->flushes, std::vector<milliseconds>{500ms});
    EXPECT_LT(fixture.clock.since(signalled), StopDeadline::afterSignal);
    EXPECT_EQ(lines, std::vector<std::string>{"the desktop did not take the release of held keys and buttons "
                                              "within 500 ms; the rest were dropped"});
    fixture.sessions[0]->finish();
}

// A display whose removal outlasts the stop (a compositor that answers late): the quit waits for it only as
// long as the budget leaves, and finishes before the deadline while the close goes on. The program's last
// put-back, which comes while that close is still under way, leaves the display to it rather than take it
// down a second time and wait for that.
TEST(QuitTest, ADisplayCloseThatOutlastsTheStopIsNotWaitedForPastItsBudget) {
    Fixture fixture;
    std::promise<void> letGo;
    auto closing = letGo.get_future().share();
    std::atomic<int> closes = 0;
    std::atomic<bool> closed = false;
    fixture.adjust = [&](HostModelServices& services) {
        services.stopping.closeDisplay = [closing, &closes, &closed] {
            ++closes;
            closing.wait();
            closed = true;
        };
    };
    auto model = fixture.make(false);
    model->quitSequence().stopSignal(SIGTERM, fixture.clock.now() + StopDeadline::afterSignal);
    EXPECT_TRUE(fixture.runner.runUntil([&] { return model->state().quitting.hasFinished; }));
    EXPECT_FALSE(closed);
    auto last = std::async(std::launch::async, [&] { model->quitSequence().willTerminate(); });
    EXPECT_TRUE(fixture.runner.runUntil([&] { return last.wait_for(0s) == std::future_status::ready; }))
        << "the last put-back waits for the display";
    letGo.set_value();
    last.wait();
    EXPECT_TRUE(fixture.runner.runUntil([&] { return closed.load(); }));
    EXPECT_EQ(closes, 1);
}

// Waits that run to the end of the budget (a device that never lets go, a desktop that takes neither the
// releases nor the sound in time) still leave the steps after them time of their own, and those steps leave
// the program's end its reserve before the deadline.
TEST(QuitTest, WaitsThatRunToTheBudgetLeaveTheProgramsEndItsReserve) {
    Fixture fixture;
    fixture.soundHangs = true;
    fixture.shapeSession = [](FakeSession& session) { session.held = [] { return std::int64_t(1); }; };
    fixture.adjust = [&fixture](HostModelServices& services) {
        services.stopping.releaseInput = [&fixture](std::chrono::milliseconds within) {
            {
                std::lock_guard lock(fixture.soundMutex);
                fixture.releaseLimits.push_back(within);
            }
            fixture.clock.advance(within);
        };
    };
    auto model = fixture.make(false);
    serve(fixture, model, 1);
    const auto signalled = fixture.clock.now();
    model->quitSequence().stopSignal(SIGTERM, signalled + StopDeadline::afterSignal);
    ASSERT_TRUE(fixture.runner.runUntil([&] { return model->state().quitting.hasFinished; }));
    // The handler's release and restore take 0.5 s each; the quit's input wait ends where the budget keeps
    // the steps after it their time (1.5 s), and its release gets that time (0.2 s).
    EXPECT_EQ(fixture.releases(), (std::vector<milliseconds>{500ms, 200ms}));
    EXPECT_LE(fixture.clock.since(signalled), StopDeadline::afterSignal - QuitSequence::endReserve);
    fixture.sessions[0]->finish();
}

TEST(QuitTest, TwoSignalsMakeOneQuit) {
    Fixture fixture;
    auto model = fixture.make(false);
    model->quitSequence().stopSignal(SIGTERM, fixture.clock.now() + 2s);
    model->quitSequence().stopSignal(SIGINT, fixture.clock.now() + 2s);
    ASSERT_TRUE(fixture.runner.runUntil([&] { return model->state().quitting.hasFinished; }));
    fixture.runner.runUntil([] { return false; }, 20ms);
    const auto names = fixture.recorder.names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "closeDisplay"), 1);
    EXPECT_EQ(endings(fixture, model), std::vector<UIRequest>{UIRequest::terminate});
}

TEST(QuitTest, AQuitDuringStartUpStopsStartUpAfterItsWait) {
    Fixture fixture;
    fixture.controlPath = (fixture.home.folder() / "control" / "velmorctl.sock").string();
    std::shared_ptr<HostModel> model;
    fixture.adjust = [&](HostModelServices& services) {
        auto open = services.openStorage;
        services.openStorage = [&model, open](std::function<void(hostsupport::HostKeyStorage)> keyStorage)
            -> asio::awaitable<hostsupport::HostVault::Opened> {
            model->quitSequence().quit(2s);
            auto opened = co_await open(std::move(keyStorage));
            // Let the quit begin while the storage is still opening.
            asio::steady_timer pause(co_await asio::this_coro::executor, 5ms);
            co_await pause.async_wait(asio::use_awaitable);
            co_return opened;
        };
    };
    model = fixture.make();
    fixture.start(model);
    ASSERT_TRUE(fixture.runner.runUntil([&] { return model->state().quitting.hasFinished; }));
    const auto state = model->state();
    EXPECT_EQ(state.phase, Phase::starting);
    EXPECT_FALSE(state.hasServer || state.hasControl);
    EXPECT_FALSE(std::filesystem::exists(*fixture.controlPath));
}

TEST(RelaunchTest, ArgumentsAreBuiltAndReadBack) {
    EXPECT_EQ(Relaunch::arguments(false, 4242), (std::vector<std::string>{"--reopened-after", "4242"}));
    EXPECT_EQ(Relaunch::arguments(true, 4242),
              (std::vector<std::string>{"--reopened-after", "4242", "--reopen-setup"}));
    struct Case {
        std::vector<std::string> arguments;
        std::optional<std::int32_t> opener;
    };
    const Case cases[] = {
        {{"--reopened-after"}, std::nullopt},
        {{"--reopened-after", "12x"}, std::nullopt},
        {{"--reopened-after", ""}, std::nullopt},
        {{"--reopened-after", "2147483648"}, std::nullopt},
        {{"--reopened-after", "+"}, std::nullopt},
        {{"--reopened-after", " 12"}, std::nullopt},
        {{"--reopened-after", "-7"}, -7},
        {{"--reopened-after", "+12"}, 12},
        {{"--reopened-after", "2147483647"}, 2147483647},
        {{"--reopened-after", "-2147483648"}, -2147483647 - 1},
        {{"x", "--reopened-after", "5", "--reopened-after", "6"}, 5},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        EXPECT_EQ(Relaunch::reopenedAfter(c.arguments), c.opener);
    }
}

TEST(RelaunchTest, OnlyARunningCopyOfThisProgramCountsAsRunning) {
    EXPECT_TRUE(Relaunch::isRunning(::getpid()));
    // A copy of this program (a fork runs the same file) runs until it exits.
    const pid_t copy = ::fork();
    if (copy == 0) {
        ::pause();
        ::_exit(0);
    }
    EXPECT_TRUE(Relaunch::isRunning(copy));
    ::kill(copy, SIGKILL);
    // Ended but not yet reaped: gone.
    ASSERT_TRUE(Runner().runUntil([&] { return !Relaunch::isRunning(copy); }));
    ::waitpid(copy, nullptr, 0);
    // Another program under a process id: gone.
    const pid_t other = ::fork();
    if (other == 0) {
        ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_TRUE(Runner().runUntil([&] { return !Relaunch::isRunning(other); }));
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    EXPECT_FALSE(Relaunch::isRunning(0));
}

// The wait holds on to the opener's own process: once it has ended, its process id handed to another copy
// (the system uses ids again) does not make it seem to run.
TEST(RelaunchTest, AnOpenersProcessIDGivenToAnotherCopyDoesNotKeepItRunning) {
    for (const bool reaped : {false, true}) {
        SCOPED_TRACE(reaped ? "ended and reaped" : "ended, not yet reaped");
        const pid_t opener = ::fork();
        if (opener == 0) {
            ::pause();
            ::_exit(0);
        }
        // What /proc shows under the opener's id, before and after it ended: a running copy of this program.
        auto running = Relaunch::watchCopy([](pid_t) { return true; });
        EXPECT_TRUE(running(opener));
        EXPECT_TRUE(running(opener));
        ::kill(opener, SIGKILL);
        if (reaped) ::waitpid(opener, nullptr, 0);
        EXPECT_TRUE(Runner().runUntil([&] { return !running(opener); }));
        EXPECT_FALSE(running(opener));
        if (!reaped) ::waitpid(opener, nullptr, 0);
    }
    // An id that names no running copy when first asked is gone, whatever /proc shows later.
    bool copy = false;
    auto running = Relaunch::watchCopy([&](pid_t) { return copy; });
    EXPECT_FALSE(running(::getpid()));
    copy = true;
    EXPECT_FALSE(running(::getpid()));
}

TEST(RelaunchTest, QuitAndReopenOpensTheNewCopyThenQuits) {
    Fixture fixture;
    fixture.system->opens = true;
    bool guideOpen = true;
    fixture.adjust = [&](HostModelServices& services) { services.stopping.isSetupGuideOpen = [&] { return guideOpen; }; };
    auto model = fixture.make(false);
    model->quitSequence().relaunch();
    model->quitSequence().relaunch();  // pressed twice: the second does nothing
    ASSERT_TRUE(fixture.runner.runUntil([&] { return model->state().quitting.hasFinished; }));
    EXPECT_EQ(fixture.system->opened(),
              (std::vector<std::vector<std::string>>{
                  {"--reopened-after", std::to_string(::getpid()), "--reopen-setup"}}));
    EXPECT_FALSE(model->state().quitting.isOpeningNewCopy);
    EXPECT_FALSE(model->state().couldNotReopen);
}

TEST(RelaunchTest, ACopyThatCouldNotOpenLeavesThisOneRunning) {
    Fixture fixture;
    std::vector<std::string> lines;
    support::captureLogLines([&](support::LogLevel, std::string_view category, std::string_view line) {
        if (category == "storage") lines.emplace_back(line);
    });
    auto model = fixture.make(false);
    model->quitSequence().relaunch();
    ASSERT_TRUE(fixture.runner.runUntil([&] { return model->state().couldNotReopen; }));
    support::captureLogLines(nullptr);
    EXPECT_EQ(fixture.system->opened(),
              (std::vector<std::vector<std::string>>{{"--reopened-after", std::to_string(::getpid())}}));
    EXPECT_FALSE(model->state().quitting.hasStarted);
    EXPECT_FALSE(model->state().quitting.isOpeningNewCopy);
    EXPECT_EQ(lines, std::vector<std::string>{
                         "Quit and reopen Velmor: the new copy could not be opened; this one keeps running"});
}

// The new copy waits for its opener, which exits after `exits`; it starts as soon as that is seen.
TEST(RelaunchTest, TheNewCopyStartsOnlyOnceItsOpenerIsGone) {
    struct Case {
        const char* what;
        std::chrono::nanoseconds exits;
        bool showsAlreadyRunning;
    };
    const Case cases[] = {
        {"opener gone after 3 s", 3s, false},
        {"opener still there after 60 s", 65s, true},
    };
    // Any process id but this test's own: a copy that names itself as its opener waits for nobody.
    const pid_t opener = ::getpid() + 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture fixture;
        const auto start = fixture.clock.now();
        std::vector<Phase> phases;
        std::shared_ptr<HostModel> model;
        std::optional<std::chrono::nanoseconds> sawGone;
        fixture.adjust = [&](HostModelServices& services) {
            services.isCopyRunning = [&](pid_t pid) {
                EXPECT_EQ(pid, opener);
                phases.push_back(model->state().phase);
                const bool running = fixture.clock.since(start) < c.exits;
                if (!running && !sawGone) sawGone = fixture.clock.since(start);
                return running;
            };
        };
        model = fixture.make(true, {"--reopened-after", std::to_string(opener)});
        EXPECT_TRUE(model->state().isWaitingForTheCopyThatOpenedThis);
        fixture.runner.await<void>([&] { return model->startAfterTheCopyThatOpenedThis(); });
        const auto state = model->state();
        EXPECT_EQ(state.phase, Phase::ready);
        EXPECT_FALSE(state.isWaitingForTheCopyThatOpenedThis);
        EXPECT_EQ(std::count(phases.begin(), phases.end(), Phase::alreadyRunning) > 0, c.showsAlreadyRunning);
        ASSERT_TRUE(sawGone);
        EXPECT_LE(*sawGone, c.exits + Relaunch::pollInterval);
        EXPECT_EQ(fixture.clock.since(start), *sawGone);  // started at once
        fixture.stop(model);
    }
}

TEST(UpdaterTest, ChecksAreOffAndAskForTheAlertSound) {
    int alerts = 0;
    Updater updater([&] { ++alerts; });
    std::vector<std::string> lines;
    support::captureLogLines([&](support::LogLevel, std::string_view category, std::string_view line) {
        if (category == "updates") lines.emplace_back(line);
    });
    updater.start();
    updater.start();
    updater.checkForUpdates();
    support::captureLogLines(nullptr);
    EXPECT_FALSE(updater.isUsable());
    EXPECT_FALSE(updater.reminders().isUpdateWaiting());
    EXPECT_EQ(alerts, 1);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("package manager"), std::string::npos);
    EXPECT_EQ(lines[1], "update checks are off in this build");
}

}  // namespace
}  // namespace velmor::hostapp
