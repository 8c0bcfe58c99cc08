#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kit/protocol/sound_messages.hpp"
#include "kit/support/owned_thread.hpp"
#include "kit/video/sound/sound_playout.hpp"

namespace velmor::video::sound {

// The playing end's thread-safe sound queue: packets go into a jitter buffer (lock 1), a decode worker
// keeps a sample ring filled (lock 2), and the audio output's real-time callback reads the ring holding
// only lock 2, so it never waits for decoding. Lock order: 1 before 2.
class SoundPlayoutQueue {
  public:
    using Clock = std::function<std::uint64_t()>;  // now in microseconds, for the worker
    using DecoderFactory = std::function<std::optional<SoundDecodeFunction>()>;

    static constexpr std::size_t maximumRingFrames = 16'384;
    static constexpr std::size_t headroomFrames = 480;
    static constexpr std::uint64_t ageFreshMicros = 100'000;

    // The Opus factory: a fresh decoder's decode operation, or nothing when none can be made.
    static std::optional<SoundDecodeFunction> opusDecoder();

    // With pumpsItself, a worker thread decodes whenever the speaker's reads leave the ring short.
    SoundPlayoutQueue(SoundPlayoutConfiguration configuration, bool pumpsItself, Clock clock,
                      DecoderFactory makeDecoder);
    ~SoundPlayoutQueue();
    SoundPlayoutQueue(const SoundPlayoutQueue&) = delete;
    SoundPlayoutQueue& operator=(const SoundPlayoutQueue&) = delete;

    // One received packet, from any thread.
    void push(const protocol::AudioPacket& packet, std::uint64_t nowMicros);
    // The real-time read: copies what the ring holds into destination; returns the floats written.
    std::size_t read(std::span<float> destination, std::uint64_t nowMicros, std::uint64_t outputDelayMicros);
    // For a queue without a worker: decodes at least frameCount frames, then reads them.
    std::vector<float> pull(int frameCount, std::uint64_t nowMicros, std::uint64_t outputDelayMicros);

    // Age of the sound being heard, from capture to the speaker, while fresh.
    std::optional<std::int64_t> soundAge(std::uint64_t nowMicros) const;
    std::optional<std::uint64_t> microsSinceLastPacket(std::uint64_t nowMicros) const;
    void reset();

    SoundPlayoutStats stats() const;
    bool isPlaying() const;
    int targetDepth() const;
    int framesHeld() const;

  private:
    void fill(std::optional<std::size_t> minimumFrames, std::uint64_t nowMicros);
    void signalWorker();
    void workerLoop();

    mutable std::mutex jitterLock_;  // lock 1
    SoundPlayoutBuffer buffer_;
    std::optional<SoundDecodeFunction> decode_;
    bool hasNoDecoder_ = false;
    std::optional<std::uint64_t> lastPushAtMicros_;

    mutable std::mutex speakerLock_;  // lock 2
    SoundRing ring_;
    std::optional<std::pair<std::int64_t, std::uint64_t>> age_;  // age, measured at

    Clock clock_;
    DecoderFactory makeDecoder_;

    std::atomic<std::uint32_t> signals_{0};
    std::atomic<bool> stopping_{false};
    support::OwnedThread worker_;
};

}  // namespace velmor::video::sound
