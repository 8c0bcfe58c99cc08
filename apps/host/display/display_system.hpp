#pragma once
// This computer's displays as the display controller sees them: which are online, where they sit, and one
// all-or-nothing operation that places them (and sizes one).
#include <optional>
#include <vector>

#include "apps/host/display/virtual_display_provider.hpp"
#include "kit/video/display_arrangement_ledger.hpp"

namespace velmor::hostdisplay {

using video::DisplayPlacement;

// The online displays and their placements, read together.
struct DisplayReading {
    std::vector<DisplayID> online;
    std::vector<DisplayPlacement> placements;
};

class DisplaySystem {
  public:
    virtual ~DisplaySystem() = default;
    virtual std::vector<DisplayID> onlineDisplays() = 0;
    // One placement per online display, in the order of onlineDisplays(); the main display sits at 0,0.
    virtual std::vector<DisplayPlacement> current() = 0;
    // Both of the above from one look at the display server.
    virtual DisplayReading reading() { return {onlineDisplays(), current()}; }
    // Commits the placements (and, given both, the sharp mode of the display description on `sizing`) as one change; on
    // any failure nothing is left changed and false is returned.
    virtual bool apply(const std::vector<DisplayPlacement>& placements, std::optional<DisplayID> sizing,
                       std::optional<VirtualDisplaySpec> spec) = 0;
    virtual bool isOnline(DisplayID display) = 0;
    // Online and showing the described display at twice its points in pixels.
    virtual bool isShowing(const VirtualDisplaySpec& spec, DisplayID display) = 0;
    virtual std::optional<DisplayID> mainDisplay() = 0;
    // After an apply that sized `display`: online, showing the described display, and the main display.
    virtual bool isArranged(const VirtualDisplaySpec& spec, DisplayID display) {
        return isOnline(display) && isShowing(spec, display) && mainDisplay() == display;
    }
    // The display server has gone (a log-out ended it), and the arrangement with it.
    virtual bool hasGone() { return false; }
};

// True when the current arrangement holds every wanted placement exactly (same id, origin and mirror state).
bool placementsMatch(const std::vector<DisplayPlacement>& wanted, const std::vector<DisplayPlacement>& current);

}  // namespace velmor::hostdisplay
