/*
 * Opens one XCB connection, holds it for the object's lifetime and asks the server questions over
 * it. open() settles the display name, connects through connectX() and steps to the wanted screen
 * before it builds the object, so an XConnection has its screen from the start and its destructor
 * has one connection to close.
 */
#include "apps/host/system/x11/x_connection.hpp"

#include <cstring>
#include <mutex>

namespace velmor::hostsystem {

xcb_connection_t* connectX(const char* displayName, int* screenNumber) {
    static std::mutex connecting;
    std::lock_guard lock(connecting);
    return xcb_connect(displayName, screenNumber);
}

std::unique_ptr<XConnection> XConnection::open(const std::optional<std::string>& displayName) {
    std::string name;
    if (displayName) {
        name = *displayName;
    } else if (const char* env = std::getenv("DISPLAY"); env && *env) {
        name = env;
    } else {
        if (const char* wayland = std::getenv("WAYLAND_DISPLAY"); wayland && *wayland) {
            throw XConnectionError("this Wayland session offers no X11 display (DISPLAY is empty)");
        }
        throw XConnectionError("no X11 display is set (DISPLAY is empty); Velmor needs an X11 session");
    }
    int screenNumber = 0;
    xcb_connection_t* connection = connectX(name.c_str(), &screenNumber);
    // xcb_connect hands back an object even on failure, with the error inside, and that object
    // still has to be disconnected.
    if (!connection || xcb_connection_has_error(connection)) {
        if (connection) {
            xcb_disconnect(connection);
        }
        throw XConnectionError("the X11 display " + name + " cannot be opened");
    }
    auto iterator = xcb_setup_roots_iterator(xcb_get_setup(connection));
    // Screens are reached one after another: for ":0.1" screenNumber is 1 and one step is taken.
    for (int i = 0; i < screenNumber && iterator.rem; ++i) {
        xcb_screen_next(&iterator);
    }
    if (!iterator.rem || !iterator.data) {
        xcb_disconnect(connection);
        throw XConnectionError("the X11 display " + name + " has no screen " + std::to_string(screenNumber));
    }
    return std::unique_ptr<XConnection>(new XConnection(connection, iterator.data, std::move(name)));
}

XConnection::~XConnection() { xcb_disconnect(connection_); }

bool XConnection::hasExtension(std::string_view name) const {
    auto cookie = xcb_query_extension(connection_, static_cast<std::uint16_t>(name.size()), name.data());
    XReply<xcb_query_extension_reply_t> reply(xcb_query_extension_reply(connection_, cookie, nullptr));
    return reply && reply->present;
}

std::uint8_t XConnection::check(xcb_void_cookie_t cookie) const {
    XReply<xcb_generic_error_t> error(xcb_request_check(connection_, cookie));
    if (error) {
        return error->error_code ? error->error_code : 1;
    }
    // XCB gives no error object when the request succeeded and also when the connection broke, so
    // the connection's own state decides.
    return hasFailed() ? 1 : 0;
}

// The reply's content is not used: the server handles a connection's requests in order, so its
// arrival shows that the earlier ones are done.
void XConnection::sync() const {
    XReply<xcb_get_input_focus_reply_t> reply(
        xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

}  // namespace velmor::hostsystem
