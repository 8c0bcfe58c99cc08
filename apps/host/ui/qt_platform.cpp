/*
 * Reads the session's environment variables and decides from them whether Qt is told to try
 * Wayland before X.
 */
#include "apps/host/ui/qt_platform.hpp"

#include <cstdlib>

namespace velmor::hostui {

namespace {

// Treats a variable set to nothing like an unset one.
std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

}  // namespace

QtPlatformEnvironment QtPlatformEnvironment::live() {
    return {variable("QT_QPA_PLATFORM"), variable("XDG_SESSION_TYPE"), variable("WAYLAND_DISPLAY")};
}

std::optional<std::string> qtPlatformFor(const QtPlatformEnvironment& environment) {
    if (environment.qpaPlatform && !environment.qpaPlatform->empty()) return std::nullopt;
    // Either sign is enough, so a set WAYLAND_DISPLAY counts even when the session type says x11.
    const bool wayland = (environment.sessionType && *environment.sessionType == "wayland") ||
                         (environment.waylandDisplay && !environment.waylandDisplay->empty());
    if (!wayland) return std::nullopt;
    return "wayland;xcb";
}

}  // namespace velmor::hostui
