/*
 * Runs captured samples through framer, level check, send policy and encoder, in that order. One
 * append can yield several packets or none, because the framer keeps incomplete blocks for the
 * next call. Blocks the policy holds back never reach the encoder.
 */
#include "kit/video/sound/sound_encoding_pipeline.hpp"

namespace velmor::video::sound {

SoundEncodingPipeline::SoundEncodingPipeline(int bitrate)
    : encoder_(std::make_unique<OpusSoundEncoder>(bitrate)) {}

std::vector<EncodedSound> SoundEncodingPipeline::append(std::span<const float> samples,
                                                        std::uint64_t captureTimestampMicros) {
    std::vector<EncodedSound> out;
    for (auto& block : framer_.append(samples, captureTimestampMicros)) {
        const SoundSignal blockSignal = SoundLevel::signal(block.samples);
        signal_ = blockSignal;
        const auto decision = policy_.decide(blockSignal);
        if (!decision.shouldSend) {
            continue;
        }
        auto payload = encoder_->encode(block.samples);
        if (!payload) {
            packetsFailed_ += 1;
            continue;
        }
        // The encoder's delay is taken off the capture time, stopping at 0 because the unsigned
        // subtraction would wrap.
        const std::uint64_t delay = OpusSoundEncoder::delayMicros;
        const std::uint64_t stamp =
            block.captureTimestampMicros > delay ? block.captureTimestampMicros - delay : 0;
        out.push_back(EncodedSound{std::move(*payload), stamp, decision.followsPause,
                                   blockSignal == SoundSignal::silent});
    }
    return out;
}

// The failure count survives, as does the policy's memory of having sent.
void SoundEncodingPipeline::reset() {
    framer_.reset();
    policy_.reset();
    signal_.reset();
}

}  // namespace velmor::video::sound
