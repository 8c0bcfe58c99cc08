#pragma once
// Keeps this computer's displays awake while devices watch them. The live form suspends the X server's
// screen saver on a connection of its own (the server lifts the suspension when the host dies) and asks a
// desktop service on the session bus to inhibit idleness: the screen saver service, else GNOME's session
// manager (on GNOME on Wayland the only one there; it drops the request when the host's connection goes).
// Declaring user activity resets the X screen saver and turns DPMS displays on; on Wayland the device's
// input, posted through the compositor, is activity of its own.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>

#include "apps/host/system/dbus/dbus_connection.hpp"
#include "apps/host/system/x11/x_connection.hpp"
#include "kit/support/log.hpp"

namespace velmor::hostsystem {

class DisplayAwake {
  public:
    virtual ~DisplayAwake() = default;
    // Keeps the displays awake until the returned hold is dropped; holds may overlap.
    virtual std::shared_ptr<void> hold() = 0;
    // Counts as user activity now: a blanked display comes back.
    virtual void declareActivity() = 0;
};

struct IdleInhibitor;

class LiveDisplayAwake : public DisplayAwake, public std::enable_shared_from_this<LiveDisplayAwake> {
  public:
    static constexpr const char* service = "org.freedesktop.ScreenSaver";
    static constexpr const char* gnomeService = "org.gnome.SessionManager";
    static constexpr const char* reason = "Velmor is showing this computer's screen";

    // Either connection may be absent; the bus's calls run on the executor.
    static std::shared_ptr<LiveDisplayAwake> make(asio::any_io_executor executor, std::unique_ptr<XConnection> x,
                                                  std::shared_ptr<DBusConnection> bus);
    LiveDisplayAwake(asio::any_io_executor executor, std::unique_ptr<XConnection> x,
                     std::shared_ptr<DBusConnection> bus);

    std::shared_ptr<void> hold() override;
    void declareActivity() override;

    // Whether the bus inhibit is in force (tests).
    bool isInhibiting() const;
    // Waits until the bus calls asked for so far are done (tests).
    asio::awaitable<void> settle();

  private:
    void letGo();
    void suspendScreenSaver(bool suspend);
    void follow();
    asio::awaitable<void> pump();

    asio::strand<asio::any_io_executor> strand_;
    std::unique_ptr<XConnection> x_;
    std::shared_ptr<DBusConnection> bus_;
    bool hasScreenSaver_ = false;
    bool hasDPMS_ = false;
    mutable std::mutex mutex_;
    int holds_ = 0;
    // On the strand only.
    std::optional<std::uint32_t> cookie_;
    const IdleInhibitor* inhibitor_ = nullptr;  // the service that holds the cookie
    bool isPumping_ = false;
    std::atomic<bool> isInhibiting_{false};
    support::Logger log_{"com.dalvon.velmor.host", "session"};
};

// Holds counted in memory, for tests.
class InMemoryDisplayAwake : public DisplayAwake {
  public:
    std::shared_ptr<void> hold() override;
    void declareActivity() override { ++activities_; }
    int holds() const;
    int activities() const { return activities_; }

  private:
    mutable std::mutex mutex_;
    int holds_ = 0;
    int activities_ = 0;
};

}  // namespace velmor::hostsystem
