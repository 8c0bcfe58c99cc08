#pragma once
// The blocking steps that put this computer back as the host found it. The stop paths run them in order,
// and so does the stop deadline's thread when a stop hangs.
#include <chrono>
#include <functional>

namespace velmor::hostapp {

struct PutBackSteps {
    // Releases every key and button any device still holds, through a fresh event poster, waiting at most
    // the limit for the desktop to take the releases.
    std::function<void(std::chrono::milliseconds)> releaseInput;
    // Puts this computer's sound output back, waiting at most the limit.
    std::function<void(std::chrono::milliseconds)> restoreSound;
    // Closes the device display controller and tears its display down.
    std::function<void()> closeDisplay;
};

}  // namespace velmor::hostapp
