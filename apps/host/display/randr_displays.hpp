#pragma once
// This computer's displays on the X server through RandR, on a connection of its own. A display is an
// output driving a CRTC with a mode, its id the output's XID, or a RandR monitor of ours (see RandRScreen),
// which is moved and sized by its rectangle and made main by the monitor's primary flag. Positions are relative to the primary
// output, so the main display always sits at 0,0. Mirroring is two CRTCs at one origin (the dummy driver
// refuses CRTC transforms); it reads back as RandRScreen::displays() tells, as the streaming session's
// display list does.
#include <memory>
#include <mutex>

#include "apps/host/display/display_system.hpp"
#include "apps/host/system/x11/x_connection.hpp"
#include "kit/support/log.hpp"

namespace velmor::hostdisplay {

class RandRDisplays : public DisplaySystem {
  public:
    explicit RandRDisplays(std::shared_ptr<hostsystem::XConnection> connection);

    std::vector<DisplayID> onlineDisplays() override;
    std::vector<DisplayPlacement> current() override;
    bool apply(const std::vector<DisplayPlacement>& placements, std::optional<DisplayID> sizing,
               std::optional<VirtualDisplaySpec> spec) override;
    bool isOnline(DisplayID display) override;
    bool isShowing(const VirtualDisplaySpec& spec, DisplayID display) override;
    std::optional<DisplayID> mainDisplay() override;
    bool hasGone() override;

  private:
    std::shared_ptr<hostsystem::XConnection> x_;
    // One configuration change at a time from this process.
    std::mutex applying_;
    support::Logger log_{"com.dalvon.velmor.host", "display"};
};

}  // namespace velmor::hostdisplay
