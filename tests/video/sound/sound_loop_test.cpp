// The sound path end to end: a tone is captured, encoded, sealed into audio datagrams, carried through
// scripted network jitter and a lost packet, opened and played out; what comes out is the same tone.
#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "kit/protocol/sound_messages.hpp"
#include "kit/protocol/video_datagram_sealer.hpp"
#include "kit/video/sound_sender_core.hpp"
#include "kit/video/sound/sound_encoding_pipeline.hpp"
#include "kit/video/sound/sound_playout_queue.hpp"
#include "tests/video/sound/tone.hpp"

namespace velmor::video::sound {
namespace {

struct Arrival {
    std::uint64_t atMicros;
    std::vector<std::uint8_t> datagram;
};

TEST(SoundLoopTest, ToneComesOutAsTheSameTone) {
    constexpr std::size_t packets = 150;  // 3 s
    constexpr std::uint32_t lost = 80;
    SoundEncodingPipeline pipeline(112'000);
    const auto tone = test::stereoTone(1'000, 0.5, 960 * packets);

    const auto key = protocol::VideoFlowKey::random();
    constexpr std::uint32_t flowID = 0x5eed;
    SoundSenderCore sender(key, flowID);
    protocol::VideoDatagramOpener opener(key, flowID, protocol::VideoFlowDirection::hostAudio, 256);

    // Capture in 10 ms buffers; each packet is sealed and sent when its block is complete.
    std::mt19937 random(42);
    std::uniform_int_distribution<int> jitter(0, 35'000);
    std::vector<Arrival> arrivals;
    std::uint32_t sent = 0;
    for (std::size_t frame = 0; frame < 960 * packets; frame += 480) {
        const std::uint64_t captured = 1'000'000 + frame * 1'000'000 / 48'000;
        auto out = pipeline.append(std::span<const float>(tone).subspan(frame * 2, 960), captured);
        for (auto& sound : out) {
            auto datagram = sender.seal(sound.payload, sound.captureTimestampMicros, sound.followsPause);
            ASSERT_TRUE(datagram);
            if (sent++ == lost) {
                continue;
            }
            arrivals.push_back({captured + 10'000 + static_cast<std::uint64_t>(jitter(random)), std::move(*datagram)});
        }
    }
    ASSERT_EQ(sent, packets);
    EXPECT_EQ(sender.stats().packetsSent, static_cast<std::int64_t>(packets));
    std::stable_sort(arrivals.begin(), arrivals.end(),
                     [](const Arrival& a, const Arrival& b) { return a.atMicros < b.atMicros; });

    SoundPlayoutQueue queue({}, false, [] { return 0; }, SoundPlayoutQueue::opusDecoder);
    std::vector<float> played;
    std::size_t next = 0;
    std::optional<std::int64_t> age;
    std::optional<SoundPlayoutStats> whileStreaming;  // when the last packet arrived
    std::vector<protocol::AudioPacket> received;
    for (std::uint64_t now = 1'000'000; now < 1'000'000 + packets * 20'000 + 200'000; now += 10'000) {
        while (next < arrivals.size() && arrivals[next].atMicros <= now) {
            const auto opened = opener.open(arrivals[next].datagram);
            const auto packet = protocol::AudioPacket::decoding(opened.plaintext);
            received.push_back(packet);
            queue.push(packet, arrivals[next].atMicros);
            ++next;
        }
        if (next == arrivals.size() && !whileStreaming) {
            whileStreaming = queue.stats();
        }
        const auto out = queue.pull(480, now, 5'000);
        played.insert(played.end(), out.begin(), out.end());
        if (queue.isPlaying() && !age) {
            age = queue.soundAge(now);
        }
    }

    // The stream as sent: consecutive sequences from 0, capture times 20 ms apart less the encoder
    // delay, no pause flag in continuous sound.
    std::sort(received.begin(), received.end(),
              [](const auto& a, const auto& b) { return a.sequence < b.sequence; });
    ASSERT_EQ(received.size(), packets - 1);
    for (const auto& packet : received) {
        SCOPED_TRACE(packet.sequence);
        const std::uint32_t index = packet.sequence;
        EXPECT_NE(index, lost);
        EXPECT_EQ(packet.captureTimestampMicros, 1'000'000 + index * 20'000ull - 6'500);
        EXPECT_FALSE(packet.followsPause);
    }
    EXPECT_EQ(received.back().sequence, packets - 1);

    ASSERT_TRUE(whileStreaming);
    EXPECT_EQ(whileStreaming->packetsConcealed, 1);
    EXPECT_EQ(whileStreaming->underruns, 0);
    EXPECT_EQ(whileStreaming->packetsLate, 0);
    EXPECT_EQ(whileStreaming->packetsDropped, 0);
    // Once the stream ends: every packet played, two concealments and the buffer runs dry.
    const auto stats = queue.stats();
    EXPECT_EQ(stats.packetsPlayed, static_cast<int>(packets) - 1);
    EXPECT_EQ(stats.packetsConcealed, 3);
    EXPECT_EQ(stats.underruns, 1);
    ASSERT_TRUE(age);
    // Heard at least the jitter buffer's depth after capture, and not absurdly late.
    EXPECT_GT(*age, 20'000);
    EXPECT_LT(*age, 200'000);

    // Find where the sound starts, then look at whole stretches before and after the lost packet.
    const auto start = static_cast<std::size_t>(
        std::find_if(played.begin(), played.end(), [](float s) { return std::abs(s) > 0.01f; }) - played.begin());
    ASSERT_LT(start, played.size());
    const auto steady = std::span<const float>(played).subspan(start + 2 * 960 * 5, 2 * 960 * 60);
    EXPECT_NEAR(test::dominantFrequency(steady), 1'000.0, 10.0);
    EXPECT_NEAR(test::rms(steady), 0.5 / std::sqrt(2.0), 0.04);
    // Around the loss the concealment keeps the tone going: no stretch of 20 ms falls silent.
    const auto around = std::span<const float>(played).subspan(start + 2 * 960 * 70, 2 * 960 * 20);
    for (std::size_t block = 0; block + 2 * 960 <= around.size(); block += 2 * 960) {
        SCOPED_TRACE(block);
        EXPECT_GT(test::rms(around.subspan(block, 2 * 960)), 0.1);
    }
}

TEST(SoundLoopTest, PausesShowOnTheWireAsGapsInTimeNotInSequence) {
    SoundEncodingPipeline pipeline(112'000);
    const auto key = protocol::VideoFlowKey::random();
    SoundSenderCore sender(key, 9);
    protocol::VideoDatagramOpener opener(key, 9, protocol::VideoFlowDirection::hostAudio, 256);

    // 10 blocks of sound, 40 of silence, 5 of sound, each appended on its own capture time.
    std::vector<protocol::AudioPacket> wire;
    std::uint64_t captured = 2'000'000;
    auto feed = [&](bool loud, int blocks) {
        for (int i = 0; i < blocks; ++i, captured += 20'000) {
            const auto samples = loud ? test::stereoTone(1'000, 0.5, 960) : std::vector<float>(1920, 0.0f);
            for (auto& sound : pipeline.append(samples, captured)) {
                auto datagram = sender.seal(sound.payload, sound.captureTimestampMicros, sound.followsPause);
                ASSERT_TRUE(datagram);
                wire.push_back(protocol::AudioPacket::decoding(opener.open(*datagram).plaintext));
            }
        }
    };
    feed(true, 10);
    feed(false, 40);
    feed(true, 5);

    ASSERT_EQ(wire.size(), 10u + 25u + 5u);
    for (std::size_t i = 0; i < wire.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(wire[i].sequence, i);
        EXPECT_EQ(wire[i].followsPause, i == 35);
        // Packets 0...34 are blocks 0...34; after the pause, blocks 50...54.
        const std::uint64_t block = i < 35 ? i : i + 15;
        EXPECT_EQ(wire[i].captureTimestampMicros, 2'000'000 + block * 20'000 - 6'500);
    }
}

}  // namespace
}  // namespace velmor::video::sound
