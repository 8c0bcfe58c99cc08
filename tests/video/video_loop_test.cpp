// The whole video road on loopback: the encoder and the video sender on one side, a lossy UDP shim
// (loss, reordering, duplicates) in the middle, the receiver flow and the decoder on the other. Control
// messages go straight back to the sender, as over the session.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "kit/video/picture_decompressor.hpp"
#include "kit/video/video_decoder.hpp"
#include "kit/video/video_receiver_flow.hpp"
#include "kit/video/video_sender.hpp"
#include "tests/support/run_until.hpp"
#include "tests/video/receiver_test_pictures.hpp"

namespace velmor::video {
namespace {

using asio::ip::udp;
using std::chrono::milliseconds;
using Bytes = std::vector<std::uint8_t>;

constexpr int width = 480;
constexpr int height = 360;
constexpr int noiseRows = 24;  // above the quadrants' centres
constexpr int frameCount = 150;
constexpr std::uint64_t firstCapture = 1'000'000;
constexpr std::uint64_t frameSpacing = 16'667;
// The quadrants turn once, half-way; the noisy top rows change in every picture.
constexpr int patternPeriod = 75;

// Forwards datagrams from one socket to an address, dropping, holding back and repeating some.
class LossyShim {
public:
    struct Counts {
        int forwarded = 0, dropped = 0, reordered = 0, duplicated = 0;
    };

    LossyShim(asio::io_context& io, udp::endpoint to) : socket_(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), to_(to) {}

    udp::endpoint endpoint() const { return socket_.local_endpoint(); }
    const Counts& counts() const { return counts_; }

