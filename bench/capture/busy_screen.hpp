#pragma once
// The desktops the capture benchmarks draw on. BusyScreen: a private Xorg dummy with one output of the wanted
// size to capture (1920×1080 is the server's first output; any other size is a mode added on a second output
// right of it), a window covering that output and a painter that makes it busy. BusyGnome: a private headless
// GNOME with a virtual monitor of the wanted size, as the host makes for a device, covered by a GTK window that
// changes the same two ways.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <xcb/xcb.h>

#include "apps/host/streaming/mutter_capture_source.hpp"
#include "apps/host/streaming/mutter_display_inventory.hpp"
#include "apps/host/streaming/randr_display_inventory.hpp"
#include "apps/host/streaming/x11_capture_source.hpp"
#include "apps/host/display/mutter_virtual_monitor.hpp"
#include "apps/host/system/x11/x_connection.hpp"
#include "tests/servers/gtk_test_window.hpp"
#include "tests/servers/headless_gnome.hpp"
#include "tests/servers/x_server.hpp"

namespace velmor::bench {

// One display to capture, the host's capture source and display inventory for that desktop, and a window on
// the display whose picture changes on demand.
struct BusyDesktop {
    virtual ~BusyDesktop() = default;
    // The next change: the whole display repainted with busy blocks, or (`drags`) a textured window a third of
    // the display's size dragged 8 pixels to the right.
    virtual void change() = 0;
    virtual std::shared_ptr<hoststreaming::CaptureSource> captureSource() const = 0;
    virtual std::shared_ptr<hoststreaming::DisplayInventory> inventory() const = 0;

    hoststreaming::DisplayID output = 0;
    int width = 0;
    int height = 0;
    bool drags = false;
};

struct BusyScreen : BusyDesktop {
    std::unique_ptr<velmor::testing::XServer> server;
    std::unique_ptr<hostsystem::XConnection> x;
    int left = 0;
    xcb_window_t window = 0;
    xcb_gcontext_t gc = 0;
    std::mt19937 rng{7};

