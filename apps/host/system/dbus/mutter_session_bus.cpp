#include "apps/host/system/dbus/mutter_session_bus.hpp"

#include <systemd/sd-bus.h>

namespace velmor::hostsystem {

std::shared_ptr<MutterSessionBus> MutterSessionBus::open(std::chrono::milliseconds timeout) {
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) {
        return nullptr;
    }
    if (sd_bus_set_method_call_timeout(bus, static_cast<std::uint64_t>(timeout.count()) * 1000) < 0) {
        sd_bus_flush_close_unref(bus);
        return nullptr;
    }
    return std::shared_ptr<MutterSessionBus>(new MutterSessionBus(bus, timeout));
}

MutterSessionBus::~MutterSessionBus() { close(); }

void MutterSessionBus::close() {
    std::lock_guard lock(mutex_);
    if (bus_) {
        sd_bus_flush_close_unref(bus_);
        bus_ = nullptr;
    }
}

}  // namespace velmor::hostsystem
