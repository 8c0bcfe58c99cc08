// The stop deadline's thread: deadlines armed from anywhere, the last steps each within their own bound, the
// stop signals read from a descriptor and armed before they are handed on.
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "apps/host/app/stop_deadline.hpp"
#include "kit/support/log.hpp"

namespace velmor::hostapp {
namespace {

using namespace std::chrono_literals;

// What the last steps did, in order, and the exit they asked for.
struct Record {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> steps;
    std::vector<int> exits;
    std::vector<std::pair<int, StopDeadline::Clock::time_point>> signals;

    void add(std::string step) {
        std::lock_guard lock(mutex);
        steps.push_back(std::move(step));
        changed.notify_all();
    }
    bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = 10s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, done);
    }
    StopDeadline::LastSteps lastSteps() {
        StopDeadline::LastSteps steps;
        steps.releaseInput = [this](std::chrono::milliseconds limit) {
            add("releaseInput " + std::to_string(limit.count()));
        };
        steps.restoreSound = [this](std::chrono::milliseconds limit) {
            add("restoreSound " + std::to_string(limit.count()));
        };
        steps.closeDisplay = [this] { add("putBackDisplays"); };
        steps.exit = [this](int status) {
            std::lock_guard lock(mutex);
            exits.push_back(status);
            changed.notify_all();
        };
        return steps;
    }
};

struct LogLines {
    std::mutex mutex;
    std::vector<std::string> lines;
    LogLines() {
        support::captureLogLines([this](support::LogLevel, std::string_view, std::string_view line) {
            std::lock_guard lock(mutex);
            lines.emplace_back(line);
        });
    }
    ~LogLines() { support::captureLogLines(nullptr); }
    bool has(const std::string& line) {
        std::lock_guard lock(mutex);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
};

TEST(StopDeadlineTest, APassedDeadlinePutsBackLogsAndExitsWithStatusOne) {
    Record record;
    LogLines log;
    StopDeadline deadline(record.lastSteps());
    const auto armedAt = StopDeadline::Clock::now();
    deadline.arm(50ms, "the test's deadline passed");
    ASSERT_TRUE(record.waitFor([&] { return !record.exits.empty(); }));
    EXPECT_GE(StopDeadline::Clock::now() - armedAt, 50ms);
    EXPECT_EQ(record.exits, std::vector<int>{1});
    EXPECT_EQ(record.steps,
              (std::vector<std::string>{"releaseInput 200", "restoreSound 300", "putBackDisplays"}));
    EXPECT_TRUE(log.has("the test's deadline passed"));
}

TEST(StopDeadlineTest, AStepThatHangsDoesNotKeepTheProcessAlive) {
    Record record;
    std::promise<void> unblock;
    auto blocked = unblock.get_future().share();
    auto steps = record.lastSteps();
    steps.releaseInput = [blocked](std::chrono::milliseconds) { blocked.wait(); };  // an X call that never answers
    steps.restoreSound = [blocked](std::chrono::milliseconds) { blocked.wait(); };
    {
        StopDeadline deadline(steps);
        deadline.arm(10ms, "hung");
        ASSERT_TRUE(record.waitFor([&] { return !record.exits.empty(); }));
        EXPECT_EQ(record.steps, std::vector<std::string>{"putBackDisplays"});
    }
    unblock.set_value();  // lets the abandoned steps end before the test does
}

TEST(StopDeadlineTest, ASignalIsArmedBeforeItIsHandedOn) {
    Record record;
    LogLines log;
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    StopDeadline deadline(record.lastSteps(), ends[0], [&](int signal, StopDeadline::Clock::time_point at) {
        std::lock_guard lock(record.mutex);
        record.signals.emplace_back(signal, at);
        record.changed.notify_all();
    });
    const auto sent = StopDeadline::Clock::now();
    signalfd_siginfo info{};
    info.ssi_signo = SIGTERM;
    ASSERT_EQ(::write(ends[1], &info, sizeof info), static_cast<ssize_t>(sizeof info));
    ASSERT_TRUE(record.waitFor([&] { return !record.signals.empty(); }));
    EXPECT_EQ(record.signals[0].first, SIGTERM);
    EXPECT_GE(record.signals[0].second - sent, StopDeadline::afterSignal);
    EXPECT_TRUE(log.has("stopping on signal 15"));
    // Nobody finishes the quit: the signal's deadline ends the process with the signal's line.
    ASSERT_TRUE(record.waitFor([&] { return !record.exits.empty(); }));
    EXPECT_GE(StopDeadline::Clock::now() - sent, StopDeadline::afterSignal);
    EXPECT_TRUE(log.has(StopDeadline::signalLine()));
    ::close(ends[1]);
}

TEST(StopDeadlineTest, AfterTheQuitHasFinishedOnlyTheExitGuardRemains) {
    Record record;
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    StopDeadline deadline(record.lastSteps(), ends[0], [&](int signal, StopDeadline::Clock::time_point at) {
        std::lock_guard lock(record.mutex);
        record.signals.emplace_back(signal, at);
        record.changed.notify_all();
    });
    deadline.arm(50ms, "dropped");
    deadline.quitFinished(300ms);
    signalfd_siginfo info{};
    info.ssi_signo = SIGINT;
    ASSERT_EQ(::write(ends[1], &info, sizeof info), static_cast<ssize_t>(sizeof info));
    const auto finished = StopDeadline::Clock::now();
    ASSERT_TRUE(record.waitFor([&] { return !record.exits.empty(); }));
    EXPECT_GE(StopDeadline::Clock::now() - finished, 250ms);  // the guard's, not the dropped 50 ms
    EXPECT_EQ(record.exits.size(), 1u);
    EXPECT_TRUE(record.signals.empty());
    ::close(ends[1]);
}

// Once the program's own work has ended, only the C runtime's exit is left (a leak check that takes seconds
// under load): the exit guard no longer cuts it short. A later deadline shows the guard's time has passed.
TEST(StopDeadlineTest, OnceTheProcessHasEndedItsOwnWorkTheExitGuardIsLifted) {
    Record record;
    LogLines log;
    StopDeadline deadline(record.lastSteps());
    deadline.quitFinished(100ms);
    deadline.processEnded();
    deadline.arm(400ms, "a deadline after the guard's time");
    ASSERT_TRUE(record.waitFor([&] { return !record.exits.empty(); }));
    EXPECT_EQ(record.exits.size(), 1u);
    EXPECT_TRUE(log.has("a deadline after the guard's time"));
    EXPECT_FALSE(log.has("the host did not end after its quit had finished; exiting now"));
}

}  // namespace
}  // namespace velmor::hostapp
