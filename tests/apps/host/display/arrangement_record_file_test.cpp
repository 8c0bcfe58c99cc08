/*
 * Checks the file that remembers how the displays were arranged, and the choice of the display to
 * capture. ArrangementRecordFile takes a path and a predicate that says whether the record's
 * writer is another copy still running; the tests pass their own predicate to play both cases
 * without a second process. Load, save and clear all give way to such a writer.
 */
#include "apps/host/display/arrangement_record_file.hpp"

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "apps/host/display/capture_display_choice.hpp"
#include "tests/servers/x_server.hpp"

namespace velmor::hostdisplay {
namespace {

// The third display mirrors display 1, so a round trip covers the optional field both empty and
// set.
const std::vector<DisplayPlacement> saved{{1, 0, 0, {}}, {2, 1920, 0, {}}, {3, 0, 0, 1}};

TEST(ArrangementRecordFileTest, SavesLoadsAndClears) {
    velmor::testing::TemporaryFolder folder;
    // The Velmor folder does not exist yet, so save has to make it.
    const auto path = folder.path() / "Velmor" / ArrangementRecordFile::fileName;
    ArrangementRecordFile file(path, [](const RecordWriter&) { return false; });
    EXPECT_FALSE(file.load());
    file.save(saved);
    EXPECT_EQ(file.load(), saved);
    auto record = file.read();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->writer.processID, ::getpid());
    EXPECT_FALSE(record->writer.executable.empty());
    EXPECT_GT(record->writer.startTicks, 0u);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    file.clear();
    EXPECT_FALSE(std::filesystem::exists(path));
    // Clearing when there is no file must do no harm.
    file.clear();
}

TEST(ArrangementRecordFileTest, ARecordOfAnotherLiveCopyIsNeitherUsedNorChanged) {
    velmor::testing::TemporaryFolder folder;
    const auto path = folder.path() / ArrangementRecordFile::fileName;
    const std::string theirs =
        R"({"processID":4242,"executable":"/usr/bin/velmor-host","startTicks":7,"placements":[{"id":5,"x":0,"y":0}]})";
    {
        std::ofstream(path) << theirs;
        ::chmod(path.c_str(), 0600);
    }
    // With the writer taken for alive, load gives nothing, and save and clear must leave the
    // file's bytes as they were.
    ArrangementRecordFile file(path, [](const RecordWriter& w) { return w.processID == 4242; });
    EXPECT_FALSE(file.load());
    file.save(saved);
    file.clear();
    std::ifstream in(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), theirs);

    // The same record when that copy is gone (or the id was reused) is left behind and used.
    ArrangementRecordFile mine(path, [](const RecordWriter&) { return false; });
    EXPECT_EQ(mine.load(), (std::vector<DisplayPlacement>{{5, 0, 0, {}}}));
}

TEST(ArrangementRecordFileTest, OnlyAPrivateSmallWellFormedFileCounts) {
    velmor::testing::TemporaryFolder folder;
    const auto path = folder.path() / ArrangementRecordFile::fileName;
    ArrangementRecordFile file(path, [](const RecordWriter&) { return false; });
    const std::string good = R"({"processID":1,"placements":[{"id":5,"x":0,"y":0}]})";
    struct Case {
        const char* name;
        std::string content;
        mode_t mode;
        bool loaded;
    };
    // Spaces after the JSON keep it well formed, so in the last two rows the size alone decides:
    // 65535 bytes load and 65536 do not.
    const Case cases[] = {
        {"well formed", good, 0600, true},
        {"group writable", good, 0620, false},
        {"no placements key", R"({"processID":1})", 0600, false},
        {"a placement without y", R"({"processID":1,"placements":[{"id":5,"x":0}]})", 0600, false},
        {"65535 bytes", good + std::string(65535 - good.size(), ' '), 0600, true},
        {"65536 bytes", good + std::string(65536 - good.size(), ' '), 0600, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from no file, so neither content nor mode carries over from the row before.
        std::filesystem::remove(path);
        std::ofstream(path) << c.content;
        ::chmod(path.c_str(), c.mode);
        EXPECT_EQ(file.load().has_value(), c.loaded);
    }
    // A symbolic link in the record's place is refused, although the text it leads to is well
    // formed.
    std::filesystem::remove(path);
    std::ofstream(folder.path() / "elsewhere") << good;
    std::filesystem::create_symlink(folder.path() / "elsewhere", path);
    EXPECT_FALSE(file.load());
}

TEST(ArrangementRecordFileTest, TheLiveCopyTestKnowsThisProcessAndTheDead) {
    // This process is not another copy, and process id 0 names no writer.
    EXPECT_FALSE(isAnotherLiveCopy({::getpid(), {}, 0}));
    EXPECT_FALSE(isAnotherLiveCopy({0, {}, 0}));
    // The parent runs another program (the test runner or a shell).
    EXPECT_FALSE(isAnotherLiveCopy({::getppid(), {}, 0}));
}

// With {3, 4} on offer and 5 asked for, the first, 3, is taken, unless the last argument insists
// on the asked one; then there is none.
TEST(CaptureDisplayChoiceTest, TakesTheAskedDisplayElseTheFirstUnlessOnlyTheAskedWillDo) {
    EXPECT_EQ(CaptureDisplayChoice::display(5, {3, 5}, false), 5u);
    EXPECT_EQ(CaptureDisplayChoice::display(5, {3, 4}, false), 3u);
    EXPECT_EQ(CaptureDisplayChoice::display(5, {3, 4}, true), std::nullopt);
    EXPECT_EQ(CaptureDisplayChoice::display(5, {}, false), std::nullopt);
}

}  // namespace
}  // namespace velmor::hostdisplay
