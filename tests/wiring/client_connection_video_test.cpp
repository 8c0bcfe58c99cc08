/*
 * Exercises the device end of the video flow with real datagrams on loopback, while control
 * messages still go through the in-memory harness. A test connects, lets startFlow() offer a
 * HostFlow and wait until both ends have found each other, then sends sealed frames or sound and
 * reads them back from the connection's streams and link figures. Two kinds of time are in play:
 * datagrams need real time, so their arrival is polled with eventually(), while the connection's
 * own timers follow the fake clock and move with advance().
 */
#include <gtest/gtest.h>

#include <thread>

#include <asio/ip/udp.hpp>

#include "kit/protocol/video_packet_header.hpp"
#include "kit/transport/videoflow/video_flow_host_socket.hpp"
#include "kit/wiring/client_connection.hpp"
#include "tests/wiring/client_connection_test_support.hpp"

namespace velmor::transport::wiring {
namespace {

using namespace std::chrono_literals;
using protocol::Message;
using testing::featuresWithoutHevc;
using testing::ConnectionHarness;
using videoflow::VideoFlowHostSocket;
using videoflow::VideoFlowSocketError;

// The host's end of a flow: a real flow socket on 127.0.0.1 that trusts the session's address, and the
// sealers of video and sound.
struct HostFlow {
    // The order of these members matters: the offer is read from the open socket, and both sealers
    // are then built from the offer's key and flow ID.
    std::shared_ptr<VideoFlowHostSocket> socket;
    protocol::VideoFlowOffer offer;
    protocol::VideoDatagramSealer video;
    // Shares the key and flow ID with video but is sealed under its own direction, although both
    // travel from host to device.
    protocol::VideoDatagramSealer sound;

    // Port 0 lets the system pick a free port, so several flows can exist side by side, as the
    // replacement test needs.
    explicit HostFlow(asio::any_io_executor executor)
        : socket(VideoFlowHostSocket::open(executor, 0, IPAddress::loopback, AddressPolicy{}, 2s,
                                           [] { return std::optional<IPAddress>(IPAddress::loopback); })),
          offer(socket->offer()),
          video(offer.key, offer.flowID, protocol::VideoFlowDirection::hostToClient),
          sound(offer.key, offer.flowID, protocol::VideoFlowDirection::hostAudio) {}
    ~HostFlow() { socket->close(); }

