/*
 * Plays real tones on a PulseAudio server started for each test and checks that quieting moves the
 * playing streams to a second sink, and that restoring moves them back. Each test hands MacSound
 * the outputs and a record file, calls start(), then quiet() with an owner. The record exists
 * while the output is quiet and is gone once it is put back, which is how a later launch finds out
 * what an earlier one left behind. restore() gives nothing to wait for, so settle() comes before
 * the checks that follow it.
 */
#include "apps/host/sound/mac_sound.hpp"

#include <filesystem>
#include <fstream>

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
using Outcome = MacSound::Outcome;

class MacSoundTest : public test::SoundServerTest {};

TEST_F(MacSoundTest, QuietKeepsTheDesktopUnheardAndRestoreBringsItBack) {
    auto tone = server->playTone("speakers");
    // Without a tone known to be audible first, the later check for silence could pass on a tone
    // that had not started yet.
    ASSERT_TRUE(server->waitForLevel("speakers.monitor", test::loud, 5s));

    auto outputs = PulseSoundOutputs::make(connection);
    auto file = std::make_shared<video::sound::QuietRecordFile>(dataFolder());
    MacSound sound(outputs, file);
    sound.start();
    // The owner is told by address; the value stored here plays no part.
    const int owner = 0;
    EXPECT_EQ(test::await(sound.quiet(&owner)), Outcome::quieted);
    EXPECT_TRUE(std::filesystem::exists(file->path()));
    EXPECT_TRUE(outputs->isDiverting());

    EXPECT_TRUE(server->waitForLevel("speakers.monitor", test::silent, 3s));
    // The tone still plays, but into the quiet sink: silence on the speakers alone would also fit
    // a stream that had died.
    EXPECT_TRUE(server->waitForLevel(PulseQuietSink::monitor, test::loud, 3s));

    // A stream that starts while quiet goes the same way.
    auto second = server->playTone("speakers", 440);
    EXPECT_TRUE(test::waitUntil([&] { return server->sinkInputsOn(PulseQuietSink::name).size() == 2; }, 5s));
    EXPECT_TRUE(server->sinkInputsOn("speakers").empty());
    EXPECT_TRUE(server->waitForLevel("speakers.monitor", test::silent, 3s));

    sound.restore(&owner);
    sound.settle();
    EXPECT_FALSE(sound.isQuiet());
    EXPECT_TRUE(sound.quieted().empty());
    EXPECT_FALSE(std::filesystem::exists(file->path()));
    EXPECT_TRUE(server->sinkInputsOn(PulseQuietSink::name).empty());
    // Both streams return, the one that was moved and the one that started during the quiet.
    EXPECT_EQ(server->sinkInputsOn("speakers").size(), 2u);
    EXPECT_TRUE(server->waitForLevel("speakers.monitor", test::loud, 3s));
    EXPECT_FALSE(outputs->isDiverting());
}

TEST_F(MacSoundTest, OwnersAndTheStop) {
    auto tone = server->playTone("speakers");
    auto outputs = PulseSoundOutputs::make(connection);
    auto file = std::make_shared<video::sound::QuietRecordFile>(dataFolder());
    MacSound sound(outputs, file);
    sound.start();
    // Both hold 0, so only their addresses tell the two owners apart.
    const int first = 0;
    const int second = 0;
    EXPECT_EQ(test::await(sound.quiet(&first)), Outcome::quieted);
    EXPECT_EQ(test::await(sound.quiet(&second)), Outcome::quieted);  // the second owner takes over
    sound.restore(&first);                                             // no longer the owner: nothing
    sound.settle();
    EXPECT_TRUE(sound.isQuiet());
    // Taking over adds no second entry: one output was quieted, by whichever owner.
    EXPECT_EQ(sound.quieted().size(), 1u);

    EXPECT_TRUE(sound.restoreNow(1s));
    EXPECT_FALSE(sound.isQuiet());
    EXPECT_TRUE(server->sinkInputsOn(PulseQuietSink::name).empty());
    // After the stop no quiet is made.
    EXPECT_EQ(test::await(sound.quiet(&first)), Outcome::unavailable);
    sound.settle();
    EXPECT_FALSE(sound.isQuiet());
    EXPECT_FALSE(std::filesystem::exists(file->path()));
}

TEST_F(MacSoundTest, RestoreNowAgainstAServerThatDoesNotAnswerReturnsInTimeAndTheNextStartPutsBack) {
    auto tone = server->playTone("speakers");
    ASSERT_TRUE(server->waitForLevel("speakers.monitor", test::loud, 5s));
    // Shared by both services below, so the second one reads the record the first one leaves.
    auto file = std::make_shared<video::sound::QuietRecordFile>(dataFolder());
    {
        auto outputs = PulseSoundOutputs::make(connection);
        MacSound sound(outputs, file);
        sound.start();
        const int owner = 0;
        ASSERT_EQ(test::await(sound.quiet(&owner)), Outcome::quieted);
        ASSERT_TRUE(server->waitForLevel("speakers.monitor", test::silent, 3s));

        std::vector<std::string> lines;
        support::captureLogLines([&](support::LogLevel, std::string_view, std::string_view line) {
            lines.emplace_back(line);
        });
        // Paused only after the quiet is confirmed, so the restore is the request that goes
        // unanswered.
        server->pause();
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(sound.restoreNow(300ms));
        // The limit given is 300 ms; the bound of 1 s leaves 700 ms for a slow machine.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
        // The handler refers to the local `lines`, so it has to be taken off before this block
        // ends.
        support::captureLogLines(nullptr);
        EXPECT_NE(std::find(lines.begin(), lines.end(),
                            "sound: this computer's output did not answer in time; it is put back at the next launch"),
                  lines.end());
        // The service's thread still waits on the server; it gives up within its time limit.
    }
    server->resume();
    EXPECT_TRUE(std::filesystem::exists(file->path()));

    // A fresh connection stands for the next launch; the fixture's own went through the pause.
    auto again = PulseConnection::make(server->address());
    MacSound next(PulseSoundOutputs::make(again), file);
    std::vector<std::string> lines;
    // Set before start(), since the line about the earlier run is expected from start() or the
    // work it begins.
    support::captureLogLines([&](support::LogLevel, std::string_view, std::string_view line) { lines.emplace_back(line); });
    next.start();
    next.settle();
    support::captureLogLines(nullptr);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "sound: put this computer's output back after an earlier run left it muted"),
              lines.end());
    EXPECT_TRUE(next.quieted().empty());
    EXPECT_FALSE(std::filesystem::exists(file->path()));
    EXPECT_TRUE(server->waitForLevel("speakers.monitor", test::loud, 3s));
}

}  // namespace
}  // namespace velmor::hostsound
