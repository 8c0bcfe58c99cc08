#pragma once
// What the desktop allows the host, on X11: capturing the screen needs the display to open with MIT-SHM,
// posting input needs XTEST. Neither is granted by the owner; a Wayland session offers neither.

#include <optional>
#include <string>

namespace velmor::hostsystem {

struct XPermissions {
    bool screenRecording = false;
    bool accessibility = false;
};

// Opens the display (none: $DISPLAY) and reads its extensions.
XPermissions probeXPermissions(const std::optional<std::string>& display = std::nullopt);

// True when the session is Wayland ($XDG_SESSION_TYPE "wayland" or $WAYLAND_DISPLAY set).
bool isWaylandSession();

// True when the X server (none: $DISPLAY) takes a connection. A log-out ends it, and with it every
// arrangement, pressed key and capture of it: nothing is left to put back, release or allow.
bool xServerAnswers(const std::optional<std::string>& display = std::nullopt);
// Says in the log that the X server has gone, the first time a part of this process finds so; later finds
// say nothing more.
void noteXServerGone();

}  // namespace velmor::hostsystem
