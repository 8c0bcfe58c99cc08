#include "tests/servers/gtk_test_window.hpp"

#include <algorithm>
#include <fstream>

#include "tests/support/wait_until.hpp"

namespace velmor::testing {

namespace {

constexpr const char* script = R"(
import sys, gi
gi.require_version('Gtk', '3.0'); gi.require_version('Gdk', '3.0')
from gi.repository import Gtk, Gdk
W, H = int(sys.argv[1]), int(sys.argv[2])
def log(*a): print(*a, flush=True)
win = Gtk.Window(title='velmor-test-window')
win.add_events(Gdk.EventMask.POINTER_MOTION_MASK | Gdk.EventMask.BUTTON_PRESS_MASK | Gdk.EventMask.KEY_PRESS_MASK |
               Gdk.EventMask.SMOOTH_SCROLL_MASK | Gdk.EventMask.ENTER_NOTIFY_MASK)
win.connect('motion-notify-event', lambda w, e: log('pointer', round(e.x), round(e.y)))
win.connect('enter-notify-event', lambda w, e: log('pointer', round(e.x), round(e.y)))
win.connect('button-press-event', lambda w, e: log('button', e.button, round(e.x), round(e.y)))
def scroll(w, e):
    if e.direction == Gdk.ScrollDirection.SMOOTH:
        ok, dx, dy = e.get_scroll_deltas(); log('scroll smooth', f'{dx:.2f}', f'{dy:.2f}')
    else:
        log('scroll', e.direction.value_nick)
win.connect('scroll-event', scroll)
win.connect('key-press-event', lambda w, e: log('key', Gdk.keyval_name(e.keyval)))
win.connect('size-allocate', lambda w, a: log('size', a.width, a.height))
win.connect('notify::is-active', lambda w, p: w.is_active() and log('focus'))
display = Gdk.Display.get_default()
win.show_all()
for i in range(display.get_n_monitors()):
    g = display.get_monitor(i).get_geometry()
    log('monitor', g.x, g.y, g.width, g.height)
    if g.width == W and g.height == H:
        win.fullscreen_on_monitor(win.get_screen(), i)
win.connect('destroy', Gtk.main_quit)
Gtk.main()
)";

}  // namespace

std::unique_ptr<GtkTestWindow> GtkTestWindow::open(HeadlessGnome& gnome, int width, int height, int scale,
                                                   std::string* failure) {
    const std::filesystem::path folder = gnome.runtimeFolder();
    const auto program = folder / "gtk_test_window.py";
    std::ofstream(program) << script;
    const auto log = folder / ("gtk-test-window-" + std::to_string(width) + "x" + std::to_string(height) + ".log");
    std::filesystem::remove(log);
    gnome.startClient({"/usr/bin/python3", program.string(), std::to_string(width), std::to_string(height)}, log);
    std::unique_ptr<GtkTestWindow> window(new GtkTestWindow(log));
    if (!window->waitFor("size " + std::to_string(width / scale) + " " + std::to_string(height / scale),
                         std::chrono::seconds(20))) {
        if (failure) {
            *failure = "the window did not go full screen on the monitor:";
            for (const auto& line : window->lines()) *failure += "\n" + line;
        }
        return nullptr;
    }
    return window;
}

std::vector<std::string> GtkTestWindow::lines() const {
    std::vector<std::string> result;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) result.push_back(line);
    return result;
}

bool GtkTestWindow::saw(const std::string& line) const {
    const auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
}

bool GtkTestWindow::waitFor(const std::string& line, std::chrono::milliseconds limit) const {
    return waitUntil([&] { return saw(line); }, limit);
}

}  // namespace velmor::testing
