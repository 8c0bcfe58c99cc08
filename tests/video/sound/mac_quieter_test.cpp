/*
 * Checks how the quieter silences the default output, by mute, by volume or by moving streams
 * away, and later undoes only its own change. quiet() stores a record before it touches the
 * output, restore() uses the records to put outputs back if they are still as it left them, and
 * recover() does this for records left by an earlier run. The outputs and the record store outlive
 * each quieter, so making another one over them acts as a restart. Tests write to the table
 * directly to play the user or the hardware.
 */
#include "kit/video/sound/mac_quieter.hpp"

#include <gtest/gtest.h>

#include "tests/video/sound/in_memory_outputs.hpp"

namespace velmor::video::sound {
namespace {

using Outcome = MacQuieter::Outcome;
using Method = QuietedOutput::Method;
using test::InMemoryOutputs;
using test::OutputTable;

// A fixed time in seconds; record ages in the tests are offsets from it.
constexpr double now = 1'800'000'000;

class MacQuieterTest : public testing::Test {
protected:
    // The device keeps a reference to the table, so table must stay declared before it.
    MacQuieterTest() : device(table) {
        InMemoryOutputs::name(table, 0, "speakers");
        InMemoryOutputs::name(table, 1, "headphones");
        table.outputs[1].volume = 0.8f;
    }
    // Each quieter loads whatever the store holds when it is made, so tests fill store.records
    // first. The clock is read through this at each call, so changing it also affects existing
    // quieters.
    MacQuieter make() {
        return MacQuieter(device, store, [this] { return clock; });
    }

