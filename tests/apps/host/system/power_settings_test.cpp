/*
 * Checks how PowerSettings decides whether a computer is a laptop and after how many minutes it
 * sleeps on mains power. The parsing parts run over tables of small supply folders and printed
 * settings. PowerSettings::read runs the installed gsettings program, which the fixture steers
 * through environment variables to a schema, keyfile and process folder of its own. The last tests
 * put shell commands through PowerSettings::run to check its time limit and which results count.
 * Coroutines go through awaitSettled, which also waits for the shared blocking pool before the
 * test goes on.
 */
#include "apps/host/system/session/power_settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <signal.h>

#include "kit/support/blocking_pool.hpp"

namespace velmor::hostsystem {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Owns a fresh folder and removes it with all its contents at the end of the scope. mkdtemp writes
// the final name into the buffer of pattern itself, so the path is taken from what the call
// returns.
class TempFolder {
  public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "velmor-power-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempFolder() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }
    void write(const fs::path& relative, const std::string& text) const {
        // An ofstream makes no folders, so the parents come first; a file already there is
        // replaced as a whole.
        fs::create_directories((path_ / relative).parent_path());
        std::ofstream(path_ / relative) << text;
    }

  private:
    fs::path path_;
};

// Runs one coroutine to its end on the calling thread. After io.run() the future is ready, so
// get() returns the value or throws what the coroutine threw. The pool is waited for before get(),
// so that a failing coroutine leaves no work behind either.
template <typename T>
T awaitSettled(asio::awaitable<T> work) {
    asio::io_context io;
    auto future = asio::co_spawn(io, std::move(work), asio::use_future);
    io.run();
    support::BlockingPool::shared().waitUntilIdle();
    return future.get();
}

// Both the type and the scope of a supply count: a Battery with scope System or with no scope file
// gives true, while the mouse's Battery with scope Device gives false.
TEST(PowerSettingsTest, OnlyASystemBatteryMakesALaptop) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;
        std::optional<bool> expected;
    };
    const Case cases[] = {
        {"a battery", {{"AC/type", "Mains\n"}, {"BAT0/type", "Battery\n"}, {"BAT0/scope", "System\n"}}, true},
        {"a battery without scope", {{"BAT1/type", "Battery\n"}}, true},
        {"a mouse battery", {{"AC/type", "Mains\n"}, {"hid-mouse/type", "Battery\n"}, {"hid-mouse/scope", "Device\n"}},
         false},
        {"no supplies", {}, false},
    };
    for (const auto& c : cases) {
        TempFolder folder;
        fs::create_directories(folder.path() / "supplies");
        for (const auto& [file, text] : c.files) folder.write(fs::path("supplies") / file, text);
        EXPECT_EQ(PowerSettings::hasInternalBattery(folder.path() / "supplies"), c.expected) << c.what;
    }
    // A supplies folder that does not exist gives a plain false, just like an empty one.
    TempFolder folder;
    EXPECT_EQ(PowerSettings::hasInternalBattery(folder.path() / "absent"), false);
}

