/*
 * Drives the receiver core directly with made-up instants, with no sockets, threads or timers. A
 * simulated host cuts frames into fragments, puts a packet header before them and seals them; the
 * tests feed the datagrams to receive() and check the frames, sound and messages it returns. Time
 * passes for the core only through the instants given to receive() and tick(), and the repair
 * requests, give-ups and periodic reports come out of tick(). The core and the host must agree on
 * key and flow ID for a datagram to open. The last test goes one layer lower and gives bare
 * fragments to the receiver without sealing.
 */
#include "kit/video/video_receiver_core.hpp"

#include <gtest/gtest.h>

namespace velmor::video {
namespace {

using std::chrono::milliseconds;
using Bytes = std::vector<std::uint8_t>;

// A fixed origin keeps timing exact and independent of the machine; every core made here starts
// its periods at this instant, so receiverAt(250) is 250 ms into its life.
const Instant receiverStart{std::chrono::seconds(100)};
Instant receiverAt(int ms) { return receiverStart + milliseconds(ms); }

// The result is dereferenced unchecked, which relies on 32 bytes being an acceptable key length.
// Different fill values give different keys.
protocol::VideoFlowKey receiverKey(std::uint8_t fill) {
    return *protocol::VideoFlowKey::fromBytes(Bytes(32, fill));
}

// The host's side of a flow: cuts frames and seals their fragments as the sender does.
struct Host {
    // Must stay declared before the two sealers: members are initialised in declaration order and
    // both initialisers read it.
    std::uint32_t flowID = 77;
    protocol::VideoDatagramSealer video{receiverKey(1).bytes(), flowID, protocol::VideoFlowDirection::hostToClient};
    // Shares the key and flow ID with the video sealer; only the direction separates the two, and
    // that is how the core tells sound from video.
    protocol::VideoDatagramSealer sound{receiverKey(1).bytes(), flowID, protocol::VideoFlowDirection::hostAudio};

