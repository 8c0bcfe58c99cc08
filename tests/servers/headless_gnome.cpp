/*
 * Builds a desktop session out of separate programs and drives it through command-line tools. The
 * start goes in stages: session bus, PipeWire, WirePlumber, then the compositor, with a probe of
 * each stage before the next begins. All of them share the bus's folder as home and runtime
 * folder, and their output lands there in files that the error messages and later checks read
 * back. The clipboard, input source and display state methods each run a tool against that running
 * session, so they need an object that start() returned.
 */
#include "tests/servers/headless_gnome.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/wait_until.hpp"

namespace velmor::testing {

namespace {

using namespace std::chrono_literals;

// A bare name, which Wayland resolves inside XDG_RUNTIME_DIR. Sessions with folders of their own
// can therefore use the same name side by side.
constexpr const char* waylandDisplay = "wayland-velmor";

// Runs a program to its end (bounded) and answers whether it exited with 0; its output goes to `output`.
bool succeeds(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
              const std::filesystem::path& output, std::chrono::milliseconds limit = 5s) {
    auto child = ChildProcess::spawn(arguments, environment, std::nullopt, output);
    // No status means the limit passed before the program ended, which counts as a failure just
    // like a non-zero exit.
    auto status = child->waitForExit(limit);
    return status && *status == 0;
}

// Polls `ready` every 50 ms until it holds or 60 s pass (generous: a loaded machine starts servers slowly).
template <typename Ready>
bool waitUntilReady(Ready ready) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // The check comes before the clock, so `ready` runs at least once. A probe that itself takes
    // seconds can carry the wait somewhat past the 60 s.
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);  // polling interval of a readiness check, not a guess
    }
    return true;
}

// The compositor under a shell of its own that gives it the session's input sources as GNOME Shell does:
// mutter's default plugin, and the keymap of the xkb sources (layout+variant) and the xkb options, each time
// they change. Writes "keymap LAYOUTS" once the compositor has them.
constexpr const char* inputSourcesShell = R"(
import sys, gi
gi.require_version('Meta', '11')
from gi.repository import Meta, Gio
context = Meta.create_context('velmor-test-shell')
context.configure(sys.argv)
context.set_plugin_name('libdefault')
context.setup()
context.start()
settings = Gio.Settings.new('org.gnome.desktop.input-sources')
def apply(*_):
    layouts, variants = [], []
    for kind, name in settings.get_value('sources').unpack():
        if kind == 'xkb':
            layout, _, variant = name.partition('+')
            layouts.append(layout)
            variants.append(variant)
    layouts = ','.join(layouts) or 'us'
    context.get_backend().set_keymap(layouts, ','.join(variants), ','.join(settings.get_strv('xkb-options')))
    print('keymap', layouts, flush=True)
settings.connect('changed', apply)
apply()
context.run_main_loop()
)";

// The folder of mutter's GObject introspection data (gir1.2-mutter-11), which the shell needs.
std::optional<std::filesystem::path> mutterTypelibs() {
    // With an error code a missing /usr/lib gives an empty iteration instead of an exception, so
    // the answer is then simply nothing. The data sits one level down, in a folder per
    // architecture such as /usr/lib/x86_64-linux-gnu/mutter-11.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib", error)) {
        const auto folder = entry.path() / "mutter-11";
        if (std::filesystem::exists(folder / "Meta-11.typelib", error)) return folder;
    }
    return std::nullopt;
}

// A file that cannot be opened reads as empty text, so callers may ask for a log before its
// program has written it.
std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

bool HeadlessGnome::isInstalled(Keyboard keyboard) {
    for (const char* program : {"/usr/bin/mutter", "/usr/bin/pipewire", "/usr/bin/wireplumber", "/usr/bin/pw-cli"}) {
        if (!std::filesystem::exists(program)) return false;
    }
    // The extra programs matter only for the input sources shell; mutter's own keyboard needs none
    // of them.
    return keyboard == Keyboard::mutters ||
           (mutterTypelibs() && std::filesystem::exists("/usr/bin/python3") && std::filesystem::exists("/usr/bin/gsettings"));
}

