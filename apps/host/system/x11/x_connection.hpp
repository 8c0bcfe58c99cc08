#pragma once
// One connection to the X server, shared by the host's display, input, cursor and capture pieces. Each piece
// opens its own connection so that one's round trips never wait behind another's; XCB connections are safe
// to use from several threads.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <xcb/xcb.h>

#include "kit/support/error.hpp"

namespace velmor::hostsystem {

class XConnectionError : public support::Error {
  public:
    using support::Error::Error;
};

// An XCB reply or error, freed with free().
template <typename T>
struct XFree {
    void operator()(T* p) const { std::free(p); }
};
template <typename T>
using XReply = std::unique_ptr<T, XFree<T>>;

// xcb_connect, one at a time in this process: it finds the X authority file through libXau, whose
// XauFileName keeps its answer in a buffer of its own when XAUTHORITY is not set, unsafe for two threads.
xcb_connection_t* connectX(const char* displayName, int* screenNumber);

class XConnection {
  public:
    // Opens the named display ($DISPLAY when none). Throws XConnectionError with a text for the owner when
    // there is no X display (a Wayland session without one is named as such).
    static std::unique_ptr<XConnection> open(const std::optional<std::string>& displayName = std::nullopt);

    ~XConnection();
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;

    xcb_connection_t* raw() const { return connection_; }
    xcb_screen_t* screen() const { return screen_; }
    xcb_window_t root() const { return screen_->root; }
    const std::string& displayName() const { return displayName_; }

    // Whether the server offers the extension (by its protocol name, e.g. "RANDR").
    bool hasExtension(std::string_view name) const;
    // Whether the connection broke (server gone).
    bool hasFailed() const { return xcb_connection_has_error(connection_) != 0; }

    // Sends a checked request's cookie and waits: 0 on success, else the X error code.
    std::uint8_t check(xcb_void_cookie_t cookie) const;
    // Round trip that makes sure every request sent before has been handled.
    void sync() const;

  private:
    XConnection(xcb_connection_t* connection, xcb_screen_t* screen, std::string displayName)
        : connection_(connection), screen_(screen), displayName_(std::move(displayName)) {}

    xcb_connection_t* connection_;
    xcb_screen_t* screen_;
    std::string displayName_;
};

// Reads a reply; nothing on an X error or a broken connection.
#define VELMOR_X_REPLY(conn, request, ...)                                                                      \
    ::velmor::hostsystem::XReply<request##_reply_t>(request##_reply((conn), request(__VA_ARGS__), nullptr))

}  // namespace velmor::hostsystem
