/*
 * Tests sealing of sound packets and the sending of paced video, sound and feedback through
 * VideoSender. Most cases build a Harness, which gives the sender a simulated clock, a sleep that
 * moves that clock, and a callback that records each datagram with its simulated time. A test body
 * runs as a coroutine on the harness's io_context until no work is left, and the recorded
 * datagrams and sleeps are then compared with token-bucket arithmetic. The wake-up, creation and
 * live-timer tests build the sender directly, because they need their own sleep, a refused
 * configuration or the real clock.
 */
#include <gtest/gtest.h>

// GCC 12 at -O2 takes asio's coroutine-frame operator new and delete for a mismatched pair when a test's
// coroutine is inlined into it; they are the frame's own matching pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "kit/protocol/sound_messages.hpp"
#include "kit/video/sound_sender_core.hpp"
#include "kit/video/video_sender.hpp"
#include "tests/support/slow_cancelled_sleep.hpp"
#include "tests/video/paced_at_target.hpp"

namespace velmor::video {
namespace {

using namespace std::chrono_literals;
using protocol::VideoCodec;
constexpr std::uint32_t senderFlow = 77;

// The same fixed 32-byte key serves the sender and the opener, so the opener can decrypt what the
// core sealed. fromBytes gives an optional; it is dereferenced unchecked, so the length must stay
// one it accepts.
protocol::VideoFlowKey senderKey() { return *protocol::VideoFlowKey::fromBytes(std::vector<std::uint8_t>(32, 0x17)); }

TEST(SoundSenderCore, SealsAudioPacketsWithTheirOwnCounterSpace) {
  SoundSenderCore core(senderKey(), senderFlow);
  // The opener has to match the core in key and flow, and it must be told the hostAudio direction,
  // or the packet would not open.
  protocol::VideoDatagramOpener opener(senderKey(), senderFlow, protocol::VideoFlowDirection::hostAudio, 64);
  const std::vector<std::uint8_t> opus(100, 0xab);
  auto first = core.seal(opus, 5'000, true);
  ASSERT_TRUE(first);
  EXPECT_TRUE(protocol::VideoFlowWire::isSound(*first));
  const auto opened = opener.open(*first);
  const auto packet = protocol::AudioPacket::decoding(opened.plaintext);
  EXPECT_EQ(packet.sequence, 0u);
  EXPECT_TRUE(packet.followsPause);
  EXPECT_EQ(packet.captureTimestampMicros, 5'000u);
  EXPECT_EQ(packet.payload, opus);

  EXPECT_FALSE(core.seal({}, 0, false)) << "an empty payload cannot be encoded";
  // A 1,158-byte payload is refused like the empty one, which brings packetsFailed to 2. The next
  // good packet still gets sequence 1, so the receiver sees no gap for packets that were not sent.
  EXPECT_FALSE(core.seal(std::vector<std::uint8_t>(1'158), 0, false));
  EXPECT_EQ(core.stats().packetsFailed, 2);
  auto second = core.seal(opus, 25'000, false);
  ASSERT_TRUE(second);
  EXPECT_EQ(protocol::AudioPacket::decoding(opener.open(*second).plaintext).sequence, 1u)
      << "failed packets use no sequence number";
  EXPECT_EQ(core.stats().packetsSent, 2);
  EXPECT_EQ(core.stats().bytesSent, static_cast<std::int64_t>(first->size() + second->size()));
  core.close();
  // Sealing after close yields nothing and leaves packetsSent at 2.
  EXPECT_FALSE(core.seal(opus, 0, false));
  EXPECT_EQ(core.stats().packetsSent, 2);
}

// Simulated time: the sender's clock is a variable and its sleep advances it.
struct Harness {
  // Declared first and therefore destroyed last, so the context outlives the sender that runs on
  // its executor.
  asio::io_context io;
  Instant now{std::chrono::seconds(500)};
  std::vector<Duration> sleeps;
  int pendingSleeps = 0;
  // High-water mark of sleeps running at once. A value of 1 shows that the sender kept a single
  // wake-up pending however many datagrams were queued.
  int mostPendingSleeps = 0;
  // Send time and a copy of the bytes. The callback receives just a view, so the bytes are copied
  // for checks made after the run.
  std::vector<std::pair<Instant, std::vector<std::uint8_t>>> sent;
  std::shared_ptr<VideoSender> sender;

  // frozen: simulated time stands still; a wake-up waits until the sender stops it.
  explicit Harness(VideoSenderConfiguration configuration = {}, bool frozen = false) {
    // The callbacks capture this, so a Harness has to stay where it was built for as long as its
    // sender lives.
    sender = VideoSender::create(
        io.get_executor(), protocol::VideoFlowOffer{senderFlow, 4000, senderKey()}, std::move(configuration),
        [this](std::span<const std::uint8_t> d) { sent.emplace_back(now, std::vector<std::uint8_t>(d.begin(), d.end())); },
        [this] { return now; },
        [this, frozen](std::chrono::nanoseconds d) -> asio::awaitable<void> {
          sleeps.push_back(d);
          mostPendingSleeps = std::max(mostPendingSleeps, ++pendingSleeps);
          if (frozen) {
            // Cancelling the timer makes the await throw, so the clock and the count below are
            // left untouched. A body using frozen time must stop the sender, or run() would sit
            // here for an hour.
            asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
            co_await forever.async_wait(asio::use_awaitable);  // ends only by cancellation
          }
          // Gives up one turn of the loop before time moves, so other coroutines can run while
          // this sleep is pending and an overlapping second sleep would be counted.
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          now += d;
          --pendingSleeps;
        });
  }

  template <class F>
  void run(F body) {
    // body() is called here, so the coroutine refers to captures held in this function's
    // parameter. They stay valid because io.run() returns after the coroutine has finished.
    asio::co_spawn(io, body(), asio::detached);
    io.run();
    // run() leaves the context stopped when it runs out of work; without the restart a second
    // run() on the same harness would return at once.
    io.restart();
  }
};

// The payload size is what the tests vary: it decides how many datagrams a frame is cut into and
// how many tokens it costs.
EncodedFrame senderFrame(std::uint32_t number, bool keyframe, std::size_t payload) {
  return EncodedFrame{number, number, keyframe, VideoCodec::h264, std::vector<std::uint8_t>(payload, 3)};
}

TEST(VideoSender, PacedDatagramsWaitForOneWakeUpAtATime) {
  auto config = pacedAtTarget();
  // 1 Mbit/s refills 125 bytes per millisecond. Headers turn the 1,898-byte payload into 2,000
  // bytes on the wire and a 1,140-byte payload into 1,200.
  config.rate.startBitrate = 1'000'000;  // 2,400-byte bucket
  Harness h(config);
  h.run([&]() -> asio::awaitable<void> {
    // 1,200 + 800 bytes leave at once and leave 400 tokens; the next 1,200 bytes are due in 6.4 ms.
    EXPECT_TRUE(co_await h.sender->send(senderFrame(1, true, 1'898)));
    EXPECT_TRUE(co_await h.sender->send(senderFrame(2, false, 1'140)));
    EXPECT_TRUE(co_await h.sender->send(senderFrame(3, false, 1'140)));
  });
  ASSERT_EQ(h.sent.size(), 4u);
  EXPECT_EQ(h.sent[0].second.size(), 1'200u);
  EXPECT_EQ(h.sent[1].second.size(), 800u);
  // 1,200 bytes with 400 tokens left are 800 short: 800 / 125 = 6.4 ms. That empties the bucket,
  // so the following datagram waits for its full 1,200 bytes, 1,200 / 125 = 9.6 ms.
  EXPECT_EQ(h.sent[2].first - h.sent[0].first, 6'400us);
  EXPECT_EQ(h.sent[3].first - h.sent[2].first, 9'600us);
  EXPECT_EQ(h.sleeps, (std::vector<Duration>{6'400us, 9'600us}));
  EXPECT_EQ(h.mostPendingSleeps, 1);
}

TEST(VideoSender, ShortWaitsBecomeOneMillisecondWakeUps) {
  Harness h(pacedAtTarget());  // 8 Mbit/s: 1 byte per microsecond
  h.run([&]() -> asio::awaitable<void> {
    co_await h.sender->send(senderFrame(1, true, 8 * 1'158 + 1'058));  // 8 full datagrams, then one of 1,100
  });
  ASSERT_EQ(h.sent.size(), 9u);
  ASSERT_EQ(h.sleeps.size(), 1u);
  EXPECT_EQ(h.sleeps[0], 1ms) << "700 us short is rounded up to the floor";
}

TEST(VideoSender, SoundBypassesPacedVideoAndStopsWithTheSender) {
  VideoSenderConfiguration config;
  config.rate.startBitrate = 1'000'000;
  // Frozen time keeps the rest of the frame queued behind its wake-up, so a datagram that leaves
  // now has not waited for pacing.
  Harness h(config, true);
  const EncodedSound sound{std::vector<std::uint8_t>(80, 9), 42, false, false};
  h.run([&]() -> asio::awaitable<void> {
    co_await h.sender->setSendsSound(true);
    // Returns although most of the frame is still queued; send does not wait for the paced
    // datagrams to leave.
    co_await h.sender->send(senderFrame(1, true, 20'000));  // far more than one burst
    const auto videoSoFar = h.sent.size();
    EXPECT_TRUE(co_await h.sender->sendSound(sound));
    EXPECT_EQ(h.sent.size(), videoSoFar + 1) << "handed over at once";
    EXPECT_TRUE(protocol::VideoFlowWire::isSound(h.sent.back().second));
    EXPECT_EQ((co_await h.sender->soundStats()).packetsSent, 1);
    EXPECT_EQ(co_await h.sender->targetBitrate(), 1'000'000) << "sound changes only the encoder budget";
    // Ends the frozen sleep too, which lets run() return. From here sound and video are both
    // refused and the sound count stays at 1.
    co_await h.sender->stop();
    EXPECT_FALSE(co_await h.sender->sendSound(sound));
    EXPECT_EQ((co_await h.sender->soundStats()).packetsSent, 1);
    EXPECT_FALSE(co_await h.sender->send(senderFrame(2, true, 10)));
    EXPECT_TRUE(co_await h.sender->isClosed());
  });
  const auto afterStop = h.sent.size();
  // Turns the loop once more, so that a handler left over from the sender would show up as an
  // extra datagram.
  h.run([&]() -> asio::awaitable<void> { co_return; });
  EXPECT_EQ(h.sent.size(), afterStop) << "nothing leaves after stop";
  EXPECT_LT(h.sent.size(), 20u);
}

TEST(VideoSender, FeedbackMessagesReachTheCore) {
  Harness h;
  h.run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await h.sender->needsKeyframe());
    co_await h.sender->send(senderFrame(1, true, 3'000));
    EXPECT_FALSE(co_await h.sender->needsKeyframe());
    // The leading 0 reports no loss; the next test puts 2,000 there to push the bitrate down.
    co_await h.sender->handle(protocol::Message(protocol::StatsReport{0, 20'000, 60, 8'000, 0}));
    protocol::VideoNack nack;
    nack.flowID = senderFlow;
    nack.frameNumber = 1;
    // This range leads to one retransmission, as the stats below confirm, although the 3,000-byte
    // frame spans several datagrams.
    nack.ranges.push_back(protocol::FragmentRange{0, 1});
    co_await h.sender->handle(protocol::Message(nack));
    h.now += 200ms;  // past the keyframe's arrival window
    co_await h.sender->handle(protocol::Message::requestKeyframe());
    co_await h.sender->handle(protocol::Message(protocol::ShowDisplay{}));  // not for the sender
    EXPECT_TRUE(co_await h.sender->needsKeyframe());
    const auto stats = co_await h.sender->stats();
    EXPECT_EQ(stats.reportsReceived, 1);
    EXPECT_EQ(stats.nacksReceived, 1);
    EXPECT_EQ(stats.retransmissionsSent, 1);
    co_await h.sender->setPicture(1920, 1080, 60);
    // 1920 x 1080 x 60 is 124,416,000 pixels per second, and the expected target is 0.05 bit for
    // each of them: 6,220,800.
    EXPECT_EQ(co_await h.sender->targetBitrate(), 6'220'800);
    EXPECT_EQ(co_await h.sender->framesPerSecond(0.0), 60);
  });
}

TEST(VideoSender, AnOfferAnswersWhatTheNextFrameNeedsInTheSameTurn) {
  Harness h;
  h.run([&]() -> asio::awaitable<void> {
    // Offering no frame is a pure question: nothing is sent, yet the answer carries the keyframe
    // need and the encoder bitrate.
    const auto ask = co_await h.sender->offer(std::nullopt);
    EXPECT_TRUE(ask.isVideoReady);
    EXPECT_FALSE(ask.isSent);
    EXPECT_TRUE(ask.needsKeyframe) << "nothing sent yet";
    EXPECT_EQ(ask.encoderBitrate, co_await h.sender->encoderBitrate());

    const auto first = co_await h.sender->offer(senderFrame(1, true, 3'000));
    EXPECT_TRUE(first.isSent && first.isAdmitted);
    EXPECT_FALSE(first.needsKeyframe);

    // The device lost much and asks for a keyframe: the next answer carries both.
    co_await h.sender->handle(protocol::Message(protocol::StatsReport{2'000, 20'000, 60, 8'000, 0}));
    h.now += 200ms;
    co_await h.sender->handle(protocol::Message::requestKeyframe());
    const auto second = co_await h.sender->offer(senderFrame(2, false, 1'000));
    EXPECT_TRUE(second.needsKeyframe);
    EXPECT_LT(second.encoderBitrate, ask.encoderBitrate);
    EXPECT_EQ(second.encoderBitrate, co_await h.sender->encoderBitrate());

    auto uncut = senderFrame(3, true, 0);
    uncut.payload.resize(EncodedFrame::maximumPayloadLength + 1);
    const auto third = co_await h.sender->offer(std::move(uncut));
    // isSent is true even for a frame that was dropped, so a caller has to read isAdmitted to
    // learn whether the frame was accepted.
    EXPECT_TRUE(third.isSent);
    EXPECT_FALSE(third.isAdmitted) << "a frame that cannot be cut is dropped, and still answered";
    EXPECT_EQ(third.encoderBitrate, second.encoderBitrate);

    co_await h.sender->stop();
    const auto after = co_await h.sender->offer(senderFrame(4, true, 10));
    EXPECT_FALSE(after.isVideoReady);
    EXPECT_FALSE(after.isSent);
  });
}

// Whichever way the host lets go of a sender with a pacing wake-up pending, the wake-up does not wait for
// its time: stop() returns only once it has ended, even when its sleep takes a few turns of the loop to
// unwind after the cancellation, and a sender dropped without stop leaves the context nothing to run.
TEST(VideoSender, APendingWakeUpEndsAtOnceWhenTheSenderStopsOrGoes) {
  for (const bool stopped : {true, false}) {
    SCOPED_TRACE(stopped ? "stopped" : "dropped");
    asio::io_context io;
    velmor::testing::SlowCancelledSleep sleep;
    VideoSenderConfiguration config;
    config.rate.startBitrate = 1'000'000;
    auto sender = VideoSender::create(
        io.get_executor(), protocol::VideoFlowOffer{senderFlow, 1, senderKey()}, config, [](std::span<const std::uint8_t>) {},
        [] { return Instant(std::chrono::seconds(500)); }, sleep.sleep());
    bool stopReturned = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await sender->send(senderFrame(1, true, 20'000));  // far more than one burst
      if (!stopped) co_return;
      co_await sender->stop();
      stopReturned = true;
      EXPECT_TRUE(sleep.ended) << "stop returned before the wake-up had ended";
    }, asio::detached);
    // Polls until the pacing sleep has begun or nothing is ready to run. poll() does not block, so
    // a sender that fails to start its sleep fails the assertion below instead of hanging.
    while (io.poll() > 0 && !sleep.started) {
    }
    ASSERT_TRUE(sleep.started);
    // Drops the test's reference with the wake-up still pending. A wake-up that kept the sender
    // alive would leave the sleep running and fail the checks below.
    if (!stopped) sender.reset();
    // Clears any stopped state, so that stopped() below reflects the second poll: it is true when
    // the context has no work left, not even a waiting timer.
    io.restart();
    io.poll();
    EXPECT_EQ(stopReturned, stopped);
    EXPECT_TRUE(sleep.ended);
    EXPECT_TRUE(io.stopped()) << "something still waits";
  }
}

TEST(VideoSender, CreationRefusesATooShortDatagramLength) {
  asio::io_context io;
  VideoSenderConfiguration config;
  // In the pacing test a 1,140-byte payload fills a 1,200-byte datagram, so 60 bytes would leave
  // no room for any payload.
  config.maxDatagramLength = 60;
  const protocol::VideoFlowOffer offer{senderFlow, 1, senderKey()};
  EXPECT_THROW(VideoSender::create(io.get_executor(), offer, config, nullptr), VideoPacketizationError);
}

TEST(VideoSender, LiveTimerDeliversPacedDatagrams) {
  // The default clock and timer: a short real wait for the second burst.
  asio::io_context io;
  std::vector<std::size_t> sizes;
  VideoSenderConfiguration config;
  config.rate.startBitrate = 1'000'000;
  auto sender = VideoSender::create(io.get_executor(), protocol::VideoFlowOffer{senderFlow, 1, senderKey()}, config,
                                    [&](std::span<const std::uint8_t> d) { sizes.push_back(d.size()); });
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await sender->send(senderFrame(1, true, 3'000)); }, asio::detached);
  // Returns once the last paced datagram has left and no timer remains. The sender must stay in
  // scope until then, since dropping it cancels a pending wake-up.
  io.run();
  EXPECT_EQ(sizes.size(), 3u);
}

}  // namespace
}  // namespace velmor::video