std::unique_ptr<HeadlessGnome> HeadlessGnome::start(std::string* failure, Keyboard keyboard) {
    // Callers build `why` from the log files before `gnome` goes out of scope. That order matters:
    // returning nullptr destroys the half-started session.
    auto fail = [&](const std::string& why) -> std::unique_ptr<HeadlessGnome> {
        if (failure) *failure = why;
        return nullptr;
    };
    std::unique_ptr<HeadlessGnome> gnome;
    try {
        // The constructor is private, which rules out std::make_unique. The bus is a member, so an
        // exception from starting it surfaces here.
        gnome.reset(new HeadlessGnome());
    } catch (const std::exception& error) {
        return fail(std::string("no session bus: ") + error.what());
    }
    auto& bus = gnome->bus_;
    const auto folder = bus.folder();
    // The memory backend keeps settings inside each process, so nothing is read from or written to
    // stored desktop settings.
    const std::vector<std::string> environment = {"XDG_RUNTIME_DIR=" + folder.string(), "HOME=" + folder.string(),
                                                  "NO_AT_BRIDGE=1", "GSETTINGS_BACKEND=memory",
                                                  "DBUS_SESSION_BUS_ADDRESS=" + bus.address()};
    bus.attach({"pipewire"}, environment, std::nullopt, folder / "pipewire.out");
    // Object 0 is PipeWire's core, so an answer about it shows that the daemon serves clients and
    // not merely that its process exists.
    if (!waitUntilReady([&] { return succeeds({"pw-cli", "info", "0"}, environment, folder / "pw-cli.out"); })) {
        return fail("PipeWire did not answer: " + contents(folder / "pipewire.out"));
    }
    bus.attach({"wireplumber"}, environment, std::nullopt, folder / "wireplumber.out");
    if (!waitUntilReady([&] { return succeeds({"wpctl", "status"}, environment, folder / "wpctl.out"); })) {
        return fail("WirePlumber did not answer: " + contents(folder / "wireplumber.out"));
    }
    std::vector<std::string> compositor = {"mutter"};
    // A copy, because the input sources shell needs other settings while the probes and servers
    // keep the first list.
    auto compositorEnvironment = environment;
    if (keyboard == Keyboard::inputSources) {
        const auto typelibs = mutterTypelibs();
        if (!typelibs) return fail("no GObject introspection data of mutter (gir1.2-mutter-11)");
        const auto shell = folder / "input_sources_shell.py";
        // The temporary stream closes at the end of this statement, so the script is complete on
        // disk before Python opens it.
        std::ofstream(shell) << inputSourcesShell;
        compositor = {"/usr/bin/python3", shell.string()};
        // The settings in a file of the session's home, which the shell watches.
        compositorEnvironment = {"XDG_RUNTIME_DIR=" + folder.string(), "HOME=" + folder.string(), "NO_AT_BRIDGE=1",
                                 "GSETTINGS_BACKEND=keyfile", "GI_TYPELIB_PATH=" + typelibs->string(),
                                 "DBUS_SESSION_BUS_ADDRESS=" + bus.address()};
    }
    // The same arguments serve both commands: mutter parses them itself, and the shell hands them
    // to its context through sys.argv.
    for (const char* argument : {"--headless", "--wayland", "--no-x11", "--virtual-monitor", "1280x800",
                                 "--wayland-display", waylandDisplay}) {
        compositor.emplace_back(argument);
    }
    // The bus owns the process and this pointer only refers to it. The output file matters beyond
    // error messages: setInputSources() looks in it for the shell's "keymap" lines.
    gnome->compositor_ = &bus.attach(compositor, compositorEnvironment, std::nullopt, folder / "mutter.out");
    // The three names are waited for one after another, each with its own 20 s, so this step can
    // take up to 60 s before it fails.
    for (const char* name : {"org.gnome.Mutter.ScreenCast", "org.gnome.Mutter.RemoteDesktop",
                             "org.gnome.Mutter.DisplayConfig"}) {
        if (!bus.waitForName(name, 20s)) {
            return fail(std::string("the compositor did not take ") + name + ": " + contents(folder / "mutter.out"));
        }
    }
    return gnome;
}

// Overwrites values that are already set, and they stay after this object ends. Call it while no
// other thread reads the environment, since setenv is not synchronised with getenv.
void HeadlessGnome::enter() const {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", bus_.folder().c_str(), 1);
}

