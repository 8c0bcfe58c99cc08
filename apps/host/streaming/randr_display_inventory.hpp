#pragma once
// This computer's displays for the streaming session, read from RandR on a connection of its own: a display is
// an output driving a CRTC with a mode; its id is the output's XID, its key the first 16 bytes of the SHA-256
// of its EDID (none without one), its name the EDID's monitor name or else the output's name, its frame the
// CRTC's rectangle in root pixels. The primary output is the main display; which displays mirror another is
// RandRScreen::displays()'s reading, the one the arrangement reads too. A display is asleep while DPMS is not On;
// eDP, LVDS and DSI outputs are built in. A RandR monitor of ours without an output (see RandRScreen) is a
// display too, named after the monitor. Also declares user activity to the X server.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "apps/host/streaming/display_choice.hpp"
#include "apps/host/system/x11/x_connection.hpp"

namespace velmor::hoststreaming {

class RandRDisplayInventory : public DisplayInventory {
  public:
    // Throws hostsystem::XConnectionError when the display cannot be opened.
    explicit RandRDisplayInventory(const std::optional<std::string>& displayName = std::nullopt);

    std::vector<MacDisplay> displays() override;
    DisplayID mainDisplay() override;
    Rect bounds(DisplayID display) override;
    video::DisplayPixelSize pixelSize(DisplayID display) override;
    bool isAsleep(DisplayID display) override;
    bool isBuiltIn(DisplayID display) override;

    // From the desktop's Xft.dpi (in the root window's RESOURCE_MANAGER): 96 gives 1, 192 gives 2; none
    // (X's 96 dpi) gives 1.
    int backingScale() override;
    static int backingScaleOf(const std::string& resources);

    // Resets the screen saver's idle time and turns the displays on.
    void declareUserActivity();

    // The EDID's monitor name (descriptor 0xFC), when it has one.
    static std::optional<std::string> monitorName(const std::vector<std::uint8_t>& edid);
    static std::vector<std::uint8_t> keyOf(const std::vector<std::uint8_t>& edid);

  private:
    std::vector<MacDisplay> read();

    std::unique_ptr<hostsystem::XConnection> x_;
    std::mutex mutex_;
    bool hasDPMS_ = false;
};

}  // namespace velmor::hoststreaming