    // Plays the host's sender: the frame is cut into fragments, and each one gets the packet
    // header in front, is sealed and leaves as a datagram of its own. A failed send ends this call
    // but not the test, because ASSERT returns from the enclosing function.
    void sendFrame(const video::EncodedFrame& frame) {
        for (const auto& fragment : video::FramePacketizer::fragments(frame, 1166)) {
            const auto header = protocol::VideoPacketHeader{frame.isKeyframe, false, 0}.encoded();
            std::vector<std::uint8_t> plaintext(header.begin(), header.end());
            plaintext.insert(plaintext.end(), fragment.begin(), fragment.end());
            ASSERT_TRUE(socket->send(video.seal(plaintext)));
        }
    }
    void sendSound(const protocol::AudioPacket& packet) { ASSERT_TRUE(socket->send(sound.seal(packet.encoded()))); }
};

// Number, time and content all derive from the arguments: frame(3, false) has timestamp 3000 and
// 3000 bytes of value 3. Calling it again with the same arguments gives an equal frame, so
// expectations rebuild what was sent, and a mixed-up or badly joined payload shows as a
// difference.
video::EncodedFrame frame(std::uint32_t number, bool keyframe, std::size_t size = 3000) {
    video::EncodedFrame f;
    f.frameNumber = number;
    f.captureTimestampMicros = 1000 * number;
    f.isKeyframe = keyframe;
    f.payload = std::vector<std::uint8_t>(size, static_cast<std::uint8_t>(number));
    return f;
}

// Built on the same principle as frame(): sequence 2 gives timestamp 40,000 and 40 bytes of value
// 2.
protocol::AudioPacket soundPacket(std::uint32_t sequence) {
    return protocol::AudioPacket{protocol::AudioCodec::opus, false, sequence, 20'000ULL * sequence,
                                 std::vector<std::uint8_t>(40, static_cast<std::uint8_t>(sequence))};
}

// Real datagrams take real time: runs the loop until the condition holds or 30 s pass.
bool eventually(ConnectionHarness& h, const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
        h.loop.settle();
        // Checked before the deadline, so a condition met in the last round still counts. It may
        // be evaluated many times, and one that drains messages or streams has to collect its
        // finds outside the lambda.
        if (condition()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        // Gives the system time to deliver datagrams instead of spinning on an idle loop.
        std::this_thread::sleep_for(1ms);
    }
}

// Takes what is buffered now and never waits for more; an empty stream gives an empty vector. The
// handle is passed by value, and the tests rely on later handles from frames() seeing the queue as
// this one left it.
template <class T>
std::vector<T> take(support::EventStream<T> stream) {
    std::vector<T> out;
    while (auto item = stream.tryNext()) out.push_back(std::move(*item));
    return out;
}

// Offers the flow and waits until the device announced it and the host adopted the device's source.
void startFlow(ConnectionHarness& h, HostFlow& flow) {
    h.host.send(Message(flow.offer));
    // Lives outside the condition because received() drains the host. An announcement found in a
    // round where the peer address is still missing would otherwise be lost.
    std::vector<protocol::VideoFlowReady> ready;
    ASSERT_TRUE(eventually(h, [&] {
        for (auto& r : h.received<protocol::VideoFlowReady>()) ready.push_back(r);
        // Both are needed: the announcement comes as a control message and the address from a
        // datagram, so either may be first.
        return !ready.empty() && flow.socket->peerAddress();
    }));
    EXPECT_EQ(ready[0].flowID, flow.offer.flowID);
}

TEST(ClientConnectionVideo, FramesAndSoundReachTheApplicationInOrder) {
    ConnectionHarness h;
    h.connect();
    HostFlow flow(h.loop.io.get_executor());
    startFlow(h, flow);
    EXPECT_TRUE(h.stats().isVideoRunning);

    flow.sendFrame(frame(1, true));
    flow.sendSound(soundPacket(1));
    flow.sendFrame(frame(2, false));
    flow.sendSound(soundPacket(2));
    flow.sendFrame(frame(3, false, 100));
    std::vector<video::EncodedFrame> frames;
    std::vector<protocol::AudioPacket> sound;
    // Each round may bring just part of the media, and take() removes it from the streams, so the
    // pieces add up in the two vectors. Frames and sound are compared separately; nothing is
    // assumed about their order relative to each other.
    ASSERT_TRUE(eventually(h, [&] {
        for (auto& f : take(h.connection->frames())) frames.push_back(std::move(f));
        for (auto& s : take(h.connection->sound())) sound.push_back(std::move(s));
        return frames.size() == 3 && sound.size() == 2;
    }));
    EXPECT_EQ(frames, (std::vector<video::EncodedFrame>{frame(1, true), frame(2, false), frame(3, false, 100)}));
    EXPECT_EQ(sound, (std::vector<protocol::AudioPacket>{soundPacket(1), soundPacket(2)}));
    const auto stats = h.stats();
    EXPECT_TRUE(stats.isVideoRunning);
    // Counts whole frames, not the datagrams they were cut into.
    EXPECT_EQ(stats.delivery.delivered, 3);
    EXPECT_EQ(stats.receiver.soundPacketsAccepted, 2);
    EXPECT_EQ(stats.videoFailure, std::nullopt);
}

TEST(ClientConnectionVideo, StartsThatCannotRunReportWhy) {
    struct Case {
        const char* name;
        std::optional<IPAddress> hostAddress;
        bool videoEnabled;
        // An empty function leaves the local port unconfigured. A function that returns nothing is
        // different: it means no port could be had, and the expected outcome is a failed bind.
        std::function<std::optional<std::uint16_t>()> localPort;
        std::optional<ClientVideoFailure> expected;
    };
    // Disabled video is a choice rather than an error, so its row expects no failure, while the
    // other rows name a cause.
    const Case cases[] = {
        {"video disabled", IPAddress::loopback, false, {}, std::nullopt},
        {"no host address", std::nullopt, true, {}, ClientVideoFailure::hostAddressUnknown()},
        {"link-local host without interface", IPAddress::parse("fe80::1"), true, {},
         ClientVideoFailure::hostAddressUnknown()},
        {"no local port to bind", IPAddress::loopback, true, [] { return std::optional<std::uint16_t>(); },
         ClientVideoFailure::socket(VideoFlowSocketError::Kind::bindFailed)},
        {"public host address", IPAddress::v4(0x08080808), true, {},
         ClientVideoFailure::socket(VideoFlowSocketError::Kind::addressNotAllowed)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionHarness h(c.hostAddress);
        auto config = h.configuration();
        config.isVideoEnabled = c.videoEnabled;
        config.videoLocalPort = c.localPort;
        h.connect(featuresWithoutHevc, "Mac 1.0 +keys1 +password1", config);
        HostFlow flow(h.loop.io.get_executor());
        h.host.send(Message(flow.offer));
        // Lets timers due within a second run first, so that the missing announcement and hellos
        // mean more than not yet.
        h.advance(1s);
        EXPECT_TRUE(h.received<protocol::VideoFlowReady>().empty());
        const auto stats = h.stats();
        EXPECT_EQ(stats.videoFailure, c.expected);
        EXPECT_FALSE(stats.isVideoRunning);
        EXPECT_EQ(flow.socket->stats().hellosAccepted, 0);
        EXPECT_EQ(h.connection->closeReason(), std::nullopt);  // the connection goes on
    }
}

TEST(ClientConnectionVideo, SocketThatCannotBindAfterStartReportsBindFailed) {
    ConnectionHarness h;
    asio::io_context io;
    // Occupies a port for the whole test. Being open and bound is enough, so its io_context is
    // never run.
    asio::ip::udp::socket taken(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto port = taken.local_endpoint().port();
    auto config = h.configuration();
    // Unlike the case with no local port, a port is supplied here, and the failure appears only
    // when the socket tries to bind to it. That happens after the start, hence the polling below
    // instead of a single look at the figures.
    config.videoLocalPort = [port] { return std::optional<std::uint16_t>(port); };
    h.connect(featuresWithoutHevc, "Mac 1.0 +keys1 +password1", config);
    HostFlow flow(h.loop.io.get_executor());
    h.host.send(Message(flow.offer));
    ClientLinkStats stats;
    ASSERT_TRUE(eventually(h, [&] {
        stats = h.stats();
        return stats.videoFailure.has_value();
    }));
    EXPECT_EQ(stats.videoFailure, ClientVideoFailure::socket(VideoFlowSocketError::Kind::bindFailed));
    EXPECT_FALSE(stats.isVideoRunning);
}

TEST(ClientConnectionVideo, AnUnreadFrameQueueSkipsToTheNextKeyframeAndAsksForIt) {
    ConnectionHarness h;
    auto config = h.configuration();
    config.maxBufferedFrames = 0;  // counts as 1
    h.connect(featuresWithoutHevc, "Mac 1.0 +keys1 +password1", config);
    HostFlow flow(h.loop.io.get_executor());
    startFlow(h, flow);
    // Counts the keyframe requests since the previous call, because drain() empties the host's
    // inbox. Calling it after each step shows which step caused a request.
    const auto requests = [&] {
        int n = 0;
        for (const auto& m : h.host.drain()) n += m.type() == protocol::MessageType::requestKeyframe;
        return n;
    };
    const auto skipped = [&] { return h.stats().framesSkippedUnread; };

    flow.sendFrame(frame(1, true));
    // Frame 1 has to occupy the single place before frame 2 is sent; otherwise it would not be
    // certain which frame finds the queue full.
    ASSERT_TRUE(eventually(h, [&] { return h.connection->frames().bufferedCount() == 1; }));
    flow.sendFrame(frame(2, false));  // no room: dropped, a keyframe is asked for at once
    ASSERT_TRUE(eventually(h, [&] { return skipped() == 1; }));
    EXPECT_EQ(requests(), 1);
    flow.sendFrame(frame(3, false));  // skipped while waiting for a keyframe
    ASSERT_TRUE(eventually(h, [&] { return skipped() == 2; }));
    EXPECT_EQ(requests(), 0);

    // The ticker asks again every 0.5 s while skipping.
    h.advance(400ms);
    EXPECT_EQ(requests(), 0);
    // Completes the half second: 400 ms brought no request, 400 + 100 = 500 ms brings one.
    h.advance(100ms);
    EXPECT_EQ(requests(), 1);

    // The application catches up; the next keyframe fits and ends the skipping.
    EXPECT_EQ(take(h.connection->frames()), std::vector<video::EncodedFrame>{frame(1, true)});
    flow.sendFrame(frame(4, true));
    ASSERT_TRUE(eventually(h, [&] { return h.connection->frames().bufferedCount() == 1; }));
    EXPECT_EQ(take(h.connection->frames()), std::vector<video::EncodedFrame>{frame(4, true)});
    flow.sendFrame(frame(5, false));
    ASSERT_TRUE(eventually(h, [&] { return h.connection->frames().bufferedCount() == 1; }));
    EXPECT_EQ(take(h.connection->frames()), std::vector<video::EncodedFrame>{frame(5, false)});
    // Covers two periods of the ticker, so silence shows that skipping has ended and not merely
    // that no tick was due.
    h.advance(1s);
    EXPECT_EQ(requests(), 0);
    // Still frames 2 and 3; frames 4 and 5 were queued normally.
    EXPECT_EQ(skipped(), 2);
}

TEST(ClientConnectionVideo, ANewOfferReplacesTheRunningFlow) {
    ConnectionHarness h;
    auto config = h.configuration();
    config.maxBufferedFrames = 1;
    h.connect(featuresWithoutHevc, "Mac 1.0 +keys1 +password1", config);
    HostFlow first(h.loop.io.get_executor());
    startFlow(h, first);
    // With one place in the queue, frame 1 fills it and frame 2 is skipped. The second flow thus
    // starts on a connection that already has a skip on its count.
    first.sendFrame(frame(1, true));
    first.sendFrame(frame(2, false));
    ASSERT_TRUE(eventually(h, [&] { return h.stats().framesSkippedUnread == 1; }));
    // Frees the place, so the new flow's keyframe is not skipped for lack of room.
    take(h.connection->frames());

    HostFlow second(h.loop.io.get_executor());
    startFlow(h, second);
    // The first flow's socket is closed: its hellos stop and its peer goes stale.
    const auto hellos = first.socket->stats().hellosAccepted;
    // If the old socket were still active, its hellos would have two seconds of fake time to raise
    // the count.
    h.advance(2s);
    EXPECT_EQ(first.socket->stats().hellosAccepted, hellos);

    // Frame number 1 is used again: the new flow has its own receiver, which knows nothing of the
    // first flow's numbers.
    second.sendFrame(frame(1, true));
    ASSERT_TRUE(eventually(h, [&] { return h.connection->frames().bufferedCount() == 1; }));
    EXPECT_EQ(take(h.connection->frames()), std::vector<video::EncodedFrame>{frame(1, true)});
    const auto stats = h.stats();
    EXPECT_TRUE(stats.isVideoRunning);
    EXPECT_EQ(stats.framesSkippedUnread, 1);  // counts across flows
    EXPECT_EQ(stats.delivery.delivered, 1);   // the new receiver's own figures
}

// Frames held for a missing predecessor are released together when it arrives; more than the receiver may
// buffer stops its flow. The host offers video only once, so the connection goes on with a fresh flow on
// the same socket, which waits for a keyframe.
TEST(ClientConnectionVideo, AFlowStoppedByOverflowIsReplacedAndPicksUpAtTheNextKeyframe) {
    ConnectionHarness h;
    auto config = h.configuration();
    config.maxBufferedFrames = 1;
    // Real datagrams on a real clock: out-of-order frames are held long enough even under sanitizers.
    config.video.delivery.maxLateness = 5s;
    config.video.maximumLateness = 5s;
    h.connect(featuresWithoutHevc, "Mac 1.0 +keys1 +password1", config);
    HostFlow flow(h.loop.io.get_executor());
    startFlow(h, flow);

    flow.sendFrame(frame(1, true));
    ASSERT_TRUE(eventually(h, [&] { return h.connection->frames().bufferedCount() == 1; }));
    // Emptying the queue here is what later gives frame 2 a place and leaves frame 3 without one.
    EXPECT_EQ(take(h.connection->frames()), std::vector<video::EncodedFrame>{frame(1, true)});

    // Frames 3 to 5 wait for frame 2; its arrival releases four frames at once.
    for (std::uint32_t n : {3U, 4U, 5U, 2U}) flow.sendFrame(frame(n, false));
    std::vector<protocol::VideoFlowReady> ready;
    ASSERT_TRUE(eventually(h, [&] {
        for (auto& r : h.received<protocol::VideoFlowReady>()) ready.push_back(r);
        return !ready.empty();
    })) << "no fresh flow announced itself";
    // No second offer was sent, so the fresh flow announces itself under the flow ID of the
    // original one.
    EXPECT_EQ(ready[0].flowID, flow.offer.flowID);
    // The stopped flow still handed over what it held: frame 2 is queued, frame 3 found the queue full.
    ASSERT_TRUE(eventually(h, [&] { return h.stats().framesSkippedUnread == 1; }));
    EXPECT_EQ(take(h.connection->frames()), std::vector<video::EncodedFrame>{frame(2, false)});

    // A delta frame cannot start the fresh flow; the next keyframe does, and the frames after it follow.
    flow.sendFrame(frame(6, false));
    flow.sendFrame(frame(7, true));
    ASSERT_TRUE(eventually(h, [&] { return h.connection->frames().bufferedCount() == 1; }));
    EXPECT_EQ(take(h.connection->frames()), std::vector<video::EncodedFrame>{frame(7, true)});
    flow.sendFrame(frame(8, false));
    ASSERT_TRUE(eventually(h, [&] { return h.connection->frames().bufferedCount() == 1; }));
    EXPECT_EQ(take(h.connection->frames()), std::vector<video::EncodedFrame>{frame(8, false)});
    const auto stats = h.stats();
    EXPECT_TRUE(stats.isVideoRunning);
    // Frames 7 and 8. Frame 6 came before the keyframe and is not counted, and frames 1 to 5
    // belong to the stopped receiver.
    EXPECT_EQ(stats.delivery.delivered, 2);  // the fresh receiver's own figures
    EXPECT_EQ(h.connection->closeReason(), std::nullopt);
}

TEST(ClientConnectionVideo, DisconnectStopsTheVideoAndEndsTheStreams) {
    ConnectionHarness h;
    h.connect();
    HostFlow flow(h.loop.io.get_executor());
    startFlow(h, flow);
    h.disconnect();
    EXPECT_FALSE(h.stats().isVideoRunning);
    EXPECT_TRUE(h.connection->frames().isFinished());
    EXPECT_TRUE(h.connection->sound().isFinished());
    const auto hellos = flow.socket->stats().hellosAccepted;
    // Gives a hello timer that survived the disconnect time to show itself in the host's count.
    h.advance(2s);
    EXPECT_EQ(flow.socket->stats().hellosAccepted, hellos);
}

}  // namespace
}  // namespace velmor::transport::wiring
