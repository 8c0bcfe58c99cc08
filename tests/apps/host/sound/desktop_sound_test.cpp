/*
 * Drives PulseConnection and DesktopSound against a sound server started for the test and judges
 * the result by the level heard on each output's monitor. A tone plays on the speakers, quiet()
 * moves it to the private quiet sink and leaves a record file, and a restore moves it back and
 * removes the file. A service is used in the order start(), quiet(), restore(), with settle()
 * before its state is read. The later tests kill a child process while it is quiet, so that the
 * watchdog or the next start has to work from that record.
 */
#include "apps/host/sound/desktop_sound.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>
#include <string>
#include <vector>

#include <pthread.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "apps/host/sound/pulse_connection.hpp"
#include "apps/host/sound/pulse_sound_outputs.hpp"
#include "kit/support/log.hpp"
#include "kit/video/sound/quiet_record_file.hpp"
#include "tests/apps/host/sound/sound_fixture.hpp"

namespace velmor::hostsound {
namespace {

using namespace std::chrono_literals;
using Outcome = DesktopSound::Outcome;

class DesktopSoundTest : public test::SoundServerTest {};

// Linux keeps one directory per thread under /proc/self/task, and its comm file holds the thread's
// name and a newline, which getline drops. The same name can appear several times, so callers can
// count threads.
std::vector<std::string> threadNames() {
    std::vector<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    return names;
}

TEST(PulseConnectionTest, NamesItsOwnThreadAndLeavesTheCallersName) {
    // A Linux thread name has at most 15 characters and a closing null, so 16 bytes hold any name.
    char before[16] = {};
    ASSERT_EQ(::pthread_getname_np(::pthread_self(), before, sizeof before), 0);
    auto connection = PulseConnection::make();
    char after[16] = {};
    ASSERT_EQ(::pthread_getname_np(::pthread_self(), after, sizeof after), 0);
    EXPECT_STREQ(after, before);
    // The loop's thread names itself once it runs.
    const auto loopThreads = [] {
        const auto names = threadNames();
        return std::count(names.begin(), names.end(), "velmor-pulse");
    };
    // The result is not checked here because the next line fails on zero as well as on two.
    test::waitUntil([&] { return loopThreads() > 0; }, 5s);
    EXPECT_EQ(loopThreads(), 1);
}

TEST(PulseConnectionTest, AServerThatCannotBeReachedIsSaidOnceAndItsReturnIsSaid) {
    // The connection dials a link that points nowhere until a server runs behind it.
    std::string pattern = (std::filesystem::temp_directory_path() / "velmor-pulse-link-XXXXXX").string();
    // mkdtemp replaces the X's inside the string itself, so pattern holds the real path only after
    // this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path folder = pattern;
    const auto link = folder / "native";
    auto connection = PulseConnection::make("unix:" + link.string(), 500ms);

    // Log lines can arrive from a thread other than the test's, so writing and counting both take
    // this lock.
    std::mutex linesMutex;
    std::vector<std::string> lines;
    support::captureLogLines([&](support::LogLevel, std::string_view, std::string_view line) {
        std::lock_guard guard(linesMutex);
        lines.emplace_back(line);
    });
    // Takes linesMutex itself, so it must not be called with that lock held: std::mutex is not
    // recursive.
    const auto count = [&](std::string_view start) {
        std::lock_guard guard(linesMutex);
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& line) { return line.starts_with(start); });
    };
    // A failed attempt may be worded in either of two ways, so the checks add the two counts: 1 +
    // 0 and 0 + 1 both mean it was said once.
    const std::string_view gone = "sound: the sound server cannot be reached";
    const std::string_view silent = "sound: the sound server did not answer";
    const std::string_view back = "sound: the sound server answers again";

    // Five failures in a row give one line: the connection reports the change of state, not the
    // attempt.
    for (int attempt = 0; attempt < 5; ++attempt) EXPECT_FALSE(connection->connect());
    EXPECT_EQ(count(gone) + count(silent), 1);

    std::string failure;
    auto server = velmor::testing::PulseServer::start(&failure);
    ASSERT_TRUE(server) << failure;
    // The link needs a bare path, so the five characters of "unix:" are cut: "unix:/a/native"
    // becomes "/a/native". The connection keeps dialling the same address, and the server appears
    // behind it.
    std::filesystem::create_symlink(server->address().substr(std::string_view("unix:").size()), link);
    EXPECT_TRUE(connection->connect());
    // The second call finds the server already answering and must not announce the return again.
    EXPECT_TRUE(connection->connect());
    EXPECT_EQ(count(back), 1);

