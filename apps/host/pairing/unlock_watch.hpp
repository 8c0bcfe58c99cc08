#pragma once
// The owner unlocked the screen or came back to this login session: logind's Unlock signal for this
// process's session, or its LockedHint turning false or Active turning true. Only logind's own signals
// count.

#include <functional>
#include <memory>

#include <asio/awaitable.hpp>

#include "apps/host/system/dbus/dbus_connection.hpp"

namespace velmor::hostpairing {

// Calls `onUnlock` on the bus's strand after every unlock; the watch lasts as long as the handle. None when
// logind does not know this process's session (nothing is watched then).
asio::awaitable<std::shared_ptr<void>> watchUnlock(std::shared_ptr<hostsystem::DBusConnection> systemBus,
                                                   std::function<void()> onUnlock);

}  // namespace velmor::hostpairing
