#pragma once
// The device's display as a spare output of the X server (the dummy driver's DUMMY1..15, or VIRTUAL
// outputs): a mode "velmor-<pid>-<W>x<H>" with CVT timings is made and shown on a free CRTC. The display's
// id is the output's XID. Real GPU drivers have no spare output; then it makes none.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>

#include "apps/host/display/virtual_display_provider.hpp"
#include "apps/host/system/x11/x_connection.hpp"
#include "kit/support/log.hpp"

namespace velmor::hostdisplay {

class DummyOutputProvider : public VirtualDisplayProviding {
  public:
    // `liveCopy` tells whether a process id runs another live copy of this program (its displays are kept
    // by the sweep).
    explicit DummyOutputProvider(std::shared_ptr<hostsystem::XConnection> connection,
                                 std::function<bool(pid_t)> liveCopy = {});

    std::unique_ptr<VirtualDisplayHandle> make(const VirtualDisplaySpec& spec) override;
    void sweepLeftBehind() override;

    // "velmor-<pid>-<W>x<H>" for this process.
    static std::string modeName(int widthPixels, int heightPixels);
    // The process id in a mode name of ours, or nothing.
    static std::optional<pid_t> modeOwner(const std::string& name);

  private:
    std::shared_ptr<hostsystem::XConnection> x_;
    std::function<bool(pid_t)> liveCopy_;
    support::Logger log_{"com.dalvon.velmor.host", "display"};
};

}  // namespace velmor::hostdisplay
