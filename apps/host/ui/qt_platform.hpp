#pragma once
// Which of Qt's platforms the host's windows take. Qt's own choice differs between its versions (some keep to
// X on GNOME even in a Wayland session, some look only at $WAYLAND_DISPLAY), and where GNOME runs without
// Xwayland, X cannot be had at all: the host asks for Wayland first in a Wayland session itself, with X as
// the fallback Qt tries when Wayland cannot be used (its plugin missing, or no compositor answering).

#include <optional>
#include <string>

namespace velmor::hostui {

struct QtPlatformEnvironment {
    std::optional<std::string> qpaPlatform;     // $QT_QPA_PLATFORM: the owner's own choice
    std::optional<std::string> sessionType;     // $XDG_SESSION_TYPE
    std::optional<std::string> waylandDisplay;  // $WAYLAND_DISPLAY

    static QtPlatformEnvironment live();
};

// The value for Qt's -platform option ("wayland;xcb"), or nothing to leave Qt's own choice: the owner set
// one, or the session is not Wayland.
std::optional<std::string> qtPlatformFor(const QtPlatformEnvironment& environment);

}  // namespace velmor::hostui
