// Capture to decoded picture on the device end over loopback, at 1920×1080 and at the device display's
// 1178×2556, beside the grab, the encoder and the decoder each measured alone in the same run.
//
// The path: the X grab (XShm) of the Xorg dummy's output, the screen streamer and its software encoder, the
// streaming session's frame forwarding to its one member, the live host connection of a host server, the
// sealed video flow and QUIC on 127.0.0.1, the device-end client connection and the device's decoder. Each
// frame is timed from its grab (the capture stamp it carries to the device) to its decoded picture; the
// screen changes again once the previous picture is decoded. Two kinds of change: the whole screen repainted
// with a busy pattern (dragged:0), and a textured window a third of the screen's size dragged across it
// (dragged:1). Alone, on the same changes: the capture stream's grab (from the grab's start to the picture's
// delivery), the encoder at the bitrate the path ended with (from handing the picture over to its frame) and
// the decoder on those frames.
//
// Reported, as medians in milliseconds: path_ms, grab_ms, encode_ms, decode_ms and their sum_ms;
// path_over_sum (the aim is at most 1.3); of the path, arrive_ms from the grab to the frame complete on the
// device; the frames' size (frame_kB), the sender's target and the encoder's bitrate at the end, and
// pacer_ms, the least time the sender's pacer takes to let such a frame out (its bits at the target rate
// beyond the 10 ms burst); frames the device could not decode.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "apps/host/capture/member_connection.hpp"
#include "apps/host/capture/randr_display_inventory.hpp"
#include "apps/host/capture/screen_streamer.hpp"
#include "apps/host/capture/stream_session.hpp"
#include "apps/host/capture/x11_capture_source.hpp"
#include "bench/capture/busy_screen.hpp"
#include "bench/support/loopback_link.hpp"
#include "bench/support/median.hpp"
#include "kit/transport/core/transport_support.hpp"
#include "kit/video/picture_decompressor.hpp"
#include "kit/video/rate_controller.hpp"
#include "kit/video/video_decoder.hpp"
#include "kit/video/video_encoder.hpp"

namespace {

using namespace velmor;
using namespace velmor::hostcapture;
using namespace std::chrono_literals;
using bench::median;

// Frames left out of the medians while the encoder, the rate and the flow settle, then frames measured.
constexpr int warmUp = 10;
constexpr int measured = 40;

std::uint64_t nowMicros() {
    return transport::TransportClock::monotonicMicros();
}

// The device's decoding: the frame's sample buffer, then its picture.
class DevicePictures {
  public:
    // True when the frame gave a picture; a frame that cannot be decoded is counted and gives none.
    bool decode(const video::EncodedFrame& frame) {
        try {
            return !decompressor_->decompress(decoder_.sampleBuffer(frame)).empty();
        } catch (const support::Error&) {
            ++failures;
            return false;
        }
    }
    int failures = 0;

