/*
 * Calls back when the user's login session is unlocked or becomes active. Two signal matches on
 * the system bus feed one shared callback, and the returned handle owns both, so the caller must
 * keep it for as long as it wants to be told.
 */
#include "apps/host/pairing/unlock_watch.hpp"

#include <string>
#include <utility>

#include <systemd/sd-bus.h>

#include "apps/host/system/dbus/live_host_system.hpp"

namespace velmor::hostpairing {

namespace {

// Whether a PropertiesChanged of a session says it became unlocked or active.
bool becameUsable(sd_bus_message* message) {
    const char* interface = nullptr;
    if (sd_bus_message_read(message, "s", &interface) < 0) return false;
    if (sd_bus_message_enter_container(message, 'a', "{sv}") < 0) return false;
    bool usable = false;
    // Values are read strictly in message order, so each entry must be read or skipped to its end
    // and left before the next can be entered.
    while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
        const char* property = nullptr;
        if (sd_bus_message_read(message, "s", &property) < 0 || !property) break;
        const std::string name = property;
        if ((name == "LockedHint" || name == "Active") && sd_bus_message_enter_container(message, 'v', "b") > 0) {
            // sd-bus writes a boolean as an int, so a C++ bool would be too small here.
            int value = 0;
            if (sd_bus_message_read(message, "b", &value) >= 0) {
                // LockedHint turning false or Active turning true is enough; Active turning false
                // alone gives false.
                if (name == "LockedHint" && value == 0) usable = true;
                if (name == "Active" && value != 0) usable = true;
            }
            sd_bus_message_exit_container(message);
        } else {
            sd_bus_message_skip(message, "v");
        }
        sd_bus_message_exit_container(message);
    }
    return usable;
}

}  // namespace

asio::awaitable<std::shared_ptr<void>> watchUnlock(std::shared_ptr<hostsystem::DBusConnection> systemBus,
                                                   std::function<void()> onUnlock) {
    if (!systemBus) co_return nullptr;
    const auto path = co_await hostsystem::ScreenLock::sessionPath(systemBus);
    // Without a session path there is nothing to watch, and the callback will never run.
    if (!path) co_return nullptr;
    // Both matches share this one function. A single unlock can set off both, so the callback must
    // bear being called twice.
    auto shared = std::make_shared<std::function<void()>>(std::move(onUnlock));
    const std::string common = "type='signal',sender='org.freedesktop.login1',path='" + *path + "',";
    auto unlocks = systemBus->match(common + "interface='org.freedesktop.login1.Session',member='Unlock'",
                                    [shared](sd_bus_message*) { (*shared)(); });
    auto changes = systemBus->match(
        common + "interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
                 "arg0='org.freedesktop.login1.Session'",
        [shared](sd_bus_message* message) {
            if (becameUsable(message)) (*shared)();
        });
    co_return std::make_shared<std::pair<std::shared_ptr<void>, std::shared_ptr<void>>>(std::move(unlocks),
                                                                                       std::move(changes));
}

}  // namespace velmor::hostpairing
