/*
 * Opens and closes a session-bus connection that threads share under its lock, and uses a
 * short-lived one to ask the bus daemon whether the compositor's display service still has an
 * owner. A failed open gives null, which reads as "no compositor".
 */
#include "apps/host/system/dbus/mutter_session_bus.hpp"

#include <atomic>

#include <systemd/sd-bus.h>

#include "kit/support/log.hpp"

namespace velmor::hostsystem {

std::shared_ptr<MutterSessionBus> MutterSessionBus::open(std::chrono::milliseconds timeout) {
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) {
        return nullptr;
    }
    // sd-bus counts in microseconds: 5 s arrives as 5000 ms and is set as 5000000.
    if (sd_bus_set_method_call_timeout(bus, static_cast<std::uint64_t>(timeout.count()) * 1000) < 0) {
        sd_bus_flush_close_unref(bus);
        return nullptr;
    }
    // The constructor is private, so std::make_shared could not call it.
    return std::shared_ptr<MutterSessionBus>(new MutterSessionBus(bus, timeout));
}

MutterSessionBus::~MutterSessionBus() { close(); }

bool compositorAnswers() {
    auto connection = MutterSessionBus::open(std::chrono::seconds(5));
    if (!connection) return false;
    return connection->with([](sd_bus* bus) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        int owned = 0;
        const int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                         "NameHasOwner", &error, &reply, "s", "org.gnome.Mutter.DisplayConfig");
        // The reply is read only after a successful call; otherwise it is still null, which the
        // unref below accepts.
        const bool answers = r >= 0 && sd_bus_message_read(reply, "b", &owned) > 0 && owned != 0;
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        return answers;
    });
}

void noteDesktopSessionGone() {
    static std::atomic<bool> said{false};
    // exchange gives the previous value, so of several threads arriving together just one logs.
    if (said.exchange(true)) return;
    support::Logger("com.dalvon.velmor.host", "display").notice("the desktop session has gone");
}

void MutterSessionBus::close() {
    std::lock_guard lock(mutex_);
    if (bus_) {
        sd_bus_flush_close_unref(bus_);
        // Makes a second close, such as the destructor's, do nothing, and shows later users of
        // `with` that the bus is gone.
        bus_ = nullptr;
    }
}

}  // namespace velmor::hostsystem
