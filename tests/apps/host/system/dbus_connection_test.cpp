// A D-Bus connection's calls end with it: a call still waiting for its reply when the connection closes,
// and a call made after, fail at once, so no caller's coroutine stays suspended holding the connection.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "apps/host/system/dbus/dbus_connection.hpp"
#include "tests/servers/session_bus.hpp"
#include "tests/support/run_until.hpp"

namespace velmor::hostsystem {
namespace {

using namespace std::chrono_literals;

struct Outcome {
    bool done = false;
    std::string error;  // the D-Bus error's name
};

// Calls Ping on `peer` with a long time-out, on `io`.
std::shared_ptr<Outcome> ping(asio::io_context& io, std::shared_ptr<DBusConnection> connection,
                              const std::string& peer) {
    auto outcome = std::make_shared<Outcome>();
    asio::co_spawn(
        io,
        [connection, peer, outcome]() -> asio::awaitable<void> {
            try {
                // Named: g++ 12 destroys a temporary of a co_await expression twice.
                DBusCall call{peer, "/", "org.freedesktop.DBus.Peer", "Ping", {}, std::chrono::minutes(1)};
                auto answered = connection->call(std::move(call));
                co_await std::move(answered);
            } catch (const DBusError& error) {
                outcome->error = error.name();
            }
            outcome->done = true;
        },
        asio::detached);
    return outcome;
}

TEST(DBusConnectionTest, CallsWaitingOrMadeAfterTheCloseFailAtOnce) {
    testing::SessionBus bus;
    asio::io_context io;
    // A peer whose loop never runs: it never answers.
    asio::io_context silentLoop;
    auto silent = DBusConnection::openAddress(silentLoop.get_executor(), bus.address());
    auto connection = DBusConnection::openAddress(io.get_executor(), bus.address());

    auto waiting = ping(io, connection, silent->uniqueName());
    io.restart();
    io.run_for(50ms);
    EXPECT_FALSE(waiting->done);
    connection->close();
    ASSERT_TRUE(testing::runUntil(io, [&] { return waiting->done; }, 20s, 5ms));
    EXPECT_EQ(waiting->error, "velmor.Unavailable");

    auto after = ping(io, connection, silent->uniqueName());
    ASSERT_TRUE(testing::runUntil(io, [&] { return after->done; }, 20s, 5ms));
    EXPECT_EQ(after->error, "velmor.Unavailable");

    // Nothing of the calls holds the connection any more.
    std::weak_ptr<DBusConnection> gone = connection;
    connection.reset();
    io.restart();
    io.poll();
    EXPECT_TRUE(gone.expired());
}

}  // namespace
}  // namespace velmor::hostsystem
