#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace velmor::video::sound {

// The level verdict of a block of captured sound.
enum class SoundSignal : std::uint8_t { silent, present };

std::string_view name(SoundSignal signal);  // "silent" or "present"
std::optional<SoundSignal> soundSignalFromRaw(std::string_view raw);

struct SoundLevel {
    static constexpr double silenceThreshold = -75.0;
    static constexpr double floor = -120.0;

    static double decibels(std::span<const float> samples);
    static SoundSignal signal(std::span<const float> samples);
};

// Cuts interleaved stereo samples into 20 ms blocks on a capture-time line that follows the given
// stamps, slewing small differences and re-anchoring on jumps.
class SoundFramer {
  public:
    static constexpr std::size_t blockFloats = 1920;
    static constexpr std::uint64_t maximumGapMicros = 60'000;
    static constexpr std::uint64_t maximumSlewMicros = 200;

    struct Block {
        std::vector<float> samples;
        std::uint64_t captureTimestampMicros = 0;
        bool operator==(const Block&) const = default;
    };

    std::vector<Block> append(std::span<const float> samples, std::uint64_t captureTimestampMicros);
    void reset();

    std::size_t pendingFloats() const { return pending_.size(); }
    std::uint64_t pendingTimestamp() const { return pendingTimestamp_; }
    bool isAnchored() const { return isAnchored_; }

  private:
    std::vector<float> pending_;
    std::uint64_t pendingTimestamp_ = 0;
    bool isAnchored_ = false;
};

// Which blocks are sent: sound, then a hangover of silent blocks, then a pause.
class SoundSendPolicy {
  public:
    struct Decision {
        bool shouldSend = false;
        bool followsPause = false;
        bool operator==(const Decision&) const = default;
    };

    int hangoverPackets = 25;

    Decision decide(SoundSignal signal);
    void reset();

    bool isIdle() const { return isPaused_; }
    bool isPaused() const { return isPaused_; }
    bool hasSent() const { return hasSent_; }
    int silentRun() const { return silentRun_; }

  private:
    int silentRun_ = 0;
    bool isPaused_ = true;
    bool hasSent_ = false;
};

}  // namespace velmor::video::sound
