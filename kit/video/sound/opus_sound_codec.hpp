#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "kit/support/error.hpp"

struct OpusEncoder;
struct OpusDecoder;

namespace velmor::video::sound {

// The Opus library cannot be set up here; the callers then send or play no sound.
class SoundCodecError : public support::Error {
  public:
    enum class Kind : std::uint8_t { unavailable };

    explicit SoundCodecError(Kind kind) : support::Error("sound codec unavailable"), kind_(kind) {}
    Kind kind() const { return kind_; }
    bool operator==(const SoundCodecError& other) const { return kind_ == other.kind_; }

  private:
    Kind kind_;
};

// Turns 20 ms of 48 kHz stereo float samples into one Opus packet. Not thread-safe.
class OpusSoundEncoder {
  public:
    static constexpr std::size_t samplesPerPacket = 1920;  // 960 frames x 2 channels
    static constexpr std::uint64_t delayMicros = 6'500;    // encoder look-ahead, taken off capture times
    static constexpr std::size_t maximumPacketBytes = 1157;

    // Throws SoundCodecError when the encoder cannot be made or refuses the bit rate.
    explicit OpusSoundEncoder(int bitrate);
    ~OpusSoundEncoder();
    OpusSoundEncoder(const OpusSoundEncoder&) = delete;
    OpusSoundEncoder& operator=(const OpusSoundEncoder&) = delete;

    // One packet of 1 to 1157 bytes, or nothing for a wrong sample count or a failed encode.
    std::optional<std::vector<std::uint8_t>> encode(std::span<const float> samples);

    // The encoder's look-ahead in samples per channel, as the library reports it.
    int lookaheadSamples() const;

  private:
    OpusEncoder* encoder_ = nullptr;
    std::vector<std::uint8_t> output_;
};

// Turns one Opus packet back into interleaved stereo floats at 48 kHz. Not thread-safe.
class OpusSoundDecoder {
  public:
    static constexpr int maximumFrames = 1920;

    // Throws SoundCodecError when the decoder cannot be made.
    OpusSoundDecoder();
    ~OpusSoundDecoder();
    OpusSoundDecoder(const OpusSoundDecoder&) = delete;
    OpusSoundDecoder& operator=(const OpusSoundDecoder&) = delete;

    // Empty on any failure, including a payload outside 1...1157 bytes.
    std::vector<float> decode(std::span<const std::uint8_t> payload);

  private:
    OpusDecoder* decoder_ = nullptr;
    std::vector<float> output_;
};

}  // namespace velmor::video::sound
