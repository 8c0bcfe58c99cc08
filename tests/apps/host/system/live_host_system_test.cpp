/*
 * Tests the host's desktop integration against private D-Bus daemons, with python3-dbusmock
 * playing logind or the file manager, and against real child processes. The usual D-Bus test
 * starts a bus, puts its address in the environment and only then creates LiveHostSystem, so the
 * machine's own buses stay out of it. What happened is read back through a separate sd-bus client
 * or through a file the started program writes. Effects that arrive later are polled for up to ten
 * seconds. The bus is declared first and the system last, so the system is destroyed while its bus
 * still runs.
 */
#include "apps/host/system/dbus/live_host_system.hpp"

#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>
#include <systemd/sd-bus.h>
#include <unistd.h>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "tests/servers/session_bus.hpp"
#include "tests/support/wait_until.hpp"

namespace velmor::hostsystem {
namespace {

using velmor::testing::waitUntil;

using namespace std::chrono_literals;

// A private bus with python3-dbusmock's logind on it, and a plain client to look at the mock.
class LogindMock {
  public:
    LogindMock() {
        // The mock looks for logind's usual place, the system bus, so that variable is pointed at
        // the private bus for the mock's process.
        bus.attach({"/usr/bin/python3", "-m", "dbusmock", "--template", "logind"},
                   {"DBUS_SYSTEM_BUS_ADDRESS=" + bus.address()});
        if (!bus.waitForName("org.freedesktop.login1")) throw std::runtime_error("logind mock did not start");
        // The address and the bus client flag go in before the start: with the flag set, sd-bus
        // sends the Hello that a bus daemon expects first.
        if (sd_bus_new(&client_) < 0 || sd_bus_set_address(client_, bus.address().c_str()) < 0 ||
            sd_bus_set_bus_client(client_, 1) < 0 || sd_bus_start(client_) < 0)
            throw std::runtime_error("cannot reach the private bus");
    }
    ~LogindMock() { sd_bus_flush_close_unref(client_); }

    // The inhibitors logind holds: (what, who, why, mode).
    std::vector<std::tuple<std::string, std::string, std::string, std::string>> inhibitors() {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        std::vector<std::tuple<std::string, std::string, std::string, std::string>> found;
        if (sd_bus_call_method(client_, "org.freedesktop.login1", "/org/freedesktop/login1",
                               "org.freedesktop.login1.Manager", "ListInhibitors", &error, &reply, "") < 0) {
            sd_bus_error_free(&error);
            throw std::runtime_error("ListInhibitors failed");
        }
        sd_bus_message_enter_container(reply, 'a', "(ssssuu)");
        const char *what, *who, *why, *mode;
        uint32_t uid, pid;
        // read gives 0 at the end of the array. The four strings point into the reply, so they are
        // copied into the tuple before the reply is released.
        while (sd_bus_message_read(reply, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid) > 0)
            found.emplace_back(what, who, why, mode);
        sd_bus_message_unref(reply);
        return found;
    }

    // Calls a method of the mock's control interface on `path`; throws when it fails.
    template <typename... Args>
    void mockCall(const char* path, const char* member, const char* signature, Args... args) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        // The arguments go through C varargs unchecked, so their number and types must fit the
        // signature: const char* for s, uint32_t for u, int for b.
        if (sd_bus_call_method(client_, "org.freedesktop.login1", path, "org.freedesktop.DBus.Mock", member,
                               &error, nullptr, signature, args...) < 0) {
            std::string text = error.message ? error.message : member;
            sd_bus_error_free(&error);
            throw std::runtime_error(text);
        }
    }

    velmor::testing::SessionBus bus;

  private:
    sd_bus* client_ = nullptr;
};

// Points the code under test's system bus at `address` for the test's lifetime.
class SystemBusAddress {
  public:
    explicit SystemBusAddress(const std::string& address) {
        // The value is copied before setenv can invalidate the pointer. old_ stays empty when the
        // variable was unset, and the destructor then unsets it.
        if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) old_ = old;
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    }
    ~SystemBusAddress() {
        if (old_)
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", old_->c_str(), 1);
        else
            ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }

  private:
    std::optional<std::string> old_;
};

TEST(LiveHostSystemTest, KeepAwakeHoldsOneSleepInhibitorUntilOff) {
    LogindMock logind;
    SystemBusAddress address(logind.bus.address());
    LiveHostSystem system;

    EXPECT_TRUE(system.keepAwake(true));
    EXPECT_TRUE(system.keepAwake(true));
    const auto held = logind.inhibitors();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0],
              std::make_tuple(std::string("sleep"), std::string("Velmor"),
                              std::string("Velmor keeps this computer reachable"), std::string("block")));

    EXPECT_TRUE(system.keepAwake(false));
    // logind gives the hold as a file descriptor and drops the inhibitor once it notices that the
    // descriptor is closed, which can be a moment later, hence the wait.
    EXPECT_TRUE(waitUntil([&] { return logind.inhibitors().empty(); }, 10s));
    EXPECT_TRUE(system.keepAwake(false));

    // Taken again after a release, and released when the system object goes.
    EXPECT_TRUE(system.keepAwake(true));
    EXPECT_EQ(logind.inhibitors().size(), 1u);
}

TEST(LiveHostSystemTest, EndingTheObjectReleasesTheHold) {
    LogindMock logind;
    SystemBusAddress address(logind.bus.address());
    {
        LiveHostSystem system;
        ASSERT_TRUE(system.keepAwake(true));
        ASSERT_EQ(logind.inhibitors().size(), 1u);
    }
    // The scope ends the system object while logind still runs, so the hold must go without
    // keepAwake(false).
    EXPECT_TRUE(waitUntil([&] { return logind.inhibitors().empty(); }, 10s));
}

TEST(LiveHostSystemTest, WithoutLogindKeepAwakeIsRefused) {
    velmor::testing::SessionBus bus;  // a bus with nobody answering as logind
    SystemBusAddress address(bus.address());
    LiveHostSystem system;
    EXPECT_FALSE(system.keepAwake(true));
    EXPECT_TRUE(system.keepAwake(false));
}

TEST(LiveHostSystemTest, WithoutASystemBusKeepAwakeIsRefused) {
    // No socket exists at this path, so connecting itself fails; in the test before, the bus
    // answers but logind's name has no owner.
    SystemBusAddress address("unix:path=/nonexistent/velmor-no-bus");
    LiveHostSystem system;
    EXPECT_FALSE(system.keepAwake(true));
    EXPECT_TRUE(system.keepAwake(false));
}

TEST(ScreenLockTest, SessionValues) {
    using ScreenLock::Session;
    // No session at all counts as locked. In a session the first value is the lock hint and the
    // second whether it is active: a set hint or a known inactive session is locked, a missing
    // value alone locks nothing.
    EXPECT_TRUE(ScreenLock::isLocked(std::nullopt));
    EXPECT_FALSE(ScreenLock::isLocked(Session{std::nullopt, true}));
    EXPECT_TRUE(ScreenLock::isLocked(Session{std::nullopt, false}));
    EXPECT_FALSE(ScreenLock::isLocked(Session{std::nullopt, std::nullopt}));
    EXPECT_TRUE(ScreenLock::isLocked(Session{true, true}));
    EXPECT_FALSE(ScreenLock::isLocked(Session{false, true}));
}