    // Gone again: said once more.
    server.reset();
    // Three more failures add one line to the earlier one, hence 2 below, while the count of
    // returns stays at 1.
    for (int attempt = 0; attempt < 3; ++attempt) EXPECT_FALSE(connection->connect());
    support::captureLogLines(nullptr);
    EXPECT_EQ(count(gone) + count(silent), 2);
    EXPECT_EQ(count(back), 1);
    connection.reset();
    std::filesystem::remove_all(folder);
}

// A log-out ends the sound server: the private quiet output is not made then, and the one line that says the
// server cannot be reached is all the owner reads of it.
TEST_F(DesktopSoundTest, TheQuietOutputIsNotSaidToFailOnceTheSoundServerHasGone) {
    std::mutex linesMutex;
    std::vector<std::string> lines;
    support::captureLogLines([&](support::LogLevel, std::string_view, std::string_view line) {
        std::lock_guard guard(linesMutex);
        lines.emplace_back(line);
    });
    // The server has to be gone before ensure() runs, so that the failure comes from the lost
    // server and not from a refusal to make the sink.
    server.reset();
    EXPECT_FALSE(PulseQuietSink::ensure(*connection));
    support::captureLogLines(nullptr);
    std::lock_guard guard(linesMutex);
    // Searches for the words rather than a whole line, so any message about the quiet output fails
    // the test, however it is phrased.
    for (const auto& line : lines) EXPECT_EQ(line.find("quiet output"), std::string::npos) << line;
}

TEST_F(DesktopSoundTest, QuietKeepsTheDesktopUnheardAndRestoreBringsItBack) {
    auto tone = server->playTone("speakers");
    // The tone must be heard first; otherwise the silence checked later would prove nothing.
    ASSERT_TRUE(server->waitForLevel("speakers.monitor", test::loud, 5s));

    auto outputs = PulseSoundOutputs::make(connection);
    auto file = std::make_shared<video::sound::QuietRecordFile>(dataFolder());
    DesktopSound sound(outputs, file);
    sound.start();
    const int owner = 0;
    EXPECT_EQ(test::await(sound.quiet(&owner)), Outcome::quieted);
    // The record exists for as long as the quiet does, so that a later run can undo it if this one
    // dies.
    EXPECT_TRUE(std::filesystem::exists(file->path()));
    EXPECT_TRUE(outputs->isDiverting());

    // Silence on the speakers together with sound on the quiet sink's monitor shows that the
    // stream was moved and not stopped.
    EXPECT_TRUE(server->waitForLevel("speakers.monitor", test::silent, 30s));
    EXPECT_TRUE(server->waitForLevel(PulseQuietSink::monitor, test::loud, 30s));

    // A stream that starts while quiet goes the same way.
    auto second = server->playTone("speakers", 440);
    // Two inputs are the first tone and the new one; the wait allows for the new stream being
    // moved after it has started.
    EXPECT_TRUE(test::waitUntil([&] { return server->sinkInputsOn(PulseQuietSink::name).size() == 2; }, 5s));
    EXPECT_TRUE(server->sinkInputsOn("speakers").empty());
    EXPECT_TRUE(server->waitForLevel("speakers.monitor", test::silent, 30s));

    sound.restore(&owner);
    // Lets the restore finish before the state is read.
    sound.settle();
    EXPECT_FALSE(sound.isQuiet());
    EXPECT_TRUE(sound.quieted().empty());
    EXPECT_FALSE(std::filesystem::exists(file->path()));
    EXPECT_TRUE(server->sinkInputsOn(PulseQuietSink::name).empty());
    // Both streams are home again, including the one that began during the quiet and was on the
    // speakers for a moment at most.
    EXPECT_EQ(server->sinkInputsOn("speakers").size(), 2u);
    EXPECT_TRUE(server->waitForLevel("speakers.monitor", test::loud, 30s));
    EXPECT_FALSE(outputs->isDiverting());
}

