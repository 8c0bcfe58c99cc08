/*
 * Tries the bus property first and falls back to gethostname when the bus is absent, the read
 * fails or the pretty name is empty.
 */
#include "apps/host/system/dbus/computer_name.hpp"

#include <array>
#include <cstring>

#include <unistd.h>

#include "apps/host/system/dbus/dbus_connection.hpp"

namespace velmor::hostsystem {

asio::awaitable<std::string> computerName(std::shared_ptr<DBusConnection> systemBus) {
    if (systemBus) {
        auto pretty =
            co_await systemBus->stringProperty("org.freedesktop.hostname1", "/org/freedesktop/hostname1",
                                               "org.freedesktop.hostname1", "PrettyHostname");
        if (pretty && !pretty->empty()) co_return *pretty;
    }
    // One zeroed byte is held back from gethostname, so a name cut short still ends in a zero.
    std::array<char, 256> name{};
    if (::gethostname(name.data(), name.size() - 1) != 0) co_return std::string();
    co_return std::string(name.data(), ::strnlen(name.data(), name.size()));
}

}  // namespace velmor::hostsystem
