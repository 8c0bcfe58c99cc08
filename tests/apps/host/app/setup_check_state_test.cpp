/*
 * Runs SetupCheckState against scripted sources on a virtual clock, so limits of several seconds
 * are tested to the tenth of a second without waiting. A test sets the delay and value of the
 * answers, starts a run as a coroutine on the fixture's io_context, then advances the clock and
 * reads the rows from the state's snapshot. The clock is shared by the state and the sources, so
 * both sides of a timeout move together. The last tests use the same clock on within(), the
 * function that gives a job a time limit. Both fixtures advance the clock in their destructors so
 * that no coroutine is left waiting on members about to go.
 */
#include "apps/host/app/setup_check_state.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "tests/apps/host/app/virtual_time.hpp"

namespace velmor::hostapp {
namespace {

using namespace std::chrono_literals;
using testing::VirtualTime;
namespace Words = CheckSetupWords;

// Far longer than the limits tested here, yet finite, so that advancing the clock can still end a
// source scripted with it.
constexpr auto never = std::chrono::hours(1);

// Sources answering as the test scripts them: each answer after its delay on the virtual clock.
class ScriptedSources final : public SetupCheckSources {
  public:
    template <typename T>
    struct Answer {
        // Zero answers without touching the clock, so the answer is there as soon as ready work
        // has run.
        std::chrono::nanoseconds after{0};
        T value;
    };

    explicit ScriptedSources(VirtualTime& time) : time_(time) {}

    // The defaults make every row pass at once: a network, open reach, a fresh service answer, an
    // accepted public probe, a desktop that never sleeps and a signed-in account. A test overrides
    // only what it is about.
    Answer<bool> network{0s, true};
    Answer<SetupCheckAnywhere> anywhere{0s, {true, true, false, false, protocol::RouterKind::endpointIndependent, false}};
    // A function rather than an Answer, because the run polls it repeatedly. It is called anew for
    // each poll.
    std::function<VoruAnswer()> voru = [] { return VoruAnswer::answered(2s); };
    Answer<std::optional<RouterProbe>> probe{0s, RouterProbe::accepted(true)};
    Answer<std::optional<PowerFacts>> power{0s, PowerFacts{false, 0}};
    bool awake = false;
    Answer<ICloudAnswer> account{0s, ICloudAnswer::signedIn};
    bool signedOut = false;

    int voruCalls = 0;
    int probeCalls = 0;
    // Times count from the start of the virtual clock, not of the run, so a test with several runs
    // has to subtract the run's start.
    std::vector<std::chrono::nanoseconds> voruCallTimes;

    asio::awaitable<bool> networkIsSatisfied() override { return give(network); }
    asio::awaitable<SetupCheckAnywhere> readAnywhere() override { return give(anywhere); }
    asio::awaitable<void> askVoru() override { co_return; }
    asio::awaitable<VoruAnswer> voruAnswer() override {
        // Counted and timed before the answer is made, so the poll that ends the polling is
        // included.
        ++voruCalls;
        voruCallTimes.push_back(time_.elapsed());
        co_return voru();
    }
    // Not a coroutine itself: it counts when called and returns the awaitable made by give(). The
    // count therefore shows that a probe was asked for, even if its answer never arrives.
    asio::awaitable<std::optional<RouterProbe>> probeRouter() override {
        ++probeCalls;
        return give(probe);
    }
    asio::awaitable<std::optional<PowerFacts>> powerFacts() override { return give(power); }
    bool keepsAwake() override { return awake; }
    asio::awaitable<ICloudAnswer> iCloudAccount() override { return give(account); }
    bool wasSignedOut() override { return signedOut; }