TEST(ScreenLockTest, ReadsThisProcessSessionFromLogind) {
    LogindMock logind;
    asio::io_context context;
    // Keeps run from returning while no coroutine waits, so the thread serves the calls to come.
    auto guard = asio::make_work_guard(context);
    std::thread thread([&] { context.run(); });
    auto bus = DBusConnection::openAddress(context.get_executor(), logind.bus.address());
    auto lockedNow = [&] {
        // The coroutine runs on the context's thread while the caller blocks on the future, so
        // calling this from that thread would never return.
        return asio::co_spawn(
                   context,
                   [&]() -> asio::awaitable<bool> { co_return co_await ScreenLock::isLockedNow(bus); },
                   asio::use_future)
            .get();
    };

    struct Case {
        const char* name;
        std::optional<bool> active;  // none: no session object at the path logind answers
        bool lockedHint;
        bool locked;
    };
    // Only an active session without the hint is unlocked. In the last row logind names a path
    // with no session object behind it, and that counts as locked.
    const Case cases[] = {
        {"active", true, false, false},      {"switched away", false, false, true},
        {"locked", true, true, true},        {"locked and switched away", false, true, true},
        {"gone", std::nullopt, false, true},
    };

    // Before logind knows this process: locked.
    EXPECT_TRUE(lockedNow());

    const auto uid = static_cast<uint32_t>(::getuid());
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new id for each case, c0, c1 and on, keeps a hint set in one case out of the next.
        const std::string id = "c" + std::to_string(index++);
        const std::string path = "/org/freedesktop/login1/session/" + id;
        if (c.active) {
            logind.mockCall("/org/freedesktop/login1", "AddSession", "ssusb", id.c_str(), "seat0", uid,
                            "owner", *c.active ? 1 : 0);
            if (c.lockedHint) {
                // SetLockedHint is on logind's Session interface, which mockCall does not reach,
                // so this takes a client of its own.
                sd_bus* client = nullptr;
                ASSERT_GE(sd_bus_new(&client), 0);
                sd_bus_set_address(client, logind.bus.address().c_str());
                sd_bus_set_bus_client(client, 1);
                ASSERT_GE(sd_bus_start(client), 0);
                ASSERT_GE(sd_bus_call_method(client, "org.freedesktop.login1", path.c_str(),
                                             "org.freedesktop.login1.Session", "SetLockedHint", nullptr,
                                             nullptr, "b", 1),
                          0);
                sd_bus_flush_close_unref(client);
            }
        }
        // dbusmock runs this text as Python and answers with ret. Adding GetSessionByPID anew in
        // each round replaces the answer, so this process belongs to c0 first, then c1.
        const std::string code = "ret = '" + path + "'";
        logind.mockCall("/org/freedesktop/login1", "AddMethod", "sssss", "org.freedesktop.login1.Manager",
                        "GetSessionByPID", "u", "o", code.c_str());
        EXPECT_EQ(lockedNow(), c.locked);
    }

    // The connection closes while its thread still runs. The join must come before the context
    // goes and before the thread object is destroyed, which would end the program if it were still
    // joinable.
    bus->close();
    guard.reset();
    context.stop();
    thread.join();
}

}  // namespace
}  // namespace velmor::hostsystem

namespace velmor::hostsystem {
namespace {

// A private session bus with a mock file manager that records its calls.
class FileManagerMock {
  public:
    FileManagerMock() {
        bus.attach({"/usr/bin/python3", "-m", "dbusmock", "org.freedesktop.FileManager1",
                    "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1"});
        if (!bus.waitForName("org.freedesktop.FileManager1")) throw std::runtime_error("mock did not start");
        if (sd_bus_new(&client_) < 0 || sd_bus_set_address(client_, bus.address().c_str()) < 0 ||
            sd_bus_set_bus_client(client_, 1) < 0 || sd_bus_start(client_) < 0)
            throw std::runtime_error("cannot reach the private bus");
        // ShowItems takes an array of URIs and a startup id, ass. With no code it does nothing and
        // returns nothing, but dbusmock still records the call.
        if (sd_bus_call_method(client_, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                               "org.freedesktop.DBus.Mock", "AddMethod", nullptr, nullptr, "sssss",
                               "org.freedesktop.FileManager1", "ShowItems", "ass", "", "") < 0)
            throw std::runtime_error("AddMethod failed");
    }
    ~FileManagerMock() { sd_bus_flush_close_unref(client_); }