  private:
    video::VideoDecoder decoder_;
    std::unique_ptr<video::PictureDecompressor> decompressor_ = video::makeLivePictureDecompressor();
};

struct PathTimes {
    std::vector<double> pathMillis;
    std::vector<double> arriveMillis;
    std::vector<double> frameKilobytes;
    std::int64_t lastBitrate = 0;
    std::int64_t lastTarget = 0;
    int undecodable = 0;
};

struct Arrival {
    video::EncodedFrame frame;
    std::uint64_t atMicros = 0;
};

asio::awaitable<void> receive(support::EventStream<video::EncodedFrame> frames,
                              std::shared_ptr<std::deque<Arrival>> arrivals) {
    while (true) {
        std::optional<video::EncodedFrame> frame;
        try {
            frame = co_await frames.next();
        } catch (const std::exception&) {
            co_return;
        }
        if (!frame) co_return;
        arrivals->push_back(Arrival{std::move(*frame), nowMicros()});
    }
}

// Grab to decoded picture through the host server and the device's connection. The loopback link runs on
// this thread: the device decodes between its turns, as a device's decode queue would.
bool runPath(bench::BusyScreen& screen, const std::function<void()>& change, PathTimes& times,
             std::string& failure) {
    auto arrivals = std::make_shared<std::deque<Arrival>>();
    bench::LoopbackLink link(video::RateControllerConfiguration{}.startBitrate);

    ScreenStreamer::Platform streamerPlatform;
    streamerPlatform.source = std::make_shared<X11CaptureSource>(screen.server->displayName());
    auto streamer = ScreenStreamer::make(std::move(streamerPlatform));
    StreamSession::Platform sessionPlatform;
    sessionPlatform.inventory = std::make_shared<RandRDisplayInventory>(screen.server->displayName());
    sessionPlatform.streamer = streamer;
    auto session = StreamSession::make(link.io.get_executor(), std::move(sessionPlatform));
    session->addMember(std::make_shared<HostConnectionMember>(link.host), nullptr, link.device.deviceID());

    // As the session does once the capture is applied: the device's picture, then the capture.
    link.await(link.host->setVideoPicture(screen.width, screen.height, 60));
    CaptureSettings settings;
    settings.width = screen.width;
    settings.height = screen.height;
    settings.framesPerSecond = 60;
    settings.showsCursor = true;
    link.await(streamer->apply(settings, screen.output, false, true));
    asio::co_spawn(session->strand(), session->forwardFrames(), asio::detached);
    auto receiving = receive(link.client->frames(), arrivals);
    asio::co_spawn(link.io, std::move(receiving), asio::detached);

    DevicePictures device;
    bool shownAll = true;
    for (int i = 0; i < warmUp + measured && shownAll; ++i) {
        const auto changedFrom = nowMicros();
        change();
        std::optional<Arrival> shown;
        std::uint64_t shownAt = 0;
        shownAll = link.runUntil(
            [&] {
                // Every frame is decoded in order; the first picture grabbed since the change began is the
                // one timed.
                while (!shown && !arrivals->empty()) {
                    auto arrival = std::move(arrivals->front());
                    arrivals->pop_front();
                    if (device.decode(arrival.frame) && arrival.frame.captureTimestampMicros >= changedFrom) {
                        shownAt = nowMicros();
                        shown = std::move(arrival);
                    }
                }
                return shown.has_value();
            },
            5s);
        if (shownAll && i >= warmUp) {
            const auto grabbedAt = shown->frame.captureTimestampMicros;
            times.pathMillis.push_back(static_cast<double>(shownAt - grabbedAt) / 1000.0);
            times.arriveMillis.push_back(static_cast<double>(shown->atMicros - grabbedAt) / 1000.0);
            times.frameKilobytes.push_back(static_cast<double>(shown->frame.payload.size()) / 1000.0);
        }
    }
    times.lastBitrate = link.await(link.host->encoderBitrate());
    times.lastTarget = link.await(link.host->targetBitrate());
    times.undecodable = device.failures;

    session->state().isEnding = true;
    link.await(streamer->stop());
    if (!shownAll) failure = "a changed screen did not reach the device's decoder within 5 s";
    return shownAll;
}

struct AloneTimes {
    std::vector<double> grabMillis;
    std::vector<double> encodeMillis;
    std::vector<double> decodeMillis;
};

// Takes the capture stream's pictures with the time each grab took.
class Grabs : public CaptureStreamOutput {
  public:
    void picture(const CaptureStream&, PictureRef picture) override {
        const auto deliveredAt = nowMicros();
        std::lock_guard lock(mutex);
        latest = std::move(picture);
        latestGrabMicros = deliveredAt - latest->presentationMicros;
        changed.notify_all();
    }
    void stopped(const CaptureStream&, const CaptureError&) override {}

