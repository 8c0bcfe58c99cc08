#pragma once
// A private headless GNOME compositor for one test: mutter (`--headless --wayland --no-x11`, one virtual monitor
// of 1280x800) with PipeWire and WirePlumber, all on a private session bus and in a runtime folder of their own.
// Each program is started only after the one it needs answers (WirePlumber started before PipeWire answers
// exits, and a screen-cast stream without it never gets a format); everything ends with the object.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/servers/session_bus.hpp"

namespace velmor::testing {

class HeadlessGnome {
  public:
    // Where the compositor's keyboard layout comes from: mutter's own (US), or the session's input sources
    // (org.gnome.desktop.input-sources), which mutter alone does not read: GNOME Shell applies them. With
    // `inputSources` the compositor runs under a small shell of the test's (python3-gi on mutter's own
    // library) that applies them as GNOME Shell does.
    enum class Keyboard { mutters, inputSources };

    // Nothing (with the reason in `failure`) when a part did not come up in time.
    static std::unique_ptr<HeadlessGnome> start(std::string* failure = nullptr, Keyboard keyboard = Keyboard::mutters);
    // Whether the programs are installed here.
    static bool isInstalled(Keyboard keyboard = Keyboard::mutters);

    // For a client: DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR (PipeWire's socket is there).
    const std::string& busAddress() const { return bus_.address(); }
    std::string runtimeFolder() const { return bus_.folder().string(); }
    // The compositor's process id (a test ends it as a log-out does; everything else stays).
    pid_t compositorPid() const { return compositor_->pid(); }
    // Sets both in this process's environment, for code that reads them there.
    void enter() const;
    // What org.gnome.Mutter.DisplayConfig.GetCurrentState answers, as gdbus prints it.
    std::string displayState() const;

    // The compositor's Wayland socket, as an absolute path (a WAYLAND_DISPLAY that needs no XDG_RUNTIME_DIR).
    std::string waylandSocket() const;
    // The environment a Wayland client of this compositor needs (GTK on Wayland, no accessibility bus).
    std::vector<std::string> clientEnvironment() const;
    // Starts a client of the compositor; it ends with the object (or earlier, by the caller).
    ChildProcess& startClient(const std::vector<std::string>& arguments, const std::filesystem::path& output);
    // Puts text on the desktop's clipboard (wl-copy, which serves it until the clipboard changes) and reads the
    // desktop's clipboard text (wl-paste; nothing when the clipboard holds none in time).
    void copy(const std::string& text);
    std::optional<std::string> paste() const;
    // The types the desktop's clipboard offers (wl-paste --list-types).
    std::vector<std::string> pasteTypes() const;

    // Sets the session's input sources (as gsettings takes them, "[('xkb', 'de')]") and waits until the
    // compositor uses the keymap of those layouts ("de"); false when it did not in time. Needs
    // Keyboard::inputSources.
    bool setInputSources(const std::string& sources, const std::string& layouts);

  private:
    HeadlessGnome() = default;
    SessionBus bus_;
    ChildProcess* compositor_ = nullptr;
    int copies_ = 0;
};

}  // namespace velmor::testing
