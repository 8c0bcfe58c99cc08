#pragma once
// Tells when this computer's display configuration changed, folded into a stream that keeps the newest one;
// the host calls the streaming session's displayDidChange() for each. On X11: RandR screen, CRTC and output
// notifications on a connection and thread of its own; on GNOME on Wayland: DisplayConfig's MonitorsChanged
// signal on a bus connection and thread of its own.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "apps/host/system/x11/x_connection.hpp"
#include "kit/support/event_stream.hpp"
#include "kit/support/owned_thread.hpp"

namespace velmor::hoststreaming {

// The watch's thread, its wake-up and its stream, shared by both desktops' watches.
class DisplayChangeWatching {
  public:
    virtual ~DisplayChangeWatching();
    DisplayChangeWatching(const DisplayChangeWatching&) = delete;
    DisplayChangeWatching& operator=(const DisplayChangeWatching&) = delete;

    // One element per burst of changes; ends when the watch stops or the connection breaks.
    support::EventStream<bool> changes() const { return changes_; }
    void stop();

  protected:
    DisplayChangeWatching();
    // Runs `watch` on a thread of its own; it waits on its connection and on wakeFd(), returns once stopping()
    // or when the connection breaks. A subclass stops the watch in its destructor, before its members go.
    void startWatching(std::function<void()> watch);
    bool stopping() const { return stopping_; }
    int wakeFd() const { return wake_; }

    support::EventStream<bool> changes_{support::Buffering::newest(1)};

  private:
    int wake_ = -1;
    std::atomic<bool> stopping_{false};
    support::OwnedThread thread_;
};

class DisplayChanges : public DisplayChangeWatching {
  public:
    // Throws hostsystem::XConnectionError when the display cannot be opened.
    explicit DisplayChanges(const std::optional<std::string>& displayName = std::nullopt);
    ~DisplayChanges() override { stop(); }

  private:
    void run();

    std::unique_ptr<hostsystem::XConnection> x_;
};

class MutterDisplayChanges : public DisplayChangeWatching {
  public:
    // Throws std::runtime_error when the session bus cannot be reached.
    MutterDisplayChanges();
    ~MutterDisplayChanges() override;

  private:
    void run();

    struct Bus;
    std::unique_ptr<Bus> bus_;
};

}  // namespace velmor::hoststreaming
