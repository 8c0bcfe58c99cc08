#include "apps/host/system/dbus/wake_watch.hpp"

#include <atomic>
#include <filesystem>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include "tests/apps/host/sound/sound_fixture.hpp"
#include "tests/servers/pulse_server.hpp"

namespace velmor::hostsystem {
namespace {

using namespace std::chrono_literals;

// A private message bus and a client that speaks as logind (or as a stranger) on it.
class WakeWatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "velmor-bus-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = pattern;
        address = "unix:path=" + (folder / "bus").string();
        daemon = velmor::testing::ChildProcess::spawn(
            {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address});
        ASSERT_TRUE(hostsound::test::waitUntil([&] { return std::filesystem::exists(folder / "bus"); }, 10s));
        thread = std::thread([this] { context.run(); });
    }
    void TearDown() override {
        watch.reset();
        if (bus) {
            bus->close();
        }
        bus.reset();
        guard.reset();
        context.stop();  // the bus's event loop waits on its descriptor until then
        if (thread.joinable()) {
            thread.join();
        }
        daemon.reset();
        std::filesystem::remove_all(folder);
    }

    // Emits PrepareForSleep(goingToSleep) from a client that owns `name` (none: a client without a name).
    void emit(bool goingToSleep, const char* name) {
        sd_bus* client = nullptr;
        ASSERT_GE(sd_bus_new(&client), 0);
        ASSERT_GE(sd_bus_set_address(client, address.c_str()), 0);
        ASSERT_GE(sd_bus_set_bus_client(client, 1), 0);
        ASSERT_GE(sd_bus_start(client), 0);
        if (name != nullptr) {
            ASSERT_GE(sd_bus_request_name(client, name, 0), 0);
        }
        ASSERT_GE(sd_bus_emit_signal(client, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                     "PrepareForSleep", "b", goingToSleep ? 1 : 0),
                  0);
        sd_bus_flush_close_unref(client);
    }

    std::filesystem::path folder;
    std::string address;
    std::unique_ptr<velmor::testing::ChildProcess> daemon;
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(context);
    std::thread thread;
    std::shared_ptr<DBusConnection> bus;
    std::shared_ptr<void> watch;
};

TEST_F(WakeWatchTest, OnlyLogindsWakeCounts) {
    bus = DBusConnection::openAddress(context.get_executor(), address);
    std::atomic<int> wakes = 0;
    watch = watchWake(*bus, [&] { ++wakes; });
    // The match is in place once a wake gets through.
    ASSERT_TRUE(hostsound::test::waitUntil(
        [&] {
            emit(false, "org.freedesktop.login1");
            return hostsound::test::waitUntil([&] { return wakes.load() >= 1; }, 200ms);
        },
        10s));
    const int before = wakes.load();

    emit(false, nullptr);                   // a stranger
    emit(true, "org.freedesktop.login1");   // going to sleep
    emit(false, "org.freedesktop.login1");  // the wake
    EXPECT_TRUE(hostsound::test::waitUntil([&] { return wakes.load() >= before + 1; }, 5s));
    // A last wake: everything before it has been delivered once it arrives.
    emit(false, "org.freedesktop.login1");
    EXPECT_TRUE(hostsound::test::waitUntil([&] { return wakes.load() >= before + 2; }, 5s));
    EXPECT_EQ(wakes.load(), before + 2);
}

}  // namespace
}  // namespace velmor::hostsystem
