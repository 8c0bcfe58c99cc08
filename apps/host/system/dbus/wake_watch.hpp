#pragma once
// The computer woke from sleep: logind's PrepareForSleep(false) on the system bus. Only the signal of
// logind itself counts (the match names its bus name), so another client cannot fake a wake.
#include <functional>
#include <memory>

#include "apps/host/system/dbus/dbus_connection.hpp"

namespace velmor::hostsystem {

// Calls `onWake` on the connection's strand after every wake; the watch lasts as long as the handle.
std::shared_ptr<void> watchWake(DBusConnection& systemBus, std::function<void()> onWake);

}  // namespace velmor::hostsystem
