/*
 * Checks, row by row, which Qt platform list is chosen from the owner's own choice, the session
 * type and the Wayland display name. No value means that nothing is to be set.
 */
#include "apps/host/ui/qt_platform.hpp"

#include <gtest/gtest.h>

namespace velmor::hostui {
namespace {

TEST(QtPlatform, AWaylandSessionGetsWaylandFirstAndTheOwnersChoiceStands) {
    struct Case {
        const char* name;
        QtPlatformEnvironment environment;
        std::optional<std::string> platform;
    };
    // Either Wayland sign is enough alone. A non-empty choice by the owner wins over both, while
    // an empty string counts as unset.
    const Case cases[] = {
        {"GNOME on Wayland", {std::nullopt, "wayland", "wayland-0"}, "wayland;xcb"},
        {"a Wayland session with no display named", {std::nullopt, "wayland", std::nullopt}, "wayland;xcb"},
        {"a compositor named but no session type", {std::nullopt, std::nullopt, "wayland-1"}, "wayland;xcb"},
        {"an X11 session", {std::nullopt, "x11", std::nullopt}, std::nullopt},
        {"no session at all", {std::nullopt, std::nullopt, std::nullopt}, std::nullopt},
        {"the owner's own platform", {"offscreen", "wayland", "wayland-0"}, std::nullopt},
        {"an empty choice is none", {"", "wayland", "wayland-0"}, "wayland;xcb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qtPlatformFor(c.environment), c.platform);
    }
}

}  // namespace
}  // namespace velmor::hostui