    // The items of every ShowItems call so far.
    std::vector<std::vector<std::string>> shown() {
        sd_bus_message* reply = nullptr;
        std::vector<std::vector<std::string>> calls;
        if (sd_bus_call_method(client_, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                               "org.freedesktop.DBus.Mock", "GetMethodCalls", nullptr, &reply, "s",
                               "ShowItems") < 0)
            throw std::runtime_error("GetMethodCalls failed");
        // Each record is a time and an array of variants, (tav). The first variant holds the URIs,
        // the second the startup id.
        sd_bus_message_enter_container(reply, 'a', "(tav)");
        while (sd_bus_message_enter_container(reply, 'r', "tav") > 0) {
            uint64_t when = 0;
            sd_bus_message_read(reply, "t", &when);
            sd_bus_message_enter_container(reply, 'a', "v");
            sd_bus_message_enter_container(reply, 'v', "as");
            char** items = nullptr;
            // The array and its strings belong to the caller, so both are freed here after
            // copying.
            sd_bus_message_read_strv(reply, &items);
            std::vector<std::string> call;
            for (char** item = items; item && *item; ++item) {
                call.emplace_back(*item);
                free(*item);
            }
            free(items);
            // sd-bus leaves a container only at its end: out of the URIs' variant, past the
            // startup id, then out of the array and the record. Without the skip, leaving the
            // array would fail and the loop would lose its place.
            sd_bus_message_exit_container(reply);
            sd_bus_message_skip(reply, "v");
            sd_bus_message_exit_container(reply);
            sd_bus_message_exit_container(reply);
            calls.push_back(std::move(call));
        }
        sd_bus_message_unref(reply);
        return calls;
    }

    velmor::testing::SessionBus bus;

  private:
    sd_bus* client_ = nullptr;
};

// Does for the session bus what SystemBusAddress does for the system bus; create it before the
// LiveHostSystem that should use it.
class SessionBusAddress {
  public:
    explicit SessionBusAddress(const std::string& address) {
        if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) old_ = old;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }
    ~SessionBusAddress() {
        if (old_)
            ::setenv("DBUS_SESSION_BUS_ADDRESS", old_->c_str(), 1);
        else
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }

  private:
    std::optional<std::string> old_;
};

TEST(ShowInFilesTest, SelectsTheFileOrTheFolderItWasIn) {
    FileManagerMock files;
    SessionBusAddress address(files.bus.address());
    const auto folder = files.bus.folder() / "paired devices";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "devices.json") << "{}";

    LiveHostSystem system;
    system.showInFiles(folder / "devices.json");
    ASSERT_TRUE(waitUntil([&] { return files.shown().size() == 1; }, 10s));
    // This file does not exist, so its folder is shown. Waiting for the first call beforehand
    // fixes the order of the two records.
    system.showInFiles(folder / "moved away.json");
    ASSERT_TRUE(waitUntil([&] { return files.shown().size() == 2; }, 10s));

    const auto calls = files.shown();
    const std::string base = "file://" + files.bus.folder().string() + "/paired%20devices";
    EXPECT_EQ(calls[0], std::vector<std::string>{base + "/devices.json"});
    EXPECT_EQ(calls[1], std::vector<std::string>{base});
}

