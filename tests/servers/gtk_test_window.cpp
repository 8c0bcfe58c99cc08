/*
 * Runs a small Python GTK 3 window inside a headless GNOME session and observes it through the log
 * it prints. Both ways of opening reduce their options to one argument and go through start, which
 * writes the script, launches it and waits for the log lines that show it is ready. After that,
 * change() signals the process, and lines, saw and waitFor read the log file afresh on each call.
 * The log is the only way back from the window, so the script's wording and the strings matched
 * here must change together.
 */
#include "tests/servers/gtk_test_window.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>

#include "tests/support/wait_until.hpp"

namespace velmor::testing {

namespace {

// Each log call flushes, since output to a file would otherwise sit in a buffer while the test
// waits. The generator has a fixed seed, so runs with the same window size draw the same pictures.
// 'paint' adds 400 blocks per signal, with a new colour every 20. 'drag' moves a textured block of
// a third of the width and height by 8 pixels per signal: at width 1920 the block is 640 wide, and
// x returns to 0 on reaching 1920 - 640 = 1280. The 'changes' line comes after the signal handler
// is installed.
constexpr const char* script = R"(
import sys, gi
gi.require_version('Gtk', '3.0'); gi.require_version('Gdk', '3.0')
from gi.repository import Gtk, Gdk
W, H = int(sys.argv[1]), int(sys.argv[2])
def log(*a): print(*a, flush=True)
win = Gtk.Window(title='velmor-test-window')
win.add_events(Gdk.EventMask.POINTER_MOTION_MASK | Gdk.EventMask.BUTTON_PRESS_MASK |
               Gdk.EventMask.BUTTON_RELEASE_MASK | Gdk.EventMask.KEY_PRESS_MASK |
               Gdk.EventMask.SMOOTH_SCROLL_MASK | Gdk.EventMask.ENTER_NOTIFY_MASK)
win.connect('motion-notify-event', lambda w, e: log('pointer', round(e.x), round(e.y)))
win.connect('enter-notify-event', lambda w, e: log('pointer', round(e.x), round(e.y)))
win.connect('button-press-event', lambda w, e: log('button', e.button, round(e.x), round(e.y)))
win.connect('button-release-event', lambda w, e: log('unbutton', e.button, round(e.x), round(e.y)))
def scroll(w, e):
    if e.direction == Gdk.ScrollDirection.SMOOTH:
        ok, dx, dy = e.get_scroll_deltas(); log('scroll smooth', f'{dx:.2f}', f'{dy:.2f}')
    else:
        log('scroll', e.direction.value_nick)
win.connect('scroll-event', scroll)
win.connect('key-press-event', lambda w, e: log('key', Gdk.keyval_name(e.keyval)))
win.connect('key-release-event', lambda w, e: log('release', Gdk.keyval_name(e.keyval)))
win.connect('size-allocate', lambda w, a: log('size', a.width, a.height))
win.connect('notify::is-active', lambda w, p: w.is_active() and log('focus'))
display = Gdk.Display.get_default()
# With a colour ('#rrggbb'), the window is painted in it.
if len(sys.argv) > 3 and sys.argv[3].startswith('#'):
    css = Gtk.CssProvider()
    css.load_from_data(('window { background: %s; }' % sys.argv[3]).encode())
    Gtk.StyleContext.add_provider_for_screen(win.get_screen(), css, Gtk.STYLE_PROVIDER_PRIORITY_USER)
win.show_all()
for i in range(display.get_n_monitors()):
    g = display.get_monitor(i).get_geometry()
    log('monitor', g.x, g.y, g.width, g.height)
    if g.width == W and g.height == H:
        win.fullscreen_on_monitor(win.get_screen(), i)
win.connect('destroy', Gtk.main_quit)
if len(sys.argv) > 3 and sys.argv[3] == 'entry':
    entry = Gtk.Entry(); win.add(entry); entry.show(); entry.grab_focus()
    entry.connect('changed', lambda e: log('text', e.get_text()))
    log('changes', 'entry')
# With a kind of change ('paint' or 'drag'), each SIGUSR1 draws the next one.
if len(sys.argv) > 3 and not sys.argv[3].startswith('#') and sys.argv[3] != 'entry':
    import random, signal
    gi.require_version('GdkPixbuf', '2.0')
    from gi.repository import GLib, GdkPixbuf
    rng = random.Random(7)
    image = Gtk.Image(); win.add(image); image.show()
    state = {'canvas': None, 'texture': None, 'x': 0}
    def pixbuf(w, h, colour):
        p = GdkPixbuf.Pixbuf.new(GdkPixbuf.Colorspace.RGB, False, 8, w, h); p.fill(colour); return p
    def block(p, x, y, w, h, colour):
        p.new_subpixbuf(x, y, min(w, p.get_width() - x), min(h, p.get_height() - y)).fill(colour)
    def colour(): return (rng.randrange(1 << 24) << 8) | 0xff
    def canvas():
        if state['canvas'] is None:
            a = win.get_allocation(); state['canvas'] = pixbuf(a.width, a.height, 0x202020ff)
        c = state['canvas']; return c, c.get_width(), c.get_height()
    def paint():
        c, w, h = canvas()
        for i in range(400):
            if i % 20 == 0: fill = colour()
            block(c, rng.randrange(w), rng.randrange(h), 8 + rng.randrange(120), 6 + rng.randrange(40), fill)
    def drag():
        c, w, h = canvas(); tw, th = w // 3, h // 3
        if state['texture'] is None:
            state['texture'] = pixbuf(tw, th, 0xf0f0f0ff)
            for i in range(300):
                block(state['texture'], rng.randrange(tw), rng.randrange(th), 4 + rng.randrange(60), 4 + rng.randrange(16), colour())
        else:
            block(c, state['x'], th, tw, th, 0x202020ff); state['x'] = (state['x'] + 8) % (w - tw)
        state['texture'].copy_area(0, 0, tw, th, c, state['x'], th)
    change = paint if sys.argv[3] == 'paint' else drag
    def changed():
        change(); image.set_from_pixbuf(state['canvas']); return True
    GLib.unix_signal_add(GLib.PRIORITY_HIGH, signal.SIGUSR1, changed)
    log('changes', sys.argv[3])
Gtk.main()
)";

}  // namespace

