/*
 * Forwards the waking half of logind's sleep signal to a callback for as long as the returned
 * match is held.
 */
#include "apps/host/system/dbus/wake_watch.hpp"

#include <systemd/sd-bus.h>

namespace velmor::hostsystem {

std::shared_ptr<void> watchWake(DBusConnection& systemBus, std::function<void()> onWake) {
    return systemBus.match(
        "type='signal',sender='org.freedesktop.login1',path='/org/freedesktop/login1',"
        "interface='org.freedesktop.login1.Manager',member='PrepareForSleep'",
        [onWake = std::move(onWake)](sd_bus_message* message) {
            int goingToSleep = 0;
            // logind sends false once the machine is awake again and true before it sleeps; an
            // unreadable message is ignored.
            if (sd_bus_message_read(message, "b", &goingToSleep) >= 0 && goingToSleep == 0) {
                onWake();
            }
        });
}

}  // namespace velmor::hostsystem
