#pragma once
// The state of this computer's sound path as the control socket reports it: whether a device is capturing
// the sound, whether the computer's own output is quieted meanwhile, and whether the capture hears a signal.

#include <optional>
#include <string>

namespace velmor::video::sound {

struct HostSoundStatus {
    bool isCapturing = false;
    bool isMacMuted = false;
    std::optional<bool> hasSignal;

    // "off", or "capturing, " with the computer's output state and, when measured, the signal.
    std::string summary() const;
    friend bool operator==(const HostSoundStatus&, const HostSoundStatus&) = default;
};

}  // namespace velmor::video::sound
