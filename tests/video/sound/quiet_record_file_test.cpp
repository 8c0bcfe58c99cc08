/*
 * Checks that records of quieted outputs survive on disk, are withheld while another live copy
 * holds them, and let a later run undo what a dead one left muted. Each test works in its own
 * temporary folder, writes the record file through save() or by hand, and reads it back with
 * load(). Other processes are played by forked children: ended, still running, or ended but not
 * yet reaped. The crash tests share an output table in memory with a child that dies during or
 * after quiet(); the parent then runs recover() on the same table and folder.
 */
#include "kit/video/sound/quiet_record_file.hpp"
#include "kit/support/data_folder.hpp"
#include "kit/support/process_identity.hpp"

#include <csignal>
#include <fstream>
#include <functional>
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
using support::ProcessIdentity;
namespace fs = std::filesystem;

class QuietRecordFileTest : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "velmor-quiet-XXXXXX").string();
        // mkdtemp replaces the X's inside the string itself, so the pattern has to be a writable
        // std::string, and root is taken from it only afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        // The folder is only named here, not created: save() has to make it itself, and tests that
        // write the file by hand call create_directories first.
        folder = root / "Velmor";
    }
    void TearDown() override { fs::remove_all(root); }

    // Writes the layout with a nested "writer" and a "records" list. The flat layout that save()
    // writes has "processID", "executable", "startTicks" and "outputs" at the top instead.
    void writeWith(const nlohmann::json& writer, const std::vector<QuietedOutput>& records) {
        fs::create_directories(folder);
        nlohmann::json document{{"writer", writer}, {"records", nlohmann::json::array()}};
        for (const auto& r : records) {
            // json() yields text; without parsing it first, push_back would store each record as
            // one quoted string instead of an object.
            document["records"].push_back(nlohmann::json::parse(r.json()));
        }
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before a test goes on to load the file.
        std::ofstream(folder / QuietRecordFile::fileName) << document.dump();
    }

    // Yields the id of a process that has ended: the child is reaped before the id is returned, so
    // not even a zombie still carries it.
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
    // One record of each method. The fractions .5 and 0.75 are exact in binary, so records that
    // went through JSON can be compared with == and no tolerance.
    const std::vector<QuietedOutput> records{{"speakers", Method::mute, {}, 1'700'000'000.5, {}},
                                             {"hdmi", Method::volume, 0.75f, 1'700'000'001.0, {}}};
};

TEST_F(QuietRecordFileTest, WritesAPrivateFileThatItsWriterLoadsBack) {
    QuietRecordFile file(folder);
    file.save(records);
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    // The folder did not exist before save(), so this mode and the file's 0600 below are what
    // save() itself sets up.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(file.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The writer's own records load back (another live copy's would not).
    EXPECT_EQ(file.load(), records);
    auto document = nlohmann::json::parse(std::ifstream(file.path()));
    EXPECT_EQ(document["processID"], ::getpid());
    EXPECT_EQ(document["outputs"].size(), 2u);
    EXPECT_TRUE(document.contains("executable"));
    EXPECT_TRUE(document.contains("startTicks"));
    // No temporary files are left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

    // Saving an empty list removes the file instead of writing one with no outputs, so a file on
    // disk means there is something to restore.
    file.save({});
    EXPECT_FALSE(fs::exists(file.path()));
    file.save({});  // removing what is gone is fine
}

TEST_F(QuietRecordFileTest, LoadsRecordsOfWritersThatAreGone) {
    const auto self = ProcessIdentity::current();
    // The cases below vary one part of this identity at a time, which tells nothing if the
    // executable or the start time could not be read.
    ASSERT_FALSE(self.executable.empty());
    ASSERT_GT(self.startTicks, 0u);
    struct Case {
        const char* name;
        nlohmann::json writer;
        bool loads;
    };
    // In this nested layout the writer does not hold records back: they load whether it is the
    // running process, a reused id, a finished process or null.
    const Case cases[] = {
        {"this very process", {{"pid", self.pid}, {"executable", self.executable}, {"startTicks", self.startTicks}},
         true},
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

// Waits until the child has ended (it stays a zombie until reaped).
bool waitUntilZombie(pid_t pid) {
    for (int i = 0; i < 5000; ++i) {
        siginfo_t info{};
        // With WNOHANG, waitid also returns 0 when the child is still running and then leaves
        // si_pid at 0, hence the second check and the fresh info each round. WNOWAIT keeps the
        // child waitable, so it stays a zombie for the caller.
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) == 0 && info.si_pid == pid) {
            return true;
        }
        ::usleep(1000);  // polling the child's end
    }
    return false;
}

// A running copy of this program other than the test process: a forked child that waits to be ended.
class OtherCopy {
public:
    // A forked child runs the same executable as the test, so its process id and start time are
    // what set it apart from the test process.
    OtherCopy() {
        pid_ = ::fork();
        if (pid_ == 0) {
            // pause() returns after a handled signal, so the loop keeps the child alive until the
            // destructor kills it.
            for (;;) {
                ::pause();
            }
        }
    }
    ~OtherCopy() {
        ::kill(pid_, SIGKILL);
        // Reaping after the kill leaves no zombie behind for later tests.
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

TEST_F(QuietRecordFileTest, ReadsOnlyAPrivateSmallRegularFile) {
    const auto self = ProcessIdentity::current();
    OtherCopy other;
    std::optional<ProcessIdentity> otherIdentity;
    // The child's start time is readable once it exists.
    while (!(otherIdentity = ProcessIdentity::of(other.pid()))) {
    }
    // Builds the flat layout that save() writes, but with a process id, start time and number of
    // outputs chosen by the case.
    auto document = [&](pid_t pid, std::uint64_t ticks, std::size_t count) {
        nlohmann::json d{{"processID", pid}, {"executable", self.executable}, {"startTicks", ticks},
                         {"outputs", nlohmann::json::array()}};
        for (std::size_t i = 0; i < count; ++i) {
            // The two sample records are repeated in turn to reach the count, so the 64 and 65
            // output cases contain the same outputs many times over.
            d["outputs"].push_back(nlohmann::json::parse(records[i % records.size()].json()));
        }
        return d.dump();
    };
    const auto path = folder / QuietRecordFile::fileName;
    struct Case {
        const char* name;
        std::function<void()> make;
        bool loads;
    };
    auto plain = [&](::mode_t mode, std::string text) {
        // Only the returned function touches the disk, so the whole table can be built before the
        // first file exists. It captures mode and text by value because plain's parameters are
        // gone by the time it runs.
        return [&, mode, text] {
            fs::create_directories(folder);
            std::ofstream(path) << text;
            ::chmod(path.c_str(), mode);
        };
    };
    // A copy that has died but whose parent has not reaped it yet.
    const pid_t zombie = ::fork();
    // The child has to leave through _exit here. Falling through would run the rest of the test a
    // second time, and leaving the scope would have its copy of `other` kill the running child.
    if (zombie == 0) {
        ::_exit(0);
    }
    // Reaps the zombie when the test leaves this scope, also when an assertion returns early.
    struct Reaper {
        pid_t pid_;
        pid_t pid() const { return pid_; }
        ~Reaper() {
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    } unreaped{zombie};
    const std::uint64_t unreapedTicks = 1;
    ASSERT_TRUE(waitUntilZombie(zombie));
    const std::string dead = document(deadProcess(), 1, 2);
    // Trailing spaces are valid JSON, so the padded text still holds the same two records and only
    // its size decides. The limit lies between 65,535 bytes, which load, and 65,536, which do not.
    const std::string big = dead + std::string(65'536 - dead.size(), ' ');
    const Case cases[] = {
        {"mode 0644", plain(0644, dead), true},
        {"mode 0600", plain(0600, dead), true},
        {"mode 0664", plain(0664, dead), false},
        {"mode 0666", plain(0666, dead), false},
        {"65,535 bytes", plain(0600, big.substr(0, 65'535)), true},
        {"65,536 bytes", plain(0600, big), false},
        {"64 outputs", plain(0600, document(deadProcess(), 1, 64)), true},
        {"65 outputs", plain(0600, document(deadProcess(), 1, 65)), false},
        {"a live other copy", plain(0600, document(other.pid(), otherIdentity->startTicks, 2)), false},
        {"a reused id of another start", plain(0600, document(other.pid(), otherIdentity->startTicks + 1, 2)), true},
        {"a dead writer", plain(0600, document(deadProcess(), 1, 2)), true},
        {"a dead writer not yet reaped", plain(0600, document(unreaped.pid(), unreapedTicks, 2)), true},
        {"a symbolic link",
         [&] {
             fs::create_directories(folder);
             // The target has valid content and mode 0600, so the link itself is the only ground
             // for refusing it.
             std::ofstream(root / "elsewhere.json") << dead;
             ::chmod((root / "elsewhere.json").c_str(), 0600);
             fs::create_symlink(root / "elsewhere.json", path);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the previous case's file, or the link rather than its target. Otherwise a new
        // text would be written through the link, and create_symlink would fail on an existing
        // path. On the first round nothing is there, which remove() accepts.
        fs::remove(path);
        c.make();
        const auto loaded = QuietRecordFile(folder).load();
        EXPECT_EQ(!loaded.empty(), c.loads);
    }
    // Giving a file to another user takes root rights, so this check runs only for root.
    if (::geteuid() == 0) {
        SCOPED_TRACE("another owner");
        fs::remove(path);
        plain(0600, dead)();
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        EXPECT_TRUE(QuietRecordFile(folder).load().empty());
    }
}

// As long as the process named in the file is alive with the same start time, its records are
// neither handed out nor replaced. Saving an empty list, which would otherwise delete the file,
// throws as well.
TEST_F(QuietRecordFileTest, AnotherLiveCopysFileIsNotOverwritten) {
    OtherCopy other;
    std::optional<ProcessIdentity> identity;
    while (!(identity = ProcessIdentity::of(other.pid()))) {
    }
    fs::create_directories(folder);
    const nlohmann::json held{{"processID", other.pid()}, {"executable", identity->executable},
                              {"startTicks", identity->startTicks},
                              {"outputs", nlohmann::json::array({nlohmann::json::parse(records[0].json())})}};
    const auto path = folder / QuietRecordFile::fileName;
    std::ofstream(path) << held.dump();
    ::chmod(path.c_str(), 0600);
    QuietRecordFile file(folder);
    EXPECT_TRUE(file.isHeldByAnotherCopy());
    EXPECT_TRUE(file.load().empty());
    EXPECT_THROW(file.save(records), std::system_error);
    EXPECT_THROW(file.save({}), std::system_error);
    // Compares the whole document, so a save that changed the file before throwing would show up
    // here.
    EXPECT_EQ(nlohmann::json::parse(std::ifstream(path)), held);
}

TEST_F(QuietRecordFileTest, DamagedFilesLoadNothing) {
    QuietRecordFile file(folder);
    EXPECT_TRUE(file.load().empty());  // no file
    fs::create_directories(folder);
    // Besides cut-off JSON there is well-formed JSON of the wrong shape: an array at the top, a
    // number in place of the list, and a record whose output is a number. load() has to answer
    // each with an empty list and not throw.
    for (const char* text : {"", "{", "[]", R"({"records":5})", R"({"records":[{"output":1}]})"}) {
        SCOPED_TRACE(text);
        std::ofstream(file.path()) << text;
        EXPECT_TRUE(file.load().empty());
    }
}

TEST_F(QuietRecordFileTest, DefaultFolderFollowsXDG) {
    const char* saved = std::getenv("XDG_DATA_HOME");
    // Copied at once because setenv may invalidate the pointer that getenv returned. Afterwards
    // the pointer serves only to tell whether the variable was set.
    const std::string previous = saved ? saved : "";
    const char* savedHome = std::getenv("HOME");
    const std::string previousHome = savedHome ? savedHome : "";
    ::setenv("XDG_DATA_HOME", "/data/home", 1);
    EXPECT_EQ(QuietRecordFile::defaultFolder(), fs::path("/data/home/Velmor"));
    ::setenv("XDG_DATA_HOME", "relative", 1);  // not absolute: ignored
    ::setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(QuietRecordFile::defaultFolder(), fs::path("/home/someone/.local/share/Velmor"));
    ::unsetenv("HOME");  // the password entry's home, or a clear error: never a relative folder
    try {
        // Both endings are accepted because the result depends on the machine's password entry: an
        // absolute folder, or a DataFolderError.
        EXPECT_TRUE(QuietRecordFile::defaultFolder().is_absolute());
    } catch (const support::DataFolderError&) {
    }
    // The environment belongs to the whole process, so later tests would see the changed values. A
    // variable that was unset is unset again, not left empty.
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
        // MAP_SHARED lets changes made by the forked child show up in the parent; ordinary memory
        // would be copied at the fork and the child's muting lost.
        void* memory = ::mmap(nullptr, sizeof(test::OutputTable), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                              -1, 0);
        ASSERT_NE(memory, MAP_FAILED);
        // The table is constructed inside the mapping before any fork, so parent and child work on
        // the same object.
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
                // The hook ends the child inside quiet(), just before the output is changed, which
                // fixes the moment of the crash exactly.
                outputs.beforeChange = [] { ::_exit(9); };
            }
            // _exit runs no destructors, so nothing in the child gets a chance to restore the
            // output or remove the record.
            quieter.quiet();
            ::_exit(9);
        }
        int status = 0;
        // Waiting also orders the shared memory: the child has finished all its writes before the
        // test looks at the table. Status 9 tells the planned end from a crash or a failed start.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 9);
    }

    test::OutputTable* table = nullptr;
};

TEST_F(QuietCrashTest, CrashBetweenRecordAndChange) {
    crashingRun(true);
    EXPECT_FALSE(table->outputs[0].muted);
    // The file is there although the output was never muted, so quiet() writes the record first.
    // In the other order, a crash in between would leave a muted output that no record mentions.
    ASSERT_TRUE(fs::exists(folder / QuietRecordFile::fileName));

    test::InMemoryOutputs outputs(*table);
    QuietRecordFile file(folder);
    MacQuieter quieter(outputs, file);
    // The new quieter already knows the dead run's record before recover() is called; the load
    // hands it over because the child that wrote it is gone.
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
    // Here quieting moves the three playing streams away instead of muting the output, so recovery
    // depends on the stream ids in the record, checked below as "1", "2" and "3".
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
    // Thirteen hours after the recorded time is beyond the age up to which recover() acts on a
    // record. The clock passed to the quieter returns that time, so the test need not wait.
    const double later = file.load().at(0).mutedAt.value() + 13 * 3600;
    MacQuieter quieter(outputs, file, [later] { return later; });
    quieter.recover();
    // The output stays muted although the record is dropped: after so long, recover() leaves the
    // output as it finds it.
    EXPECT_TRUE(table->outputs[0].muted);
    EXPECT_TRUE(quieter.quieted().empty());
    EXPECT_FALSE(fs::exists(folder / QuietRecordFile::fileName));
}

}  // namespace
}  // namespace velmor::video::sound
