#pragma once
// A private headless GNOME compositor for one test: mutter (`--headless --wayland --no-x11`, one virtual monitor
// of 1280x800) with PipeWire and WirePlumber, all on a private session bus and in a runtime folder of their own.
// Each program is started only after the one it needs answers (WirePlumber started before PipeWire answers
// exits, and a screen-cast stream without it never gets a format); everything ends with the object.
#include <memory>
#include <string>

#include "tests/servers/session_bus.hpp"

namespace velmor::testing {

class HeadlessGnome {
  public:
    // Nothing (with the reason in `failure`) when a part did not come up in time.
    static std::unique_ptr<HeadlessGnome> start(std::string* failure = nullptr);
    // Whether the programs are installed here.
    static bool isInstalled();

    // For a client: DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR (PipeWire's socket is there).
    const std::string& busAddress() const { return bus_.address(); }
    std::string runtimeFolder() const { return bus_.folder().string(); }
    // Sets both in this process's environment, for code that reads them there.
    void enter() const;
    // What org.gnome.Mutter.DisplayConfig.GetCurrentState answers, as gdbus prints it.
    std::string displayState() const;

  private:
    HeadlessGnome() = default;
    SessionBus bus_;
};

}  // namespace velmor::testing
