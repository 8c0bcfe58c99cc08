// Screen capture to encoded frame on the Xorg dummy, beside the encoder alone on the same pictures, at the
// device display's 1178×2556 and at 1920×1080. The screen is repainted with a busy pattern before each frame.
// Reported per frame: the median time from the grab to the encoded frame leaving the streamer, and from
// handing the picture to the encoder to its output; then how many pictures an idle screen encodes in a
// second (none expected).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <xcb/xcb.h>

#include "apps/host/capture/screen_streamer.hpp"
#include "apps/host/capture/x11_capture_source.hpp"
#include "apps/host/system/x_connection.hpp"
#include "kit/transport/core/transport_support.hpp"
#include "tests/servers/x_server.hpp"

namespace {

using namespace velmor;
using namespace velmor::hostcapture;
using namespace std::chrono_literals;

std::uint64_t nowMicros() {
    return transport::TransportClock::monotonicMicros();
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// One dummy server with the output to capture at the wanted size, and a painter on it.
struct Bench {
    std::unique_ptr<velmor::testing::XServer> server;
    std::unique_ptr<hostsystem::XConnection> x;
    DisplayID output = 0;
    int left = 0;
    int width = 0;
    int height = 0;
    xcb_window_t window = 0;
    xcb_gcontext_t gc = 0;
    std::mt19937 rng{7};

    bool start(int w, int h, std::string& failure) {
        server = velmor::testing::XServer::startDummy({}, &failure);
        if (!server) return false;
        width = w;
        height = h;
        if (w != 1920 || h != 1080) {
            auto run = [&](const std::string& args) {
                return std::system(("xrandr -display " + server->displayName() + " " + args + " >/dev/null 2>&1").c_str()) == 0;
            };
            if (!run("--newmode bench 198.0 1178 1226 1258 1298 2556 2559 2569 2600") || !run("--addmode DUMMY1 bench") ||
                !run("--output DUMMY1 --mode bench --right-of DUMMY0")) {
                failure = "xrandr could not make the 1178x2556 output";
                return false;
            }
            left = 1920;
        }
        X11CaptureSource source(server->displayName());
        auto ids = source.displays();
        output = ids.back();
        x = hostsystem::XConnection::open(server->displayName());
        window = xcb_generate_id(x->raw());
        std::uint32_t values[] = {0x202020, 1};
        xcb_create_window(x->raw(), XCB_COPY_FROM_PARENT, window, x->root(), static_cast<std::int16_t>(left), 0,
                          static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          x->screen()->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(x->raw(), window);
        gc = xcb_generate_id(x->raw());
        xcb_create_gc(x->raw(), gc, window, 0, nullptr);
        x->sync();
        return true;
    }

    // A busy screen: text-like stripes and blocks in changing colours.
    void paint() {
        std::uniform_int_distribution<std::uint32_t> colour(0, 0xffffff);
        std::vector<xcb_rectangle_t> rects;
        for (int i = 0; i < 400; ++i) {
            auto rx = static_cast<std::int16_t>(rng() % static_cast<unsigned>(width));
            auto ry = static_cast<std::int16_t>(rng() % static_cast<unsigned>(height));
            rects.push_back({rx, ry, static_cast<std::uint16_t>(8 + rng() % 120), static_cast<std::uint16_t>(6 + rng() % 40)});
            if (rects.size() == 20) {
                std::uint32_t c = colour(rng);
                xcb_change_gc(x->raw(), gc, XCB_GC_FOREGROUND, &c);
                xcb_poly_fill_rectangle(x->raw(), window, gc, static_cast<std::uint32_t>(rects.size()), rects.data());
                rects.clear();
            }
        }
        x->sync();
    }
};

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
    Bench bench;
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
                encoder.encode(video::PixelBuffer{keeper->width, keeper->height, keeper->width * 4, pixels}, t0);
                lock.lock();
                cv.wait_for(lock, 5s, [&] { return outAt != 0; });
                if (i >= distinct / 2) encoderMillis.push_back(static_cast<double>(outAt - t0) / 1000.0);
            }
            encoder.invalidate();
        }
        // Capture and streamer: from the grab to the frame leaving the streamer.
        {
            ScreenStreamer::Platform platform;
            platform.source = std::make_shared<X11CaptureSource>(bench.server->displayName());
            auto streamer = ScreenStreamer::make(std::move(platform));
            CaptureSettings settings;
            settings.width = w;
            settings.height = h;
            settings.framesPerSecond = 60;
            settings.showsCursor = true;
            asio::io_context io;
            auto applied = asio::co_spawn(io, streamer->apply(settings, bench.output, false, true), asio::use_future);
            while (applied.wait_for(0s) != std::future_status::ready) {
                io.restart();
                io.run_for(5ms);
            }
            applied.get();
            auto frames = streamer->frames();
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
                if (i >= distinct / 2) captureMillis.push_back(static_cast<double>(out - frame->captureTimestampMicros) / 1000.0);
            }
            // An idle screen: nothing more is encoded.
            std::this_thread::sleep_for(300ms);
            auto before = streamer->encodedPictures();
            std::this_thread::sleep_for(1s);
            idleEncodes += streamer->encodedPictures() - before;
            auto stopped = asio::co_spawn(io, streamer->stop(), asio::use_future);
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
BENCHMARK(CaptureBesideEncoder)->Args({1178, 2556})->Args({1920, 1080})->Iterations(1)->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
