#include "apps/host/input/display_mapping.hpp"

#include "kit/protocol/input_numbers.hpp"

namespace velmor::hostinput {

Point DisplayMapping::map(float x, float y) const {
    return {protocol::InputNumbers::displayCoordinate(x, clientWidth, displayBounds.x, displayBounds.width),
            protocol::InputNumbers::displayCoordinate(y, clientHeight, displayBounds.y, displayBounds.height)};
}

}  // namespace velmor::hostinput
