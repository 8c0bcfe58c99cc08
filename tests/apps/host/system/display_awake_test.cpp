/*
 * Checks LiveDisplayAwake against a private Xvfb server and a private bus, with a mocked screen
 * saver service, a mocked GNOME session manager, or neither. For each, two holds are taken and
 * dropped in turn while a separate X connection watches the screen saver's state. The awake
 * object's asynchronous work runs on a loop thread, and the test waits for it to settle before
 * looking. At the end the mock's log must show exactly one inhibit and one lift.
 */
#include "apps/host/system/x11/display_awake.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <fstream>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>
#include <xcb/screensaver.h>

#include "kit/support/blocking_pool.hpp"
#include "tests/servers/session_bus.hpp"
#include "tests/servers/x_server.hpp"
#include "tests/support/wait_until.hpp"

namespace velmor::hostsystem {
namespace {

using velmor::testing::waitUntil;

using namespace std::chrono_literals;

// An idleness inhibitor on a private bus (python3-dbusmock), the screen saver service or GNOME's session
// manager, whose Inhibit answers cookie 7 and whose calls are logged.
class InhibitorMock {
  public:
    // Starts the mock, then adds its two methods over a short-lived client connection. The lifting
    // method's name is a parameter because the services spell it differently: UnInhibit and
    // Uninhibit. A failed step throws, so no half-made mock is used.
    InhibitorMock(velmor::testing::SessionBus& bus, const char* service, const char* path, const char* inhibitSignature,
                  const char* lift)
        : log_(bus.folder() / "inhibitor.log") {
        bus.attach({"/usr/bin/python3", "-m", "dbusmock", "-l", log_.string(), service, path, service});
        if (!bus.waitForName(service)) throw std::runtime_error("the inhibitor mock did not start");
        sd_bus* client = nullptr;
        // sd_bus_new gives an unconnected object. Marking it as a bus client makes the start say
        // Hello, without which a message bus accepts no other calls.
        if (sd_bus_new(&client) < 0 || sd_bus_set_address(client, bus.address().c_str()) < 0 ||
            sd_bus_set_bus_client(client, 1) < 0 || sd_bus_start(client) < 0) {
            sd_bus_unref(client);
            throw std::runtime_error("cannot reach the private bus");
        }
        // AddMethod takes the interface, the method's name, its input and output signatures, and
        // the Python code to run, where ret is the answer.
        auto add = [&](const char* name, const char* in, const char* out, const char* code) {
            sd_bus_error error = SD_BUS_ERROR_NULL;
            int r = sd_bus_call_method(client, service, path, "org.freedesktop.DBus.Mock", "AddMethod", &error,
                                       nullptr, "sssss", service, name, in, out, code);
            sd_bus_error_free(&error);
            if (r < 0) throw std::runtime_error("cannot add a mock method");
        };
        add("Inhibit", inhibitSignature, "u", "ret = 7");
        add(lift, "u", "", "");
        sd_bus_flush_close_unref(client);
    }

    // The logged calls, without their times.
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::ifstream in(log_);
        std::string line;
        while (std::getline(in, line)) {
            // Only the first space separates the time from the call, so the spaces inside quoted
            // arguments stay. "12.5 UnInhibit 7" becomes "UnInhibit 7".
            auto space = line.find(' ');
            lines.push_back(space == std::string::npos ? line : line.substr(space + 1));
        }
        return lines;
    }

