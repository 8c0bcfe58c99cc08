#pragma once
// Tells when this computer's display configuration changed, folded into a stream that keeps the newest one;
// the host calls the streaming session's displayDidChange() for each. On X11: RandR screen, CRTC and output
// notifications on a connection and thread of its own; on GNOME on Wayland: DisplayConfig's MonitorsChanged
// signal on a bus connection and thread of its own.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "apps/host/system/x_connection.hpp"
#include "kit/support/event_stream.hpp"

namespace velmor::hostcapture {

class DisplayChangeWatching {
  public:
    virtual ~DisplayChangeWatching() = default;
    // One element per burst of changes; ends when the watch stops or the connection breaks.
    virtual support::EventStream<bool> changes() const = 0;
    virtual void stop() = 0;
};

class DisplayChanges : public DisplayChangeWatching {
  public:
    // Throws hostsystem::XConnectionError when the display cannot be opened.
    explicit DisplayChanges(const std::optional<std::string>& displayName = std::nullopt);
    ~DisplayChanges() override;
    DisplayChanges(const DisplayChanges&) = delete;
    DisplayChanges& operator=(const DisplayChanges&) = delete;

    support::EventStream<bool> changes() const override { return changes_; }
    void stop() override;

  private:
    void run();

    std::unique_ptr<hostsystem::XConnection> x_;
    support::EventStream<bool> changes_{support::Buffering::newest(1)};
    int wake_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

class MutterDisplayChanges : public DisplayChangeWatching {
  public:
    // Throws std::runtime_error when the session bus cannot be reached.
    MutterDisplayChanges();
    ~MutterDisplayChanges() override;
    MutterDisplayChanges(const MutterDisplayChanges&) = delete;
    MutterDisplayChanges& operator=(const MutterDisplayChanges&) = delete;

    support::EventStream<bool> changes() const override { return changes_; }
    void stop() override;

  private:
    void run();

    struct Bus;
    std::unique_ptr<Bus> bus_;
    support::EventStream<bool> changes_{support::Buffering::newest(1)};
    int wake_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace velmor::hostcapture
