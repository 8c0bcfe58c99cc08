#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velmor::video::sound {

// One block of captured sound as the capture hands it over: its format, its sample memory (one
// buffer when interleaved, one per channel otherwise) and its presentation time.
struct CapturedSoundBuffer {
    struct Format {
        bool isLinearPCM = true;
        bool isFloat = true;
        int bitsPerChannel = 32;
        double sampleRate = 48'000;
        int channels = 2;
        bool isNonInterleaved = false;
    };

    bool isValid = true;
    std::optional<Format> format;
    std::int64_t frames = 0;
    // An empty span stands for a buffer without data.
    std::vector<std::span<const std::byte>> buffers;
    // Presentation time in seconds; absent when the capture gave no numeric time.
    std::optional<double> presentationSeconds;
};

// Reads captured buffers of 48 kHz stereo 32-bit float into interleaved samples.
struct SoundSampleReader {
    static constexpr std::int64_t maximumFrames = 48'000;

    // Nothing when the buffer is not in that format or its memory is short.
    static std::optional<std::vector<float>> interleaved(const CapturedSoundBuffer& buffer);
    // Capture time of the buffer's first sample, falling back to now less the buffer's duration.
    static std::uint64_t captureMicros(const CapturedSoundBuffer& buffer, std::uint64_t nowMicros);
};

// Decides when a capture stamp can be trusted.
struct CaptureClock {
    // A media time (absent when not numeric) with an optional arrival time; now stands in for a
    // missing arrival time.
    static std::uint64_t micros(std::optional<double> mediaSeconds,
                                std::optional<std::uint64_t> arrivedMicros, std::uint64_t nowMicros);
    // A stamp is used only when it is positive, finite, not in the future and under 0.5 s old.
    static std::uint64_t micros(double stampSeconds, std::uint64_t arrivedMicros, std::uint64_t nowMicros);
};

// Makes a run of stamps strictly increasing.
class ForwardStamps {
  public:
    std::uint64_t next(std::uint64_t stamp);

  private:
    std::optional<std::uint64_t> last_;
};

}  // namespace velmor::video::sound
