#pragma once
// The private Xorg dummy of a capture test, xrandr run against it, a plain coloured window on it, and openbox
// managing its windows.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include "apps/host/system/x11/x_connection.hpp"
#include "tests/servers/child_process.hpp"
#include "tests/servers/x_server.hpp"
#include "tests/support/wait_until.hpp"

namespace velmor::hoststreaming::testing {

// The dummy server; a test fails when it cannot start on a machine that has Xorg, and skips without Xorg.
// The failure is fatal: a fixture that started it in SetUp then skips, and a skip after a non-fatal failure
// would still run the test's body on the half-made fixture.
inline std::unique_ptr<velmor::testing::XServer> startDummyOrSkip() {
    std::string failure;
    auto server = velmor::testing::XServer::startDummy({}, &failure);
    if (!server && (std::filesystem::exists("/usr/lib/xorg/Xorg") || std::filesystem::exists("/usr/bin/Xorg"))) {
        [&] { FAIL() << "the Xorg dummy did not start: " << failure; }();
    }
    return server;
}

// Runs xrandr on the server with fixed test arguments.
inline bool xrandr(const velmor::testing::XServer& server, const std::string& arguments) {
    std::string command = "xrandr -display " + server.displayName() + " " + arguments + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// Sets the desktop's Xft.dpi as a desktop's settings daemon or xrdb does, in the root's RESOURCE_MANAGER.
inline void setDesktopDpi(const hostsystem::XConnection& x, int dpi) {
    const std::string resources = "Xcursor.size:\t24\nXft.dpi:\t" + std::to_string(dpi) + "\n";
    xcb_change_property(x.raw(), XCB_PROP_MODE_REPLACE, x.root(), XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(resources.size()), resources.data());
    x.sync();
}

// An override-redirect window filled with one colour (0xRRGGBB), mapped while the object lives.
class TestWindow {
  public:
    TestWindow(const hostsystem::XConnection& x, int left, int top, int width, int height, std::uint32_t rgb)
        : x_(x), window_(xcb_generate_id(x.raw())) {
        std::uint32_t values[] = {rgb, 1};
        xcb_create_window(x.raw(), XCB_COPY_FROM_PARENT, window_, x.root(), static_cast<std::int16_t>(left),
                          static_cast<std::int16_t>(top), static_cast<std::uint16_t>(width),
                          static_cast<std::uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          x.screen()->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(x.raw(), window_);
        x.sync();
    }
    ~TestWindow() {
        xcb_destroy_window(x_.raw(), window_);
        xcb_flush(x_.raw());
    }
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;

  private:
    const hostsystem::XConnection& x_;
    xcb_window_t window_;
};

inline xcb_atom_t atom(const hostsystem::XConnection& x, const char* name) {
    auto reply = VELMOR_X_REPLY(x.raw(), xcb_intern_atom, x.raw(), 0, static_cast<std::uint16_t>(std::strlen(name)), name);
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// openbox, a window manager that takes RandR monitors for screens, managing the server's windows, with its
// settings in `home`; nothing when it did not name itself on the root window within `limit` (a window manager
// on a loaded machine answers in seconds).
inline std::unique_ptr<velmor::testing::ChildProcess> startOpenbox(const hostsystem::XConnection& x,
                                                                   const std::string& displayName,
                                                                   const std::filesystem::path& home,
                                                                   std::chrono::seconds limit) {
    auto openbox = velmor::testing::ChildProcess::spawn(
        {"openbox", "--sm-disable"},
        {"DISPLAY=" + displayName, "HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string()});
    const auto check = atom(x, "_NET_SUPPORTING_WM_CHECK");
    const bool named = velmor::testing::waitUntil([&] {
        auto p = VELMOR_X_REPLY(x.raw(), xcb_get_property, x.raw(), 0, x.root(), check, XCB_ATOM_WINDOW, 0, 1);
        return p && xcb_get_property_value_length(p.get()) == 4;
    }, limit);
    return named ? std::move(openbox) : nullptr;
}

}  // namespace velmor::hoststreaming::testing