std::string HeadlessGnome::waylandSocket() const {
    return (bus_.folder() / waylandDisplay).string();
}

// WAYLAND_DISPLAY is a bare name here, so it works only together with the XDG_RUNTIME_DIR in the
// same list.
std::vector<std::string> HeadlessGnome::clientEnvironment() const {
    return {"XDG_RUNTIME_DIR=" + bus_.folder().string(), "HOME=" + bus_.folder().string(),
            std::string("WAYLAND_DISPLAY=") + waylandDisplay, "GDK_BACKEND=wayland", "NO_AT_BRIDGE=1",
            "GSETTINGS_BACKEND=memory", "DBUS_SESSION_BUS_ADDRESS=" + bus_.address()};
}

ChildProcess& HeadlessGnome::startClient(const std::vector<std::string>& arguments,
                                         const std::filesystem::path& output) {
    return bus_.attach(arguments, clientEnvironment(), std::nullopt, output);
}

void HeadlessGnome::copy(const std::string& text) {
    // Through its input: an argument could not hold a large text.
    const auto input = bus_.folder() / ("wl-copy-" + std::to_string(++copies_) + ".in");
    // The counter gives every copy its own file (wl-copy-1.in, wl-copy-2.in), so a new text never
    // overwrites the input of an earlier wl-copy. The stream is closed before the child starts and
    // reads it. Nothing in this method waits for the clipboard to change, so a test should poll
    // paste() for the text.
    std::ofstream(input, std::ios::binary) << text;
    bus_.attach({"wl-copy", "--foreground", "--type", "text/plain;charset=utf-8"}, clientEnvironment(), input,
                bus_.folder() / "wl-copy.out");
}

std::optional<std::string> HeadlessGnome::paste() const {
    const auto output = bus_.folder() / "wl-paste.out";
    // Output is appended, so without this a paste of "b" after one of "a" would read as "ab".
    std::filesystem::remove(output);
    if (!succeeds({"wl-paste", "--no-newline"}, clientEnvironment(), output, 10s)) return std::nullopt;
    return contents(output);
}

std::vector<std::string> HeadlessGnome::pasteTypes() const {
    const auto output = bus_.folder() / "wl-paste-types.out";
    std::filesystem::remove(output);
    std::vector<std::string> types;
    // An empty list stands for both a clipboard that offers nothing and a wl-paste that failed or
    // ran out of time.
    if (!succeeds({"wl-paste", "--list-types"}, clientEnvironment(), output, 10s)) return types;
    std::ifstream in(output);
    std::string line;
    while (std::getline(in, line)) types.push_back(line);
    return types;
}

bool HeadlessGnome::setInputSources(const std::string& sources, const std::string& layouts) {
    const auto folder = bus_.folder();
    // The keyfile backend stores settings under HOME, so this must be the same HOME and backend
    // the compositor's shell runs with; that shared file is how the change reaches it.
    const std::vector<std::string> environment = {"HOME=" + folder.string(), "GSETTINGS_BACKEND=keyfile"};
    if (!succeeds({"gsettings", "set", "org.gnome.desktop.input-sources", "sources", sources}, environment,
                  folder / "gsettings.out")) {
        return false;
    }
    // `layouts` must be the comma-joined list the shell prints, without variants: sources
    // "[('xkb', 'de'), ('xkb', 'us+intl')]" give "keymap de,us". The newline in the search keeps
    // "de" from matching that line.
    return waitUntil([&] { return contents(folder / "mutter.out").find("keymap " + layouts + "\n") != std::string::npos; },
                     10s);
}

std::string HeadlessGnome::displayState() const {
    const auto output = bus_.folder() / "display-state.out";
    std::filesystem::remove(output);  // a child's output is appended to
    // The result is not checked: after a failed call the caller gets whatever reached the file,
    // possibly an empty string.
    succeeds({"gdbus", "call", "--session", "--dest", "org.gnome.Mutter.DisplayConfig", "--object-path",
              "/org/gnome/Mutter/DisplayConfig", "--method", "org.gnome.Mutter.DisplayConfig.GetCurrentState"},
             {"DBUS_SESSION_BUS_ADDRESS=" + bus_.address()}, output, 10s);
    return contents(output);
}

}  // namespace velmor::testing
