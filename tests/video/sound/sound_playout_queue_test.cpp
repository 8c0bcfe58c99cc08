#include "kit/video/sound/sound_playout_queue.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace velmor::video::sound {
namespace {

protocol::AudioPacket packet(std::uint32_t sequence, std::uint64_t captured) {
    protocol::AudioPacket p;
    p.sequence = sequence;
    p.captureTimestampMicros = captured;
    p.payload = {static_cast<std::uint8_t>(sequence + 1)};
    return p;
}

SoundPlayoutQueue::DecoderFactory constantFactory(std::atomic<int>& made) {
    return [&made]() -> std::optional<SoundDecodeFunction> {
        ++made;
        return SoundDecodeFunction([](std::span<const std::uint8_t>) { return std::vector<float>(1920, 0.25f); });
    };
}

SoundPlayoutConfiguration withoutDrift() {
    SoundPlayoutConfiguration configuration;
    configuration.correctsDrift = false;
    return configuration;
}

TEST(SoundPlayoutQueueTest, PullDecodesAndMeasuresTheAgeOfWhatIsHeard) {
    std::atomic<int> made = 0;
    SoundPlayoutQueue queue(withoutDrift(), false, [] { return 0; }, constantFactory(made));
    EXPECT_FALSE(queue.microsSinceLastPacket(0));
    queue.push(packet(0, 1'000'000), 1'050'000);
    queue.push(packet(1, 1'020'000), 1'060'000);
    EXPECT_EQ(queue.microsSinceLastPacket(1'070'000), 10'000u);
    EXPECT_EQ(queue.microsSinceLastPacket(1'000'000), 0u);

    // The pull fills the ring with the first 10 ms of packet 0 (captured from 1,000,000 on) and reads
    // it at once: heard at 1,075,000 with 5 ms of output delay.
    auto out = queue.pull(480, 1'070'000, 5'000);
    EXPECT_EQ(queue.soundAge(1'070'000), 75'000);
    ASSERT_EQ(out.size(), 960u);
    EXPECT_EQ(made.load(), 1);
    EXPECT_TRUE(queue.isPlaying());
    EXPECT_FLOAT_EQ(out[2 * 300], 0.25f);

    // The second half of packet 0, captured from 1,010,000, heard at 1,085,000.
    out = queue.pull(480, 1'080'000, 5'000);
    EXPECT_EQ(queue.soundAge(1'080'000), 75'000);
    EXPECT_EQ(queue.soundAge(1'179'999), 75'000);
    EXPECT_FALSE(queue.soundAge(1'230'000));  // 150 ms after the last read
    EXPECT_FALSE(queue.soundAge(1'070'000));  // before the measurement
    EXPECT_EQ(queue.framesHeld(), 960);       // packet 1 still held
}

TEST(SoundPlayoutQueueTest, WithoutADecoderThePlayoutIsSilentAndTheFactoryIsAskedOnce) {
    int asked = 0;
    SoundPlayoutQueue queue(withoutDrift(), false, [] { return 0; }, [&asked]() -> std::optional<SoundDecodeFunction> {
        ++asked;
        return std::nullopt;
    });
    for (std::uint32_t s = 0; s < 4; ++s) {
        queue.push(packet(s, s * 20'000), 0);
    }
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(queue.pull(960, 0, 0), std::vector<float>(1920, 0.0f));
    }
    queue.reset();
    queue.push(packet(9, 0), 0);
    queue.push(packet(10, 0), 0);
    queue.pull(960, 0, 0);
    EXPECT_EQ(asked, 1);
    EXPECT_GT(queue.stats().packetsConcealed, 0);
    EXPECT_EQ(queue.stats().packetsPlayed, 0);
}

TEST(SoundPlayoutQueueTest, ResetMakesANewDecoderAndClearsTheRing) {
    std::atomic<int> made = 0;
    SoundPlayoutQueue queue(withoutDrift(), false, [] { return 0; }, constantFactory(made));
    queue.push(packet(0, 0), 0);
    queue.push(packet(1, 0), 0);
    queue.pull(100, 0, 0);
    queue.pull(100, 1000, 0);
    EXPECT_TRUE(queue.soundAge(1000));
    queue.reset();
    EXPECT_FALSE(queue.soundAge(1000));
    EXPECT_FALSE(queue.microsSinceLastPacket(1000));
    EXPECT_FALSE(queue.isPlaying());
    EXPECT_EQ(queue.framesHeld(), 0);
    queue.push(packet(5, 0), 0);
    queue.push(packet(6, 0), 0);
    queue.pull(100, 0, 0);
    EXPECT_EQ(made.load(), 2);
}

TEST(SoundPlayoutQueueTest, WorkerKeepsTheRingFilledForTheSpeaker) {
    std::atomic<int> made = 0;
    SoundPlayoutQueue queue(withoutDrift(), true, [] { return 5'000'000; }, constantFactory(made));
    for (std::uint32_t s = 0; s < 3; ++s) {
        queue.push(packet(s, s * 20'000), 0);
    }
    std::vector<float> destination(960, -1.0f);
    // The speaker's first read finds the ring empty and wakes the worker; later reads get sound.
    std::size_t copied = queue.read(destination, 0, 0);
    EXPECT_EQ(copied, 0u);
    EXPECT_EQ(destination[0], -1.0f);  // left as the caller had it
    for (int attempt = 0; attempt < 5'000 && copied == 0; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        copied = queue.read(destination, 0, 0);
    }
    ASSERT_EQ(copied, 960u);
    EXPECT_FLOAT_EQ(destination[959], 0.25f);
    EXPECT_EQ(made.load(), 1);
}

TEST(SoundPlayoutQueueTest, PushReadAndDecodeRunTogether) {
    std::atomic<int> made = 0;
    SoundPlayoutQueue queue({}, true, [] { return 1'000'000; }, constantFactory(made));
    std::atomic<bool> done = false;
    std::atomic<bool> hasHeardSound = false;
    std::thread network([&] {
        for (std::uint32_t s = 0; s < 3'000; ++s) {
            queue.push(packet(s, s * 20'000ull), 1'000'000);
            if (s == 1'500) {
                // Half way, the rest waits until the worker has decoded a packet and the reader heard it,
                // so that all three surely overlap however fast this thread runs. Hearing alone is not
                // enough: before the first packet plays, the ring holds silence.
                while (!hasHeardSound.load()) {
                    std::this_thread::yield();
                }
            }
        }
        done = true;
    });
    std::vector<float> destination(256);
    std::size_t heard = 0;
    while (!done.load()) {
        const std::size_t copied = queue.read(destination, 1'000'000, 0);
        heard += copied;
        const auto end = destination.begin() + static_cast<std::ptrdiff_t>(copied);
        if (std::any_of(destination.begin(), end, [](float sample) { return sample != 0.0f; })) {
            hasHeardSound = true;
        }
        queue.soundAge(1'000'000);
    }
    network.join();
    EXPECT_GT(heard, 0u);
    EXPECT_EQ(made.load(), 1);
    const auto stats = queue.stats();
    EXPECT_GT(stats.packetsPlayed, 0);
    // Every pushed packet is played, dropped, late or still held.
    EXPECT_LE(stats.packetsPlayed + stats.packetsDropped + stats.packetsLate, 3'000);
}

}  // namespace
}  // namespace velmor::video::sound
