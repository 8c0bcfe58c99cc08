/*
 * Answers what an X display offers by opening a short-lived connection, reading from it and
 * closing it again; a failed connection counts as no. The session type comes from the environment
 * and needs no server. The one lasting state is the flag that keeps the log line to one per
 * process.
 */
#include "apps/host/system/x11/x_permissions.hpp"

#include <atomic>
#include <cstdlib>
#include <string_view>

#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include "apps/host/system/x11/x_connection.hpp"
#include "kit/support/log.hpp"

namespace velmor::hostsystem {

XPermissions probeXPermissions(const std::optional<std::string>& display) {
    XPermissions permissions;
    // Leaves before connecting: a Wayland session may still run an X server that would answer the
    // questions below.
    if (isWaylandSession()) return permissions;
    xcb_connection_t* connection = connectX(display ? display->c_str() : nullptr, nullptr);
    if (!connection || xcb_connection_has_error(connection)) {
        if (connection) xcb_disconnect(connection);
        return permissions;
    }
    // The extension data belongs to the connection, so both flags are copied out before it is
    // closed.
    const auto* shm = xcb_get_extension_data(connection, &xcb_shm_id);
    const auto* xtest = xcb_get_extension_data(connection, &xcb_test_id);
    permissions.screenRecording = shm && shm->present;
    permissions.accessibility = xtest && xtest->present;
    xcb_disconnect(connection);
    return permissions;
}

bool isWaylandSession() {
    const char* type = std::getenv("XDG_SESSION_TYPE");
    if (type && std::string_view(type) == "wayland") return true;
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return wayland && *wayland;
}

bool xServerAnswers(const std::optional<std::string>& display) {
    xcb_connection_t* connection = connectX(display ? display->c_str() : nullptr, nullptr);
    const bool answers = connection && !xcb_connection_has_error(connection);
    if (connection) xcb_disconnect(connection);
    return answers;
}

void noteXServerGone() {
    static std::atomic<bool> said{false};
    // exchange() returns the old value, so of several threads arriving together just one sees
    // false and logs.
    if (said.exchange(true)) return;
    support::Logger("com.dalvon.velmor.host", "display").notice("the X server has gone");
}

}  // namespace velmor::hostsystem