    bool start(int w, int h, std::string& failure) {
        server = velmor::testing::XServer::startDummy({}, &failure);
        if (!server) return false;
        width = w;
        height = h;
        if (w != 1920 || h != 1080) {
            auto run = [&](const std::string& args) {
                return std::system(
                           ("xrandr -display " + server->displayName() + " " + args + " >/dev/null 2>&1")
                               .c_str()) == 0;
            };
            const auto size = std::to_string(w) + " " + std::to_string(w + 48) + " " +
                              std::to_string(w + 80) + " " + std::to_string(w + 120) + " " +
                              std::to_string(h) + " " + std::to_string(h + 3) + " " + std::to_string(h + 13) +
                              " " + std::to_string(h + 44);
            if (!run("--newmode bench 198.0 " + size) || !run("--addmode DUMMY1 bench") ||
                !run("--output DUMMY1 --mode bench --right-of DUMMY0")) {
                failure =
                    "xrandr could not make the " + std::to_string(w) + "x" + std::to_string(h) + " output";
                return false;
            }
            left = 1920;
        }
        hoststreaming::X11CaptureSource source(server->displayName());
        auto ids = source.displays();
        if (ids.empty()) {
            failure = "the capture source lists no output";
            return false;
        }
        output = ids.back();
        x = hostsystem::XConnection::open(server->displayName());
        window = xcb_generate_id(x->raw());
        std::uint32_t values[] = {0x202020, 1};
        xcb_create_window(x->raw(), XCB_COPY_FROM_PARENT, window, x->root(), static_cast<std::int16_t>(left),
                          0, static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, x->screen()->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(x->raw(), window);
        gc = xcb_generate_id(x->raw());
        xcb_create_gc(x->raw(), gc, window, 0, nullptr);
        x->sync();
        return true;
    }

    void change() override {
        if (drags) {
            dragWindow();
        } else {
            paint();
        }
    }
    std::shared_ptr<hoststreaming::CaptureSource> captureSource() const override {
        return std::make_shared<hoststreaming::X11CaptureSource>(server->displayName());
    }
    std::shared_ptr<hoststreaming::DisplayInventory> inventory() const override {
        return std::make_shared<hoststreaming::RandRDisplayInventory>(server->displayName());
    }

    // A busy screen: text-like stripes and blocks in changing colours. Returns once the server has drawn
    // them.
    void paint() {
        std::uniform_int_distribution<std::uint32_t> colour(0, 0xffffff);
        std::vector<xcb_rectangle_t> rects;
        for (int i = 0; i < 400; ++i) {
            auto rx = static_cast<std::int16_t>(rng() % static_cast<unsigned>(width));
            auto ry = static_cast<std::int16_t>(rng() % static_cast<unsigned>(height));
            rects.push_back({rx, ry, static_cast<std::uint16_t>(8 + rng() % 120),
                             static_cast<std::uint16_t>(6 + rng() % 40)});
            if (rects.size() == 20) {
                std::uint32_t c = colour(rng);
                xcb_change_gc(x->raw(), gc, XCB_GC_FOREGROUND, &c);
                xcb_poly_fill_rectangle(x->raw(), window, gc, static_cast<std::uint32_t>(rects.size()),
                                        rects.data());
                rects.clear();
            }
        }
        x->sync();
    }

    // A lighter change: a textured window a third of the screen's size dragged 8 pixels to the right each
    // time (wrapping at the edge) over the plain background. Returns once the server has drawn it.
    void dragWindow() {
        const auto w = static_cast<std::uint16_t>(width / 3), h = static_cast<std::uint16_t>(height / 3);
        const auto top = static_cast<std::int16_t>(height / 3);
        if (!dragged) {
            dragged = xcb_generate_id(x->raw());
            xcb_create_pixmap(x->raw(), x->screen()->root_depth, dragged, window, w, h);
            std::uint32_t light = 0xf0f0f0;
            xcb_change_gc(x->raw(), gc, XCB_GC_FOREGROUND, &light);
            xcb_rectangle_t all{0, 0, w, h};
            xcb_poly_fill_rectangle(x->raw(), dragged, gc, 1, &all);
            std::uniform_int_distribution<std::uint32_t> colour(0, 0xffffff);
            for (int i = 0; i < 300; ++i) {
                std::uint32_t c = colour(rng);
                xcb_change_gc(x->raw(), gc, XCB_GC_FOREGROUND, &c);
                xcb_rectangle_t r{static_cast<std::int16_t>(rng() % w), static_cast<std::int16_t>(rng() % h),
                                  static_cast<std::uint16_t>(4 + rng() % 60),
                                  static_cast<std::uint16_t>(4 + rng() % 16)};
                xcb_poly_fill_rectangle(x->raw(), dragged, gc, 1, &r);
            }
        } else {
            xcb_clear_area(x->raw(), 0, window, static_cast<std::int16_t>(draggedX), top, w, h);
            draggedX = (draggedX + 8) % (width - w);
        }
        xcb_copy_area(x->raw(), dragged, window, gc, 0, 0, static_cast<std::int16_t>(draggedX), top, w, h);
        x->sync();
    }

  private:
    xcb_pixmap_t dragged = 0;
    int draggedX = 0;
};

// A change takes effect when the window has drawn it and the compositor has shown it, some time after change()
// returns; the compositor sends a picture only then.
struct BusyGnome : BusyDesktop {
    std::unique_ptr<velmor::testing::HeadlessGnome> gnome;
    std::unique_ptr<hostdisplay::MutterVirtualMonitorHandle> monitor;
    std::unique_ptr<velmor::testing::GtkTestWindow> window;

    // The monitor at the display's pixel size, at one pixel a unit (no arrangement gives it two).
    bool start(int w, int h, bool dragsWindow, std::string& failure) {
        if (!velmor::testing::HeadlessGnome::isInstalled()) {
            failure = "mutter, PipeWire or WirePlumber is not installed";
            return false;
        }
        gnome = velmor::testing::HeadlessGnome::start(&failure);
        if (!gnome) return false;
        gnome->enter();
        hostdisplay::MutterVirtualMonitorProvider provider({std::chrono::seconds(10), std::chrono::seconds(10)});
        monitor = provider.makeMonitor({w / 2, h / 2, 60});
        if (!monitor) {
            failure = "the compositor made no monitor of " + std::to_string(w) + "x" + std::to_string(h);
            return false;
        }
        output = monitor->displayID();
        width = w;
        height = h;
        drags = dragsWindow;
        using Changes = velmor::testing::GtkTestWindow::Changes;
        window = velmor::testing::GtkTestWindow::open(*gnome, w, h, 1, &failure,
                                                      drags ? Changes::drag : Changes::paint);
        return window != nullptr;
    }

    void change() override { window->change(); }
    std::shared_ptr<hoststreaming::CaptureSource> captureSource() const override {
        return std::make_shared<hoststreaming::MutterCaptureSource>();
    }
    std::shared_ptr<hoststreaming::DisplayInventory> inventory() const override {
        return std::make_shared<hoststreaming::MutterDisplayInventory>(std::chrono::seconds(10));
    }
};

}  // namespace velmor::bench
