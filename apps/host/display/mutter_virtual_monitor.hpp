#pragma once
// The device's display on GNOME on Wayland: a virtual monitor of GNOME's compositor (mutter), made through its
// own remote-desktop and screen-cast interfaces on the session bus, with the PipeWire stream whose format sets
// the monitor's size (a new size is a new format; mutter makes the monitor again, the display's id stays).
// The interfaces are private to GNOME and change between releases: the versions are checked first
// (org.gnome.Mutter.ScreenCast 4 or later, org.gnome.Mutter.RemoteDesktop 1 or later), then every reply, and
// every call has a bounded time (a busy compositor answers late). Each monitor has a bus connection of its
// own; mutter removes the monitor when that connection closes, so a killed host leaves none behind. GNOME's
// own monitors are recorded the same way, each recording in a session of its own.
//
// Blocking: make, resize and the handle's end wait for the bus and PipeWire; callers run them off the strands.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/host/display/virtual_display_provider.hpp"
#include "apps/host/system/dbus/mutter_session_bus.hpp"
#include "kit/support/log.hpp"

namespace velmor::hostdisplay {

// What the session bus offers of mutter's interfaces.
struct MutterInterfaces {
    std::optional<int> screenCastVersion;
    std::optional<int> remoteDesktopVersion;

    bool usable() const;
    // Reads the two Version properties from the session bus ($DBUS_SESSION_BUS_ADDRESS); a name that does not
    // answer within the time reads as none.
    static MutterInterfaces probe(std::chrono::milliseconds timeout);
};

// One picture of a monitor: BGRx, copied out of the compositor's buffer (which goes straight back to it); the
// copy stays valid while `keep` lives.
struct MutterPicture {
    const std::uint8_t* pixels = nullptr;
    int width = 0;
    int height = 0;
    int bytesPerRow = 0;
    std::shared_ptr<const void> keep;
};

class MutterVirtualMonitorHandle : public VirtualDisplayHandle {
  public:
    // The size the stream runs at, once the compositor agreed to it.
    virtual std::optional<std::pair<int, int>> streamSize() const = 0;
    // The remote-desktop session the monitor belongs to and its stream, on the monitor's own connection:
    // input for the monitor goes there. The connection closes when the handle goes.
    virtual hostsystem::MutterRemoteSession remoteSession() const = 0;
    // The connector the compositor shows the monitor on ("Meta-1"); it may change when the size does.
    virtual std::string connector() const = 0;
};

// Delivery of one monitor's pictures; dropping it ends the calls (it waits for a call that runs, unless it is
// dropped from inside one).
class MutterPictureWatch {
  public:
    virtual ~MutterPictureWatch() = default;
};

// The pictures of this process's virtual monitor with that id, on PipeWire's thread: first the newest one it
// has (a desktop at rest sends none), then each new one; `gone` once when the monitor goes. Nothing when this
// process holds no such monitor.
std::unique_ptr<MutterPictureWatch> watchMutterMonitor(DisplayID id, std::function<void(const MutterPicture&)> picture,
                                                       std::function<void()> gone);
// The ids of the virtual monitors this process holds.
std::vector<DisplayID> mutterMonitors();
// The remote-desktop session of this process's virtual monitor with that id, or of the newest recording of
// GNOME's own monitor with that id (where its input goes).
std::optional<hostsystem::MutterRemoteSession> mutterRemoteSession(DisplayID id);

// A recording of one of GNOME's own monitors: a screen cast of the monitor (the pointer drawn into the
// pictures) in a remote-desktop session of its own, which takes the input for that monitor while the
// recording lasts. Its pictures come at the size the compositor streams the monitor at (its pixels).
// Dropping it ends the session (blocking, within the bus's bounded time); not from inside one of its calls.
class MutterMonitorRecording {
  public:
    virtual ~MutterMonitorRecording() = default;
    // As watchMutterMonitor does for a virtual monitor; `gone` once when the compositor ends the stream.
    virtual std::unique_ptr<MutterPictureWatch> watch(std::function<void(const MutterPicture&)> picture,
                                                      std::function<void()> gone) = 0;
};

class MutterVirtualMonitorProvider : public VirtualDisplayProviding {
  public:
    struct Timing {
        std::chrono::milliseconds call = std::chrono::seconds(5);
        std::chrono::milliseconds stream = std::chrono::seconds(5);
    };
    explicit MutterVirtualMonitorProvider(Timing timing);
    MutterVirtualMonitorProvider() : MutterVirtualMonitorProvider(Timing{}) {}

    std::unique_ptr<VirtualDisplayHandle> make(const VirtualDisplaySpec& spec) override;
    // The typed form of make.
    std::unique_ptr<MutterVirtualMonitorHandle> makeMonitor(const VirtualDisplaySpec& spec);

  private:
    Timing timing_;
    support::Logger log_{"com.dalvon.velmor.host", "display"};
};

// Records the lit monitor with that id (its connector read from the compositor). Nothing, with the reason
// logged, when no lit monitor has that id or the compositor refuses a step.
std::unique_ptr<MutterMonitorRecording> recordMutterMonitor(DisplayID id,
                                                           MutterVirtualMonitorProvider::Timing timing);

}  // namespace velmor::hostdisplay
