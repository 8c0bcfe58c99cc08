#pragma once
// Screen capture on GNOME on Wayland: the pictures of this process's virtual monitors, which the compositor
// streams over PipeWire (hostdisplay::watchMutterMonitor); GNOME's own monitors are not captured. A stream
// delivers the newest picture at its start and after each update, then each new one as it comes (a desktop at
// rest sends none: the pipeline's idle re-encode covers it). A monitor that goes stops the stream with the
// domain "GNOMECapture".
#include "apps/host/streaming/capture_source.hpp"

namespace velmor::hoststreaming {

inline constexpr const char* gnomeCaptureDomain = "GNOMECapture";

class MutterCaptureSource : public CaptureSource {
  public:
    enum StopCode : long { monitorGone = 1 };

    std::vector<DisplayID> displays() override;
    std::unique_ptr<CaptureStream> makeStream(DisplayID display, const CaptureStreamConfiguration& configuration,
                                              std::weak_ptr<CaptureStreamOutput> output) override;
    // Made only where GNOME's interfaces answered; nothing asks the user.
    bool isAllowed() override { return true; }
};

}  // namespace velmor::hoststreaming
