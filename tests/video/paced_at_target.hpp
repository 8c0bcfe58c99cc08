#pragma once
// A sender configuration whose pacer runs at the target with the 10 ms burst alone, for the tests of the
// bucket's arithmetic through the sender.
#include "kit/video/video_sender_core.hpp"

namespace velmor::video {

inline VideoSenderConfiguration pacedAtTarget(VideoSenderConfiguration c = {}) {
    c.pacingFactor = 1.0;
    c.burstFrameIntervals = 0;
    return c;
}

}  // namespace velmor::video
