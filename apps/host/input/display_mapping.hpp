#pragma once
// Where a device's pointer positions land: the shown display's rectangle in the desktop's space (the X root,
// pixels) and the size of the space the device reports positions in.
#include "apps/host/input/input_event_posting.hpp"

namespace velmor::hostinput {

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const Rect&) const = default;
};

struct DisplayMapping {
    Rect displayBounds;
    double clientWidth = 0;
    double clientHeight = 0;

    Point map(float x, float y) const;
    bool operator==(const DisplayMapping&) const = default;
};

}  // namespace velmor::hostinput
