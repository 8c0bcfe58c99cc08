#pragma once
// The computer's name as the owner gave it: hostname1's PrettyHostname on the system bus, else the host
// name of the kernel.

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

namespace velmor::hostsystem {

class DBusConnection;

// `systemBus` may be null (no system bus): the kernel's host name is used.
asio::awaitable<std::string> computerName(std::shared_ptr<DBusConnection> systemBus);

}  // namespace velmor::hostsystem
