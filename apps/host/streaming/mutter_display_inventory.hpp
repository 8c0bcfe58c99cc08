#pragma once
// This computer's displays for the streaming session on GNOME on Wayland, read through the compositor's
// DisplayConfig interface (hostdisplay::MutterDisplayConfig): a display is a monitor that shows a picture, its
// id the registry's for its connector, its name the monitor's product, its frame its logical monitor's place
// relative to the primary one; a monitor sharing a logical monitor mirrors its first. eDP, LVDS and DSI
// connectors are built in. The desktop draws a device's display at two pixels per point (the virtual monitor
// gets scale 2), so text there has its natural size.
#include <chrono>

#include "apps/host/streaming/display_choice.hpp"
#include "apps/host/display/mutter_display_config.hpp"

namespace velmor::hoststreaming {

class MutterDisplayInventory : public DisplayInventory {
  public:
    explicit MutterDisplayInventory(std::chrono::milliseconds timeout) : config_(timeout) {}

    std::vector<MacDisplay> displays() override;
    DisplayID mainDisplay() override;
    Rect bounds(DisplayID display) override;
    video::DisplayPixelSize pixelSize(DisplayID display) override;
    bool isAsleep(DisplayID) override { return false; }
    bool isBuiltIn(DisplayID display) override;
    int backingScale() override { return video::VirtualDisplaySpec::standardBackingScale; }

    // The displays of a state (pure; for tests).
    static std::vector<MacDisplay> displaysOf(const hostdisplay::MutterDisplayState& state);

  private:
    hostdisplay::MutterDisplayConfig config_;
};

}  // namespace velmor::hoststreaming
