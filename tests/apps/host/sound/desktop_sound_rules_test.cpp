/*
 * Runs DesktopSound over a table of two outputs held in memory, with no sound server. A test
 * quiets first, then edits the table to make an output refuse or to switch the default, and calls
 * settle() before it reads the mutes back. The address of a local int is the owner that quiet()
 * and restore() share.
 */
#include "apps/host/sound/desktop_sound.hpp"

#include <algorithm>
#include <mutex>

#include <gtest/gtest.h>

#include "tests/apps/host/sound/sound_fixture.hpp"
#include "tests/video/sound/in_memory_outputs.hpp"

namespace velmor::hostsound {
namespace {

using namespace std::chrono_literals;
using video::sound::test::InMemoryOutputs;
using video::sound::test::OutputTable;

// The service's rules over outputs kept in memory.
class DesktopSoundRulesTest : public ::testing::Test {
  protected:
    // Index 0 is the default until a test sets defaultIndex, so quiet() mutes the speakers.
    DesktopSoundRulesTest() {
        InMemoryOutputs::name(table, 0, "speakers");
        InMemoryOutputs::name(table, 1, "headphones");
    }
    // Comes before outputs, which is built from it; both work on the same table, so mutes made by
    // the service show here.
    OutputTable table;
    std::shared_ptr<InMemoryOutputs> outputs = std::make_shared<InMemoryOutputs>(table);
    std::shared_ptr<video::sound::InMemoryQuietRecords> records = std::make_shared<video::sound::InMemoryQuietRecords>();
};

TEST_F(DesktopSoundRulesTest, AFailedPutBackIsRetriedAboutEverySecondWhileRecordsRemain) {
    DesktopSound sound(outputs, records);
    sound.start();
    const int owner = 0;
    ASSERT_EQ(test::await(sound.quiet(&owner)), DesktopSound::Outcome::quieted);
    ASSERT_TRUE(table.outputs[0].muted);

    table.outputs[0].muteSettable = false;  // the output does not answer for now
    sound.restore(&owner);
    sound.settle();
    // The refused put-back keeps its entry, which is what a later retry works from.
    EXPECT_EQ(sound.quieted().size(), 1u);
    EXPECT_TRUE(table.outputs[0].muted);

    sound.settle();
    table.outputs[0].muteSettable = true;  // it answers again
    // Nothing calls the service in this wait, so the unmute has to come from its own retry.
    EXPECT_TRUE(test::waitUntil([&] { return sound.quieted().empty(); }, 30s));
    EXPECT_FALSE(table.outputs[0].muted);
    EXPECT_TRUE(records->records.empty());
}

TEST_F(DesktopSoundRulesTest, AfterAWakeTheQuietFollowsTheDefaultOutput) {
    DesktopSound sound(outputs, records);
    sound.start();
    const int owner = 0;
    ASSERT_EQ(test::await(sound.quiet(&owner)), DesktopSound::Outcome::quieted);
    std::vector<std::string> lines;
    std::mutex linesMutex;
    support::captureLogLines([&](support::LogLevel, std::string_view, std::string_view line) {
        std::lock_guard guard(linesMutex);
        lines.emplace_back(line);
    });
    sound.settle();
    table.defaultIndex = 1;
    sound.defaultOutputMayHaveChanged();
    sound.settle();
    support::captureLogLines(nullptr);
    EXPECT_FALSE(table.outputs[0].muted);
    EXPECT_TRUE(table.outputs[1].muted);
    ASSERT_EQ(sound.quieted().size(), 1u);
    EXPECT_EQ(sound.quieted().front().output, "headphones");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "sound: this computer plays through another output; the quiet moved with it"), 1);
    // No settle() follows: once restoreNow() returns true, the mute must already be off.
    EXPECT_TRUE(sound.restoreNow(1s));
    EXPECT_FALSE(table.outputs[1].muted);
}

}  // namespace
}  // namespace velmor::hostsound
