#pragma once

#include <cstdint>

namespace velmor::video {

// What a device's video answers to a frame offered to it, read in the same turn as the frame was sent: whether
// its video is ready, whether the frame went to its sender and was admitted, and what the next frame needs
// (a keyframe, and the bitrate its rate controller wants of the encoder). Nothing else is asked per frame.
struct FrameAnswer {
    bool isVideoReady = false;
    bool isSent = false;
    bool isAdmitted = false;
    bool needsKeyframe = false;
    std::int64_t encoderBitrate = 0;
    bool operator==(const FrameAnswer&) const = default;
};

}  // namespace velmor::video
