// Capture-free end-to-end latency on loopback: from handing an encoded frame to the host connection to
// the decoded picture on the device end, over real QUIC and the sealed UDP video flow. Beside it, the
// encoder's and the decoder's own times for the same pictures, measured in the same run; the difference
// between the path and the decoder alone is what the transport adds.

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "bench/support/loopback_link.hpp"
#include "bench/support/median.hpp"
#include "kit/video/picture_decompressor.hpp"
#include "kit/video/video_decoder.hpp"
#include "kit/video/video_encoder.hpp"

namespace {

using namespace std::chrono_literals;
using namespace velmor;
using Clock = std::chrono::steady_clock;
using bench::median;

constexpr int frameCount = 120;

// A dark picture with a bright block that moves across it, like a dragged window.
video::PlanarPicture pattern(int width, int height, int i) {
    video::PlanarPicture p;
    p.allocate(width, height);
    std::fill(p.y.begin(), p.y.end(), 40);
    std::fill(p.u.begin(), p.u.end(), 128);
    std::fill(p.v.begin(), p.v.end(), 128);
    const int size = width / 6;
    const int x0 = (i * 8) % (width - size);
    for (int y = height / 3; y < height / 3 + size; ++y) {
        for (int x = x0; x < x0 + size; ++x) p.y[static_cast<std::size_t>(y) * p.strideY + x] = 220;
    }
    return p;
}

struct Encoded {
    std::vector<video::EncodedFrame> frames;
    std::vector<double> encodeMicros;
};

// Encodes the moving pattern one picture at a time, timing each.
Encoded encodeAll(int width, int height) {
    Encoded out;
    video::VideoEncoderConfiguration c;
    c.width = width;
    c.height = height;
    c.bitrate = 8'000'000;
    std::vector<video::EncodedFrame> produced;
    std::mutex mutex;
    video::VideoEncoder encoder(c, [&](video::EncodedFrame f) {
        std::lock_guard lock(mutex);
        produced.push_back(std::move(f));
    });
    for (int i = 0; i < frameCount; ++i) {
        auto picture = pattern(width, height, i);
        const auto start = Clock::now();
        encoder.encode(std::move(picture), 1'000'000 + 16'667 * static_cast<std::uint64_t>(i));
        encoder.flush();
        out.encodeMicros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    encoder.invalidate();
    out.frames = std::move(produced);
    return out;
}

void hostFramePath(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    const auto encoded = encodeAll(width, height);

    // The decoder alone, on the same frames.
    std::vector<double> decodeMicros;
    {
        video::VideoDecoder decoder;
        auto decompressor = video::makeLivePictureDecompressor();
        for (const auto& f : encoded.frames) {
            const auto start = Clock::now();
            benchmark::DoNotOptimize(decompressor->decompress(decoder.sampleBuffer(f)));
            decodeMicros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
    }

    bench::LoopbackLink loop(50'000'000);
    loop.await(loop.host->setVideoPicture(width, height, 60));
    video::VideoDecoder decoder;
    auto decompressor = video::makeLivePictureDecompressor();
    auto frames = loop.client->frames();
    std::vector<double> pathMicros;
    std::size_t next = 0;
    std::uint32_t sequence = 0;
    for (auto _ : state) {
        // Later rounds send the same pictures again under new frame numbers and capture times.
        auto frame = encoded.frames[next];
        frame.frameNumber = sequence;
        frame.captureTimestampMicros = 1'000'000 + 16'667 * static_cast<std::uint64_t>(sequence);
        ++sequence;
        next = (next + 1) % encoded.frames.size();
        if (next == 1) {
            // Each round starts again at the keyframe: the device's decoder starts over with it.
            decoder.reset();
            decompressor = video::makeLivePictureDecompressor();
        }
        const auto start = Clock::now();
        std::optional<video::EncodedFrame> received;
        bool sent = false;
        asio::co_spawn(
            loop.io,
            [](std::shared_ptr<transport::wiring::HostConnection> h, video::EncodedFrame f,
               bool* ok) -> asio::awaitable<void> {
                *ok = co_await h->sendFrame(std::move(f));
            }(loop.host, frame, &sent),
            asio::detached);
        loop.runUntil([&] {
            if (!received) received = frames.tryNext();
            return received.has_value();
        });
        if (!received) {
            state.SkipWithError("a frame did not arrive");
            break;
        }
        benchmark::DoNotOptimize(decompressor->decompress(decoder.sampleBuffer(*received)));
        const double micros = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        pathMicros.push_back(micros);
        state.SetIterationTime(micros / 1e6);
    }
    state.counters["encode_p50_us"] = median(encoded.encodeMicros);
    state.counters["decode_p50_us"] = median(decodeMicros);
    state.counters["path_p50_us"] = median(pathMicros);
    state.counters["transport_p50_us"] = median(pathMicros) - median(decodeMicros);
}

BENCHMARK(hostFramePath)
    ->Args({1178, 2556})
    ->Args({1920, 1080})
    ->UseManualTime()
    ->Iterations(600)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