  private:
    // Takes the answer by value, so the coroutine keeps its own copy and a later change to the
    // script does not touch an answer already on its way.
    template <typename T>
    asio::awaitable<T> give(Answer<T> answer) {
        if (answer.after > 0ns) co_await time_.sleep(answer.after);
        co_return answer.value;
    }
    VirtualTime& time_;
};

// Members are built in this order and destroyed in reverse: the clock needs io, and the state
// needs both.
struct RunnerTest : ::testing::Test {
    asio::io_context io;
    VirtualTime time{io};
    // Gives the state the virtual clock's time and sleeper in place of real ones; without them its
    // limits would not follow time.advance().
    std::shared_ptr<SetupCheckState> state =
        SetupCheckState::make(io.get_executor(), {[this] { return time.now(); }, time.sleeper()});

    std::shared_ptr<ScriptedSources> sources() { return std::make_shared<ScriptedSources>(time); }
    // Starts a run; the flag turns true when run() returns.
    std::shared_ptr<bool> start(std::shared_ptr<ScriptedSources> sources) {
        // Shared with the coroutine, which may still be running after the test function and its
        // locals are gone.
        auto done = std::make_shared<bool>(false);
        asio::co_spawn(
            io,
            [this, sources, done]() -> asio::awaitable<void> {
                co_await state->run(sources);
                *done = true;
            },
            asio::detached);
        // Runs what is ready without moving the clock, so a run whose answers need no delay has
        // ended by the time start() returns.
        time.settle();
        return done;
    }
    SetupCheckResult result(SetupCheckItem item) {
        // Copied into a local because the snapshot is a temporary; the iterator below must not
        // outlive its map.
        auto results = state->snapshot().results;
        auto found = results.find(item);
        // A row that is not in the map yet reads as checking, so tests need not tell a missing row
        // from a running one.
        return found == results.end() ? SetupCheckResult::checking() : found->second;
    }
    ~RunnerTest() override {
        // Two hours outlast a source sleeping for never. This runs before the members are
        // destroyed, while the suspended coroutines can still use them.
        time.advance(never * 2);  // everything left ends
    }
};

SetupCheckResult notCheckedSaying(std::string_view text) { return SetupCheckResult::notChecked(std::string(text)); }

TEST_F(RunnerTest, ARunWhoseSourcesAnswerAtOnceFillsEveryRowAndEnds) {
    // Reads the snapshot directly, since result() would turn an empty map into checking rows.
    EXPECT_TRUE(state->snapshot().results.empty());
    auto s = sources();
    auto done = start(s);
    EXPECT_TRUE(*done);
    EXPECT_FALSE(state->snapshot().isRunning);
    EXPECT_EQ(result(SetupCheckItem::service), SetupCheckResult::pass(std::string(Words::servicePass)));
    EXPECT_EQ(result(SetupCheckItem::network), SetupCheckResult::pass(std::string(Words::networkPass)));
    EXPECT_EQ(result(SetupCheckItem::router), SetupCheckResult::pass(std::string(Words::routerPass)));
    EXPECT_EQ(result(SetupCheckItem::sleep), SetupCheckResult::pass(std::string(Words::awake)));
    EXPECT_EQ(result(SetupCheckItem::iCloud), SetupCheckResult::pass(std::string(Words::folderPass)));
    EXPECT_EQ(s->probeCalls, 1);
}

// The first run starts at 0 s and the second at 1 s. The first run's answers come at 1.5 s
// (folder), 2 s (reach) and 3 s (sleep), all after it has been replaced, and each would give a
// different text if it were let through.
TEST_F(RunnerTest, AnOlderRunNeverOverwritesTheNewerOneAndRunningLastsUntilTheNewerEnds) {
    auto first = sources();
    first.get()->anywhere.after = 2s;
    first->power = {3s, PowerFacts{false, 10}};
    first->account = {1500ms, ICloudAnswer::notUsed};
    auto second = sources();
    second->anywhere.value = SetupCheckAnywhere{};  // reach off
    second->power = {3500ms, PowerFacts{true, 0}};  // ends at 4.5 s, after the first run

    auto firstDone = start(first);
    time.advance(1s);
    auto secondDone = start(second);
    EXPECT_EQ(result(SetupCheckItem::router), notCheckedSaying(Words::turnOn));
    EXPECT_EQ(result(SetupCheckItem::iCloud), SetupCheckResult::pass(std::string(Words::folderPass)));

    // The clock is at 4 s. The first run has returned, but the second waits for its power facts
    // until 4.5 s, so isRunning must follow the newer run and not the first one to finish.
    time.advance(3s);  // the first run's answers have all come by now
    EXPECT_TRUE(*firstDone);
    EXPECT_FALSE(*secondDone);
    EXPECT_TRUE(state->snapshot().isRunning);
    // The first run's answer of 10 minutes came at 3 s; had it been stored, this row would be a
    // problem instead of checking.
    EXPECT_EQ(result(SetupCheckItem::sleep), SetupCheckResult::checking());
    EXPECT_EQ(result(SetupCheckItem::iCloud), SetupCheckResult::pass(std::string(Words::folderPass)));
    EXPECT_EQ(result(SetupCheckItem::service), notCheckedSaying(Words::turnOn));

    time.advance(2s);
    EXPECT_TRUE(*secondDone);
    EXPECT_FALSE(state->snapshot().isRunning);
    EXPECT_EQ(result(SetupCheckItem::sleep), SetupCheckResult::pass(std::string(Words::awakeLaptop)));
}

TEST_F(RunnerTest, SwitchingReachOffMidRunShowsTheTurnOnTextForGoodWhileSleepAndFolderStillArrive) {
    auto s = sources();
    // A service that keeps waiting and a probe that takes 4 s leave the reach rows undecided when
    // the switch goes off at 0.5 s.
    s->voru = [] { return VoruAnswer::waiting(); };
    s->probe = {4s, RouterProbe::accepted(true)};
    s->power = {1s, PowerFacts{false, 15}};
    s->account = {2s, ICloudAnswer::signedIn};
    auto done = start(s);
    time.advance(500ms);
    state->switchTurnedOff();
    for (auto item : reachSetupCheckItems) EXPECT_EQ(result(item), notCheckedSaying(Words::turnOn)) << name(item);
    // Passes the probe's answer at 4 s and the end of the polling. The rows are read again to show
    // that neither replaces the turnOn text.
    time.advance(10s);
    for (auto item : reachSetupCheckItems) EXPECT_EQ(result(item), notCheckedSaying(Words::turnOn)) << name(item);
    EXPECT_EQ(result(SetupCheckItem::sleep), SetupCheckResult::problem(Words::sleepProblem(15, false)));
    EXPECT_EQ(result(SetupCheckItem::iCloud), SetupCheckResult::pass(std::string(Words::folderPass)));
    EXPECT_TRUE(*done);
    EXPECT_FALSE(state->snapshot().isRunning);
}

// The two steps enclose the limit: still checking at 2.9 s, decided at 3.0 s. The router is not
// probed without the reach reading.
TEST_F(RunnerTest, AReachReadingThatNeverComesGivesTheTryAgainTextAfterThreeSeconds) {
    auto s = sources();
    s->anywhere.after = never;
    auto done = start(s);
    time.advance(2900ms);
    EXPECT_EQ(result(SetupCheckItem::service), SetupCheckResult::checking());
    time.advance(100ms);
    for (auto item : reachSetupCheckItems) EXPECT_EQ(result(item), notCheckedSaying(Words::tryAgain)) << name(item);
    EXPECT_TRUE(*done);
    EXPECT_EQ(s->probeCalls, 0);
}

TEST_F(RunnerTest, TheServiceCheckPollsUntilTheAnswerIsFreshOrAboutSixSecondsHavePassed) {
    struct Case {
        const char* what;
        VoruAnswer answer;
        SetupCheckResult expected;
        int calls;
        // Compared with the time of the last poll, not with the moment the row changes.
        std::chrono::nanoseconds decidedAt;
    };
    // Polls come every 500 ms, the first at 0 s, so 12 calls end at 11 x 500 ms = 5.5 s. An answer
    // that is too old or still waiting is polled to the end because a fresh one may yet come; a
    // fresh or failed answer settles the row at the first call.
    const Case cases[] = {
        {"30 s old passes at once", VoruAnswer::answered(30s), SetupCheckResult::pass(std::string(Words::servicePass)),
         1, 0s},
        {"31 s old fails after polling", VoruAnswer::answered(31s),
         SetupCheckResult::problem(std::string(Words::serviceProblem)), 12, 5500ms},
        {"waiting throughout", VoruAnswer::waiting(), notCheckedSaying(Words::tryAgain), 12, 5500ms},
        {"failed ends the poll", VoruAnswer::failed(), SetupCheckResult::problem(std::string(Words::serviceProblem)),
         1, 0s},
    };
    for (const auto& c : cases) {
        auto s = sources();
        s->voru = [answer = c.answer] { return answer; };
        s->probe = {never, RouterProbe::accepted(true)};  // the row of interest is the service's
        const auto started = time.elapsed();
        start(s);
        // Stops at the first step that shows a result, or after 80 x 100 ms = 8 s. It relies on a
        // new run setting the row back to checking: a result left from the previous case would end
        // the loop at once.
        for (int step = 0; step < 80 && result(SetupCheckItem::service) == SetupCheckResult::checking(); ++step)
            time.advance(100ms);
        EXPECT_EQ(result(SetupCheckItem::service), c.expected) << c.what;
        EXPECT_EQ(s->voruCalls, c.calls) << c.what;
        ASSERT_FALSE(s->voruCallTimes.empty());
        EXPECT_EQ(s->voruCallTimes.back() - started, c.decidedAt) << c.what;
        // Lets this run's probe reach its 6 s limit, so the run is over before the next case
        // starts.
        time.advance(10s);
    }
}

TEST_F(RunnerTest, AProbeThatNeverAnswersLeavesRouterAndNetworkUndecidedAfterItsLimit) {
    auto s = sources();
    // An unknown kind leaves the network row with only the probe to go by; endpointIndependent can
    // pass even when the probe is refused.
    s->anywhere.value.routerKind = protocol::RouterKind::unknown;
    s->probe = {never, RouterProbe::accepted(true)};
    auto done = start(s);
    // The reach reading takes no time here, so the probe's 6 s begin at 0 s: checking at 5.9 s,
    // decided at 6.0 s.
    time.advance(5900ms);
    EXPECT_EQ(result(SetupCheckItem::router), SetupCheckResult::checking());
    time.advance(100ms);
    EXPECT_EQ(result(SetupCheckItem::router), notCheckedSaying(Words::tryAgain));
    EXPECT_EQ(result(SetupCheckItem::network), notCheckedSaying(Words::tryAgain));
    EXPECT_TRUE(*done);
}

TEST_F(RunnerTest, EveryRowEndsWithinTheLimitItsRowSays) {
    struct Case {
        const char* what;
        std::function<void(ScriptedSources&)> script;
    };
    // The first case stops at the reach reading's own limit. The second gets past it, so that the
    // polls and the probe use up theirs.
    const Case cases[] = {
        {"nothing answers",
         [](ScriptedSources& s) {
             s.network.after = s.anywhere.after = s.probe.after = s.power.after = s.account.after = never;
             s.voru = [] { return VoruAnswer::waiting(); };
         }},
        {"the readings answer, the service and the router never do",
         [](ScriptedSources& s) {
             s.anywhere.value.routerKind = protocol::RouterKind::unknown;
             s.probe.after = s.power.after = s.account.after = never;
             s.voru = [] { return VoruAnswer::waiting(); };
         }},
    };
    for (const auto& c : cases) {
        auto s = sources();
        c.script(*s);
        const auto started = time.elapsed();
        start(s);
        // Holds the first time each row was seen decided, measured from this run's start.
        std::map<SetupCheckItem, std::chrono::nanoseconds> ended;
        // The cap of 200 x 100 ms = 20 s is well past the longest limit, so a row that hangs fails
        // the test instead of looping forever. Rows are read before the clock moves, which also
        // catches those decided at 0 s.
        for (int step = 0; step < 200 && ended.size() < allSetupCheckItems.size(); ++step) {
            for (auto item : allSetupCheckItems)
                if (!ended.count(item) && result(item).kind != SetupCheckResult::Kind::checking)
                    ended[item] = time.elapsed() - started;
            time.advance(100ms);
        }
        for (auto item : allSetupCheckItems) {
            // Must come before ended[item] is read: for a missing key operator[] would insert a
            // zero duration, which would pass the limit check.
            ASSERT_TRUE(ended.count(item)) << c.what << ": " << name(item) << " never ended";
            EXPECT_LE(ended[item], SetupCheck::limit(item, state->limits())) << c.what << ": " << name(item);
            EXPECT_EQ(result(item), notCheckedSaying(Words::tryAgain)) << c.what << ": " << name(item);
        }
        // Ends the sources still sleeping for never, so the next case starts without them.
        time.advance(never);
    }
}

TEST_F(RunnerTest, WithoutANetworkTheReachRowsSaySoAtOnceAndNothingIsAsked) {
    auto s = sources();
    s->network.value = false;
    // Holds back the other two rows, and the clock is not advanced, so the reach rows are seen to
    // be decided without waiting for them.
    s->power.after = s->account.after = 2s;
    start(s);
    EXPECT_EQ(result(SetupCheckItem::service), SetupCheckResult::problem(std::string(Words::noNetwork)));
    EXPECT_EQ(result(SetupCheckItem::network), SetupCheckResult::problem(std::string(Words::noNetwork)));
    EXPECT_EQ(result(SetupCheckItem::router), notCheckedSaying(Words::noNetwork));
    EXPECT_EQ(s->probeCalls, 0);
    EXPECT_EQ(s->voruCalls, 0);
}

TEST_F(RunnerTest, NoProbeIsMadeWithAPublicMappingOrAPublicAddress) {
    auto mapped = sources();
    // With the kind unknown, the pass can come only from the public mapping; in the second half,
    // only from the public address.
    mapped->anywhere.value = {true, true, true, true, protocol::RouterKind::unknown, false};
    start(mapped);
    EXPECT_EQ(mapped->probeCalls, 0);
    EXPECT_EQ(result(SetupCheckItem::router), SetupCheckResult::pass(std::string(Words::routerPass)));
    EXPECT_EQ(result(SetupCheckItem::network), SetupCheckResult::pass(std::string(Words::networkPass)));

    auto direct = sources();
    direct->anywhere.value = {true, true, false, false, protocol::RouterKind::unknown, true};
    // Runs on the same state, so the router row must change from routerPass to noRouter.
    start(direct);
    EXPECT_EQ(direct->probeCalls, 0);
    EXPECT_EQ(result(SetupCheckItem::router), SetupCheckResult::pass(std::string(Words::noRouter)));
    EXPECT_EQ(result(SetupCheckItem::network), SetupCheckResult::pass(std::string(Words::networkPass)));
}

// The two limits run side by side from 0 s: sleep gives up at 4 s, the folder at 8 s. The run
// lasts until the later one.
TEST_F(RunnerTest, SleepAndFolderTimeOutToTryAgain) {
    auto s = sources();
    s->power.after = never;
    s->account.after = never;
    start(s);
    time.advance(4s);
    EXPECT_EQ(result(SetupCheckItem::sleep), notCheckedSaying(Words::tryAgain));
    EXPECT_EQ(result(SetupCheckItem::iCloud), SetupCheckResult::checking());
    time.advance(4s);
    EXPECT_EQ(result(SetupCheckItem::iCloud), notCheckedSaying(Words::tryAgain));
    EXPECT_FALSE(state->snapshot().isRunning);
}

// within() on its own.
struct WithinTest : ::testing::Test {
    asio::io_context io;
    VirtualTime time{io};
    // The outer optional is empty until within() has returned; the inner one is what it returned,
    // empty when the job gave no value. The tests need both to tell "still waiting" from "gave
    // nothing".
    std::optional<std::optional<int>> got;
    // Its slot is bound to the spawned coroutine, so emitting here cancels the caller of within(),
    // not the job directly.
    asio::cancellation_signal signal;