    // Builds what goes inside the seal: the encoded packet header first, then the fragment. An
    // empty fragment gives a header-only packet, which one of the refusal cases uses.
    static Bytes plaintext(const Bytes& fragment, bool keyframe, bool retransmission, std::uint32_t sendTime = 0) {
        const auto header = protocol::VideoPacketHeader{keyframe, retransmission, sendTime}.encoded();
        Bytes out(header.size() + fragment.size());
        std::copy(header.begin(), header.end(), out.begin());
        std::copy(fragment.begin(), fragment.end(), out.begin() + static_cast<std::ptrdiff_t>(header.size()));
        return out;
    }
    // Seals afresh on each call, so asking twice for the same frame yields new datagrams that pass
    // the replay check. A retransmission must be made this way; feeding an old datagram again
    // would be refused.
    std::vector<Bytes> datagrams(const EncodedFrame& frame, bool retransmission = false) {
        std::vector<Bytes> out;
        for (const auto& fragment : FramePacketizer::fragments(frame, 1166)) {
            out.push_back(video.seal(plaintext(fragment, frame.isKeyframe, retransmission)));
        }
        return out;
    }
};

// The default 3000 bytes at a fragment limit of 1166 make three datagrams, which the counts in the
// tests depend on. The payload repeats the low byte of the frame number, so frames mixed up in
// assembly would compare unequal.
EncodedFrame receiverFrame(std::uint32_t number, bool keyframe, std::size_t size = 3000) {
    return EncodedFrame{number, 1000ULL * number, keyframe, protocol::VideoCodec::h264,
                        Bytes(size, static_cast<std::uint8_t>(number))};
}

// Key and flow ID match Host's defaults; changing one side alone makes the core refuse everything.
VideoReceiverCore makeCore(bool acceptsSound = false) {
    return VideoReceiverCore(receiverKey(1), 77, VideoReceiverConfiguration{}, acceptsSound, receiverStart);
}

TEST(VideoReceiverCoreTest, DeliversFramesInOrderAndCountsThem) {
    Host host;
    auto core = makeCore();
    std::vector<EncodedFrame> delivered;
    for (const auto& f : {receiverFrame(1, true), receiverFrame(2, false)}) {
        for (const auto& d : host.datagrams(f)) {
            auto out = core.receive(d, receiverAt(1));
            EXPECT_TRUE(out.messages.empty());
            delivered.insert(delivered.end(), out.frames.begin(), out.frames.end());
        }
    }
    EXPECT_EQ(delivered, (std::vector{receiverFrame(1, true), receiverFrame(2, false)}));
    // Two frames of three datagrams each.
    EXPECT_EQ(core.stats().datagramsAccepted, 6);
    EXPECT_EQ(core.deliveryStats().delivered, 2);
    // The frames show in the next report.
    const auto out = core.tick(receiverAt(250));
    ASSERT_EQ(out.messages.size(), 1U);
    const auto* report = out.messages[0].as<protocol::StatsReport>();
    ASSERT_NE(report, nullptr);
    // Two frames in a quarter of a second scale to 8 per second.
    EXPECT_EQ(report->receivedFPS, 8);
    EXPECT_EQ(report->lossBasisPoints, 0);
}

TEST(VideoReceiverCoreTest, RefusedDatagramsChangeNothingElse) {
    Host host;
    protocol::VideoDatagramSealer otherFlow{receiverKey(1).bytes(), 78, protocol::VideoFlowDirection::hostToClient};
    protocol::VideoDatagramSealer otherKey{receiverKey(2).bytes(), 77, protocol::VideoFlowDirection::hostToClient};
    const Bytes fragment = FramePacketizer::fragments(receiverFrame(1, true, 100), 1166)[0];
    const Bytes good = host.video.seal(Host::plaintext(fragment, true, false));
    Bytes tampered = good;
    // One flipped bit in the last byte is enough to make opening fail.
    tampered.back() ^= 1;
    Bytes headerOnly = Host::plaintext({}, false, false);

    struct Case {
        const char* name;
        Bytes datagram;
        // The second count rises when a datagram does not open or is sound that was not asked for;
        // the third when it opens but its content is unusable as video.
        VideoReceiverStats expected;
    };
    const Case cases[] = {
        {"other flow", otherFlow.seal(Host::plaintext(fragment, true, false)), {0, 1, 0, 0, 0, 0, 0}},
        {"other key", otherKey.seal(Host::plaintext(fragment, true, false)), {0, 1, 0, 0, 0, 0, 0}},
        {"wrong tag", tampered, {0, 1, 0, 0, 0, 0, 0}},
        {"sound not accepted", host.sound.seal(protocol::AudioPacket{protocol::AudioCodec::opus, false, 1, 2, {9}}.encoded()),
         {0, 1, 0, 0, 0, 0, 0}},
        {"packet header only", host.video.seal(headerOnly), {0, 0, 1, 0, 0, 0, 0}},
        {"not a video kind", host.video.seal(Bytes{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}), {0, 0, 1, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        // A fresh core for each case keeps the counts from adding up and the replay state from
        // carrying over.
        auto core = makeCore();
        const auto out = core.receive(c.datagram, receiverStart);
        EXPECT_EQ(out, VideoReceiverOutput{}) << c.name;
        EXPECT_EQ(core.stats(), c.expected) << c.name;
        // Refusal happens before the assembler, so a bad datagram cannot start or disturb a frame.
        EXPECT_EQ(core.receiver().assemblerStats().fragmentsReceived, 0) << c.name;
    }
    // A replay of an accepted datagram is refused.
    auto core = makeCore();
    // The 100-byte frame fits in one fragment, so this single datagram already completes and
    // delivers it.
    EXPECT_EQ(core.receive(good, receiverStart).frames.size(), 1U);
    EXPECT_EQ(core.receive(good, receiverStart), VideoReceiverOutput{});
    EXPECT_EQ(core.stats().datagramsRejected, 1);
}

TEST(VideoReceiverCoreTest, SoundIsOpenedWhenAccepted) {
    Host host;
    auto core = makeCore(true);
    const protocol::AudioPacket packet{protocol::AudioCodec::opus, true, 5, 99, {1, 2, 3}};
    const auto out = core.receive(host.sound.seal(packet.encoded()), receiverStart);
    EXPECT_EQ(out.sound, std::vector{packet});
    EXPECT_EQ(core.stats().soundPacketsAccepted, 1);
    // A sound datagram whose plaintext is not a packet counts as refused.
    EXPECT_EQ(core.receive(host.sound.seal(Bytes{1}), receiverStart), VideoReceiverOutput{});
    // Sound that opens but does not parse shares the count of datagrams that fail to open, unlike
    // unusable video, which has its own.
    EXPECT_EQ(core.stats().datagramsRejected, 1);
}

TEST(VideoReceiverCoreTest, ARetransmissionCountsOnceAndIsADuplicateWhenTheFrameIsComplete) {
    Host host;
    auto core = makeCore();
    for (const auto& d : host.datagrams(receiverFrame(1, true))) core.receive(d, receiverStart);
    // Frame 3 completes but waits for frame 2.
    for (const auto& d : host.datagrams(receiverFrame(3, false))) core.receive(d, receiverStart);
    // Same fragments, newly sealed and flagged as retransmissions. Frame 3 is complete but still
    // held, so the extra fragment is a duplicate, yet it counts as accepted: 3 + 3 + 1 = 7.
    const auto again = host.datagrams(receiverFrame(3, false), true);
    EXPECT_TRUE(core.receive(again[0], receiverStart).frames.empty());
    EXPECT_EQ(core.stats().retransmissionsReceived, 1);
    EXPECT_EQ(core.stats().datagramsAccepted, 7);
    EXPECT_EQ(core.receiver().assemblerStats().duplicates, 1);
    // A fragment of a frame already delivered is stale.
    core.receive(host.datagrams(receiverFrame(1, true), true)[1], receiverStart);
    EXPECT_EQ(core.receiver().assemblerStats().stale, 1);
}

TEST(VideoReceiverCoreTest, RoundTripSetsTheLateness) {
    struct Case {
        int roundTripMs;
        int latenessMs;
    };
    // The cases fit the round trip plus 80 ms, held between 150 and 600 ms: 20 gives 100 and is
    // raised to 150, 300 gives 380, 1000 gives 1080 and is cut to 600.
    for (const Case c : {Case{20, 150}, Case{300, 380}, Case{1000, 600}}) {
        auto core = makeCore();
        core.setRoundTrip(milliseconds(c.roundTripMs));
        EXPECT_EQ(core.deliveryDeadline(), milliseconds(c.latenessMs)) << c.roundTripMs;
        // The repair deadline has to follow the delivery deadline, or one side would go on waiting
        // for a frame the other has abandoned.
        EXPECT_EQ(core.repair().configuration.deltaDeadline, milliseconds(c.latenessMs)) << c.roundTripMs;
        EXPECT_EQ(core.repair().roundTrip, milliseconds(c.roundTripMs));
    }
    EXPECT_EQ(makeCore().repair().configuration.deltaDeadline, milliseconds(150));
}

TEST(VideoReceiverCoreTest, ALostFragmentIsRequestedThenGivenUpAndAKeyframeAsked) {
    Host host;
    auto core = makeCore();
    core.setRoundTrip(milliseconds(10));
    for (const auto& d : host.datagrams(receiverFrame(1, true))) core.receive(d, receiverAt(0));
    const auto second = host.datagrams(receiverFrame(2, false));
    // Fragments 0 and 2 arrive and 1 does not; the later fragment exposes the hole.
    core.receive(second[0], receiverAt(1));
    core.receive(second[2], receiverAt(1));
    std::vector<protocol::Message> messages;
    // Stopping at 400 ms leaves room for just one keyframe request, since a repeat would come half
    // a second after the one at 140 ms.
    for (int ms = 5; ms <= 400; ms += 5) {
        auto out = core.tick(receiverAt(ms));
        for (auto& m : out.messages) {
            // The periodic report due at 250 ms falls inside this loop and is left out, so the
            // comparison covers repair traffic alone.
            if (!m.as<protocol::StatsReport>()) messages.push_back(m);
        }
    }
    const protocol::Message nack{protocol::VideoNack{77, 2, {{1, 1}}}};
    // Asked at 20, 60 and 100 ms, given up at 140 ms, when the chain breaks and a keyframe is asked.
    EXPECT_EQ(messages, (std::vector<protocol::Message>{nack, nack, nack, protocol::Message::requestKeyframe()}));
    EXPECT_EQ(core.stats().nacksSent, 3);
    EXPECT_EQ(core.stats().framesGivenUp, 1);
    EXPECT_TRUE(core.receiver().policy().isAwaitingKeyframe());
}

TEST(VideoReceiverCoreTest, ReportsEveryQuarterSecondWithTheLossOfThePeriod) {
    Host host;
    auto core = makeCore();
    core.setRoundTrip(milliseconds(42));
    std::vector<protocol::StatsReport> reports;
    std::vector<int> reportTimes;
    std::uint32_t frameNumber = 0;
    for (int ms = 5; ms <= 1000; ms += 5) {
        // One single-datagram frame every 5 ms; from 500 ms on, every tenth datagram is lost.
        const auto datagrams = host.datagrams(receiverFrame(frameNumber, frameNumber == 0, 500));
        // The lost datagram has already been cut and sealed and its frame number is used up, so
        // the receiver meets a gap and not merely a slower stream.
        if (ms < 500 || frameNumber % 10 != 0) {
            core.receive(datagrams[0], receiverAt(ms));
        }
        ++frameNumber;
        // Ticking after the receive puts the datagram of this instant into the period that closes
        // now: 50 frames by 250 ms, hence 200 per second.
        for (const auto& m : core.tick(receiverAt(ms)).messages) {
            if (const auto* report = m.as<protocol::StatsReport>()) {
                reports.push_back(*report);
                reportTimes.push_back(ms);
            }
        }
    }
    EXPECT_EQ(reportTimes, (std::vector<int>{250, 500, 750, 1000}));
    ASSERT_EQ(reports.size(), 4U);
    EXPECT_EQ(reports[0].lossBasisPoints, 0);
    EXPECT_EQ(reports[0].roundTripMicros, 42'000U);
    // Frames 100, 110, 120, 130 and 140 are missing out of the 50 sent in this period: 10 %, or
    // 1000 basis points.
    EXPECT_NEAR(reports[2].lossBasisPoints, 1000, 50);
    EXPECT_NEAR(reports[3].lossBasisPoints, 1000, 50);
    // Lost frames break the chain, so the frame rate falls while loss is reported.
    EXPECT_EQ(reports[0].receivedFPS, 200);
    EXPECT_LT(reports[3].receivedFPS, 200);
}

TEST(VideoReceiverCoreTest, WhileNothingArrivesTheTickAsksForAKeyframeAndReportsOnceASecond) {
    auto core = makeCore();
    int reports = 0;
    int keyframeRequests = 0;
    for (int ms = 5; ms <= 2000; ms += 5) {
        for (const auto& m : core.tick(receiverAt(ms)).messages) {
            reports += m.as<protocol::StatsReport>() != nullptr;
            keyframeRequests += m.type() == protocol::MessageType::requestKeyframe;
        }
    }
    EXPECT_EQ(reports, 2);           // at 1 s and 2 s
    // That is 0.155, 0.655, 1.155 and 1.655 s; the next would fall at 2.155 s, after the loop
    // ends.
    EXPECT_EQ(keyframeRequests, 4);  // from 0.155 s, every 0.5 s
}

TEST(VideoReceiverTest, AFrameEvictedFromTheAssemblerCountsAsLost) {
    // The assembler may hold one unfinished frame. Frame 1 completes and leaves it, so frame 2
    // takes the only place until frame 3 needs it.
    VideoReceiver receiver(FrameAssemblerLimits(1, 33'554'432),
                           DeliveryConfiguration(milliseconds(150), milliseconds(500), 120, 33'554'432, milliseconds(50)));
    const auto first = FramePacketizer::fragments(receiverFrame(1, true), 1166);
    for (const auto& f : first) receiver.receiveDatagram(f, receiverStart);
    const auto second = FramePacketizer::fragments(receiverFrame(2, false), 1166);
    const auto third = FramePacketizer::fragments(receiverFrame(3, false), 1166);
    receiver.receiveDatagram(second[0], receiverStart);
    const auto actions = receiver.receiveDatagram(third[0], receiverStart);  // pushes frame 2 out
    // Eviction breaks the chain at once, without waiting for the 150 ms deadline: the request
    // comes back from the very call that pushed frame 2 out.
    EXPECT_EQ(actions, std::vector{DeliveryAction::requestKeyframe()});
    EXPECT_TRUE(receiver.policy().isAwaitingKeyframe());
    // Fragments of frames the policy has passed are stale.
    EXPECT_EQ(receiver.assembler().stats().evictedFrames, 1);
    receiver.receiveDatagram(first[0], receiverStart);
    EXPECT_EQ(receiver.assembler().stats().stale, 1);
}

}  // namespace
}  // namespace velmor::video