TEST_F(DesktopSoundTest, OwnersAndTheStop) {
    auto tone = server->playTone("speakers");
    auto outputs = PulseSoundOutputs::make(connection);
    auto file = std::make_shared<video::sound::QuietRecordFile>(dataFolder());
    DesktopSound sound(outputs, file);
    sound.start();
    // Owners are told apart by address, not by value: both ints are 0 and still count as two
    // owners.
    const int first = 0;
    const int second = 0;
    EXPECT_EQ(test::await(sound.quiet(&first)), Outcome::quieted);
    EXPECT_EQ(test::await(sound.quiet(&second)), Outcome::quieted);  // the second owner takes over
    sound.restore(&first);                                             // no longer the owner: nothing
    // Gives the ignored restore time to do harm, if it were going to, before the quiet is checked.
    sound.settle();
    EXPECT_TRUE(sound.isQuiet());
    // Taking over changes the owner but adds no second entry for the same output.
    EXPECT_EQ(sound.quieted().size(), 1u);

    // Sets a status so that the check after restoreNow() can show that the stop clears it.
    sound.setStatus(video::sound::HostSoundStatus{true, true, true});
    EXPECT_TRUE(sound.status().has_value());
    EXPECT_TRUE(sound.restoreNow(1s));
    EXPECT_FALSE(sound.status().has_value());
    EXPECT_FALSE(sound.isQuiet());
    // A stream that started as the quiet began may be moved home a moment later.
    EXPECT_TRUE(test::waitUntil([&] { return server->sinkInputsOn(PulseQuietSink::name).empty(); }, 30s));
    // The tone must be back on the speakers and not merely gone from the quiet sink. On failure
    // the server's own lists of sinks and streams are printed.
    EXPECT_EQ(server->sinkInputsOn("speakers").size(), 1u)
        << server->pactl({"list", "short", "sinks"}).value_or("") << server->pactl({"list", "short", "sink-inputs"}).value_or("");
    // After the stop no quiet is made.
    EXPECT_EQ(test::await(sound.quiet(&first)), Outcome::unavailable);
    sound.settle();
    EXPECT_FALSE(sound.isQuiet());
    EXPECT_FALSE(std::filesystem::exists(file->path()));
}

TEST_F(DesktopSoundTest, ANewDefaultOutputTakesTheQuietAndTheOldOneIsHeardAgain) {
    // A null sink discards what it plays but still has a monitor, so a second output can be
    // listened to without hardware.
    ASSERT_TRUE(server->pactl({"load-module", "module-null-sink", "sink_name=headphones", "rate=48000", "channels=2"}));
    auto speakersTone = server->playTone("speakers");
    auto headphonesTone = server->playTone("headphones", 440);
    ASSERT_TRUE(server->waitForLevel("speakers.monitor", test::loud, 5s));
    ASSERT_TRUE(server->waitForLevel("headphones.monitor", test::loud, 5s));

    auto outputs = PulseSoundOutputs::make(connection);
    auto file = std::make_shared<video::sound::QuietRecordFile>(dataFolder());
    // The platform is passed here because the default is changed from outside with pactl and the
    // test never tells the service; it has to notice by itself.
    DesktopSound sound(outputs, file, DesktopSound::pulsePlatform(connection, file));
    sound.start();
    sound.settle();
    const int owner = 0;
    ASSERT_EQ(test::await(sound.quiet(&owner)), Outcome::quieted);
    ASSERT_TRUE(server->waitForLevel("speakers.monitor", test::silent, 30s));

    std::vector<std::string> lines;
    std::mutex linesMutex;
    support::captureLogLines([&](support::LogLevel, std::string_view, std::string_view line) {
        std::lock_guard guard(linesMutex);
        lines.emplace_back(line);
    });
    ASSERT_TRUE(server->pactl({"set-default-sink", "headphones"}));
    // The log line marks the end of the move. Calling settle() straight after pactl could return
    // before the service had heard of the change.
    const bool moved = test::waitUntil(
        [&] {
            std::lock_guard guard(linesMutex);
            return std::count(lines.begin(), lines.end(),
                              "sound: this computer plays through another output; the quiet moved with it") == 1;
        },
        5s);
    support::captureLogLines(nullptr);
    EXPECT_TRUE(moved);
    sound.settle();
    EXPECT_TRUE(server->waitForLevel("headphones.monitor", test::silent, 30s));
    EXPECT_TRUE(server->waitForLevel("speakers.monitor", test::loud, 30s));
    // One entry, not two: the record of the speakers is replaced by that of the headphones.
    ASSERT_EQ(sound.quieted().size(), 1u);
    EXPECT_EQ(sound.quieted().front().output, "headphones");

    sound.restore(&owner);
    sound.settle();
    EXPECT_TRUE(server->waitForLevel("headphones.monitor", test::loud, 30s));
    EXPECT_TRUE(sound.quieted().empty());
}