    void call(std::function<asio::awaitable<int>()> job, bool cancelledBefore = false) {
        asio::co_spawn(
            io,
            [this, job, cancelledBefore]() -> asio::awaitable<void> {
                if (cancelledBefore) {
                    // Cancel this coroutine before within() is called.
                    asio::post(io, [this] { signal.emit(asio::cancellation_type::terminal); });
                    // By default an asio coroutine that has been cancelled throws at its next
                    // co_await. Turning that off lets it go on and call within() while already
                    // cancelled, which is the case under test.
                    co_await asio::this_coro::throw_if_cancelled(false);
                    try {
                        co_await time.sleep(1s);
                    } catch (const std::system_error&) {
                    }
                }
                support::Sleep sleep = time.sleeper();
                // The limit is 1 s for every test of this fixture, so the jobs' delays are chosen
                // around it.
                got = co_await within<int>(1s, job, std::move(sleep));
            },
            asio::bind_cancellation_slot(signal.slot(), asio::detached));
        time.settle();
    }
    // Ends jobs and timers that still refer to the members.
    ~WithinTest() override { time.advance(never * 2); }
};

TEST_F(WithinTest, AJobInTimeGivesItsValueAndALateJobGivesNothingAtTheLimit) {
    bool lateFinished = false;
    call([this]() -> asio::awaitable<int> {
        co_await time.sleep(999ms);
        co_return 7;
    });
    time.advance(999ms);
    EXPECT_EQ(got, std::optional<int>(7));
    // A timer left behind would still count as sleeping here until 1 s.
    EXPECT_EQ(time.sleeping(), 0u);  // the timer was cancelled

    // Emptied so that the first call's 7 cannot be taken for the second call's result.
    got.reset();
    call([this, &lateFinished]() -> asio::awaitable<int> {
        co_await time.sleep(2s);
        lateFinished = true;
        co_return 8;
    });
    time.advance(999ms);
    EXPECT_FALSE(got);
    // Reaches exactly 1 s. The result is then a filled outer optional around an empty inner one.
    time.advance(1ms);
    EXPECT_EQ(got, std::optional<std::optional<int>>(std::optional<int>()));
    // Goes past the 2 s at which the job would have set the flag had it been left running.
    time.advance(5s);
    EXPECT_FALSE(lateFinished);  // the job was cancelled at the limit
}

TEST_F(WithinTest, CancellingTheCallerGivesNothingAtOnceAndCancelsTheJob) {
    bool jobEnded = false;
    call([this, &jobEnded]() -> asio::awaitable<int> {
        try {
            co_await time.sleep(10s);
        } catch (const std::system_error&) {
            jobEnded = true;
            // Passed on so that the job ends with an error, as a cancelled job normally does;
            // within() must still give an empty value and not throw.
            throw;
        }
        co_return 1;
    });
    // The clock does not move, so neither the 1 s limit nor the job's 10 s can explain the result;
    // only the cancellation can.
    signal.emit(asio::cancellation_type::terminal);
    time.settle();
    EXPECT_EQ(got, std::optional<std::optional<int>>(std::optional<int>()));
    EXPECT_TRUE(jobEnded);
}

TEST_F(WithinTest, ACallerAlreadyCancelledGetsNothingAndTheJobNeverStarts) {
    bool started = false;
    call(
        [&started]() -> asio::awaitable<int> {
            started = true;
            co_return 1;
        },
        true);
    // No time is advanced here either: the cancellation ends the caller's own sleep, and within()
    // must return without running the job's first line.
    time.settle();
    EXPECT_EQ(got, std::optional<std::optional<int>>(std::optional<int>()));
    EXPECT_FALSE(started);
}

}  // namespace
}  // namespace velmor::hostapp
