/*
 * Feeds stereo samples with capture stamps into the encoding pipeline and checks which packets
 * come out, with which stamps and flags. Samples are cut into blocks of 960 frames, silence is
 * sent only for a while after sound, and encoder failures are counted. Later steps of a test build
 * on what earlier ones sent or left pending, so their order matters.
 */
#include "kit/video/sound/sound_encoding_pipeline.hpp"

#include <gtest/gtest.h>

#include "tests/video/sound/tone.hpp"

namespace velmor::video::sound {
namespace {

constexpr std::size_t packetFrames = 960;

std::vector<float> silence(std::size_t frames) { return std::vector<float>(frames * 2, 0.0f); }

TEST(SoundEncodingPipelineTest, SoundThenHangoverThenPause) {
    SoundEncodingPipeline pipeline(112'000);
    std::uint64_t stamp = 1'000'000;
    auto feed = [&](const std::vector<float>& samples) {
        auto out = pipeline.append(samples, stamp);
        // Moves the stamp on by the length of the samples at 48 kHz, so that successive calls join
        // without a gap: 5,760 floats are 2,880 frames, or 60,000 us.
        stamp += samples.size() / 2 * 1'000'000 / 48'000;
        return out;
    };
    EXPECT_TRUE(feed(silence(packetFrames * 3)).empty());  // silence first: nothing sent
    EXPECT_EQ(pipeline.signal(), SoundSignal::silent);

    const auto sound = feed(test::stereoTone(1'000, 0.5, packetFrames * 2));
    ASSERT_EQ(sound.size(), 2u);
    EXPECT_FALSE(sound[0].followsPause);  // nothing was sent before
    EXPECT_FALSE(sound[0].isSilent);
    EXPECT_EQ(sound[0].captureTimestampMicros, 1'060'000u - 6'500);
    EXPECT_EQ(sound[1].captureTimestampMicros, 1'080'000u - 6'500);

    const auto quiet = feed(silence(packetFrames * 30));
    // Only 25 of the 30 silent blocks go out; the last is block 24, which starts 480,000 us after
    // 1,100,000.
    ASSERT_EQ(quiet.size(), 25u);
    for (const auto& packet : quiet) {
        EXPECT_TRUE(packet.isSilent);
        EXPECT_FALSE(packet.followsPause);
    }
    EXPECT_EQ(quiet.back().captureTimestampMicros, 1'100'000u + 24 * 20'000 - 6'500);
    EXPECT_TRUE(pipeline.policy().isIdle());

    const auto again = feed(test::stereoTone(1'000, 0.5, packetFrames));
    ASSERT_EQ(again.size(), 1u);
    EXPECT_TRUE(again[0].followsPause);
    EXPECT_EQ(pipeline.packetsFailed(), 0);
}

TEST(SoundEncodingPipelineTest, EarlyStampsClampAtZeroAndResetStartsANewLine) {
    SoundEncodingPipeline pipeline(112'000);
    const auto first = pipeline.append(test::stereoTone(440, 0.5, packetFrames), 4'000);
    ASSERT_EQ(first.size(), 1u);
    // 4,000 less 6,500 would wrap around in an unsigned stamp, so it stops at 0.
    EXPECT_EQ(first[0].captureTimestampMicros, 0u);

    // Half a block pending, then a restart: the half block is dropped and the line re-anchors.
    EXPECT_TRUE(pipeline.append(test::stereoTone(440, 0.5, packetFrames / 2), 24'000).empty());
    pipeline.reset();
    EXPECT_FALSE(pipeline.signal());
    const auto after = pipeline.append(test::stereoTone(440, 0.5, packetFrames), 500'000);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].captureTimestampMicros, 500'000u - 6'500);
    EXPECT_TRUE(after[0].followsPause);  // sent before the reset
}

TEST(SoundEncodingPipelineTest, EncoderFailuresAreCountedAndDropOnlyTheirBlock) {
    // Noise at the highest Opus rate makes packets too long for a datagram.
    SoundEncodingPipeline pipeline(510'000);
    std::vector<float> noise(packetFrames * 2 * 10);
    std::uint32_t state = 1;
    for (auto& s : noise) {
        state = state * 1'664'525u + 1'013'904'223u;
        // The top 24 bits fit a float exactly and map to -1 up to, but not including, 1.
        s = static_cast<float>(state >> 8) / static_cast<float>(1u << 24) * 2.0f - 1.0f;
    }
    const auto out = pipeline.append(noise, 1'000'000);
    EXPECT_GT(pipeline.packetsFailed(), 0);
    // Each of the 10 blocks ends as a packet or as a failure, so none vanishes uncounted.
    EXPECT_EQ(out.size() + static_cast<std::size_t>(pipeline.packetsFailed()), 10u);
}

}  // namespace
}  // namespace velmor::video::sound
