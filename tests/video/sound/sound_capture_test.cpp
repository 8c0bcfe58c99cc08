/*
 * Checks how a captured buffer becomes interleaved stereo samples and a usable time stamp.
 * SoundSampleReader refuses a buffer whose format or memory does not fit and derives the capture
 * time, falling back to the arrival time less the buffer's duration. CaptureClock judges a single
 * stamp against the present, and ForwardStamps makes the resulting series strictly increasing.
 * Times are seconds on the incoming stamps and whole microseconds everywhere else.
 */
#include "kit/video/sound/sound_capture.hpp"

#include <cstring>
#include <limits>

#include <gtest/gtest.h>

namespace velmor::video::sound {
namespace {

// Only a view of the vector's memory, not a copy: the vector must outlive every buffer built from
// it and must not be resized meanwhile.
std::span<const std::byte> bytesOf(const std::vector<float>& floats) {
    return std::as_bytes(std::span<const float>(floats));
}

CapturedSoundBuffer interleavedBuffer(const std::vector<float>& samples, std::int64_t frames) {
    CapturedSoundBuffer buffer;
    // The default format is one the reader accepts, 48 kHz stereo float, so a test changes only
    // the property it wants to spoil.
    buffer.format = CapturedSoundBuffer::Format{};
    buffer.frames = frames;
    buffer.buffers = {bytesOf(samples)};
    return buffer;
}

TEST(SoundSampleReaderTest, AcceptsOnly48kStereoFloat) {
    const std::vector<float> samples{0.1f, -0.1f, 0.2f, -0.2f};
    auto good = interleavedBuffer(samples, 2);
    ASSERT_EQ(SoundSampleReader::interleaved(good), samples);

    struct Case {
        const char* name;
        std::function<void(CapturedSoundBuffer&)> spoil;
    };
    // Each case spoils one thing in a fresh copy of the good buffer. For "short memory", 3 stereo
    // frames of 4-byte floats need 24 bytes, while the four samples provide 16.
    const Case cases[] = {
        {"invalid", [](auto& b) { b.isValid = false; }},
        {"no format", [](auto& b) { b.format.reset(); }},
        {"not linear PCM", [](auto& b) { b.format->isLinearPCM = false; }},
        {"16-bit integer", [](auto& b) { b.format->isFloat = false; b.format->bitsPerChannel = 16; }},
        {"64-bit float", [](auto& b) { b.format->bitsPerChannel = 64; }},
        {"44.1 kHz", [](auto& b) { b.format->sampleRate = 44'100; }},
        {"mono", [](auto& b) { b.format->channels = 1; }},
        {"empty", [](auto& b) { b.frames = 0; }},
        {"too many frames", [](auto& b) { b.frames = 48'001; }},
        {"short memory", [](auto& b) { b.frames = 3; }},
        {"no memory", [](auto& b) { b.buffers.clear(); }},
        {"memory without data", [](auto& b) { b.buffers = {std::span<const std::byte>()}; }},
        {"non-interleaved with one buffer", [](auto& b) { b.format->isNonInterleaved = true; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto buffer = good;
        c.spoil(buffer);
        EXPECT_FALSE(SoundSampleReader::interleaved(buffer));
    }
    // The rate is cut to a whole number before the check.
    auto fractional = good;
    // 48,000.7 becomes 48,000 and passes, so a slightly uneven rate reported by the capture does
    // not drop the sound.
    fractional.format->sampleRate = 48'000.7;
    EXPECT_TRUE(SoundSampleReader::interleaved(fractional));
}

TEST(SoundSampleReaderTest, InterleavesSeparateChannels) {
    const std::vector<float> left{1, 2, 3};
    const std::vector<float> right{-1, -2, -3};
    CapturedSoundBuffer buffer;
    buffer.format = CapturedSoundBuffer::Format{};
    buffer.format->isNonInterleaved = true;
    buffer.frames = 3;
    // Separate channels come as one buffer each, left first; the result takes one sample from each
    // in turn.
    buffer.buffers = {bytesOf(left), bytesOf(right)};
    EXPECT_EQ(SoundSampleReader::interleaved(buffer), (std::vector<float>{1, -1, 2, -2, 3, -3}));

    // Four frames need 16 bytes per channel and each holds 12. The reader returns nothing at all
    // instead of the three complete frames.
    buffer.frames = 4;  // more frames than the right channel holds
    EXPECT_FALSE(SoundSampleReader::interleaved(buffer));
}

TEST(SoundSampleReaderTest, CaptureTimeFallsBackToNowLessTheDuration) {
    const std::uint64_t now = 10'000'000;  // 10 s
    struct Case {
        const char* name;
        std::optional<double> stamp;
        std::uint64_t expected;
    };
    // 960 frames at 48 kHz last 20 ms, so the fallback is now - 20,000 = 9,980,000 µs. Only the
    // stamp 0.1 s old is used as it is; 0.6 s old, future, zero and non-finite stamps all fall
    // back.
    const Case cases[] = {
        {"fresh stamp", 9.9, 9'900'000},
        {"0.6 s old", 9.4, now - 20'000},
        {"in the future", 10.1, now - 20'000},
        {"zero", 0.0, now - 20'000},
        {"not a number", std::numeric_limits<double>::quiet_NaN(), now - 20'000},
        {"infinite", std::numeric_limits<double>::infinity(), now - 20'000},
        {"no numeric time", std::nullopt, now - 20'000},
    };
    const std::vector<float> samples(960 * 2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto buffer = interleavedBuffer(samples, 960);
        buffer.presentationSeconds = c.stamp;
        EXPECT_EQ(SoundSampleReader::captureMicros(buffer, now), c.expected);
    }
    auto early = interleavedBuffer(samples, 960);
    // 5,000 - 20,000 µs would wrap around to a huge number in unsigned arithmetic, so the result
    // stops at 0.
    EXPECT_EQ(SoundSampleReader::captureMicros(early, 5'000), 0u);
}

TEST(CaptureClockTest, TrustsOnlyPlausibleStamps) {
    const std::uint64_t now = 2'000'000;
    // The second argument is the fallback. A stamp equal to now still counts; one exactly 0.5 s
    // old no longer does and yields the fallback 1.
    EXPECT_EQ(CaptureClock::micros(1.75, 1, now), 1'750'000u);
    EXPECT_EQ(CaptureClock::micros(2.0, 1, now), 2'000'000u);
    EXPECT_EQ(CaptureClock::micros(1.5, 1, now), 1u);  // exactly 0.5 s old
    EXPECT_EQ(CaptureClock::micros(-1.0, 1, now), 1u);
    // The media-time form: nothing numeric gives the arrival time, or now without one.
    EXPECT_EQ(CaptureClock::micros(std::optional<double>(), std::optional<std::uint64_t>(7), now), 7u);
    EXPECT_EQ(CaptureClock::micros(std::optional<double>(), std::nullopt, now), now);
    // A stamp in the future is treated like a missing one: without an arrival time the result is
    // now.
    EXPECT_EQ(CaptureClock::micros(std::optional<double>(3.0), std::nullopt, now), now);
    EXPECT_EQ(CaptureClock::micros(std::optional<double>(1.9), std::nullopt, now), 1'900'000u);
}

TEST(ForwardStampsTest, MakesStampsStrictlyIncreasing) {
    ForwardStamps stamps;
    std::vector<std::uint64_t> out;
    // A stamp that is not above the last one given out becomes that one plus 1: the second 100
    // gives 101 and 90 gives 102, while 105 is already higher and passes unchanged.
    for (std::uint64_t s : {100, 100, 90, 105}) {
        out.push_back(stamps.next(s));
    }
    EXPECT_EQ(out, (std::vector<std::uint64_t>{100, 101, 102, 105}));
}

}  // namespace
}  // namespace velmor::video::sound
