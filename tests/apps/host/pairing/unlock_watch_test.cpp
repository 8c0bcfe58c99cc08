// The unlock watch against python3-dbusmock's logind on a private bus.

#include "apps/host/pairing/unlock_watch.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>
#include <unistd.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "apps/host/system/dbus/live_host_system.hpp"
#include "tests/servers/session_bus.hpp"
#include "tests/support/wait_until.hpp"

namespace velmor::hostpairing {
namespace {

using velmor::testing::waitUntil;

using namespace std::chrono_literals;

// A blocking client that plays the part of the system: it calls the mocked logind and its sessions
// from the test's thread, on a connection separate from the watching one. A failed call throws,
// which fails the test at that step.
class Client {
  public:
    explicit Client(const std::string& address) {
        // The address and the bus-client flag have to be set before sd_bus_start. The flag makes
        // sd-bus send the Hello that a message bus expects before any other call.
        if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 ||
            sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0)
            throw std::runtime_error("cannot reach the private bus");
    }
    ~Client() { sd_bus_flush_close_unref(bus_); }
    // The arguments go through C varargs, so their types must match the signature exactly: "b"
    // reads an int, "u" a uint32_t and "s" a const char*.
    template <typename... Args>
    void call(const char* path, const char* interface, const char* member, const char* signature, Args... args) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        if (sd_bus_call_method(bus_, "org.freedesktop.login1", path, interface, member, &error, nullptr, signature,
                               args...) < 0) {
            // The message belongs to the error, so it is copied before the error is freed.
            std::string text = error.message ? error.message : member;
            sd_bus_error_free(&error);
            throw std::runtime_error(text);
        }
    }

  private:
    sd_bus* bus_ = nullptr;
};

TEST(UnlockWatchTest, UnlockSignalsAndTheSessionTurningUsableCount) {
    velmor::testing::SessionBus bus;
    // The mock is pointed at the private bus as its system bus, which is where the logind template
    // puts its name.
    bus.attach({"/usr/bin/python3", "-m", "dbusmock", "--template", "logind"},
               {"DBUS_SYSTEM_BUS_ADDRESS=" + bus.address()});
    ASSERT_TRUE(bus.waitForName("org.freedesktop.login1"));
    Client client(bus.address());
    const char* path = "/org/freedesktop/login1/session/c9";
    client.call("/org/freedesktop/login1", "org.freedesktop.DBus.Mock", "AddSession", "ssusb", "c9", "seat0",
                static_cast<uint32_t>(::getuid()), "owner", 1);
    // dbusmock runs a method's body as Python and returns `ret`, so GetSessionByPID answers with
    // session c9 for every process id, this test's included.
    const std::string code = std::string("ret = '") + path + "'";
    client.call("/org/freedesktop/login1", "org.freedesktop.DBus.Mock", "AddMethod", "sssss",
                "org.freedesktop.login1.Manager", "GetSessionByPID", "u", "o", code.c_str());

    asio::io_context io;
    // Keeps io.run() from returning while no work is pending.
    auto guard = asio::make_work_guard(io);
    std::thread thread([&] { io.run(); });
    auto system = hostsystem::DBusConnection::openAddress(io.get_executor(), bus.address());
    // Atomic because the callback counts on the io thread while the test reads from its own.
    std::atomic<int> unlocks{0};
    auto watch = asio::co_spawn(io, watchUnlock(system, [&] { ++unlocks; }), asio::use_future).get();
    ASSERT_TRUE(watch);
    // A round trip on the watching connection, so that its matches are in place.
    asio::co_spawn(io, hostsystem::ScreenLock::sessionPath(system), asio::use_future).get();

    // The count goes 1 after Unlock, stays 1 through the locked hint and Lock, becomes 2 when the
    // hint is cleared and 3 after the last Unlock.
    client.call(path, "org.freedesktop.login1.Session", "Unlock", "");
    ASSERT_TRUE(waitUntil([&] { return unlocks == 1; }));
    client.call(path, "org.freedesktop.login1.Session", "SetLockedHint", "b", 1);  // locking is no unlock
    client.call(path, "org.freedesktop.login1.Session", "Lock", "");
    client.call(path, "org.freedesktop.login1.Session", "SetLockedHint", "b", 0);
    ASSERT_TRUE(waitUntil([&] { return unlocks == 2; }));
    client.call(path, "org.freedesktop.login1.Session", "Unlock", "");
    ASSERT_TRUE(waitUntil([&] { return unlocks == 3; }));

    // The watch goes before the connection it listens on. The close then runs on the io thread,
    // and get() waits for it before the loop is stopped.
    watch.reset();
    asio::co_spawn(io, [system]() -> asio::awaitable<void> {
        system->close();
        co_return;
    }, asio::use_future).get();
    guard.reset();
    io.stop();
    // The thread has to be joined before io goes out of scope, and a std::thread destroyed while
    // joinable ends the program.
    thread.join();
}

TEST(UnlockWatchTest, NoSessionNoWatch) {
    velmor::testing::SessionBus bus;  // nobody answers as logind
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::thread thread([&] { io.run(); });
    auto system = hostsystem::DBusConnection::openAddress(io.get_executor(), bus.address());
    // With no logind on the bus the result is an empty watch, not an error: get() would rethrow an
    // exception from the coroutine.
    auto watch = asio::co_spawn(io, watchUnlock(system, [] {}), asio::use_future).get();
    EXPECT_FALSE(watch);
    asio::co_spawn(io, [system]() -> asio::awaitable<void> {
        system->close();
        co_return;
    }, asio::use_future).get();
    guard.reset();
    io.stop();
    thread.join();
}

}  // namespace
}  // namespace velmor::hostpairing
