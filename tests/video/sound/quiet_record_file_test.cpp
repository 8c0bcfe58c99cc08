#include "kit/video/sound/quiet_record_file.hpp"

#include <fstream>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/video/sound/in_memory_outputs.hpp"

namespace velmor::video::sound {
namespace {

using Method = QuietedOutput::Method;
namespace fs = std::filesystem;

class QuietRecordFileTest : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "velmor-quiet-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        folder = root / "Velmor";
    }
    void TearDown() override { fs::remove_all(root); }

    void writeWith(const nlohmann::json& writer, const std::vector<QuietedOutput>& records) {
        fs::create_directories(folder);
        nlohmann::json document{{"writer", writer}, {"records", nlohmann::json::array()}};
        for (const auto& r : records) {
            document["records"].push_back(nlohmann::json::parse(r.json()));
        }
        std::ofstream(folder / QuietRecordFile::fileName) << document.dump();
    }

    static pid_t deadProcess() {
        const pid_t child = ::fork();
        if (child == 0) {
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return child;
    }

    fs::path root;
    fs::path folder;
    const std::vector<QuietedOutput> records{{"speakers", Method::mute, {}, 1'700'000'000.5, {}},
                                             {"hdmi", Method::volume, 0.75f, 1'700'000'001.0, {}}};
};

TEST_F(QuietRecordFileTest, WritesAPrivateFileThatItsOwnWriterDoesNotLoad) {
    QuietRecordFile file(folder);
    file.save(records);
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(file.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // This process wrote it and still runs: its quiet is its own.
    EXPECT_TRUE(file.load().empty());
    // No temporary files are left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

    file.save({});
    EXPECT_FALSE(fs::exists(file.path()));
    file.save({});  // removing what is gone is fine
}

TEST_F(QuietRecordFileTest, LoadsRecordsOfWritersThatAreGone) {
    const auto self = ProcessIdentity::current();
    ASSERT_FALSE(self.executable.empty());
    ASSERT_GT(self.startTicks, 0u);
    struct Case {
        const char* name;
        nlohmann::json writer;
        bool loads;
    };
    const Case cases[] = {
        {"this very process", {{"pid", self.pid}, {"executable", self.executable}, {"startTicks", self.startTicks}},
         false},
        {"reused id, other start", {{"pid", self.pid}, {"executable", self.executable}, {"startTicks", self.startTicks + 1}},
         true},
        {"reused id, other program", {{"pid", self.pid}, {"executable", "/usr/bin/other"}, {"startTicks", self.startTicks}},
         true},
        {"finished process", {{"pid", deadProcess()}, {"executable", self.executable}, {"startTicks", 1}}, true},
        {"no writer", nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeWith(c.writer, records);
        EXPECT_EQ(QuietRecordFile(folder).load(), c.loads ? records : std::vector<QuietedOutput>{});
    }
}

TEST_F(QuietRecordFileTest, DamagedFilesLoadNothing) {
    QuietRecordFile file(folder);
    EXPECT_TRUE(file.load().empty());  // no file
    fs::create_directories(folder);
    for (const char* text : {"", "{", "[]", R"({"records":5})", R"({"records":[{"output":1}]})"}) {
        SCOPED_TRACE(text);
        std::ofstream(file.path()) << text;
        EXPECT_TRUE(file.load().empty());
    }
}

TEST_F(QuietRecordFileTest, DefaultFolderFollowsXDG) {
    const char* saved = std::getenv("XDG_DATA_HOME");
    const std::string previous = saved ? saved : "";
    const char* savedHome = std::getenv("HOME");
    const std::string previousHome = savedHome ? savedHome : "";
    ::setenv("XDG_DATA_HOME", "/data/home", 1);
    EXPECT_EQ(QuietRecordFile::defaultFolder(), fs::path("/data/home/Velmor"));
    ::setenv("XDG_DATA_HOME", "relative", 1);  // not absolute: ignored
    ::setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(QuietRecordFile::defaultFolder(), fs::path("/home/someone/.local/share/Velmor"));
    if (saved) {
        ::setenv("XDG_DATA_HOME", previous.c_str(), 1);
    } else {
        ::unsetenv("XDG_DATA_HOME");
    }
    if (savedHome) {
        ::setenv("HOME", previousHome.c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }
}

// A run that dies part-way is put right by the next run's recovery.
class QuietCrashTest : public QuietRecordFileTest {
protected:
    void SetUp() override {
        QuietRecordFileTest::SetUp();
        void* memory = ::mmap(nullptr, sizeof(test::OutputTable), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                              -1, 0);
        ASSERT_NE(memory, MAP_FAILED);
        table = new (memory) test::OutputTable();
        test::InMemoryOutputs::name(*table, 0, "speakers");
    }
    void TearDown() override {
        ::munmap(table, sizeof(test::OutputTable));
        QuietRecordFileTest::TearDown();
    }

    // Runs quiet() in a child that dies before or after the change.
    void crashingRun(bool beforeChange) {
        const pid_t child = ::fork();
        if (child == 0) {
            test::InMemoryOutputs outputs(*table);
            QuietRecordFile file(folder);
            MacQuieter quieter(outputs, file);
            if (beforeChange) {
                outputs.beforeChange = [] { ::_exit(9); };
            }
            quieter.quiet();
            ::_exit(9);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 9);
    }

    test::OutputTable* table = nullptr;
};

TEST_F(QuietCrashTest, CrashBetweenRecordAndChange) {
    crashingRun(true);
    EXPECT_FALSE(table->outputs[0].muted);
    ASSERT_TRUE(fs::exists(folder / QuietRecordFile::fileName));

    test::InMemoryOutputs outputs(*table);
    QuietRecordFile file(folder);
    MacQuieter quieter(outputs, file);
    EXPECT_EQ(quieter.quieted().size(), 1u);
    quieter.recover();
    EXPECT_FALSE(table->outputs[0].muted);
    EXPECT_EQ(table->setMutedCalls, 1);  // only the child's attempt: nothing was unmuted
    EXPECT_TRUE(quieter.quieted().empty());
    EXPECT_FALSE(fs::exists(folder / QuietRecordFile::fileName));
}

TEST_F(QuietCrashTest, CrashBetweenChangeAndRestore) {
    crashingRun(false);
    EXPECT_TRUE(table->outputs[0].muted);

    test::InMemoryOutputs outputs(*table);
    QuietRecordFile file(folder);
    MacQuieter quieter(outputs, file);
    quieter.recover();
    EXPECT_FALSE(table->outputs[0].muted);
    EXPECT_TRUE(quieter.quieted().empty());
    EXPECT_FALSE(fs::exists(folder / QuietRecordFile::fileName));
}

TEST_F(QuietCrashTest, MovedStreamsComeBackAfterACrash) {
    table->outputs[0].movesStreams = true;
    table->outputs[0].streamsPlaying = 3;
    crashingRun(false);
    EXPECT_EQ(table->outputs[0].streamsAway, 3);

    test::InMemoryOutputs outputs(*table);
    QuietRecordFile file(folder);
    ASSERT_EQ(file.load().at(0).streams, (std::vector<std::string>{"1", "2", "3"}));
    MacQuieter quieter(outputs, file);
    quieter.recover();
    EXPECT_EQ(table->outputs[0].streamsAway, 0);
    EXPECT_EQ(table->outputs[0].streamsPlaying, 3);
    EXPECT_FALSE(table->outputs[0].muted);
    EXPECT_FALSE(fs::exists(folder / QuietRecordFile::fileName));
}

TEST_F(QuietCrashTest, StaleRecordIsDroppedWithoutTouchingTheOutput) {
    crashingRun(false);
    test::InMemoryOutputs outputs(*table);
    QuietRecordFile file(folder);
    const double later = file.load().at(0).mutedAt.value() + 13 * 3600;
    MacQuieter quieter(outputs, file, [later] { return later; });
    quieter.recover();
    EXPECT_TRUE(table->outputs[0].muted);
    EXPECT_TRUE(quieter.quieted().empty());
    EXPECT_FALSE(fs::exists(folder / QuietRecordFile::fileName));
}

}  // namespace
}  // namespace velmor::video::sound
