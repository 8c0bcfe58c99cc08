#pragma once
// Live media for end-to-end tests: a host connection is fed H.264 frames of a moving block and an Opus
// tone, a device's connection decodes what arrives, and the checks compare what was decoded with what was
// sent. The device side may run on another thread than the test: what it decodes sits behind a lock.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "kit/support/event_stream.hpp"
#include "kit/video/picture_decompressor.hpp"
#include "kit/video/sound/opus_sound_codec.hpp"
#include "kit/video/video_decoder.hpp"
#include "kit/video/video_encoder.hpp"
#include "kit/wiring/client_connection.hpp"
#include "kit/wiring/host_connection.hpp"

namespace velmor::transport::wiring::testing {

// The picture and the tone: frame i is dark with one bright block that moves right by 16 pixels a frame.
struct LiveMedia {
    static constexpr int width = 320;
    static constexpr int height = 192;
    static constexpr int block = 32;
    static constexpr int blockTop = 64;
    static constexpr std::uint64_t firstCapture = 1'000'000;
    static constexpr std::uint64_t frameSpacing = 16'667;
    static constexpr double toneHz = 440.0;

    static int blockX(int i) { return (i * 16) % (width - block); }

    static video::PlanarPicture picture(int i) {
        video::PlanarPicture p;
        p.allocate(width, height);
        std::fill(p.y.begin(), p.y.end(), 16);
        std::fill(p.u.begin(), p.u.end(), 128);
        std::fill(p.v.begin(), p.v.end(), 128);
        for (int y = blockTop; y < blockTop + block; ++y) {
            for (int x = blockX(i); x < blockX(i) + block; ++x) p.y[static_cast<std::size_t>(y) * p.strideY + x] = 235;
        }
        return p;
    }

    // 20 ms of the tone in interleaved stereo, starting at sample `first` of the tone.
    static std::vector<float> tone(std::size_t first) {
        std::vector<float> samples(video::sound::OpusSoundEncoder::samplesPerPacket);
        for (std::size_t s = 0; s < samples.size(); s += 2) {
            const double t = static_cast<double>(first + s / 2) / 48'000.0;
            samples[s] = samples[s + 1] = 0.5F * static_cast<float>(std::sin(2 * std::numbers::pi * toneHz * t));
        }
        return samples;
    }
};

// What a device decoded of its connection's frames and sound.
class DecodedMedia : public std::enable_shared_from_this<DecodedMedia> {
public:
    // Starts decoding on the executor (the connection's own, on a loop of its own thread or the test's).
    static std::shared_ptr<DecodedMedia> start(const asio::any_io_executor& executor, ClientConnection& connection) {
        auto media = std::make_shared<DecodedMedia>();
        asio::co_spawn(executor, decodeFrames(connection.frames(), media), asio::detached);
        asio::co_spawn(executor, decodeSound(connection.sound(), media), asio::detached);
        return media;
    }

    std::size_t pictureCount() const {
        std::lock_guard lock(mutex_);
        return pictures_.size();
    }
    int soundPackets() const {
        std::lock_guard lock(mutex_);
        return soundPackets_;
    }
    int decodeFailures() const {
        std::lock_guard lock(mutex_);
        return decodeFailures_;
    }
    std::vector<video::DecodedPicture> pictures() const {
        std::lock_guard lock(mutex_);
        return pictures_;
    }
    std::vector<float> heard() const {
        std::lock_guard lock(mutex_);
        return heard_;
    }

private:
    static asio::awaitable<void> decodeFrames(support::EventStream<video::EncodedFrame> frames,
                                              std::shared_ptr<DecodedMedia> media) {
        video::VideoDecoder decoder;
        auto decompressor = video::makeLivePictureDecompressor();
        while (auto frame = co_await frames.next()) {
            try {
                auto decoded = decompressor->decompress(decoder.sampleBuffer(*frame));
                std::lock_guard lock(media->mutex_);
                media->pictures_.insert(media->pictures_.end(), decoded.begin(), decoded.end());
            } catch (const std::exception&) {
                std::lock_guard lock(media->mutex_);
                ++media->decodeFailures_;
            }
        }
    }
    static asio::awaitable<void> decodeSound(support::EventStream<protocol::AudioPacket> sound,
                                             std::shared_ptr<DecodedMedia> media) {
        video::sound::OpusSoundDecoder decoder;
        while (auto packet = co_await sound.next()) {
            const auto samples = decoder.decode(packet->payload);
            std::lock_guard lock(media->mutex_);
            media->heard_.insert(media->heard_.end(), samples.begin(), samples.end());
            ++media->soundPackets_;
        }
    }

