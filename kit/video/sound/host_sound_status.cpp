/*
 * Turns the sound path's state into one line of text, in which mute and signal appear only while
 * capturing.
 */
#include "kit/video/sound/host_sound_status.hpp"

namespace velmor::video::sound {

std::string HostSoundStatus::summary() const {
    if (!isCapturing) return "off";
    std::string text = "capturing, ";
    text += isMacMuted ? "computer muted" : "computer playing";
    if (hasSignal) text += *hasSignal ? ", signal present" : ", silent";
    return text;
}

}  // namespace velmor::video::sound