    OutputTable table;
    InMemoryOutputs device;
    InMemoryQuietRecords store;
    double clock = now;
};

TEST_F(MacQuieterTest, MutesAndRestores) {
    auto quieter = make();
    EXPECT_EQ(quieter.quiet(), Outcome::quieted);
    EXPECT_TRUE(table.outputs[0].muted);
    // The fields are output, method, earlier volume, time and moved streams. A mute needs no
    // earlier volume, since its undo is simply to unmute.
    EXPECT_EQ(quieter.quieted(), (std::vector<QuietedOutput>{{"speakers", Method::mute, {}, now, {}}}));
    EXPECT_EQ(store.records, quieter.quieted());
    // Twice: nothing changes and one record stays.
    EXPECT_EQ(quieter.quiet(), Outcome::quieted);
    EXPECT_EQ(table.setMutedCalls, 1);
    EXPECT_EQ(quieter.quieted().size(), 1u);

    quieter.restore();
    EXPECT_FALSE(table.outputs[0].muted);
    EXPECT_FALSE(quieter.isQuiet());
    EXPECT_TRUE(quieter.quieted().empty());
    EXPECT_TRUE(store.records.empty());
}

TEST_F(MacQuieterTest, RecordIsStoredBeforeTheChange) {
    auto quieter = make();
    std::vector<QuietedOutput> storedAtChange;
    // Captures the store just before the mute is applied. If the record came after the change, a
    // crash between the two would leave the output muted with nothing to say who did it.
    device.beforeChange = [&] { storedAtChange = store.records; };
    quieter.quiet();
    ASSERT_EQ(storedAtChange.size(), 1u);
    EXPECT_EQ(storedAtChange[0].output, "speakers");
}

TEST_F(MacQuieterTest, VolumeWhenMuteCannotBeSet) {
    // The fake then answers nullopt for the mute state, so the quieter falls back to volume: 0.5
    // is recorded, 0 is set, and restore writes 0.5 back.
    table.outputs[0].muteSettable = false;
    auto quieter = make();
    EXPECT_EQ(quieter.quiet(), Outcome::quieted);
    EXPECT_EQ(table.outputs[0].volume, 0.0f);
    EXPECT_EQ(quieter.quieted(), (std::vector<QuietedOutput>{{"speakers", Method::volume, 0.5f, now, {}}}));
    quieter.restore();
    EXPECT_EQ(table.outputs[0].volume, 0.5f);
    EXPECT_TRUE(quieter.quieted().empty());
}

TEST_F(MacQuieterTest, Outcomes) {
    // Each case alters a new table with one named output, so no case inherits state from another.
    struct Case {
        const char* name;
        std::function<void(OutputTable&)> setUp;
        Outcome outcome;
        std::size_t records;
    };
    // An output the user has already silenced gets no record, because a later restore would
    // otherwise turn on sound that the user had turned off. Clearing muteReadable steers a case to
    // the volume path.
    const Case cases[] = {
        {"already muted by the user", [](auto& t) { t.outputs[0].muted = true; }, Outcome::alreadyQuiet, 0},
        {"volume already 0", [](auto& t) { t.outputs[0].muteReadable = false; t.outputs[0].volume = 0; },
         Outcome::alreadyQuiet, 0},
        {"no default output", [](auto& t) { t.defaultIndex = -1; }, Outcome::unavailable, 0},
        {"no mute, no volume", [](auto& t) { t.outputs[0].muteReadable = false; t.outputs[0].hasVolume = false; },
         Outcome::unavailable, 0},
        {"volume refused", [](auto& t) { t.outputs[0].muteReadable = false; t.outputs[0].volumeSettable = false; },
         Outcome::unavailable, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OutputTable fresh;
        InMemoryOutputs::name(fresh, 0, "speakers");
        c.setUp(fresh);
        InMemoryOutputs outputs(fresh);
        InMemoryQuietRecords records;
        MacQuieter quieter(outputs, records, [] { return now; });
        EXPECT_EQ(quieter.quiet(), c.outcome);
        // This tells whether quiet was requested, not whether it worked, so it is true even when
        // the outcome is unavailable.
        EXPECT_TRUE(quieter.isQuiet());
        EXPECT_EQ(quieter.quieted().size(), c.records);
        EXPECT_EQ(records.records.size(), c.records);
    }
}

TEST_F(MacQuieterTest, FailedMuteLeavesNoRecord) {
    struct FailingMute : InMemoryOutputs {
        using InMemoryOutputs::InMemoryOutputs;
        // Reading the mute state still works, so the quieter gets as far as storing its record
        // before the change is refused.
        bool setMuted(bool, const std::string&) override { return false; }
    } failing(table);
    MacQuieter quieter(failing, store, [] { return now; });
    EXPECT_EQ(quieter.quiet(), Outcome::unavailable);
    EXPECT_TRUE(quieter.quieted().empty());
    EXPECT_TRUE(store.records.empty());
    // Checking only the final empty store would not show that a record had been written and then
    // withdrawn.
    EXPECT_GE(store.saves, 2);  // saved before the change, then forgotten
}

TEST_F(MacQuieterTest, UnsavableRecordMeansNoChange) {
    struct BrokenStore : QuietMacRecordStoring {
        std::vector<QuietedOutput> load() override { return {}; }
        // A change that could not be undone after a crash must not be made, so a failed save ends
        // the attempt before the output is touched. The exception becomes an outcome and does not
        // reach the caller.
        void save(const std::vector<QuietedOutput>&) override { throw std::runtime_error("disk full"); }
    } broken;
    MacQuieter quieter(device, broken, [] { return now; });
    EXPECT_EQ(quieter.quiet(), Outcome::unavailable);
    EXPECT_FALSE(table.outputs[0].muted);
    EXPECT_EQ(table.setMutedCalls, 0);
}

TEST_F(MacQuieterTest, UserChangesWin) {
    {
        auto quieter = make();
        quieter.quiet();
        table.outputs[0].muted = false;  // the user unmuted
        table.outputs[0].volume = 0.9f;
        quieter.restore();
        EXPECT_FALSE(table.outputs[0].muted);
        // The one call is the original mute. Restore saw that the output was no longer muted, left
        // it alone and dropped the record.
        EXPECT_EQ(table.setMutedCalls, 1);
        EXPECT_TRUE(quieter.quieted().empty());
    }
    {
        table.outputs[0].muteReadable = false;
        table.outputs[0].volume = 0.5f;
        auto quieter = make();
        quieter.quiet();
        // The quieter had set 0, so any other value shows that someone has changed it since, and
        // the recorded 0.5 must not overwrite it.
        table.outputs[0].volume = 0.3f;  // the user turned it up
        quieter.restore();
        EXPECT_EQ(table.outputs[0].volume, 0.3f);
        EXPECT_TRUE(quieter.quieted().empty());
    }
}

TEST_F(MacQuieterTest, UnreadableOutputKeepsItsRecordForLater) {
    auto quieter = make();
    quieter.quiet();
    // The state of an absent output can't be read, so restore can't tell whether its change still
    // stands and keeps the record.
    table.outputs[0].exists = false;
    quieter.restore();
    EXPECT_EQ(quieter.quieted().size(), 1u);
    table.outputs[0].exists = true;
    // Restoring again while no longer quiet retries the records that were left over.
    quieter.restore();
    EXPECT_TRUE(quieter.quieted().empty());
    EXPECT_FALSE(table.outputs[0].muted);
}

TEST_F(MacQuieterTest, FollowsTheDefaultOutput) {
    auto quieter = make();
    quieter.quiet();
    table.defaultIndex = 1;
    // The old default is put back and the new one silenced, which leaves a single record, for the
    // headphones.
    EXPECT_EQ(quieter.defaultOutputChanged(), Outcome::quieted);
    EXPECT_FALSE(table.outputs[0].muted);
    EXPECT_TRUE(table.outputs[1].muted);
    EXPECT_EQ(quieter.quieted(), (std::vector<QuietedOutput>{{"headphones", Method::mute, {}, now, {}}}));
    // Not quiet: a change of default only puts things back.
    quieter.restore();
    table.defaultIndex = 0;
    // An empty result means that no output was to be silenced, unlike unavailable, which reports a
    // failed attempt.
    EXPECT_EQ(quieter.defaultOutputChanged(), std::nullopt);
    EXPECT_FALSE(table.outputs[0].muted);
}

TEST_F(MacQuieterTest, KeepsAtMostEightRecords) {
    // Outputs whose put-back fails pile up; the ninth record pushes out the oldest.
    std::vector<QuietedOutput> stuck;
    // None of these outputs exists in the table, so nothing can be put back and the records stay.
    for (int i = 0; i < 8; ++i) {
        stuck.push_back({"gone-" + std::to_string(i), Method::mute, {}, now - 100 + i, {}});
    }
    store.records = stuck;
    auto quieter = make();
    EXPECT_EQ(quieter.quieted().size(), 8u);
    EXPECT_EQ(quieter.quiet(), Outcome::quieted);
    ASSERT_EQ(quieter.quieted().size(), 8u);
    // Records are kept oldest first: adding speakers as the ninth removes gone-0.
    EXPECT_EQ(quieter.quieted().front().output, "gone-1");
    EXPECT_EQ(quieter.quieted().back().output, "speakers");
}

TEST_F(MacQuieterTest, LoadingDropsInvalidRecordsAndKeepsTheNewestEight) {
    store.records = {
        {"a", Method::volume, {}, now, {}},     // volume without a volume
        {"b", Method::volume, 1.5f, now, {}},   // volume above 1
        {"", Method::mute, {}, now, {}},        // empty output
        {"c\n", Method::mute, {}, now, {}},     // control character
        {"d", Method::mute, 0.5f, now, {}},     // mute with a volume
        {"e", Method::volume, 0.25f, now, {}},  // kept
    };
    // With "e" there are ten valid records. The newest eight are m1 to m8, so "e" and m0 fall out;
    // the times are all equal, so position decides.
    for (int i = 0; i < 9; ++i) {
        store.records.push_back({"m" + std::to_string(i), Method::mute, {}, now, {}});
    }
    auto quieter = make();
    ASSERT_EQ(quieter.quieted().size(), 8u);
    EXPECT_EQ(quieter.quieted().front().output, "m1");
    // Making a quieter only reads; the store and the outputs stay untouched until a later call.
    EXPECT_EQ(store.saves, 0);  // nothing written back
    EXPECT_EQ(table.setMutedCalls, 0);
}

TEST_F(MacQuieterTest, RecoveryPutsBackRecentRecordsOnly) {
    table.outputs[0].muted = true;
    table.outputs[1].muted = true;
    // The last three outputs are all missing from the table, so only time separates them: a record
    // from the future or without a time is dropped, while a minute-old one is kept.
    store.records = {
        {"speakers", Method::mute, {}, now - 13 * 3600, {}},  // too old: dropped, left alone
        {"headphones", Method::mute, {}, now - 60, {}},        // put back
        {"unplugged", Method::mute, {}, now - 60, {}},         // no such output now: kept for its return
        {"future", Method::mute, {}, now + 61, {}},
        {"untimed", Method::mute, {}, {}, {}},
    };
    auto quieter = make();
    quieter.recover();
    EXPECT_TRUE(table.outputs[0].muted);
    // Thirteen hours is past the limit, so the speakers stay muted, since by then the mute may be
    // the user's own.
    EXPECT_FALSE(table.outputs[1].muted);
    ASSERT_EQ(quieter.quieted().size(), 1u);
    EXPECT_EQ(quieter.quieted().front().output, "unplugged");
    EXPECT_EQ(store.records, quieter.quieted());
}

TEST_F(MacQuieterTest, AnOutputUnpluggedAtRecoveryIsPutBackWhenItReturns) {
    table.outputs[1].muted = true;
    table.outputs[1].exists = false;
    store.records = {{"headphones", Method::mute, {}, now - 60, {}}};
    auto quieter = make();
    quieter.recover();
    EXPECT_EQ(quieter.quieted().size(), 1u);
    EXPECT_EQ(store.records.size(), 1u);

    table.outputs[1].exists = true;  // plugged back, still muted by the crashed run
    // The record is now 3660 s old, well within the limit, so the second recovery still acts on
    // it.
    clock = now + 3600;
    auto next = make();  // the next start
    next.recover();
    EXPECT_FALSE(table.outputs[1].muted);
    EXPECT_TRUE(next.quieted().empty());
    EXPECT_TRUE(store.records.empty());

    // Past the 12 h limit a record is dropped without touching the output.
    table.outputs[1].muted = true;
    table.outputs[1].exists = false;
    store.records = {{"headphones", Method::mute, {}, now - 60, {}}};
    clock = now + 13 * 3600;
    auto late = make();
    late.recover();
    EXPECT_TRUE(late.quieted().empty());
    table.outputs[1].exists = true;
    // The output stays muted because its record is gone and nothing is left to put back.
    EXPECT_TRUE(table.outputs[1].muted);
}

TEST_F(MacQuieterTest, RecoveryWaitsWhileQuiet) {
    store.records = {{"headphones", Method::mute, {}, now, {}}};
    table.outputs[1].muted = true;
    auto quieter = make();
    quieter.quiet();
    // The record is recent and its output present, so recovery would unmute the headphones if the
    // quieter were not quiet at the time.
    quieter.recover();
    EXPECT_TRUE(table.outputs[1].muted);
}

TEST_F(MacQuieterTest, MovesStreamsWhereThePlatformCan) {
    // Where streams can be moved, that is chosen over mute, although the mute could be set here.
    table.outputs[0].movesStreams = true;
    table.outputs[0].streamsPlaying = 2;
    auto quieter = make();
    EXPECT_EQ(quieter.quiet(), Outcome::quieted);
    EXPECT_FALSE(table.outputs[0].muted);  // muting would silence the captured sound too
    EXPECT_EQ(table.outputs[0].streamsAway, 2);
    EXPECT_EQ(quieter.quieted(), (std::vector<QuietedOutput>{{"speakers", Method::move, {}, now, {"1", "2"}}}));
    quieter.restore();
    EXPECT_EQ(table.outputs[0].streamsAway, 0);
    EXPECT_EQ(table.outputs[0].streamsPlaying, 2);
    EXPECT_TRUE(quieter.quieted().empty());

    // A stream the user moved elsewhere meanwhile stays where the user put it.
    table.outputs[0].streamsPlaying = 2;
    quieter.quiet();
    // Both streams were moved, but now only stream 1 counts as away. Restore asks which of its
    // recorded streams are still away, gets {"1"} and moves just that one, so playing goes from 0
    // to 1.
    table.outputs[0].streamsAway = 1;
    quieter.restore();
    EXPECT_EQ(table.outputs[0].streamsPlaying, 1);
    EXPECT_TRUE(quieter.quieted().empty());

    // Muted by the user already: nothing to move.
    table.outputs[0].muted = true;
    // The user's mute is checked before any stream is moved, so the one playing stream stays where
    // it is.
    EXPECT_EQ(quieter.quiet(), Outcome::alreadyQuiet);
    EXPECT_EQ(table.outputs[0].streamsAway, 0);
    EXPECT_TRUE(quieter.quieted().empty());
}

TEST_F(MacQuieterTest, FailedMoveLeavesNoRecord) {
    struct FailingMove : InMemoryOutputs {
        using InMemoryOutputs::InMemoryOutputs;
        bool moveAway(const std::vector<std::string>&, const std::string&) override { return false; }
    } failing(table);
    table.outputs[0].movesStreams = true;
    table.outputs[0].streamsPlaying = 1;
    MacQuieter quieter(failing, store, [] { return now; });
    EXPECT_EQ(quieter.quiet(), Outcome::unavailable);
    EXPECT_TRUE(quieter.quieted().empty());
    EXPECT_TRUE(store.records.empty());
    // A failed move does not fall back to muting, which would also silence the sound being
    // captured.
    EXPECT_FALSE(table.outputs[0].muted);
}

TEST(QuietedOutputTest, ValidityAndJSON) {
    struct Case {
        const char* name;
        QuietedOutput entry;
        bool valid;
    };
    // A volume must be above 0 and at most 1; an output already at 0 is never recorded, so a
    // stored 0 can't be genuine. The output name must be valid UTF-8 of at most 512 bytes without
    // control characters: the bytes c2 85 are valid UTF-8 but encode the control character U+0085.
    // Volume and streams may appear only with the method that uses them.
    const Case cases[] = {
        {"mute", {"uid", Method::mute, {}, 1.0, {}}, true},
        {"volume", {"uid", Method::volume, 1.0f, {}, {}}, true},
        {"volume 0", {"uid", Method::volume, 0.0f, {}, {}}, false},
        {"volume 1.5", {"uid", Method::volume, 1.5f, {}, {}}, false},
        {"volume NaN", {"uid", Method::volume, std::numeric_limits<float>::quiet_NaN(), {}, {}}, false},
        {"512 bytes", {std::string(512, 'x'), Method::mute, {}, {}, {}}, true},
        {"513 bytes", {std::string(513, 'x'), Method::mute, {}, {}, {}}, false},
        {"delete character", {"a\x7f", Method::mute, {}, {}, {}}, false},
        {"C1 control", {"a\xc2\x85", Method::mute, {}, {}, {}}, false},
        {"not UTF-8", {"a\xff", Method::mute, {}, {}, {}}, false},
        {"non-ASCII name", {"Haut-parleurs \xc3\xa9", Method::mute, {}, {}, {}}, true},
        {"move", {"uid", Method::move, {}, 1.0, {"17", "23"}}, true},
        {"move with a bad stream", {"uid", Method::move, {}, 1.0, {""}}, false},
        {"mute with streams", {"uid", Method::mute, {}, 1.0, {"1"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.entry.isValid(), c.valid);
    }
    // Absent fields are left out of the JSON instead of being written as null or empty.
    EXPECT_EQ((QuietedOutput{"uid", Method::mute, {}, {}, {}}.json()), R"({"method":"mute","output":"uid"})");
    // The quarter second shows that the time keeps its fraction through JSON.
    const QuietedOutput full{"uid", Method::volume, 0.5f, 1'700'000'000.25, {}};
    EXPECT_EQ(QuietedOutput::fromJSON(full.json()), full);
    const QuietedOutput moved{"uid", Method::move, {}, 5.0, {"1", "2"}};
    EXPECT_EQ(QuietedOutput::fromJSON(moved.json()), moved);
    // A missing output, an unknown method and a volume of the wrong type each give an empty result
    // instead of an exception.
    EXPECT_FALSE(QuietedOutput::fromJSON(R"({"method":"mute"})"));
    EXPECT_FALSE(QuietedOutput::fromJSON(R"({"output":"uid","method":"shout"})"));
    EXPECT_FALSE(QuietedOutput::fromJSON(R"({"output":"uid","method":"volume","volume":"loud"})"));
    // Unknown keys are ignored, so a record that carries additional fields can still be read.
    EXPECT_EQ(QuietedOutput::fromJSON(R"({"output":"uid","method":"volume","volume":0.5,"extra":1})"),
              (QuietedOutput{"uid", Method::volume, 0.5f, {}, {}}));
}

}  // namespace
}  // namespace velmor::video::sound
