#pragma once
// Tells when this computer's display configuration changed: RandR screen, CRTC and output notifications on a
// connection and thread of its own, folded into a stream that keeps the newest one. The host calls the
// streaming session's displayDidChange() for each.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "apps/host/system/x_connection.hpp"
#include "kit/support/event_stream.hpp"

namespace velmor::hostcapture {

class DisplayChanges {
  public:
    // Throws hostsystem::XConnectionError when the display cannot be opened.
    explicit DisplayChanges(const std::optional<std::string>& displayName = std::nullopt);
    ~DisplayChanges();
    DisplayChanges(const DisplayChanges&) = delete;
    DisplayChanges& operator=(const DisplayChanges&) = delete;

    // One element per burst of changes; ends when the watch stops or the connection breaks.
    support::EventStream<bool> changes() const { return changes_; }
    void stop();

  private:
    void run();

    std::unique_ptr<hostsystem::XConnection> x_;
    support::EventStream<bool> changes_{support::Buffering::newest(1)};
    int wake_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace velmor::hostcapture
