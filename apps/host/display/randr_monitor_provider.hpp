#pragma once
// The device's display on an X server without a spare output (any real GPU driver): the screen grows by the
// display's size, a RandR 1.5 monitor without an output, "velmor-<pid>-<n>", covers the new area, and the lit
// CRTCs get the panning that lets the pointer in (see fitPointerAreas). The picture is the root window's
// region. Window managers that read RandR monitors or Xinerama (openbox) and Qt programs place windows there;
// GTK 3, xfwm4 and mutter on X11 do not. Removing it moves the windows in the area back onto a lit CRTC first,
// then deletes the monitor, takes the panning off and shrinks the screen. An X server that cannot grow
// (Xvfb) or has no RandR 1.5 makes none.
#include <functional>
#include <memory>
#include <sys/types.h>

#include "apps/host/display/virtual_display_provider.hpp"
#include "apps/host/system/x11/x_connection.hpp"
#include "kit/support/log.hpp"

namespace velmor::hostdisplay {

class RandRMonitorProvider : public VirtualDisplayProviding {
  public:
    // `liveCopy` tells whether a process id runs another live copy of this program (its displays are kept
    // by the sweep).
    explicit RandRMonitorProvider(std::shared_ptr<hostsystem::XConnection> connection,
                                  std::function<bool(pid_t)> liveCopy = {});

    std::unique_ptr<VirtualDisplayHandle> make(const VirtualDisplaySpec& spec) override;
    void sweepLeftBehind() override;

  private:
    std::shared_ptr<hostsystem::XConnection> x_;
    std::function<bool(pid_t)> liveCopy_;
    support::Logger log_{"com.dalvon.velmor.host", "display"};
};

// The X11 choice: a spare output when the server has one, else a monitor over a grown screen. When neither
// can be made the session shows one of this computer's own displays. Without `usesSpareOutputs` the spare
// outputs are left alone, as if the server had none (as a GPU driver has none); the sweep still covers both.
class X11DisplayProvider : public VirtualDisplayProviding {
  public:
    X11DisplayProvider(std::shared_ptr<VirtualDisplayProviding> spareOutput,
                       std::shared_ptr<VirtualDisplayProviding> monitor, bool usesSpareOutputs = true);

    std::unique_ptr<VirtualDisplayHandle> make(const VirtualDisplaySpec& spec) override;
    void sweepLeftBehind() override;

  private:
    std::shared_ptr<VirtualDisplayProviding> spareOutput_;
    std::shared_ptr<VirtualDisplayProviding> monitor_;
    bool usesSpareOutputs_;
    bool monitorLogged_ = false;
    bool refusalLogged_ = false;
    support::Logger log_{"com.dalvon.velmor.host", "display"};
};

}  // namespace velmor::hostdisplay