TEST_F(DesktopSoundTest, RestoreNowAgainstAServerThatDoesNotAnswerReturnsInTimeAndTheNextStartPutsBack) {
    auto tone = server->playTone("speakers");
    ASSERT_TRUE(server->waitForLevel("speakers.monitor", test::loud, 5s));
    // Made outside the block so that the file outlives the first service and the second one reads
    // the same record.
    auto file = std::make_shared<video::sound::QuietRecordFile>(dataFolder());
    {
        auto outputs = PulseSoundOutputs::make(connection);
        DesktopSound sound(outputs, file);
        sound.start();
        const int owner = 0;
        ASSERT_EQ(test::await(sound.quiet(&owner)), Outcome::quieted);
        ASSERT_TRUE(server->waitForLevel("speakers.monitor", test::silent, 30s));

        std::vector<std::string> lines;
        support::captureLogLines([&](support::LogLevel, std::string_view, std::string_view line) {
            lines.emplace_back(line);
        });
        // A paused server still exists but does not answer, so calls to it wait instead of failing
        // at once.
        server->pause();
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(sound.restoreNow(300ms));
        // The limit is 300 ms; the other 700 ms are slack for a slow machine, well short of a real
        // hang.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
        support::captureLogLines(nullptr);
        EXPECT_NE(std::find(lines.begin(), lines.end(),
                            "sound: this computer's output did not answer in time; it is put back at the next launch"),
                  lines.end());
        // The service's thread still waits on the server; it gives up within its time limit.
    }
    server->resume();
    // The failed put-back must leave the record, since the next start has nothing else to work
    // from.
    EXPECT_TRUE(std::filesystem::exists(file->path()));

    // A fresh connection stands for the relaunched program, which shares nothing with the earlier
    // run but the folder and the server.
    auto again = PulseConnection::make(server->address());
    DesktopSound next(PulseSoundOutputs::make(again), file);
    std::vector<std::string> lines;
    support::captureLogLines([&](support::LogLevel, std::string_view, std::string_view line) { lines.emplace_back(line); });
    next.start();
    next.settle();
    support::captureLogLines(nullptr);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "sound: put this computer's output back after an earlier run left it muted"),
              lines.end());
    EXPECT_TRUE(next.quieted().empty());
    EXPECT_FALSE(std::filesystem::exists(file->path()));
    EXPECT_TRUE(server->waitForLevel("speakers.monitor", test::loud, 30s));
}

}  // namespace
}  // namespace velmor::hostsound