    mutable std::mutex mutex_;
    std::vector<video::DecodedPicture> pictures_;
    std::vector<float> heard_;
    int soundPackets_ = 0;
    int decodeFailures_ = 0;
};

// Encodes `count` frames of the moving block (a keyframe whenever the connection asks for one) and sends
// them with as many 20 ms packets of the tone through the host's connection, one pair every 16 ms. Gives
// how many frames the connection took. Run it on the host connection's loop. A later batch on the same
// connection starts at the frame after the last one sent (`first`), so that its frame numbers, pictures
// and sound carry on; a batch whose numbers started over at 0 would look old to the device, which would
// not show it.
inline asio::awaitable<int> sendMovingBlockAndTone(std::shared_ptr<HostConnection> host, int count, int first = 0) {
    auto executor = co_await asio::this_coro::executor;
    support::EventStream<video::EncodedFrame> encoded;
    video::VideoEncoderConfiguration ec;
    ec.width = LiveMedia::width;
    ec.height = LiveMedia::height;
    ec.bitrate = 2'000'000;
    video::VideoEncoder encoder(ec, [encoded](video::EncodedFrame f) mutable { encoded.push(std::move(f)); });
    auto sent = std::make_shared<int>(0);
    auto forwarded = std::make_shared<bool>(false);
    asio::co_spawn(
        executor,
        [](std::shared_ptr<HostConnection> c, support::EventStream<video::EncodedFrame> frames, std::shared_ptr<int> n,
           std::shared_ptr<bool> done, std::uint32_t offset) -> asio::awaitable<void> {
            while (auto frame = co_await frames.next()) {
                frame->frameNumber += offset;
                *n += co_await c->sendFrame(std::move(*frame)) ? 1 : 0;
            }
            *done = true;
        }(host, encoded, sent, forwarded, static_cast<std::uint32_t>(first)),
        asio::detached);
    video::sound::OpusSoundEncoder toneEncoder(96'000);
    asio::steady_timer pace(executor);
    for (int i = first; i < first + count; ++i) {
        if (co_await host->needsKeyframe()) encoder.requestKeyframe();
        encoder.encode(LiveMedia::picture(i), LiveMedia::firstCapture + LiveMedia::frameSpacing * static_cast<std::uint64_t>(i));
        video::EncodedSound sound;
        sound.payload = *toneEncoder.encode(LiveMedia::tone(static_cast<std::size_t>(i) * 960));
        sound.captureTimestampMicros = LiveMedia::firstCapture + 20'000 * static_cast<std::uint64_t>(i);
        (void)co_await host->sendSound(std::move(sound));
        pace.expires_after(std::chrono::milliseconds(16));
        co_await pace.async_wait(asio::use_awaitable);
    }
    encoder.flush();
    encoded.finish();
    while (!*forwarded) {
        pace.expires_after(std::chrono::milliseconds(2));
        co_await pace.async_wait(asio::use_awaitable);
    }
    co_return *sent;
}

// Every picture has the size sent and its block where its frame had it.
inline void expectMovingBlock(const std::vector<video::DecodedPicture>& pictures) {
    for (const auto& p : pictures) {
        ASSERT_EQ(p.width, LiveMedia::width);
        ASSERT_EQ(p.height, LiveMedia::height);
        const auto index = static_cast<int>(
            (static_cast<std::uint64_t>(p.presentationTimeMicros) - LiveMedia::firstCapture + LiveMedia::frameSpacing / 2) /
            LiveMedia::frameSpacing);
        const int x = LiveMedia::blockX(index) + LiveMedia::block / 2;
        const int y = LiveMedia::blockTop + LiveMedia::block / 2;
        EXPECT_GT(p.lumaAt(x, y), 180) << "frame " << index;
        EXPECT_LT(p.lumaAt((x + LiveMedia::width / 2) % LiveMedia::width, y), 60) << "frame " << index;
        EXPECT_LT(p.lumaAt(x, 150), 60) << "frame " << index;
    }
}

// The pitch heard: the left channel's rising zero crossings a second, after the decoder's first 100 ms.
inline double measuredPitch(const std::vector<float>& heard) {
    const std::size_t from = 2 * 4800;
    if (heard.size() <= from + 2) return 0;
    int rising = 0;
    for (std::size_t s = from + 2; s < heard.size(); s += 2) rising += heard[s - 2] < 0 && heard[s] >= 0 ? 1 : 0;
    const double seconds = static_cast<double>(heard.size() - from) / 2 / 48'000.0;
    return rising / seconds;
}

}  // namespace velmor::transport::wiring::testing
