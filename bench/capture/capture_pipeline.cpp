// Screen capture to encoded frame on the Xorg dummy, beside the encoder alone on the same pictures, at the
// device display's 1178×2556 and at 1920×1080. The screen is repainted with a busy pattern before each frame.
// Reported per frame: the median time from the grab to the encoded frame leaving the pipeline, and from
// handing the picture to the encoder to its output; then how many pictures an idle screen encodes in a
// second (none expected).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "apps/host/streaming/capture_pipeline.hpp"
#include "apps/host/streaming/x11_capture_source.hpp"
#include "bench/capture/busy_screen.hpp"
#include "bench/support/median.hpp"
#include "kit/transport/core/transport_support.hpp"

namespace {

using namespace velmor;
using namespace velmor::hoststreaming;
using namespace std::chrono_literals;
using bench::median;

std::uint64_t nowMicros() {
    return transport::TransportClock::monotonicMicros();
}

// Keeps copies of delivered pictures.
class Keeper : public CaptureStreamOutput {
  public:
    void picture(const CaptureStream&, PictureRef picture) override {
        std::lock_guard lock(mutex);
        const auto& b = picture->buffer;
        copies.emplace_back(b.pixels.begin(), b.pixels.end());
        width = b.width;
        height = b.height;
        changed.notify_all();
    }
    void stopped(const CaptureStream&, const CaptureError&) override {}
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::vector<std::uint8_t>> copies;
    int width = 0;
    int height = 0;
};

void CaptureBesideEncoder(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    bench::BusyScreen bench;
    std::string failure;
    if (!bench.start(w, h, failure)) {
        state.SkipWithError(("no Xorg dummy: " + failure).c_str());
        return;
    }
    constexpr int distinct = 8;

    // The pictures the capture takes of the painted screen, kept for the encoder alone.
    X11CaptureSource source(bench.server->displayName());
    auto keeper = std::make_shared<Keeper>();
    {
        CaptureStreamConfiguration c{w, h, 60, false, 6};
        auto stream = source.makeStream(bench.output, c, keeper);
        stream->start();
        for (int i = 0; i < distinct; ++i) {
            std::unique_lock lock(keeper->mutex);
            auto before = keeper->copies.size();
            lock.unlock();
            bench.paint();
            lock.lock();
            keeper->changed.wait_for(lock, 5s, [&] { return keeper->copies.size() > before; });
        }
        stream->stop();
    }
    if (keeper->copies.size() < distinct) {
        state.SkipWithError("the capture delivered too few pictures");
        return;
    }

    std::vector<double> captureMillis, encoderMillis;
    std::uint64_t idleEncodes = 0;
    for (auto _ : state) {
        // Encoder alone: handing a picture over until its frame comes out.
        {
            std::mutex m;
            std::condition_variable cv;
            std::uint64_t outAt = 0;
            video::VideoEncoderConfiguration configuration{w, h, protocol::VideoCodec::h264, 60, 8'000'000};
            video::VideoEncoder encoder(configuration, [&](video::EncodedFrame) {
                std::lock_guard lock(m);
                outAt = nowMicros();
                cv.notify_all();
            });
            for (int i = 0; i < 3 * distinct; ++i) {
                const auto& pixels = keeper->copies[static_cast<std::size_t>(i % distinct)];
                std::unique_lock lock(m);
                outAt = 0;
                lock.unlock();
                auto t0 = nowMicros();
                encoder.encode(video::PixelBuffer{keeper->width, keeper->height, keeper->width * 4, pixels},
                               t0);
                lock.lock();
                cv.wait_for(lock, 5s, [&] { return outAt != 0; });
                if (i >= distinct / 2) encoderMillis.push_back(static_cast<double>(outAt - t0) / 1000.0);
            }
            encoder.invalidate();
        }
        // Capture and pipeline: from the grab to the frame leaving the pipeline.
        {
            CapturePipeline::Platform platform;
            platform.source = std::make_shared<X11CaptureSource>(bench.server->displayName());
            auto pipeline = CapturePipeline::make(std::move(platform));
            CaptureSettings settings;
            settings.width = w;
            settings.height = h;
            settings.framesPerSecond = 60;
            settings.showsCursor = true;
            asio::io_context io;
            auto applied =
                asio::co_spawn(io, pipeline->apply(settings, bench.output, false, true), asio::use_future);
            while (applied.wait_for(0s) != std::future_status::ready) {
                io.restart();
                io.run_for(5ms);
            }
            applied.get();
            auto frames = pipeline->frames();
            auto next = [&]() -> std::optional<video::EncodedFrame> {
                auto deadline = std::chrono::steady_clock::now() + 5s;
                while (std::chrono::steady_clock::now() < deadline) {
                    if (auto f = frames.tryNext()) return f;
                    std::this_thread::yield();
                }
                return std::nullopt;
            };
            next();  // the forced picture of the start
            for (int i = 0; i < 3 * distinct; ++i) {
                while (frames.tryNext()) {
                }
                bench.paint();
                auto frame = next();
                if (!frame) break;
                auto out = nowMicros();
                if (i >= distinct / 2)
                    captureMillis.push_back(static_cast<double>(out - frame->captureTimestampMicros) /
                                            1000.0);
            }
            // An idle screen: nothing more is encoded.
            std::this_thread::sleep_for(300ms);
            auto before = pipeline->encodedPictures();
            std::this_thread::sleep_for(1s);
            idleEncodes += pipeline->encodedPictures() - before;
            auto stopped = asio::co_spawn(io, pipeline->stop(), asio::use_future);
            while (stopped.wait_for(0s) != std::future_status::ready) {
                io.restart();
                io.run_for(5ms);
            }
        }
    }
    double capture = median(captureMillis), encoder = median(encoderMillis);
    state.counters["capture_ms"] = capture;
    state.counters["encoder_ms"] = encoder;
    state.counters["added_pct"] = encoder > 0 ? (capture - encoder) * 100.0 / encoder : 0;
    state.counters["idle_encodes"] = static_cast<double>(idleEncodes);
}
BENCHMARK(CaptureBesideEncoder)
    ->Args({1178, 2556})
    ->Args({1920, 1080})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