// A kind of change wins over a colour, because the script takes both in the same argument; with
// neither, the argument is left out. On failure it returns null and, when failure is given, stores
// the reason with the log so far.
std::unique_ptr<GtkTestWindow> GtkTestWindow::open(HeadlessGnome& gnome, int width, int height, int scale,
                                                   std::string* failure, Changes changes,
                                                   std::optional<std::uint32_t> colour) {
    std::string kind;
    if (changes != Changes::none) {
        kind = changes == Changes::paint ? "paint" : "drag";
    } else if (colour) {
        // Room for '#', six digits and the terminating null. The mask keeps it to six digits:
        // 0xff3366cc becomes "#3366cc".
        char hex[8];
        std::snprintf(hex, sizeof hex, "#%06x", *colour & 0xffffffu);
        kind = hex;
    }
    return start(gnome, width, height, scale, failure, kind);
}

// The entry takes the keyboard focus and logs its whole content as a 'text' line at each change.
std::unique_ptr<GtkTestWindow> GtkTestWindow::openWithEntry(HeadlessGnome& gnome, int width, int height, int scale,
                                                            std::string* failure) {
    return start(gnome, width, height, scale, failure, "entry");
}

std::unique_ptr<GtkTestWindow> GtkTestWindow::start(HeadlessGnome& gnome, int width, int height, int scale,
                                                    std::string* failure, const std::string& kind) {
    const std::filesystem::path folder = gnome.runtimeFolder();
    const auto program = folder / "gtk_test_window.py";
    // The temporary stream is closed at the end of this statement, so the script is completely on
    // disk before Python opens it.
    std::ofstream(program) << script;
    // The name depends on the size alone, so windows open at the same time in one session need
    // different sizes to have separate logs.
    const auto log = folder / ("gtk-test-window-" + std::to_string(width) + "x" + std::to_string(height) + ".log");
    // Lines left by an earlier window of this size could satisfy the waits below before the new
    // one has appeared.
    std::filesystem::remove(log);
    std::vector<std::string> arguments{"/usr/bin/python3", program.string(), std::to_string(width),
                                       std::to_string(height)};
    if (!kind.empty()) arguments.push_back(kind);
    auto& process = gnome.startClient(arguments, log);
    std::unique_ptr<GtkTestWindow> window(new GtkTestWindow(log, process));
    // The script is given the full size, but GTK reports logical sizes: 3840 by 2160 at scale 2 is
    // awaited as "size 1920 1080". The division drops remainders, so the size should be a multiple
    // of the scale.
    if (!window->waitFor("size " + std::to_string(width / scale) + " " + std::to_string(height / scale),
                         std::chrono::seconds(20))) {
        if (failure) {
            *failure = "the window did not go full screen on the monitor:";
            for (const auto& line : window->lines()) *failure += "\n" + line;
        }
        return nullptr;
    }
    // A coloured window prints no 'changes' line, so waiting for one would use up the 20 seconds
    // and fail.
    const bool changes = !kind.empty() && !kind.starts_with('#');
    // For 'paint' and 'drag' this wait must come before any change(): until its handler is
    // installed, SIGUSR1 ends the process.
    if (changes && !window->waitFor("changes " + kind, std::chrono::seconds(20))) {
        if (failure) {
            *failure = "the window does not take changes:";
            for (const auto& line : window->lines()) *failure += "\n" + line;
        }
        return nullptr;
    }
    return window;
}

// True means that the signal was sent, not that the picture has changed; the script logs nothing
// after drawing. Signals sent in quick succession can merge into one change.
bool GtkTestWindow::change() const { return process_.signal(SIGUSR1); }

// Gives the log from the start of the window, oldest line first, and an empty list while the file
// does not exist.
std::vector<std::string> GtkTestWindow::lines() const {
    std::vector<std::string> result;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) result.push_back(line);
    return result;
}

// The whole line must match, and any earlier one counts. A line that was logged once stays seen,
// so this cannot tell a repeated event from the first.
bool GtkTestWindow::saw(const std::string& line) const {
    const auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
}

// Checks the log repeatedly until the line is there or the limit passes, and returns false in the
// latter case. A line that is already logged satisfies it without a new event.
bool GtkTestWindow::waitFor(const std::string& line, std::chrono::milliseconds limit) const {
    return waitUntil([&] { return saw(line); }, limit);
}

}  // namespace velmor::testing