    std::mutex mutex;
    std::condition_variable changed;
    PictureRef latest;
    std::uint64_t latestGrabMicros = 0;
};

// The grab, the encoder and the decoder one after another on each changed screen.
bool runAlone(bench::BusyScreen& screen, const std::function<void()>& change, std::int64_t bitrate,
              AloneTimes& times, std::string& failure) {
    X11CaptureSource source(screen.server->displayName());
    auto grabs = std::make_shared<Grabs>();
    auto stream = source.makeStream(
        screen.output, CaptureStreamConfiguration{screen.width, screen.height, 60, true, 6}, grabs);
    stream->start();

    std::mutex mutex;
    std::condition_variable encoded;
    std::deque<video::EncodedFrame> frames;
    std::uint64_t encodedAt = 0;
    video::VideoEncoderConfiguration configuration{screen.width, screen.height, protocol::VideoCodec::h264,
                                                   60, std::max<std::int64_t>(bitrate, 100'000)};
    video::VideoEncoder encoder(configuration, [&](video::EncodedFrame frame) {
        const auto at = nowMicros();
        std::lock_guard lock(mutex);
        frames.push_back(std::move(frame));
        encodedAt = at;
        encoded.notify_all();
    });
    DevicePictures device;

    bool ok = true;
    for (int i = 0; i < warmUp + measured && ok; ++i) {
        const auto changedFrom = nowMicros();
        change();
        PictureRef picture;
        std::uint64_t grabMicros = 0;
        {
            std::unique_lock lock(grabs->mutex);
            ok = grabs->changed.wait_for(
                lock, 5s, [&] { return grabs->latest && grabs->latest->presentationMicros >= changedFrom; });
            if (!ok) {
                failure = "the capture stream did not deliver a changed screen within 5 s";
                break;
            }
            picture = std::move(grabs->latest);
            grabMicros = grabs->latestGrabMicros;
        }

        const auto handedAt = nowMicros();
        encoder.encode(picture->buffer, picture->presentationMicros);
        video::EncodedFrame frame;
        std::uint64_t encodeMicros = 0;
        {
            std::unique_lock lock(mutex);
            ok = encoded.wait_for(lock, 5s, [&] { return !frames.empty(); });
            if (!ok) {
                failure = "the encoder gave no frame within 5 s";
                break;
            }
            frame = std::move(frames.front());
            frames.pop_front();
            encodeMicros = encodedAt - handedAt;
        }
        picture.reset();

        const auto decodeFrom = nowMicros();
        device.decode(frame);
        const auto decodeMicros = nowMicros() - decodeFrom;
        if (i >= warmUp) {
            times.grabMillis.push_back(static_cast<double>(grabMicros) / 1000.0);
            times.encodeMillis.push_back(static_cast<double>(encodeMicros) / 1000.0);
            times.decodeMillis.push_back(static_cast<double>(decodeMicros) / 1000.0);
        }
    }
    stream->stop();
    encoder.invalidate();
    if (ok && device.failures > 0) {
        failure = "the decoder refused frames of the encoder alone";
        ok = false;
    }
    return ok;
}

void CaptureToDevicePicture(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const bool drags = state.range(2) != 0;
    bench::BusyScreen screen;
    std::string failure;
    if (!screen.start(w, h, failure)) {
        state.SkipWithError(("no Xorg dummy: " + failure).c_str());
        return;
    }
    const std::function<void()> change = [&screen, drags] {
        if (drags) {
            screen.dragWindow();
        } else {
            screen.paint();
        }
    };
    PathTimes path;
    AloneTimes alone;
    for (auto _ : state) {
        try {
            if (!runPath(screen, change, path, failure) ||
                !runAlone(screen, change, path.lastBitrate, alone, failure)) {
                state.SkipWithError(failure.c_str());
                break;
            }
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
    }
    const double grab = median(alone.grabMillis), encode = median(alone.encodeMillis),
                 decode = median(alone.decodeMillis), whole = median(path.pathMillis);
    const double sum = grab + encode + decode;
    state.counters["path_ms"] = whole;
    state.counters["grab_ms"] = grab;
    state.counters["encode_ms"] = encode;
    state.counters["decode_ms"] = decode;
    state.counters["sum_ms"] = sum;
    state.counters["path_over_sum"] = sum > 0 ? whole / sum : 0;
    state.counters["arrive_ms"] = median(path.arriveMillis);
    state.counters["frame_kB"] = median(path.frameKilobytes);
    state.counters["target_Mbps"] = static_cast<double>(path.lastTarget) / 1e6;
    state.counters["bitrate_Mbps"] = static_cast<double>(path.lastBitrate) / 1e6;
    const double pacedMillis =
        path.lastTarget > 0 ? median(path.frameKilobytes) * 8e6 / static_cast<double>(path.lastTarget) : 0;
    state.counters["pacer_ms"] = std::max(0.0, pacedMillis - 10.0);
    state.counters["undecodable"] = path.undecodable;
}
BENCHMARK(CaptureToDevicePicture)
    ->ArgNames({"width", "height", "dragged"})
    ->Args({1920, 1080, 0})
    ->Args({1178, 2556, 0})
    ->Args({1920, 1080, 1})
    ->Args({1178, 2556, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
