#pragma once

#include <cstdint>
#include <vector>

namespace velmor::video {

// One Opus packet of 20 ms, handed from the sound encoding path to every device's video sender.
struct EncodedSound {
    std::vector<std::uint8_t> payload;         // 1 to 1,157 bytes
    std::uint64_t captureTimestampMicros = 0;  // first sample's capture time less the encoder delay
    bool followsPause = false;                 // first packet sent after a pause in sending
    bool isSilent = false;                     // part of the hangover after sound

    bool operator==(const EncodedSound&) const = default;
};

}  // namespace velmor::video
