// Costs of the sound path per 20 ms packet: Opus encode and decode, the playout buffer's pull with
// pacing, and the speaker's ring read (the real-time path).
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>

#include "kit/video/sound/opus_sound_codec.hpp"
#include "kit/video/sound/sound_framer.hpp"
#include "kit/video/sound/sound_playout.hpp"
#include "kit/video/sound/sound_playout_queue.hpp"

using namespace velmor::video::sound;

namespace {

std::vector<float> tone(std::size_t frames) {
    std::vector<float> samples(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        samples[2 * i] = samples[2 * i + 1] =
            static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(i) / 48'000.0));
    }
    return samples;
}

void opusEncode(benchmark::State& state) {
    OpusSoundEncoder encoder(112'000);
    const auto block = tone(960);
    for (auto _ : state) {
        benchmark::DoNotOptimize(encoder.encode(block));
    }
}
BENCHMARK(opusEncode);

void opusDecode(benchmark::State& state) {
    OpusSoundEncoder encoder(112'000);
    OpusSoundDecoder decoder;
    const auto packet = *encoder.encode(tone(960));
    for (auto _ : state) {
        benchmark::DoNotOptimize(decoder.decode(packet));
    }
}
BENCHMARK(opusDecode);

void levelOfABlock(benchmark::State& state) {
    const auto block = tone(960);
    for (auto _ : state) {
        benchmark::DoNotOptimize(SoundLevel::signal(block));
    }
}
BENCHMARK(levelOfABlock);

// One packet pushed and pulled, paced by 2 frames (the decoder is a copy, so this is the buffer's own cost).
void playoutPushPull(benchmark::State& state) {
    SoundPlayoutBuffer buffer;
    const auto decoded = tone(960);
    const SoundDecodeFunction decode = [&](std::span<const std::uint8_t>) { return decoded; };
    const std::vector<std::uint8_t> payload(200, 1);
    std::uint32_t sequence = 0;
    std::uint64_t now = 0;
    buffer.push(sequence++, payload, 0, false, now);
    buffer.push(sequence++, payload, 0, false, now);
    for (auto _ : state) {
        buffer.push(sequence++, payload, 0, false, now);
        now += 20'000;
        benchmark::DoNotOptimize(buffer.pull(960, now + 8'000, decode));
    }
}
BENCHMARK(playoutPushPull);

// The audio callback's read of 10 ms from a full ring.
void speakerRead(benchmark::State& state) {
    SoundPlayoutQueue queue({}, false, [] { return 0; }, [] {
        return std::optional<SoundDecodeFunction>([](std::span<const std::uint8_t>) { return std::vector<float>(1920, 0.1f); });
    });
    std::vector<float> destination(960);
    velmor::protocol::AudioPacket packet;
    packet.payload = {1};
    std::uint64_t now = 0;
    for (auto _ : state) {
        state.PauseTiming();
        packet.sequence += 1;
        queue.push(packet, now);
        packet.sequence += 1;
        queue.push(packet, now);
        queue.pull(0, now, 0);
        (void)queue.pull(2, now, 0);
        state.ResumeTiming();
        benchmark::DoNotOptimize(queue.read(destination, now, 0));
        now += 10'000;
    }
}
BENCHMARK(speakerRead);

}  // namespace