TEST(ShowInFilesTest, WithoutAFileManagerOpensTheFolder) {
    velmor::testing::SessionBus bus;  // nobody answers as the file manager
    SessionBusAddress address(bus.address());
    // An xdg-open of our own that writes down what it was asked to open.
    const auto tools = bus.folder() / "bin";
    std::filesystem::create_directories(tools);
    const auto record = bus.folder() / "opened";
    // The script writes a .part file and renames it, so the record is complete as soon as it
    // exists, which is all the wait looks for.
    std::ofstream(tools / "xdg-open")
        << "#!/bin/sh\nprintf '%s' \"$1\" > '" << record.string() << ".part'\nmv '" << record.string()
        << ".part' '" << record.string() << "'\n";
    std::filesystem::permissions(tools / "xdg-open", std::filesystem::perms::owner_all);
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (tools.string() + ":" + oldPath).c_str(), 1);

    LiveHostSystem system;
    system.showInFiles(bus.folder() / "devices.json");
    const bool opened = waitUntil([&] { return std::filesystem::exists(record); }, 10s);
    ::setenv("PATH", oldPath.c_str(), 1);
    ASSERT_TRUE(opened);
    std::ifstream in(record);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, bus.folder().string());
}

}  // namespace
}  // namespace velmor::hostsystem

namespace velmor::hostsystem {
namespace {

// Ends a process by its pid when the test leaves, however it leaves.
struct EndsByPid {
    pid_t pid = -1;
    ~EndsByPid() {
        // kill with 0 or -1 would hit this process's group or all processes it may signal, so an
        // unset pid is skipped.
        if (pid > 0) ::kill(pid, SIGKILL);
    }
};

std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(OpenNewCopyTest, ACopyThatStaysUpHasOpenedDetachedFromOurSignals) {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmor-copy-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path folder = pattern;
    const auto record = folder / "child";

    // The system's thread inherits a mask with the stop signals blocked, as the host's threads have.
    sigset_t stops, old;
    sigemptyset(&stops);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, signal);
    ::pthread_sigmask(SIG_BLOCK, &stops, &old);
    LiveHostSystem system("/bin/sh");
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);

    // The shell reads its own status with builtins only: while it waits for a child of its own (grep, say),
    // dash blocks every signal, and the record would show that mask instead of the one it was started with.
    const std::string script =
        "while IFS= read -r line; do case \"$line\" in SigBlk*|SigIgn*) echo \"$line\";; esac; done < "
        "/proc/$$/status > '" +
        record.string() + ".part'; echo \"Pid: $$\" >> '" + record.string() + ".part'; mv '" +
        record.string() + ".part' '" + record.string() + "'; exec sleep 60";
    // exec keeps the shell's pid, so the recorded pid is the sleeping copy's. Until it is read
    // from the record nothing is killed, and the sleep ends by itself after 60 seconds.
    EndsByPid copy;
    const bool opened = system.openNewCopy({"-c", script});
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(record); }, 10s));
    const auto text = readText(record);
    copy.pid = std::stoi(text.substr(text.find("Pid: ") + 5));
    EXPECT_TRUE(opened);
    EXPECT_NE(text.find("SigBlk:\t0000000000000000"), std::string::npos) << text;
    // SIGHUP (1), SIGINT (2) and SIGTERM (15) are not ignored.
    const auto ignored = std::stoull(text.substr(text.find("SigIgn:\t") + 8, 16), nullptr, 16);
    // Signal n is bit n - 1 of the mask, so SIGTERM, 15, is bit 14 or 0x4000.
    EXPECT_EQ(ignored & ((1ull << 0) | (1ull << 1) | (1ull << 14)), 0u) << text;
    // A session id equal to the pid means the copy leads a session of its own, apart from our
    // terminal and process group.
    EXPECT_EQ(::getsid(copy.pid), copy.pid);
    std::filesystem::remove_all(folder);
}

TEST(OpenNewCopyTest, ACopyThatEndsAtOnceHasNotOpened) {
    LiveHostSystem system("/bin/sh");
    // Starting is not enough: a program that runs and exits straight away is reported as not
    // opened, and so is a path with no program.
    EXPECT_FALSE(system.openNewCopy({"-c", "exit 3"}));
    LiveHostSystem missing("/nonexistent/velmor-host");
    EXPECT_FALSE(missing.openNewCopy({}));
}

}  // namespace
}  // namespace velmor::hostsystem
