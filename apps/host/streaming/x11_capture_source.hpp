#pragma once
// Screen capture on the X server. Each stream has one thread with its own connection: it polls the X socket
// and a timer at the frame rate, collects XDamage on the root window, and on a tick whose damage meets the
// output's CRTC rectangle (or whose cursor moved, or right after a start or an update) grabs that rectangle
// with XShm into one of six refcounted buffers (none free: the tick is skipped), draws the XFixes cursor
// into it when asked and delivers it stamped on the uptime clock. A RandR monitor of ours is captured as its
// rectangle of the root. An output that loses its CRTC or vanishes (a monitor that goes), or a broken
// connection, stops the stream with the domain "X11Capture".
#include <memory>
#include <optional>
#include <string>

#include "apps/host/streaming/capture_source.hpp"

namespace velmor::hoststreaming {

class X11CaptureSource : public CaptureSource {
  public:
    static constexpr int poolSize = 6;

    // Error codes of a stream that stopped by itself.
    enum StopCode : long { connectionBroken = 1, outputGone = 2, grabFailed = 3 };

    explicit X11CaptureSource(std::optional<std::string> displayName = std::nullopt);

    // Online outputs (driving a CRTC with a mode), in the server's order. Throws CaptureError.
    std::vector<DisplayID> displays() override;
    std::unique_ptr<CaptureStream> makeStream(DisplayID display, const CaptureStreamConfiguration& configuration,
                                              std::weak_ptr<CaptureStreamOutput> output) override;
    // The display opens, MIT-SHM is there and the session is not Wayland.
    bool isAllowed() override;

  private:
    std::optional<std::string> displayName_;
};

}  // namespace velmor::hoststreaming
