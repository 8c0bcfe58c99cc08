#pragma once
// A connection to the session bus that several threads use in turn, for GNOME's remote-desktop session: the
// compositor answers a session's methods only over the connection that made it, so the display, the input
// and the clipboard of one session share it. sd-bus objects are not thread-safe: every use holds the
// connection's lock. Method calls give up after the connection's bounded time (a busy compositor answers
// late). Closing ends the connection for every user: later uses find no bus.
//
// Blocking: calls wait for the bus; callers run them off the strands.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

struct sd_bus;

namespace velmor::hostsystem {

namespace mutter {
inline constexpr const char* remoteDesktopName = "org.gnome.Mutter.RemoteDesktop";
inline constexpr const char* remoteDesktopPath = "/org/gnome/Mutter/RemoteDesktop";
inline constexpr const char* remoteSessionInterface = "org.gnome.Mutter.RemoteDesktop.Session";
}  // namespace mutter

class MutterSessionBus {
  public:
    // A new connection to the session bus ($DBUS_SESSION_BUS_ADDRESS) whose method calls give up after
    // `timeout`; none when the bus cannot be reached.
    static std::shared_ptr<MutterSessionBus> open(std::chrono::milliseconds timeout);
    ~MutterSessionBus();
    MutterSessionBus(const MutterSessionBus&) = delete;
    MutterSessionBus& operator=(const MutterSessionBus&) = delete;

    // Runs `use` with the connection under the lock; it gets nullptr once the connection is closed.
    template <typename Use>
    auto with(Use&& use) {
        std::lock_guard lock(mutex_);
        return use(bus_);
    }
    // Flushes what is queued and closes the connection (the compositor then ends the sessions it made).
    void close();
    std::chrono::milliseconds timeout() const { return timeout_; }

  private:
    MutterSessionBus(sd_bus* bus, std::chrono::milliseconds timeout) : bus_(bus), timeout_(timeout) {}

    std::mutex mutex_;
    sd_bus* bus_;
    std::chrono::milliseconds timeout_;
};

// Whether GNOME's compositor still serves its display interfaces on the session bus. A log-out ends it (and
// perhaps the bus): every monitor, recording, arrangement and pressed key of it went with it.
// The bus daemon answers this, not the compositor.
bool compositorAnswers();
// Says in the log that the desktop session has gone, the first time a part of this process finds so; later
// finds say nothing more.
void noteDesktopSessionGone();

// A remote-desktop session of the compositor's and the screen-cast stream that shows the device's display
// (empty when the session shows none): where a device's input goes.
struct MutterRemoteSession {
    std::shared_ptr<MutterSessionBus> bus;
    std::string session;
    std::string stream;
};

}  // namespace velmor::hostsystem
