#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace velmor::video::sound {

struct SoundPlayoutConfiguration {
    int minimumDepth = 2;
    int maximumDepth = 4;
    int concealedBeforeRefill = 2;
    int calmPackets = 500;
    int fadeInFrames = 240;
    bool correctsDrift = true;

    bool operator==(const SoundPlayoutConfiguration&) const = default;
};

struct SoundPlayoutStats {
    int packetsPlayed = 0;
    int packetsConcealed = 0;
    int packetsLate = 0;
    int packetsDropped = 0;
    int underruns = 0;
    int framesPaced = 0;

    bool operator==(const SoundPlayoutStats&) const = default;
};

// Turns one Opus payload into interleaved stereo floats (empty on failure).
using SoundDecodeFunction = std::function<std::vector<float>(std::span<const std::uint8_t>)>;

// Drift-correction arithmetic: how many frames to take off a packet and the resampling that does it.
struct SoundPacing {
    // Positive: shorten the packet; negative: lengthen it.
    static int framesToShorten(double errorMicros);
    static std::vector<float> resampled(std::span<const float> samples, int frames);
};

// The adaptive jitter buffer of the playing end: holds received packets by sequence, starts at a
// target depth, conceals losses, fades in after gaps and paces packets against clock drift.
// A plain value; its owner serialises calls.
class SoundPlayoutBuffer {
  public:
    static constexpr std::size_t maximumHeld = 16;
    static constexpr int framesPerPacket = 960;

    struct Entry {
        std::vector<std::uint8_t> payload;
        std::uint64_t captureTimestampMicros = 0;
        std::uint64_t arrivedAtMicros = 0;
    };

    explicit SoundPlayoutBuffer(SoundPlayoutConfiguration configuration = {});

    void push(std::uint32_t sequence, std::span<const std::uint8_t> payload,
              std::uint64_t captureTimestampMicros, bool followsPause, std::uint64_t nowMicros);
    // Exactly frameCount x 2 floats, zeros where nothing could be played.
    std::vector<float> pull(int frameCount, std::uint64_t nowMicros, const SoundDecodeFunction& decode);
    void reset();

    const SoundPlayoutConfiguration& configuration() const { return configuration_; }
    const SoundPlayoutStats& stats() const { return stats_; }
    int targetDepth() const { return targetDepth_; }
    bool isPlaying() const { return isPlaying_; }
    bool isCatchingUp() const { return isCatchingUp_; }
    std::optional<std::uint64_t> playheadCaptureMicros() const { return playheadCaptureMicros_; }
    std::optional<double> smoothedWaitMicros() const { return smoothedWaitMicros_; }
    float gain() const { return gain_; }
    std::optional<std::uint32_t> next() const { return next_; }
    int depth() const { return static_cast<int>(packets_.size()); }
    int framesHeld() const;

  private:
    void restart();
    std::optional<std::uint32_t> oldestHeld() const;
    void tryStart(std::uint64_t nowMicros);
    void dropBeyondDepth();
    bool advance(std::uint64_t nowMicros, const SoundDecodeFunction& decode);
    void conceal();
    void fadeIn();
    std::vector<float> paced(std::vector<float> decoded, const Entry& entry, std::uint64_t nowMicros);

    SoundPlayoutConfiguration configuration_;
    SoundPlayoutStats stats_;
    int targetDepth_;
    bool isPlaying_ = false;
    std::optional<std::uint64_t> playheadCaptureMicros_;
    std::optional<double> smoothedWaitMicros_;
    std::map<std::uint32_t, Entry> packets_;
    std::optional<std::uint32_t> next_;
    std::vector<float> current_;
    std::size_t offset_ = 0;
    std::vector<float> last_;
    int concealedRun_ = 0;
    float gain_ = 1.0f;
    int fadeRemaining_ = 0;
    int calm_ = 0;
    bool ranDry_ = false;
    std::optional<std::uint64_t> lastPullAtMicros_;
    bool isCatchingUp_ = false;
};

// The sample ring between the decode worker and the speaker. A plain value; its owner locks it.
class SoundRing {
  public:
    static constexpr std::size_t capacity = 32'768;  // floats: 16,384 stereo frames

    // Writes what fits; the rest is dropped.
    void write(std::span<const float> samples, std::optional<std::uint64_t> endCaptureMicros);
    // Copies at most destination.size() floats; returns the floats copied.
    std::size_t read(std::span<float> destination);
    void clear();

    std::size_t count() const { return count_; }
    std::optional<std::uint64_t> endCaptureMicros() const { return endCaptureMicros_; }
    std::size_t lastRequestFrames() const { return lastRequestFrames_; }

  private:
    std::array<float, capacity> samples_{};
    std::size_t readIndex_ = 0;
    std::size_t count_ = 0;
    std::optional<std::uint64_t> endCaptureMicros_;
    std::size_t lastRequestFrames_ = 480;
};

}  // namespace velmor::video::sound
