#include "apps/host/display/display_system.hpp"

#include <algorithm>

namespace velmor::hostdisplay {

bool placementsMatch(const std::vector<DisplayPlacement>& wanted, const std::vector<DisplayPlacement>& current) {
    return std::all_of(wanted.begin(), wanted.end(), [&](const DisplayPlacement& want) {
        return std::any_of(current.begin(), current.end(), [&](const DisplayPlacement& have) {
            if (have.id != want.id || have.mirrorOf != want.mirrorOf) {
                return false;
            }
            // A mirror's origin is its master's; only where it mirrors counts.
            return want.mirrorOf || (have.x == want.x && have.y == want.y);
        });
    });
}

}  // namespace velmor::hostdisplay
