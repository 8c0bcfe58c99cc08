#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kit/video/encoded_sound.hpp"
#include "kit/video/sound/opus_sound_codec.hpp"
#include "kit/video/sound/sound_framer.hpp"

namespace velmor::video::sound {

// The host's sound path from captured samples to Opus packets: cuts 20 ms blocks on the capture
// time line, judges each silent or present, drops what the send policy holds back and encodes the
// rest. Used from one serial queue.
class SoundEncodingPipeline {
  public:
    // Throws SoundCodecError when no Opus encoder can be made; the caller then sends no sound.
    explicit SoundEncodingPipeline(int bitrate);

    // Packets in capture order, possibly none.
    std::vector<EncodedSound> append(std::span<const float> samples, std::uint64_t captureTimestampMicros);
    // A new time line (capture restarted); the encoder is kept.
    void reset();

    std::optional<SoundSignal> signal() const { return signal_; }
    int packetsFailed() const { return packetsFailed_; }
    const SoundSendPolicy& policy() const { return policy_; }

  private:
    std::unique_ptr<OpusSoundEncoder> encoder_;
    SoundFramer framer_;
    SoundSendPolicy policy_;
    std::optional<SoundSignal> signal_;
    int packetsFailed_ = 0;
};

}  // namespace velmor::video::sound
