/*
 * Wraps libopus for 48 kHz stereo float sound: one object turns a block of samples into a packet,
 * the other turns a packet back into samples. Each constructor either obtains a working library
 * state or throws, so the later calls use it without a null check. Both let the library write into
 * a member buffer that is reused between calls, and hand the caller a copy of the filled part. A
 * failed encode or decode comes back as an absent or empty result.
 */
#include "kit/video/sound/opus_sound_codec.hpp"

#include <opus/opus.h>

namespace velmor::video::sound {

namespace {
constexpr int sampleRate = 48'000;
constexpr int channels = 2;
constexpr int framesPerPacket = 960;
constexpr std::size_t outputBytes = 1500;
}  // namespace

OpusSoundEncoder::OpusSoundEncoder(int bitrate) : output_(outputBytes) {
    int error = OPUS_OK;
    // The general audio mode keeps the 6.5 ms look-ahead that delayMicros accounts for; the low-delay
    // mode would shorten it to 2.5 ms and shift every capture time.
    encoder_ = opus_encoder_create(sampleRate, channels, OPUS_APPLICATION_AUDIO, &error);
    if (error != OPUS_OK || encoder_ == nullptr) {
        encoder_ = nullptr;
        throw SoundCodecError(SoundCodecError::Kind::unavailable);
    }
    // A throwing constructor never runs its own destructor, so the encoder is destroyed here
    // before the throw.
    if (opus_encoder_ctl(encoder_, OPUS_SET_BITRATE(bitrate)) != OPUS_OK ||
        opus_encoder_ctl(encoder_, OPUS_SET_SIGNAL(OPUS_SIGNAL_MUSIC)) != OPUS_OK) {
        opus_encoder_destroy(encoder_);
        encoder_ = nullptr;
        throw SoundCodecError(SoundCodecError::Kind::unavailable);
    }
}

OpusSoundEncoder::~OpusSoundEncoder() {
    if (encoder_ != nullptr) {
        opus_encoder_destroy(encoder_);
    }
}

std::optional<std::vector<std::uint8_t>> OpusSoundEncoder::encode(std::span<const float> samples) {
    if (samples.size() != samplesPerPacket) {
        return std::nullopt;
    }
    const opus_int32 length = opus_encode_float(encoder_, samples.data(), framesPerPacket, output_.data(),
                                                static_cast<opus_int32>(output_.size()));
    // The buffer holds 1500 bytes, so a packet of 1158 to 1500 bytes is encoded whole and then
    // dropped here; negative lengths are library errors.
    if (length < 1 || static_cast<std::size_t>(length) > maximumPacketBytes) {
        return std::nullopt;
    }
    return std::vector<std::uint8_t>(output_.begin(), output_.begin() + length);
}

int OpusSoundEncoder::lookaheadSamples() const {
    opus_int32 lookahead = 0;
    opus_encoder_ctl(encoder_, OPUS_GET_LOOKAHEAD(&lookahead));
    return lookahead;
}

OpusSoundDecoder::OpusSoundDecoder() : output_(static_cast<std::size_t>(maximumFrames) * channels) {
    int error = OPUS_OK;
    decoder_ = opus_decoder_create(sampleRate, channels, &error);
    if (error != OPUS_OK || decoder_ == nullptr) {
        decoder_ = nullptr;
        throw SoundCodecError(SoundCodecError::Kind::unavailable);
    }
}

OpusSoundDecoder::~OpusSoundDecoder() {
    if (decoder_ != nullptr) {
        opus_decoder_destroy(decoder_);
    }
}

std::vector<float> OpusSoundDecoder::decode(std::span<const std::uint8_t> payload) {
    // Libopus can take an absent payload as a lost packet and make up sound for it, so an empty
    // one stops here.
    if (payload.empty() || payload.size() > OpusSoundEncoder::maximumPacketBytes) {
        return {};
    }
    const int frames = opus_decode_float(decoder_, payload.data(), static_cast<opus_int32>(payload.size()),
                                         output_.data(), maximumFrames, 0);
    if (frames <= 0) {
        return {};
    }
    // The library counts frames per channel, so 960 frames give 1920 floats.
    return std::vector<float>(output_.begin(),
                              output_.begin() + static_cast<std::ptrdiff_t>(frames) * channels);
}

}  // namespace velmor::video::sound
