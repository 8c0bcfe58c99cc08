/*
 * Checks the name computerName gives in three situations: without a bus, with a hostname1 service
 * that lacks PrettyHostname, and with that property set. Each lookup runs as a coroutine on the
 * test's loop, and the same connection serves both bus lookups, so the second must notice the new
 * property.
 */
#include <array>
#include <cstring>

#include <gtest/gtest.h>
#include <unistd.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "apps/host/system/dbus/computer_name.hpp"
#include "apps/host/system/dbus/dbus_connection.hpp"
#include "tests/servers/session_bus.hpp"
#include "tests/servers/child_process.hpp"
#include "tests/support/run_until.hpp"

namespace velmor::hostsystem {
namespace {

using namespace std::chrono_literals;

// The buffer starts zeroed and its last byte is withheld from gethostname, so even a cut-off name
// stays terminated.
std::string kernelName() {
    std::array<char, 256> name{};
    ::gethostname(name.data(), name.size() - 1);
    return name.data();
}

// Runs the lookup on a loop of its own until it answers.
std::string lookUp(asio::io_context& io, std::shared_ptr<DBusConnection> bus) {
    // Empty until the coroutine finishes, which tells "no answer yet" from an empty name.
    std::optional<std::string> answer;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { answer = co_await computerName(bus); }, asio::detached);
    EXPECT_TRUE(testing::runUntil(io, [&] { return answer.has_value(); }, 20s, 5ms));
    return answer.value_or("");
}

TEST(ComputerNameTest, TakesTheOwnersNameFromHostname1ElseTheKernels) {
    asio::io_context io;
    EXPECT_EQ(lookUp(io, nullptr), kernelName());

    testing::SessionBus bus;
    bus.attach({"/usr/bin/python3", "-m", "dbusmock", "org.freedesktop.hostname1",
                "/org/freedesktop/hostname1", "org.freedesktop.hostname1"});
    // The mock starts in its own process; asking before it owns the name would not test the
    // missing property.
    ASSERT_TRUE(bus.waitForName("org.freedesktop.hostname1"));
    auto connection = DBusConnection::openAddress(io.get_executor(), bus.address());
    // No PrettyHostname property yet: the call fails and the kernel's name stands.
    EXPECT_EQ(lookUp(io, connection), kernelName());

    // AddProperty takes a variant, hence the angle brackets; the curly apostrophe checks that
    // non-ASCII text survives.
    const auto set = velmor::testing::runChild(
        {"/usr/bin/gdbus", "call", "--address", bus.address(), "--dest", "org.freedesktop.hostname1",
         "--object-path", "/org/freedesktop/hostname1", "--method", "org.freedesktop.DBus.Mock.AddProperty",
         "org.freedesktop.hostname1", "PrettyHostname", "<'Ann\u2019s Desk'>"});
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(lookUp(io, connection), "Ann\u2019s Desk");
    connection->close();
}

}  // namespace
}  // namespace velmor::hostsystem