// Seconds are rounded up to whole minutes: 61 gives 2, and "int32 59" gives 1 with its type prefix
// skipped. Zero stands for never sleeping, which comes from a timeout of 0 or from an action that
// does not end the session, such as 'blank', whatever the timeout says. Text that cannot be
// understood gives nullopt, so it is not mistaken for never.
TEST(PowerSettingsTest, MinutesOnMainsFromThePrintedSettings) {
    struct Case {
        std::string type;
        std::string timeout;
        std::optional<int> expected;
    };
    const Case cases[] = {
        {"'suspend'\n", "1200\n", 20}, {"'hibernate'", "61", 2},    {"'shutdown'", "int32 59", 1},
        {"'logout'", "600", 10},       {"'suspend'", "0", 0},       {"'nothing'", "1200", 0},
        {"'blank'", "1200", 0},        {"'interactive'", "900", 0}, {"'suspend'", "soon", std::nullopt},
        {"", "1200", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PowerSettings::acSleepMinutes(c.type, c.timeout), c.expected) << c.type << " " << c.timeout;
}

// The desktop's power settings as gsettings reads them: a schema compiled for the test and the keyfile
// backend in a private configuration folder; no other schema is visible.
class GSettingsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The old values have to be noted before the setenv calls below replace them, or TearDown
        // would restore the test's own values.
        keep("GSETTINGS_SCHEMA_DIR");
        keep("GSETTINGS_BACKEND");
        keep("XDG_CONFIG_HOME");
        keep("XDG_DATA_DIRS");
        keep("XDG_DATA_HOME");
        ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
        ::setenv("XDG_CONFIG_HOME", (folder.path() / "config").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (folder.path() / "data").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (folder.path() / "home-data").c_str(), 1);
        ::setenv("GSETTINGS_SCHEMA_DIR", (folder.path() / "schemas").c_str(), 1);
        fs::create_directories(folder.path() / "schemas");
        fs::create_directories(folder.path() / "data");
        // Mains is the sole supply, so reads in this fixture report no battery.
        folder.write("supplies/AC/type", "Mains\n");
        // GNOME's power plugin runs for this user; a process of another name beside it counts for nothing.
        folder.write("proc/4242/comm", "gsd-power\n");
        folder.write("proc/17/comm", "bash\n");
        // The name matches, but the folder is no process number. Once 4242 is removed, this entry
        // must not make the plugin count as running.
        folder.write("proc/self/comm", "gsd-power\n");
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            // A variable that did not exist before is removed again, not left behind as empty
            // text.
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }
    // gsettings reads the compiled form of a schema, so the XML is compiled in the folder that
    // GSETTINGS_SCHEMA_DIR names. Until a test calls this, the power schema is unknown to
    // gsettings.
    void installSchema() {
        folder.write("schemas/velmor-test.power.gschema.xml", R"(<schemalist>
  <enum id="velmor.test.PowerActionType">
    <value nick="blank" value="4"/><value nick="suspend" value="1"/><value nick="shutdown" value="2"/>
    <value nick="hibernate" value="3"/><value nick="interactive" value="0"/><value nick="nothing" value="5"/>
    <value nick="logout" value="6"/>
  </enum>
  <schema id="org.gnome.settings-daemon.plugins.power" path="/org/gnome/settings-daemon/plugins/power/">
    <key name="sleep-inactive-ac-type" enum="velmor.test.PowerActionType"><default>'suspend'</default></key>
    <key name="sleep-inactive-ac-timeout" type="i"><default>1200</default></key>
  </schema>
</schemalist>
)");
        const auto command = "/usr/bin/glib-compile-schemas " + (folder.path() / "schemas").string();
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    // Replaces the whole keyfile, so a key left out of the assignments falls back to the schema's
    // default. The group name is the schema's path without its outer slashes.
    void setSetting(const std::string& assignments) {
        folder.write("config/glib-2.0/settings/keyfile", "[org/gnome/settings-daemon/plugins/power]\n" + assignments);
    }
    PowerSettings::Places places() const {
        return {folder.path() / "supplies", "/usr/bin/gsettings", folder.path() / "proc"};
    }

    TempFolder folder;

  private:
    void keep(const std::string& name) {
        const char* value = std::getenv(name.c_str());
        saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The defaults, 'suspend' and 1200 seconds, give 20 minutes. 'nothing' gives 0 although the
// timeout is still 1200, and 90 seconds of 'hibernate' are rounded up to 2.
TEST_F(GSettingsTest, SuspendAfterTwentyMinutesIsReadAndNothingMeansNever) {
    installSchema();
    EXPECT_EQ(awaitSettled(PowerSettings::read(10s, places())), (PowerFacts{false, 20}));
    setSetting("sleep-inactive-ac-type='nothing'\n");
    EXPECT_EQ(awaitSettled(PowerSettings::read(10s, places())), (PowerFacts{false, 0}));
    setSetting("sleep-inactive-ac-type='hibernate'\nsleep-inactive-ac-timeout=90\n");
    EXPECT_EQ(awaitSettled(PowerSettings::read(10s, places())), (PowerFacts{false, 2}));
}

TEST_F(GSettingsTest, WithoutGnomesPowerPluginItsDefaultsAreNotTakenForTheDesktopsSetting) {
    installSchema();
    // With this entry gone, no numbered process carries the plugin's name; bash and the self entry
    // remain.
    fs::remove_all(folder.path() / "proc" / "4242");
    PowerFacts unreadable{false, std::nullopt};
    unreadable.hasDesktopSetting = false;
    // The schema's default (suspend after 20 minutes) is what nobody acts on here.
    EXPECT_EQ(awaitSettled(PowerSettings::read(10s, places())), unreadable);
    EXPECT_FALSE(PowerSettings::isPowerDaemonRunning(folder.path() / "proc"));
    folder.write("proc/4242/comm", "gsd-power\n");
    EXPECT_TRUE(PowerSettings::isPowerDaemonRunning(folder.path() / "proc"));
    EXPECT_FALSE(PowerSettings::isPowerDaemonRunning(folder.path() / "missing"));
}

// The plugin's process is there but its schema is not, so the minutes stay empty while the battery
// answer still arrives.
TEST_F(GSettingsTest, WithoutTheSchemaTheFactsHaveNoMinutes) {
    EXPECT_EQ(awaitSettled(PowerSettings::read(10s, places())), (PowerFacts{false, std::nullopt}));
}

TEST(PowerSettingsRunTest, AProgramStillRunningAtTheLimitIsTerminatedAndGivesNothing) {
    TempFolder folder;
    const auto pidFile = folder.path() / "pid";
    // The shell only stands in for a settings tool that hangs; it records its process id first.
    const auto script = "echo $$ > " + pidFile.string() + "; echo started; exec sleep 30";
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(awaitSettled(PowerSettings::run("/bin/sh", {"-c", script}, 300ms)), std::nullopt);
    // The sleep alone would take 30 seconds, so ending below 20 shows that the limit ended it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    std::ifstream in(pidFile);
    pid_t pid = 0;
    ASSERT_TRUE(in >> pid);
    // Signal 0 merely asks whether the process exists. A child that had ended but was not waited
    // for would still answer with success.
    EXPECT_NE(::kill(pid, 0), 0);  // ended and reaped
    EXPECT_EQ(errno, ESRCH);
}

// Standard error is left out of the result. A non-zero exit drops even what was printed, the octal
// bytes 377 and 376 cannot occur in UTF-8, and a bare "sh" is not looked up in PATH. A program
// that does not exist gives nullopt too, not an exception.
TEST(PowerSettingsRunTest, OutputOnlyOnSuccessAndRelativeProgramsAreRefused) {
    EXPECT_EQ(awaitSettled(PowerSettings::run("/bin/sh", {"-c", "echo hello; echo noise >&2"}, 10s)),
              std::optional<std::string>("hello\n"));
    EXPECT_EQ(awaitSettled(PowerSettings::run("/bin/sh", {"-c", "echo partial; exit 3"}, 10s)), std::nullopt);
    EXPECT_EQ(awaitSettled(PowerSettings::run("/bin/sh", {"-c", "printf '\\377\\376'"}, 10s)), std::nullopt);
    EXPECT_EQ(awaitSettled(PowerSettings::run("sh", {"-c", "echo hi"}, 10s)), std::nullopt);
    EXPECT_EQ(awaitSettled(PowerSettings::run("/nonexistent/tool", {}, 10s)), std::nullopt);
}

}  // namespace
}  // namespace velmor::hostsystem