    asio::awaitable<void> run() {
        Bytes buffer(2048);
        for (;;) {
            udp::endpoint from;
            const std::size_t n = co_await socket_.async_receive_from(asio::buffer(buffer), from, asio::use_awaitable);
            Bytes datagram(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
            const double roll = uniform_(random_);
            if (roll < 0.05) {
                ++counts_.dropped;
                continue;
            }
            if (roll < 0.15 && !held_) {
                ++counts_.reordered;
                held_ = std::move(datagram);  // goes out after the next one
                continue;
            }
            forward(datagram);
            if (roll < 0.18) {
                ++counts_.duplicated;
                forward(datagram);
            }
            if (held_) {
                forward(*held_);
                held_.reset();
            }
        }
    }

private:
    void forward(const Bytes& datagram) {
        ++counts_.forwarded;
        std::error_code ignored;
        socket_.send_to(asio::buffer(datagram), to_, 0, ignored);
    }

    udp::socket socket_;
    udp::endpoint to_;
    std::mt19937 random_{20261216};
    std::uniform_real_distribution<double> uniform_{0.0, 1.0};
    std::optional<Bytes> held_;
    Counts counts_;
};

// A control message and the time on the flow's clock at which it reached the control function.
struct TimedMessage {
    Instant at;
    protocol::Message message;
};

TEST(VideoLoopTest, LossyLoopbackDeliversRepairedDecodablePicturesInOrder) {
    asio::io_context io;
    const auto key = protocol::VideoFlowKey::random();
    const protocol::VideoFlowOffer offer{501, 1, key};

    udp::socket deviceSocket(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    LossyShim shim(io, deviceSocket.local_endpoint());
    udp::socket hostSocket(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const udp::endpoint shimEndpoint = shim.endpoint();

    auto sender = VideoSender::create(io.get_executor(), offer, VideoSenderConfiguration{},
                                      [&](std::span<const std::uint8_t> datagram) {
                                          std::error_code ignored;
                                          hostSocket.send_to(asio::buffer(datagram.data(), datagram.size()),
                                                             shimEndpoint, 0, ignored);
                                      });

    // The flow decides on its own clock, which moves only between the turns of the loop below. Each turn
    // runs what is due and then everything that follows from it, the control pump's hand-over included, so a
    // message reaches the control function at the flow-clock time it was decided, however late the pump runs
    // on a loaded machine. A turn moves the clock by the time it took, but by no more than 20 ms (a turn is
    // 5 ms and its work): a loaded machine that keeps the loop from running for a while is not a link that
    // went quiet, and must not run the repairs out of time before the retransmissions already on their way
    // are read.
    constexpr auto longestTurn = milliseconds(20);
    Instant flowNow = support::UptimeClock::now();
    Instant lastTurnAt = flowNow;
    const auto turn = [&] {
        const Instant now = support::UptimeClock::now();
        flowNow += std::min<Duration>(now - lastTurnAt, longestTurn);
        lastTurnAt = now;
        io.run_for(milliseconds(5));
        while (io.poll() > 0) {
        }
    };
    std::vector<TimedMessage> control;
    const VideoReceiverConfiguration receiverConfiguration;
    auto flow = VideoReceiverFlow::create(
        io.get_executor(), offer, receiverConfiguration, 32, false,
        [&, sender](protocol::Message message) -> asio::awaitable<void> {
            control.push_back({flowNow, message});
            auto handling = sender->handle(std::move(message));
            co_await std::move(handling);
        },
        [&] { return flowNow; });

    // Device socket → the flow's datagram stream.
    support::EventStream<Bytes> datagrams;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        Bytes buffer(2048);
        for (;;) {
            const std::size_t n = co_await deviceSocket.async_receive(asio::buffer(buffer), asio::use_awaitable);
            datagrams.push(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)));
        }
    }, asio::detached);
    asio::co_spawn(io, shim.run(), asio::detached);
    bool flowEnded = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto running = flow->run(datagrams);
        co_await std::move(running);
        flowEnded = true;
    }, asio::detached);

    // Frames out of the flow → decoder.
    std::vector<EncodedFrame> delivered;
    std::vector<DecodedPicture> pictures;
    int decodeFailures = 0;
    asio::co_spawn(io, [&, frames = flow->frames()]() mutable -> asio::awaitable<void> {
        VideoDecoder decoder;
        auto decompressor = makeLivePictureDecompressor();
        while (auto frame = co_await frames.next()) {
            try {
                auto out = decompressor->decompress(decoder.sampleBuffer(*frame));
                pictures.insert(pictures.end(), out.begin(), out.end());
            } catch (const std::exception&) {
                ++decodeFailures;
            }
            delivered.push_back(std::move(*frame));
        }
    }, asio::detached);

    // The encoder runs on its own thread; its frames reach the sender in order through a stream.
    support::EventStream<EncodedFrame> encoded;
    VideoEncoderConfiguration encoderConfiguration;
    encoderConfiguration.width = width;
    encoderConfiguration.height = height;
    encoderConfiguration.codec = protocol::VideoCodec::h264;
    encoderConfiguration.bitrate = 2'000'000;
    std::mutex encodedMutex;
    std::map<std::uint64_t, EncodedFrame> encodedByCapture;
    VideoEncoder encoder(encoderConfiguration, [&](EncodedFrame frame) {
        {
            std::lock_guard lock(encodedMutex);
            encodedByCapture[frame.captureTimestampMicros] = frame;
        }
        encoded.push(std::move(frame));
    });
    int sentFrames = 0;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto picture = sender->setPicture(width, height, 60);
        co_await std::move(picture);
        while (auto frame = co_await encoded.next()) {
            auto sending = sender->send(std::move(*frame));
            sentFrames += co_await std::move(sending) ? 1 : 0;
        }
    }, asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io);
        for (int i = 0; i < frameCount; ++i) {
            auto asking = sender->needsKeyframe();
            if (co_await std::move(asking)) encoder.requestKeyframe();
            auto rate = sender->encoderBitrate();
            encoder.setBitrate(co_await std::move(rate));
            const auto pixels = testing::quadrantPicture(width, height, i / patternPeriod, noiseRows, static_cast<std::uint32_t>(i));
            encoder.encode(PixelBuffer{width, height, width * 4, pixels}, firstCapture + frameSpacing * i);
            timer.expires_after(milliseconds(16));
            co_await timer.async_wait(asio::use_awaitable);
        }
        encoder.flush();
        encoded.finish();
    }, asio::detached);

    // Run until the encoder is done and a second more; a lost last frame is never known to exist.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline && !encoded.isFinished()) {
        turn();
    }
    const auto settled = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < settled) {
        turn();
    }

    // Frames arrive in order, and a gap is only ever crossed by a keyframe.
    ASSERT_GT(delivered.size(), 0U);
    EXPECT_TRUE(delivered.front().isKeyframe);
    int skips = 0;
    for (std::size_t i = 1; i < delivered.size(); ++i) {
        const auto step = delivered[i].frameNumber - delivered[i - 1].frameNumber;
        EXPECT_GE(step, 1U);
        if (step != 1) {
            ++skips;
            EXPECT_TRUE(delivered[i].isKeyframe) << "frame " << delivered[i].frameNumber << " after a gap";
        }
    }
    // Every delivered frame is the encoder's frame, byte for byte.
    {
        std::lock_guard lock(encodedMutex);
        for (const auto& frame : delivered) {
            const auto original = encodedByCapture.find(frame.captureTimestampMicros);
            ASSERT_NE(original, encodedByCapture.end());
            EXPECT_EQ(frame, original->second) << "frame " << frame.frameNumber;
        }
    }
    // Repairs fill nearly every hole: almost every encoded frame reaches the decoder.
    EXPECT_GE(static_cast<int>(delivered.size()), sentFrames * 85 / 100) << "skips " << skips;
    EXPECT_GT(shim.counts().dropped, 0);
    EXPECT_GT(shim.counts().reordered, 0);
    EXPECT_GT(shim.counts().duplicated, 0);

    // On the flow's clock, NACKs for the same fragments are spaced by at least the retry interval (40 ms),
    // keyframe requests by half a second.
    std::map<std::pair<std::uint32_t, std::uint16_t>, Instant> lastAsked;
    std::optional<Instant> lastKeyframeRequest;
    int nacks = 0;
    for (const auto& [at, message] : control) {
        if (const auto* nack = message.as<protocol::VideoNack>()) {
            ++nacks;
            EXPECT_EQ(nack->flowID, 501U);
            const std::uint16_t first = nack->ranges.empty() ? 0xFFFF : nack->ranges.front().first;
            const auto key = std::make_pair(nack->frameNumber, first);
            if (auto previous = lastAsked.find(key); previous != lastAsked.end()) {
                EXPECT_GE(at - previous->second, receiverConfiguration.repair.minimumRetryInterval)
                    << "frame " << nack->frameNumber;
            }
            lastAsked[key] = at;
        } else if (message.type() == protocol::MessageType::requestKeyframe) {
            if (lastKeyframeRequest) {
                EXPECT_GE(at - *lastKeyframeRequest, receiverConfiguration.delivery.keyframeRequestInterval);
            }
            lastKeyframeRequest = at;
        }
    }
    EXPECT_GT(nacks, 0);
    ASSERT_FALSE(control.empty());
    EXPECT_EQ(control.front().message, protocol::Message(protocol::VideoFlowReady{501}));

    bool statsRead = false;
    VideoReceiverStats stats;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto reading = flow->stats();
        stats = co_await std::move(reading);
        statsRead = true;
    }, asio::detached);
    ASSERT_TRUE(
        velmor::testing::runUntil(io, [&] { return statsRead; }, std::chrono::seconds(60), milliseconds(5)));
    EXPECT_GT(stats.retransmissionsReceived, 0);
    EXPECT_EQ(stats.datagramsRejected, shim.counts().duplicated);  // repeats fail the replay window
    EXPECT_GT(std::count_if(control.begin(), control.end(),
                            [](const TimedMessage& m) { return m.message.type() == protocol::MessageType::statsReport; }),
              3);

    // Every delivered frame decodes to the encoder's size and content.
    EXPECT_EQ(decodeFailures, 0);
    EXPECT_EQ(pictures.size(), delivered.size());
    for (const auto& picture : pictures) {
        EXPECT_EQ(picture.width, width);
        EXPECT_EQ(picture.height, height);
        const auto index = static_cast<int>((static_cast<std::uint64_t>(picture.presentationTimeMicros) - firstCapture) / frameSpacing);
        for (int q = 0; q < 4; ++q) {
            EXPECT_NEAR(testing::quadrantLuma(picture, q), testing::expectedLuma(testing::quadrantGrey[(q + index / patternPeriod) % 4]), 12)
                << "picture " << index << " quadrant " << q;
        }
    }
    EXPECT_FALSE(flowEnded);

    // Both ends are stopped, and have returned, before the context goes: a stop still on its way when the
    // test ends would leave its object unfreed.
    int stopsReturned = 0;
    auto stopping = flow->stop();
    asio::co_spawn(io, std::move(stopping), [&](std::exception_ptr) { ++stopsReturned; });
    auto stoppingSender = sender->stop();
    asio::co_spawn(io, std::move(stoppingSender), [&](std::exception_ptr) { ++stopsReturned; });
    datagrams.finish();
    ASSERT_TRUE(
        velmor::testing::runUntil(io, [&] { return stopsReturned == 2; }, std::chrono::seconds(60), milliseconds(5)));
    bool diagnosticsRead = false;
    DeliveryStats delivery;
    VideoSenderStats senderStats;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto d = flow->deliveryStats();
        delivery = co_await std::move(d);
        auto s = sender->stats();
        senderStats = co_await std::move(s);
        diagnosticsRead = true;
    }, asio::detached);
    ASSERT_TRUE(
        velmor::testing::runUntil(io, [&] { return diagnosticsRead; }, std::chrono::seconds(60), milliseconds(5)));
    std::cout << "receiver: given up " << stats.framesGivenUp << " nacks sent " << stats.nacksSent << " dropped " << delivery.dropped
              << " keyframe requests " << delivery.keyframeRequests << " late " << delivery.late << " stalls " << delivery.stalls
              << " | sender retransmissions " << senderStats.retransmissionsSent << " nacks " << senderStats.nacksReceived
              << " ignored keyframe requests " << senderStats.keyframeRequestsIgnored << " refused " << senderStats.framesRefused << "\n";
    std::cout << "sent " << sentFrames << " delivered " << delivered.size() << " skips " << skips << " nacks "
              << nacks << " dropped " << shim.counts().dropped << " reordered " << shim.counts().reordered
              << " duplicated " << shim.counts().duplicated << " retransmissions " << stats.retransmissionsReceived
              << "\n";
}

}  // namespace
}  // namespace velmor::video
