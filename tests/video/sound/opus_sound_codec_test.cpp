/*
 * Pins the limits of the Opus encoder and decoder wrappers. The encoder takes exactly 1920 floats
 * and returns at most 1157 bytes, or nothing; the decoder answers a payload it refuses with an
 * empty result. The last test sends a tone through both and checks its pitch and loudness.
 */
#include "kit/video/sound/opus_sound_codec.hpp"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "tests/video/sound/tone.hpp"

namespace velmor::video::sound {
namespace {

TEST(OpusSoundCodecTest, LookaheadMatchesTheFixedEncoderDelay) {
    OpusSoundEncoder encoder(112'000);
    EXPECT_EQ(encoder.lookaheadSamples(), 312);
    // 312 samples at 48 kHz are 312 × 1,000,000 / 48,000 = 6500 microseconds.
    EXPECT_EQ(static_cast<std::uint64_t>(encoder.lookaheadSamples()) * 1'000'000 / 48'000,
              OpusSoundEncoder::delayMicros);
}

TEST(OpusSoundCodecTest, EncodeTakesExactlyOnePacketOfSamples) {
    OpusSoundEncoder encoder(112'000);
    // Covers an empty input, one value too few, one too many, and two full packets, so input is
    // neither padded nor split.
    for (std::size_t count : {std::size_t{0}, std::size_t{1919}, std::size_t{1921}, std::size_t{3840}}) {
        SCOPED_TRACE(count);
        std::vector<float> samples(count, 0.1f);
        EXPECT_FALSE(encoder.encode(samples));
    }
    const auto packet = encoder.encode(std::vector<float>(1920, 0.0f));
    ASSERT_TRUE(packet);
    // Even silence gives a packet of at least one byte, never an empty success.
    EXPECT_GE(packet->size(), 1u);
    EXPECT_LE(packet->size(), 1157u);
}

TEST(OpusSoundCodecTest, DecodeRefusesPayloadsOutsideTheLimits) {
    OpusSoundDecoder decoder;
    EXPECT_TRUE(decoder.decode({}).empty());
    // One byte over the limit is enough to be refused.
    EXPECT_TRUE(decoder.decode(std::vector<std::uint8_t>(1158, 0x55)).empty());
    // A packet announcing 120 ms of sound does not fit the 40 ms output and yields nothing.
    const std::vector<std::uint8_t> longPacket{0x03 | (31 << 3), 0x06, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    EXPECT_TRUE(decoder.decode(longPacket).empty());
}

TEST(OpusSoundCodecTest, PacketsLongerThanTheDatagramAllowsAreNotReturned) {
    // At Opus's highest rate, noise fills packets beyond 1157 bytes; those must not come out.
    OpusSoundEncoder encoder(510'000);
    // The fixed seed repeats the same noise on each run.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    int refused = 0;
    for (int packet = 0; packet < 20; ++packet) {
        std::vector<float> samples(1920);
        for (auto& s : samples) {
            s = noise(random);
        }
        auto encoded = encoder.encode(samples);
        if (!encoded) {
            ++refused;
        } else {
            EXPECT_LE(encoded->size(), 1157u);
        }
    }
    // Without at least one refusal, the size check above would pass without the limit ever being
    // reached.
    EXPECT_GT(refused, 0);
}

TEST(OpusSoundCodecTest, ToneSurvivesTheRoundTrip) {
    OpusSoundEncoder encoder(112'000);
    OpusSoundDecoder decoder;
    const auto tone = test::stereoTone(1'000.0, 0.5, 960 * 50);
    std::vector<float> decoded;
    // Both codec objects keep state between packets, so one pair handles the whole tone in order.
    // The tone must be a whole number of packets long, or the last subspan would run past its end.
    for (std::size_t offset = 0; offset < tone.size(); offset += 1920) {
        auto packet = encoder.encode(std::span<const float>(tone).subspan(offset, 1920));
        ASSERT_TRUE(packet);
        auto samples = decoder.decode(*packet);
        ASSERT_EQ(samples.size(), 1920u);
        decoded.insert(decoded.end(), samples.begin(), samples.end());
    }
    // Measures only the last 20 packets, leaving out the start, where the encoder delay and the
    // codec settling distort the tone.
    const auto tail = std::span<const float>(decoded).subspan(decoded.size() - 1920 * 20);
    EXPECT_NEAR(test::dominantFrequency(tail), 1'000.0, 5.0);
    // A sine's RMS is its amplitude divided by √2, here about 0.354.
    EXPECT_NEAR(test::rms(tail), 0.5 / std::sqrt(2.0), 0.03);
}

}  // namespace
}  // namespace velmor::video::sound