namespace velmor::hostsound {
namespace {

using namespace std::chrono_literals;

// A host stand-in (another process) that quiets and is then killed.
class CrashTest : public test::SoundServerTest {
  protected:
    // Starts the child with its output sent to a file and returns once the first line there is
    // "quieted". With watched false the child gets --no-watchdog, so nothing puts the sound back
    // after its death. The caller owns the process and decides when it is killed.
    std::unique_ptr<velmor::testing::ChildProcess> quietingChild(bool watched) {
        const auto said = server->folder() / "child.out";
        std::vector<std::string> arguments{VELMOR_SOUND_TEST_CHILD, dataFolder().string()};
        if (!watched) {
            arguments.emplace_back("--no-watchdog");
        }
        auto child = velmor::testing::ChildProcess::spawn(arguments, {server->environment()}, std::nullopt, said);
        const bool quieted = test::waitUntil(
            [&] {
                // Opened anew on each try, so reading starts at the top; a missing file or a
                // half-written line just means another try.
                std::ifstream in(said);
                std::string line;
                return std::getline(in, line) && line == "quieted";
            },
            10s);
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be
        // used in a function that returns one.
        EXPECT_TRUE(quieted);
        return child;
    }
};

TEST_F(CrashTest, TheWatchdogPutsTheSoundBackWhenTheHostDies) {
    auto tone = server->playTone("speakers");
    ASSERT_TRUE(server->waitForLevel("speakers.monitor", test::loud, 5s));
    auto child = quietingChild(true);
    ASSERT_TRUE(server->waitForLevel("speakers.monitor", test::silent, 30s));

    // SIGKILL cannot be caught, so no destructor or handler in the child runs and the put-back is
    // left to the watchdog.
    child->signal(SIGKILL);
    ASSERT_TRUE(child->waitForExit(5s));
    // How soon is measured in the benchmarks; here only that the watchdog, not a later start, brings it back.
    const auto heard = server->waitForLevel("speakers.monitor", test::loud, 20s, 50);
    // Adds the child's output to the report before the ASSERT below ends the test.
    if (!heard) {
        std::ifstream said(server->folder() / "child.out");
        std::stringstream text;
        text << said.rdbuf();
        ADD_FAILURE() << "quiet sink still there: " << server->hasSink(PulseQuietSink::name)
                      << "; the host and its watchdog said:\n"
                      << text.str();
    }
    ASSERT_TRUE(heard) << "the watchdog did not bring the tone back";
    EXPECT_FALSE(server->hasSink(PulseQuietSink::name));

    // The record the crashed run left is consumed by the next start without a change.
    auto file = std::make_shared<video::sound::QuietRecordFile>(dataFolder());
    // The sound is already back, so this start has only the leftover record to clear and the one
    // stream must stay on the speakers.
    DesktopSound next(PulseSoundOutputs::make(connection), file, DesktopSound::pulsePlatform(connection, file));
    next.start();
    next.settle();
    EXPECT_TRUE(next.quieted().empty());
    EXPECT_FALSE(std::filesystem::exists(file->path()));
    EXPECT_EQ(server->sinkInputsOn("speakers").size(), 1u);
}

TEST_F(CrashTest, WithoutTheWatchdogTheNextStartPutsBackEvenWhenMadeWhileTheOpenerStillRan) {
    auto tone = server->playTone("speakers");
    ASSERT_TRUE(server->waitForLevel("speakers.monitor", test::loud, 5s));
    auto child = quietingChild(false);
    ASSERT_TRUE(server->waitForLevel("speakers.monitor", test::silent, 30s));

    // A relaunched copy is made while the copy that opened it still runs and holds the record...
    auto file = std::make_shared<video::sound::QuietRecordFile>(dataFolder());
    // Confirms the overlap this test is about: the child is alive and holds the record while the
    // next service is constructed.
    ASSERT_TRUE(file->isHeldByAnotherCopy());
    DesktopSound next(PulseSoundOutputs::make(connection), file, DesktopSound::pulsePlatform(connection, file));
    // ...which then ends without putting the sound back.
    child->signal(SIGKILL);
    ASSERT_TRUE(child->waitForExit(5s));
    // Still silent after the death, so the tone heard further down can be credited to
    // next.start().
    EXPECT_TRUE(server->waitForLevel("speakers.monitor", test::silent, 30s));

    std::vector<std::string> lines;
    support::captureLogLines([&](support::LogLevel, std::string_view, std::string_view line) { lines.emplace_back(line); });
    next.start();  // after the wait for the opener
    next.settle();
    support::captureLogLines(nullptr);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "sound: put this computer's output back after an earlier run left it muted"),
              lines.end());
    EXPECT_TRUE(server->waitForLevel("speakers.monitor", test::loud, 30s));
    EXPECT_FALSE(std::filesystem::exists(file->path()));
    // Nothing is left on the quiet sink, and a quiet sink without a record goes at start.
    EXPECT_FALSE(server->hasSink(PulseQuietSink::name));
}

TEST_F(CrashTest, AQuietSinkWithoutARecordIsRemovedAtStart) {
    // Loads the sink with the service's own module and arguments but writes no record, as if the
    // record had been lost.
    ASSERT_TRUE(server->pactl({"load-module", PulseQuietSink::module, PulseQuietSink::arguments}));
    auto tone = server->playTone(PulseQuietSink::name);
    // A stream has to be on the sink before the start, or its return to the speakers could not be
    // shown.
    ASSERT_TRUE(test::waitUntil([&] { return server->sinkInputsOn(PulseQuietSink::name).size() == 1; }, 5s));
    auto file = std::make_shared<video::sound::QuietRecordFile>(dataFolder());
    DesktopSound sound(PulseSoundOutputs::make(connection), file, DesktopSound::pulsePlatform(connection, file));
    sound.start();
    sound.settle();
    EXPECT_FALSE(server->hasSink(PulseQuietSink::name));
    // Removing the sink must not end the stream: it goes on playing, now on the speakers.
    EXPECT_TRUE(server->waitForLevel("speakers.monitor", test::loud, 30s));
}

}  // namespace
}  // namespace velmor::hostsound
