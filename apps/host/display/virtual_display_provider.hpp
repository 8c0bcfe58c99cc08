#pragma once
// Making and sizing the device's own display. The handle owns the display: destroying it removes the
// display from the system.
#include <cstdint>
#include <memory>

#include "kit/video/display_fit.hpp"

namespace velmor::hostdisplay {

using DisplayID = std::uint32_t;
using video::VirtualDisplaySpec;

class VirtualDisplayHandle {
  public:
    virtual ~VirtualDisplayHandle() = default;
    // Never 0.
    virtual DisplayID displayID() const = 0;
    // Switches the display to one mode for the new spec; on failure it keeps the mode it had.
    virtual bool resize(const VirtualDisplaySpec& spec) = 0;
    // True when making and resizing return only once the display system lists the display online at its
    // size, so that nobody needs to look for it again.
    virtual bool isListedOnceMade() const { return false; }
};

class VirtualDisplayProviding {
  public:
    virtual ~VirtualDisplayProviding() = default;
    // A display sized as described and online, or nothing when none can be made here.
    virtual std::unique_ptr<VirtualDisplayHandle> make(const VirtualDisplaySpec& spec) = 0;
    // Removes displays that earlier runs of this program left on and that no live copy owns.
    virtual void sweepLeftBehind() {}
};

}  // namespace velmor::hostdisplay
