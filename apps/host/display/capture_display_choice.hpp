#pragma once
// Which display the screen capture takes: the asked one when it can see it, else (unless only the asked one
// will do) the first it sees.
#include <optional>
#include <vector>

#include "apps/host/display/virtual_display_provider.hpp"

namespace velmor::hostdisplay {

struct CaptureDisplayChoice {
    static std::optional<DisplayID> display(DisplayID asked, const std::vector<DisplayID>& listed, bool onlyAsked) {
        for (auto id : listed) {
            if (id == asked) {
                return asked;
            }
        }
        if (listed.empty() || onlyAsked) {
            return std::nullopt;
        }
        return listed.front();
    }
};

}  // namespace velmor::hostdisplay
