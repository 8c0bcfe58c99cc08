#pragma once
// Screen capture on GNOME on Wayland, over the pictures the compositor streams over PipeWire: a virtual
// monitor of this process's is shown through its own stream (hostdisplay::watchMutterMonitor); any other
// monitor of GNOME's is recorded for as long as its stream runs (hostdisplay::recordMutterMonitor), and the
// recording's remote-desktop session takes the input for it meanwhile. A stream delivers the newest picture
// at its start and after each update, then each new one as it comes (a desktop at rest sends none: the
// pipeline's idle re-encode covers it). A monitor that goes stops the stream with the domain "GNOMECapture".
#include <chrono>

#include "apps/host/streaming/capture_source.hpp"

namespace velmor::hoststreaming {

inline constexpr const char* gnomeCaptureDomain = "GNOMECapture";

class MutterCaptureSource : public CaptureSource {
  public:
    enum StopCode : long { monitorGone = 1 };

    // Every call to the compositor gives up after `callTimeout`.
    explicit MutterCaptureSource(std::chrono::milliseconds callTimeout = std::chrono::seconds(5))
        : callTimeout_(callTimeout) {}

    // GNOME's lit monitors, then this process's virtual monitors it does not list yet.
    std::vector<DisplayID> displays() override;
    std::unique_ptr<CaptureStream> makeStream(DisplayID display, const CaptureStreamConfiguration& configuration,
                                              std::weak_ptr<CaptureStreamOutput> output) override;
    // Made only where GNOME's interfaces answered; nothing asks the user.
    bool isAllowed() override { return true; }

  private:
    std::chrono::milliseconds callTimeout_;
};

}  // namespace velmor::hoststreaming
