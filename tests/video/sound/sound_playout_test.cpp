/*
 * Plays numbered packets through the playout buffer with a fake decoder and checks the resulting
 * samples, counters and depth, then tests pacing and the sample ring on their own. Pushed packets
 * wait until the target depth is reached; pulls decode them in sequence order, fill gaps from the
 * last good one, and give silence once the buffer runs dry. Fades, trimming and the target depth
 * depend on what the buffer remembers, so the exact order of pushes and pulls matters. Time is
 * passed in as plain microseconds.
 */
#include "kit/video/sound/sound_playout.hpp"

#include <gtest/gtest.h>

namespace velmor::video::sound {
namespace {

// Payloads carry their packet's value; decoding gives a packet of that constant value.
SoundDecodeFunction constantDecoder() {
    return [](std::span<const std::uint8_t> payload) {
        // A whole packet is 960 stereo frames, 1,920 floats. Reading the first byte needs a
        // payload that is not empty, and the buffer refuses empty ones.
        return std::vector<float>(1920, static_cast<float>(payload[0]) / 100.0f);
    };
}

std::vector<std::uint8_t> payloadFor(std::uint32_t sequence) {
    // The byte runs from 1 to 100 and is never 0, so that sound can be told from silence; sequence
    // 7 gives 8, which decodes to 0.08.
    return {static_cast<std::uint8_t>(sequence % 100 + 1)};
}

float valueOf(std::uint32_t sequence) { return static_cast<float>(sequence % 100 + 1) / 100.0f; }

SoundPlayoutConfiguration playoutWithoutDrift() {
    SoundPlayoutConfiguration configuration;
    // With correction off a packet yields exactly 960 frames, so a pull of 960 uses up one packet
    // and expected samples stay simple to compute.
    configuration.correctsDrift = false;
    return configuration;
}

void push(SoundPlayoutBuffer& buffer, std::uint32_t sequence, std::uint64_t now = 0, bool followsPause = false) {
    buffer.push(sequence, payloadFor(sequence), sequence * 20'000ull, followsPause, now);
}

TEST(SoundPlayoutBufferTest, StartsAtTargetDepthWithAFadeIn) {
    SoundPlayoutBuffer buffer(playoutWithoutDrift());
    push(buffer, 7);
    // One packet is below the starting target depth of 2, so the pull gives silence and leaves the
    // packet waiting.
    const auto silent = buffer.pull(960, 0, constantDecoder());
    EXPECT_EQ(silent, std::vector<float>(1920, 0.0f));
    EXPECT_FALSE(buffer.isPlaying());

    push(buffer, 8);
    const auto first = buffer.pull(960, 0, constantDecoder());
    EXPECT_TRUE(buffer.isPlaying());
    const float v = valueOf(7);
    // Fade from gain 0 over 240 frames: frame i gets (i + 1) / 240.
    EXPECT_FLOAT_EQ(first[0], v / 240.0f);
    EXPECT_NEAR(first[2 * 119], v * 120.0f / 240.0f, 1e-5);
    EXPECT_NEAR(first[2 * 239 + 1], v, 1e-5);
    EXPECT_FLOAT_EQ(first[2 * 500], v);
    // The playhead is the capture time at the end of what was pulled: packet 7 starts at 140,000
    // and ends at 160,000.
    EXPECT_EQ(buffer.playheadCaptureMicros(), 7 * 20'000ull + 20'000);
    EXPECT_EQ(buffer.stats().packetsPlayed, 1);
}

TEST(SoundPlayoutBufferTest, ConcealsAGapFromTheLastPacketAndFadesBackIn) {
    SoundPlayoutBuffer buffer(playoutWithoutDrift());
    push(buffer, 10);
    push(buffer, 12);
    buffer.pull(960, 0, constantDecoder());  // 10, with the start fade
    // Packet 11 never came, so packet 10 is repeated while the gain falls in a straight line from
    // 1 to 0.5 over 960 frames; at frame 480 it is 0.75.
    const auto concealed = buffer.pull(960, 0, constantDecoder());
    const float v10 = valueOf(10);
    EXPECT_FLOAT_EQ(concealed[0], v10 * 1.0f);
    EXPECT_NEAR(concealed[2 * 480], v10 * 0.75f, 1e-6);
    EXPECT_NEAR(concealed[2 * 959], v10 * (1.0f - 0.5f * 959.0f / 960.0f), 1e-6);
    EXPECT_EQ(buffer.stats().packetsConcealed, 1);
    EXPECT_FLOAT_EQ(buffer.gain(), 0.5f);

    const auto twelve = buffer.pull(960, 0, constantDecoder());
    const float v12 = valueOf(12);
    // Fade from 0.5: the step is 0.5 / 240.
    EXPECT_FLOAT_EQ(twelve[0], v12 * (0.5f + 0.5f / 240.0f));
    EXPECT_NEAR(twelve[2 * 239], v12, 1e-5);
    EXPECT_EQ(buffer.stats().packetsPlayed, 2);
}

TEST(SoundPlayoutBufferTest, RunsDryAfterTwoConcealmentsAndDeepens) {
    SoundPlayoutBuffer buffer(playoutWithoutDrift());
    push(buffer, 1);
    push(buffer, 2);
    buffer.pull(1920, 0, constantDecoder());  // plays 1 and 2
    buffer.pull(960, 0, constantDecoder());   // conceals 3
    buffer.pull(960, 0, constantDecoder());   // conceals 4
    EXPECT_TRUE(buffer.isPlaying());
    // Concealment gives up after two packets in a row; this pull finds nothing to play, gives
    // silence and stops the playout.
    const auto dry = buffer.pull(960, 0, constantDecoder());
    EXPECT_EQ(dry, std::vector<float>(1920, 0.0f));
    EXPECT_EQ(buffer.stats().packetsConcealed, 2);
    EXPECT_EQ(buffer.stats().underruns, 1);
    EXPECT_FALSE(buffer.isPlaying());
    EXPECT_FALSE(buffer.playheadCaptureMicros());

    // The depth grows only when the next packet arrives, as its pause flag tells whether the gap
    // was a pause of the sender.
    EXPECT_EQ(buffer.targetDepth(), 2);
    push(buffer, 6);
    EXPECT_EQ(buffer.targetDepth(), 3);
    // After a pause, running dry does not deepen.
    SoundPlayoutBuffer paused(playoutWithoutDrift());
    push(paused, 1);
    push(paused, 2);
    for (int i = 0; i < 5; ++i) {
        paused.pull(960, 0, constantDecoder());
    }
    push(paused, 50, 0, true);
    EXPECT_EQ(paused.targetDepth(), 2);
}

TEST(SoundPlayoutBufferTest, CalmPlayLowersTheTargetDepthAgain) {
    auto configuration = playoutWithoutDrift();
    configuration.calmPackets = 10;
    SoundPlayoutBuffer buffer(configuration);
    push(buffer, 1);
    push(buffer, 2);
    for (int i = 0; i < 5; ++i) {
        buffer.pull(960, 0, constantDecoder());  // 1, 2, two concealments, dry
    }
    std::uint32_t sequence = 10;
    push(buffer, sequence++);
    ASSERT_EQ(buffer.targetDepth(), 3);
    // Three packets fill the deeper target of 3, so playout can start again; one push per pull
    // then keeps the buffer from running dry.
    push(buffer, sequence++);
    push(buffer, sequence++);
    // Nine packets played since the dry run keep the depth; the tenth lowers it.
    for (int played = 1; played <= 10; ++played) {
        buffer.pull(960, 0, constantDecoder());
        push(buffer, sequence++);
        EXPECT_EQ(buffer.targetDepth(), played < 10 ? 3 : 2) << played;
    }
}

TEST(SoundPlayoutBufferTest, LateJumpsAndOverflow) {
    {
        SoundPlayoutBuffer buffer(playoutWithoutDrift());
        push(buffer, 100);
        push(buffer, 101);
        buffer.pull(960, 0, constantDecoder());  // next is 101
        // Packet 100 has been played and 99 lies before it, so both are counted as late and not
        // held.
        push(buffer, 99);
        push(buffer, 100);
        EXPECT_EQ(buffer.stats().packetsLate, 2);
        // 1101 is 1,000 ahead of the expected 101 and is still held; 1102 is 1,001 ahead, which
        // clears the buffer and the expected sequence.
        push(buffer, 101 + 1000);
        EXPECT_EQ(buffer.depth(), 2);  // 101 and 1101 held
        push(buffer, 101 + 1001);
        EXPECT_EQ(buffer.depth(), 1);  // restarted with only the new packet
        EXPECT_FALSE(buffer.isPlaying());
        EXPECT_FALSE(buffer.next());
    }
    {
        SoundPlayoutBuffer buffer(playoutWithoutDrift());
        for (std::uint32_t s = 0; s < 17; ++s) {
            push(buffer, s);
        }
        EXPECT_EQ(buffer.depth(), 16);
        EXPECT_EQ(buffer.stats().packetsDropped, 1);
    }
    {
        // Sequences wrap: the oldest across the wrap is dropped first.
        SoundPlayoutBuffer buffer(playoutWithoutDrift());
        for (std::uint32_t i = 0; i < 17; ++i) {
            // Runs from 0xFFFFFFF8 through 0 to 8. The 17th push drops one packet and the pull
            // trims the other 16 to 7 and 8, which makes 15 drops; it plays 7, so 8 is next.
            push(buffer, 0xFFFFFFF8u + i);
        }
        // The trim keeps the newest two, which lie after the wrap.
        buffer.pull(960, 0, constantDecoder());
        EXPECT_EQ(buffer.next(), 8u);
        EXPECT_EQ(buffer.stats().packetsDropped, 15);
    }
    {
        SoundPlayoutBuffer buffer(playoutWithoutDrift());
        // Payloads of 0 and 1,158 bytes are refused, while 1,157 bytes are still taken.
        buffer.push(1, {}, 0, false, 0);
        buffer.push(2, std::vector<std::uint8_t>(1158, 1), 0, false, 0);
        EXPECT_EQ(buffer.depth(), 0);
        buffer.push(3, std::vector<std::uint8_t>(1157, 1), 0, false, 0);
        EXPECT_EQ(buffer.depth(), 1);
    }
}

TEST(SoundPlayoutBufferTest, TrimsBeyondTheMaximumDepth) {
    SoundPlayoutBuffer buffer(playoutWithoutDrift());
    push(buffer, 1);
    push(buffer, 2);
    buffer.pull(960, 0, constantDecoder());  // plays 1
    for (std::uint32_t s = 3; s <= 8; ++s) {
        push(buffer, s);
    }
    EXPECT_EQ(buffer.depth(), 7);  // more than 4 + 1
    const auto out = buffer.pull(960, 0, constantDecoder());
    EXPECT_EQ(buffer.stats().packetsDropped, 5);  // down to the target depth of 2: 7 and 8
    EXPECT_EQ(buffer.depth(), 1);
    EXPECT_NEAR(out[2 * 239], valueOf(7), 1e-5);
    // The jump from packet 1 to 7 restarts the gain at 0, so the cut is faded in as at the start.
    EXPECT_FLOAT_EQ(out[0], valueOf(7) / 240.0f);
}

TEST(SoundPlayoutBufferTest, CatchesUpAfterALongSilenceOfTheSpeaker) {
    SoundPlayoutBuffer buffer;  // drift correction on
    for (std::uint32_t s = 1; s <= 7; ++s) {
        push(buffer, s, 0);
    }
    // A pull of one frame opens packet 1, shortened by 19 frames to 941. With 940 left over, each
    // later pull of 941 frames opens exactly one more packet.
    buffer.pull(1, 100'000, constantDecoder());
    EXPECT_TRUE(buffer.isCatchingUp());
    EXPECT_EQ(buffer.stats().framesPaced, 19);
    // 941 frames per packet while catching up: packets 2, 3 and 4 too. Before packet 5 three are
    // held, catching up ends, and packet 5 is paced by the smoothed wait (100 ms against 30 ms: 4).
    const int expectedPaced[] = {19 * 2, 19 * 3, 19 * 4, 19 * 4 + 4};
    for (int expected : expectedPaced) {
        buffer.pull(941, 100'000, constantDecoder());
        EXPECT_EQ(buffer.stats().framesPaced, expected);
    }
    EXPECT_FALSE(buffer.isCatchingUp());
    EXPECT_EQ(buffer.depth(), 2);
    EXPECT_EQ(buffer.stats().packetsDropped, 0);
}

TEST(SoundPlayoutBufferTest, PacingFollowsTheSmoothedWait) {
    SoundPlayoutBuffer buffer;
    // Packets wait 50 ms against a target of (2 - 0.5) x 20 ms = 30 ms: 20 ms over gives 4 frames.
    push(buffer, 1, 0);
    push(buffer, 2, 0);
    const auto out = buffer.pull(956, 50'000, constantDecoder());
    EXPECT_EQ(buffer.stats().framesPaced, 4);
    // The first measured wait is taken whole, as there is nothing yet to smooth it with.
    EXPECT_EQ(buffer.smoothedWaitMicros(), 50'000.0);
    EXPECT_EQ(buffer.framesHeld(), 960);  // packet 2 held, the paced packet used up exactly
    (void)out;
}

TEST(SoundPlayoutBufferTest, ResetKeepsStatsAndDepth) {
    SoundPlayoutBuffer buffer(playoutWithoutDrift());
    push(buffer, 1);
    push(buffer, 2);
    // Plays 1 and 2, conceals twice and runs dry, which sets up the underrun and the deeper target
    // that must outlive the reset.
    for (int i = 0; i < 5; ++i) {
        buffer.pull(960, 0, constantDecoder());
    }
    push(buffer, 3);  // deepens to 3
    buffer.reset();
    EXPECT_EQ(buffer.depth(), 0);
    EXPECT_EQ(buffer.targetDepth(), 3);
    EXPECT_EQ(buffer.stats().underruns, 1);
    EXPECT_FALSE(buffer.isPlaying());
}

TEST(SoundPlayoutBufferTest, UndecodablePacketsAreConcealedNotPlayed) {
    SoundPlayoutBuffer buffer(playoutWithoutDrift());
    push(buffer, 1);
    push(buffer, 2);
    const SoundDecodeFunction odd = [](std::span<const std::uint8_t>) { return std::vector<float>(1919, 0.5f); };
    // A result one float short of a packet counts as a failed decode, so concealment takes its
    // place; with no good packet to repeat yet, that is silence.
    buffer.pull(960, 0, odd);
    EXPECT_EQ(buffer.stats().packetsPlayed, 0);
    EXPECT_EQ(buffer.stats().packetsConcealed, 1);
    const SoundDecodeFunction none = [](std::span<const std::uint8_t>) { return std::vector<float>{}; };
    const auto out = buffer.pull(960, 0, none);
    EXPECT_EQ(out, std::vector<float>(1920, 0.0f));
}

TEST(SoundPacingTest, FramesToShorten) {
    struct Case {
        double error;
        int frames;
    };
    // Nothing changes below 6,000 us of error; from there each further 4,000 us adds a frame, up
    // to 4. A negative error lengthens the packet instead.
    const Case cases[] = {{0, 0},         {5'999, 0},      {6'000, 1},     {9'999, 1},   {10'000, 2},
                          {-10'000, -2},  {14'000, 3},     {18'000, 4},    {50'000, 4},  {-5'999, 0},
                          {-50'000, -4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(SoundPacing::framesToShorten(c.error), c.frames);
    }
}

TEST(SoundPacingTest, Resampling) {
    std::vector<float> ramp(1920);
    for (std::size_t i = 0; i < 960; ++i) {
        // On a ramp an interpolated sample equals its own position, and the negated right channel
        // would expose a mix-up of the two.
        ramp[2 * i] = static_cast<float>(i);
        ramp[2 * i + 1] = -static_cast<float>(i);
    }
    const auto shorter = SoundPacing::resampled(ramp, 956);
    ASSERT_EQ(shorter.size(), 956u * 2);
    EXPECT_EQ(shorter[0], 0.0f);
    EXPECT_EQ(shorter[1], 0.0f);
    const double lastPosition = 955.0 * 960.0 / 956.0;
    EXPECT_NEAR(shorter[2 * 955], std::min(lastPosition, 959.0), 1e-3);
    EXPECT_NEAR(shorter[2 * 955 + 1], -std::min(lastPosition, 959.0), 1e-3);

    const auto longer = SoundPacing::resampled(ramp, 964);
    ASSERT_EQ(longer.size(), 964u * 2);
    // Positions past the last input frame hold its value.
    EXPECT_NEAR(longer[2 * 962], 962.0 * 960.0 / 964.0, 1e-3);
    EXPECT_EQ(longer[2 * 963], 959.0f);

    EXPECT_EQ(SoundPacing::resampled(ramp, 960), ramp);
    // A target of 0 frames, or input that is not whole stereo frames, comes back unchanged.
    EXPECT_EQ(SoundPacing::resampled(ramp, 0), ramp);
    const std::vector<float> tiny{1, 2, 3};
    EXPECT_EQ(SoundPacing::resampled(tiny, 5), tiny);
}

TEST(SoundRingTest, WrapsAndDropsWhatDoesNotFit) {
    auto ring = std::make_unique<SoundRing>();
    std::vector<float> big(SoundRing::capacity - 10, 1.0f);
    ring->write(big, 5);
    // Leaves 10 floats held and the write position 10 short of the end, so the next 40 split into
    // 10 there and 30 at the start.
    std::vector<float> out(SoundRing::capacity - 20);
    EXPECT_EQ(ring->read(out), out.size());
    EXPECT_EQ(ring->lastRequestFrames(), out.size() / 2);
    // 10 held; 40 more wrap around the end.
    std::vector<float> more(40);
    for (std::size_t i = 0; i < more.size(); ++i) {
        more[i] = static_cast<float>(i + 2);
    }
    ring->write(more, 9);
    EXPECT_EQ(ring->count(), 50u);
    EXPECT_EQ(ring->endCaptureMicros(), 9u);
    std::vector<float> all(60, -1.0f);
    EXPECT_EQ(ring->read(all), 50u);
    EXPECT_EQ(all[9], 1.0f);
    EXPECT_EQ(all[10], 2.0f);
    EXPECT_EQ(all[49], 41.0f);
    EXPECT_EQ(all[50], -1.0f);  // left as the caller had it

    std::vector<float> flood(SoundRing::capacity + 100, 3.0f);
    // The ring is empty here, so it fills to its capacity and drops the other 100 floats; writing
    // without a capture time clears the earlier 9.
    ring->write(flood, std::nullopt);
    EXPECT_EQ(ring->count(), SoundRing::capacity);
    EXPECT_FALSE(ring->endCaptureMicros());
}

}  // namespace
}  // namespace velmor::video::sound