  private:
    std::filesystem::path log_;
};

// An io_context run on its own thread. The thread is the last member because it starts running at
// once and needs the context and the guard already made; the guard keeps run() from returning
// while there is no work.
struct Loop {
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(context);
    std::thread thread{[this] { context.run(); }};
    ~Loop() {
        guard.reset();
        context.stop();
        thread.join();
        // Jobs still on the shared pool end here, before the context is destroyed with the
        // members.
        support::BlockingPool::shared().waitUntilIdle();
    }
};

// 0xff is none of the extension's states, so a failed query matches no expectation.
std::uint8_t screenSaverState(XConnection& x) {
    auto info = VELMOR_X_REPLY(x.raw(), xcb_screensaver_query_info, x.raw(), x.root());
    return info ? info->state : 0xff;
}

// A failed query reads as no idle time, so a wait for idleness goes on instead of ending early.
std::uint32_t idleMillis(XConnection& x) {
    auto info = VELMOR_X_REPLY(x.raw(), xcb_screensaver_query_info, x.raw(), x.root());
    return info ? info->ms_since_user_input : 0;
}

// The screen saver's state once the server has counted more idle time than its one-second timeout.
std::uint8_t stateAfterTheTimeout(XConnection& x) {
    // The reset counts as input and restarts the idle time, so each check measures a fresh period.
    // At 1500 ms the one-second timeout has passed, and a saver still off is being held off.
    xcb_force_screen_saver(x.raw(), XCB_SCREEN_SAVER_RESET);
    x.sync();
    if (!waitUntil([&] { return idleMillis(x) >= 1500; }, 20s)) return 0xff;
    return screenSaverState(x);
}

// Each case gets a new X server and bus, so no hold, log or idle time carries over. The expected
// calls hold one Inhibit although two holds are taken, and one lift with the mock's cookie 7.
TEST(DisplayAwakeTest, HoldsSuspendTheScreenSaverAndInhibitIdlenessUntilTheLastIsDropped) {
    struct Case {
        const char* name;
        std::function<std::optional<InhibitorMock>(velmor::testing::SessionBus&)> service;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"a screen saver service",
         [](velmor::testing::SessionBus& bus) {
             return std::optional<InhibitorMock>(std::in_place, bus, LiveDisplayAwake::service,
                                                 "/org/freedesktop/ScreenSaver", "ss", "UnInhibit");
         },
         {"Inhibit \"Velmor\" \"Velmor is showing this computer's screen\"", "UnInhibit 7"}},
        {"GNOME's session manager, idleness",
         [](velmor::testing::SessionBus& bus) {
             return std::optional<InhibitorMock>(std::in_place, bus, LiveDisplayAwake::gnomeService,
                                                 "/org/gnome/SessionManager", "susu", "Uninhibit");
         },
         {"Inhibit \"velmor-host\" 0 \"Velmor is showing this computer's screen\" 8", "Uninhibit 7"}},
        {"neither", [](velmor::testing::SessionBus&) { return std::optional<InhibitorMock>(); }, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool hasService = !c.calls.empty();
        std::string failure;
        auto server = velmor::testing::XServer::startXvfb({}, &failure);
        ASSERT_TRUE(server) << failure;
        velmor::testing::SessionBus bus;
        auto mock = c.service(bus);
        // Declared before the connection and the awake object, so both are destroyed while the
        // loop still runs.
        Loop loop;
        auto dbus = DBusConnection::openAddress(loop.context.get_executor(), bus.address());
        auto observer = XConnection::open(server->displayName());
        auto awake = LiveDisplayAwake::make(loop.context.get_executor(), XConnection::open(server->displayName()), dbus);
        // Blocks until the coroutine has finished on the loop's thread; calling it from that
        // thread would deadlock. The sync then brings the observer up to date with the server.
        auto settle = [&] {
            asio::co_spawn(loop.context, awake->settle(), asio::use_future).get();
            observer->sync();
        };
        // The server's screen saver starts after a second without input.
        xcb_set_screen_saver(observer->raw(), 1, 0, XCB_BLANKING_PREFERRED, XCB_EXPOSURES_DEFAULT);
        observer->sync();

        auto first = awake->hold();
        auto second = awake->hold();
        settle();
        EXPECT_EQ(stateAfterTheTimeout(*observer), XCB_SCREENSAVER_STATE_OFF);
        EXPECT_EQ(awake->isInhibiting(), hasService);
        first.reset();
        settle();
        EXPECT_EQ(stateAfterTheTimeout(*observer), XCB_SCREENSAVER_STATE_OFF) << "one hold is left";
        second.reset();
        settle();
        EXPECT_FALSE(awake->isInhibiting());
        // No reset comes first here: with the last hold gone, the saver must start by itself as
        // idle time passes.
        EXPECT_TRUE(waitUntil([&] { return screenSaverState(*observer) == XCB_SCREENSAVER_STATE_ON; }, 20s));
        awake->declareActivity();
        EXPECT_TRUE(waitUntil([&] { return screenSaverState(*observer) == XCB_SCREENSAVER_STATE_OFF; }, 20s))
            << "activity ends the screen saver";
        // The whole log is compared, so a second Inhibit or a lift sent while one hold was left
        // would fail.
        if (mock) {
            EXPECT_EQ(mock->calls(), c.calls);
        }
        dbus->close();
    }
}

}  // namespace
}  // namespace velmor::hostsystem
