#pragma once
// A private headless GNOME for input tests: the device's display (800x600 pixels) as a virtual monitor, a
// poster attached to its session (which gives the seat its keyboard: a headless compositor has none, and
// without one no program may take the focus or the clipboard), and, when asked, a GTK window full screen on
// the display.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "apps/host/display/mutter_virtual_monitor.hpp"
#include "apps/host/input/mutter_event_poster.hpp"
#include "tests/servers/gtk_test_window.hpp"
#include "tests/servers/headless_gnome.hpp"

namespace velmor::hostinput::testing {

struct GnomeDesk {
    std::unique_ptr<velmor::testing::HeadlessGnome> gnome;
    std::unique_ptr<hostdisplay::MutterVirtualMonitorHandle> monitor;
    std::unique_ptr<MutterEventPoster> poster;
    std::unique_ptr<velmor::testing::GtkTestWindow> window;
    std::string failure;

    explicit GnomeDesk(bool withWindow,
                       velmor::testing::HeadlessGnome::Keyboard keyboard = velmor::testing::HeadlessGnome::Keyboard::mutters) {
        using namespace std::chrono_literals;
        gnome = velmor::testing::HeadlessGnome::start(&failure, keyboard);
        if (!gnome) return;
        gnome->enter();
        monitor = hostdisplay::MutterVirtualMonitorProvider({10s, 10s}).makeMonitor({400, 300, 60});
        if (!monitor) {
            failure = "no virtual monitor";
            return;
        }
        poster = std::make_unique<MutterEventPoster>();
        poster->attach(monitor->remoteSession(), {{0, 0}, 1});
        if (withWindow) window = velmor::testing::GtkTestWindow::open(*gnome, 800, 600, 1, &failure);
    }
    bool ready() const { return poster && failure.empty(); }
};

inline std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const auto& line : lines) all += line + "\n";
    return all;
}

}  // namespace velmor::hostinput::testing
