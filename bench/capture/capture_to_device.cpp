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
// The path runs twice, in alternating rounds of the same run: with the sender pacing at its target with a
// 10 ms burst (the earlier pacing, "_at_target") and with its default pacing (2.5 times the target, a
// burst of one frame interval up to what a receiver on the kernel's default buffer holds).
//
// Reported, as medians in milliseconds: path_ms, grab_ms, encode_ms, decode_ms and their sum_ms;
// path_over_sum (the aim is at most 1.3); of the path, arrive_ms from the grab to the frame complete on the
// device; the frames' size (frame_kB), the sender's target and the encoder's bitrate at the end; frames the
// device could not decode and frames that never reached it (lost).
//
// SeveralDevices: one to three devices in one session (below).
//
// SteadyChanges: the whole screen repainted 60 times a second whatever the device does, each frame timed
// from its grab to its decoded picture: p50_ms and p90_ms for both pacings, and the frames lost.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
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
    int lost = 0;  // frame numbers the device never saw
};

// The earlier pacing: at the target with the 10 ms burst alone.
void pacedAtTarget(video::VideoSenderConfiguration& c) {
    c.pacingFactor = 1.0;
    c.burstCoversFrameInterval = false;
}

using Adjust = std::function<void(video::VideoSenderConfiguration&)>;

// Counts the frame numbers skipped between arrivals.
struct Gaps {
    std::optional<std::uint32_t> last;
    int count = 0;
    void saw(std::uint32_t number) {
        if (last && number > *last + 1) count += static_cast<int>(number - *last - 1);
        last = number;
    }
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
// The device end of one path: the host server and the streaming session, up to the decoder.
struct Path {
    std::shared_ptr<std::deque<Arrival>> arrivals = std::make_shared<std::deque<Arrival>>();
    bench::LoopbackLink link;
    std::shared_ptr<ScreenStreamer> streamer;
    std::shared_ptr<StreamSession> session;
    // The arrivals of the devices beyond the first, which join the same session.
    std::vector<std::shared_ptr<std::deque<Arrival>>> others;

    Path(bench::BusyScreen& screen, const Adjust& adjust, int devices = 1)
        : link(video::RateControllerConfiguration{}.startBitrate, adjust) {
        ScreenStreamer::Platform streamerPlatform;
        streamerPlatform.source = std::make_shared<X11CaptureSource>(screen.server->displayName());
        streamer = ScreenStreamer::make(std::move(streamerPlatform));
        StreamSession::Platform sessionPlatform;
        sessionPlatform.inventory = std::make_shared<RandRDisplayInventory>(screen.server->displayName());
        sessionPlatform.streamer = streamer;
        session = StreamSession::make(link.io.get_executor(), std::move(sessionPlatform));
        session->addMember(std::make_shared<HostConnectionMember>(link.host), nullptr, link.device.deviceID());

        // As the session does once the capture is applied: the device's picture, then the capture.
        link.await(link.host->setVideoPicture(screen.width, screen.height, 60));
        for (int i = 1; i < devices; ++i) {
            const auto joined = link.join();
            session->addMember(std::make_shared<HostConnectionMember>(joined.host), nullptr,
                               joined.identity.deviceID());
            link.await(joined.host->setVideoPicture(screen.width, screen.height, 60));
            others.push_back(std::make_shared<std::deque<Arrival>>());
            asio::co_spawn(link.io, receive(joined.client->frames(), others.back()), asio::detached);
        }
        CaptureSettings settings;
        settings.width = screen.width;
        settings.height = screen.height;
        settings.framesPerSecond = 60;
        settings.showsCursor = true;
        link.await(streamer->apply(settings, screen.output, false, true));
        asio::co_spawn(session->strand(), session->forwardFrames(), asio::detached);
        auto receiving = receive(link.client->frames(), arrivals);
        asio::co_spawn(link.io, std::move(receiving), asio::detached);
    }
    void stop() {
        session->state().isEnding = true;
        link.await(streamer->stop());
    }
};

bool runPath(bench::BusyScreen& screen, const std::function<void()>& change, const Adjust& adjust, int frames,
             PathTimes& times, std::string& failure) {
    Path path(screen, adjust);
    auto& link = path.link;
    auto& arrivals = path.arrivals;
    Gaps gaps;

    DevicePictures device;
    bool shownAll = true;
    for (int i = 0; i < warmUp + frames && shownAll; ++i) {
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
                    gaps.saw(arrival.frame.frameNumber);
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
    times.undecodable += device.failures;
    times.lost += gaps.count;

    path.stop();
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
    // Two rounds of each pacing, alternating, then the stages alone at the bitrate the path ended with.
    PathTimes before, after;
    AloneTimes alone;
    for (auto _ : state) {
        try {
            for (int round = 0; round < 2; ++round) {
                if (!runPath(screen, change, pacedAtTarget, measured / 2, before, failure) ||
                    !runPath(screen, change, {}, measured / 2, after, failure)) {
                    throw std::runtime_error(failure);
                }
            }
            if (!runAlone(screen, change, after.lastBitrate, alone, failure)) throw std::runtime_error(failure);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
    }
    const double grab = median(alone.grabMillis), encode = median(alone.encodeMillis),
                 decode = median(alone.decodeMillis);
    const double sum = grab + encode + decode;
    state.counters["grab_ms"] = grab;
    state.counters["encode_ms"] = encode;
    state.counters["decode_ms"] = decode;
    state.counters["sum_ms"] = sum;
    for (const auto& [suffix, path] : {std::pair<std::string, const PathTimes&>{"", after},
                                       std::pair<std::string, const PathTimes&>{"_at_target", before}}) {
        const double whole = median(path.pathMillis);
        state.counters["path_ms" + suffix] = whole;
        state.counters["path_over_sum" + suffix] = sum > 0 ? whole / sum : 0;
        state.counters["arrive_ms" + suffix] = median(path.arriveMillis);
        state.counters["frame_kB" + suffix] = median(path.frameKilobytes);
        state.counters["target_Mbps" + suffix] = static_cast<double>(path.lastTarget) / 1e6;
        state.counters["bitrate_Mbps" + suffix] = static_cast<double>(path.lastBitrate) / 1e6;
        state.counters["undecodable" + suffix] = path.undecodable;
        state.counters["lost" + suffix] = path.lost;
    }
}
BENCHMARK(CaptureToDevicePicture)
    ->ArgNames({"width", "height", "dragged"})
    ->Args({1920, 1080, 0})
    ->Args({1178, 2556, 0})
    ->Args({2732, 2048, 0})
    ->Args({1920, 1080, 1})
    ->Args({1178, 2556, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();


// The whole screen repainted every 1/60 s; each frame the device decodes is timed from its grab.
bool runSteady(bench::BusyScreen& screen, const Adjust& adjust, int frames, std::vector<double>& millis, int& lost,
               std::string& failure) {
    Path path(screen, adjust);
    DevicePictures device;
    Gaps gaps;
    std::uint64_t measureFrom = 0;
    const auto decodeArrivals = [&] {
        while (!path.arrivals->empty()) {
            auto arrival = std::move(path.arrivals->front());
            path.arrivals->pop_front();
            gaps.saw(arrival.frame.frameNumber);
            if (device.decode(arrival.frame) && measureFrom > 0 && arrival.frame.captureTimestampMicros >= measureFrom) {
                millis.push_back(static_cast<double>(nowMicros() - arrival.frame.captureTimestampMicros) / 1000.0);
            }
        }
        return false;
    };
    const auto interval = std::chrono::microseconds(16'667);
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < warmUp + frames; ++i) {
        if (i == warmUp) measureFrom = nowMicros();
        screen.paint();
        next += interval;
        path.link.runUntil([&] { return decodeArrivals() || std::chrono::steady_clock::now() >= next; }, 2s);
    }
    // The last frames on their way.
    path.link.runUntil([&] { return decodeArrivals(); }, 300ms);
    lost += gaps.count + device.failures;
    path.stop();
    if (millis.empty()) failure = "no changed screen reached the device's decoder";
    return !millis.empty();
}

double percentile(std::vector<double> values, double share) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(share * static_cast<double>(values.size())))];
}

void SteadyChanges(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    bench::BusyScreen screen;
    std::string failure;
    if (!screen.start(w, h, failure)) {
        state.SkipWithError(("no Xorg dummy: " + failure).c_str());
        return;
    }
    std::vector<double> before, after;
    int lostBefore = 0, lostAfter = 0;
    for (auto _ : state) {
        for (int round = 0; round < 2; ++round) {
            if (!runSteady(screen, pacedAtTarget, 60, before, lostBefore, failure) ||
                !runSteady(screen, {}, 60, after, lostAfter, failure)) {
                state.SkipWithError(failure.c_str());
                return;
            }
        }
    }
    state.counters["p50_ms"] = percentile(after, 0.5);
    state.counters["p90_ms"] = percentile(after, 0.9);
    state.counters["lost"] = lostAfter;
    state.counters["p50_ms_at_target"] = percentile(before, 0.5);
    state.counters["p90_ms_at_target"] = percentile(before, 0.9);
    state.counters["lost_at_target"] = lostBefore;
}
BENCHMARK(SteadyChanges)
    ->ArgNames({"width", "height"})
    ->Args({1920, 1080})
    ->Args({2732, 2048})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();


// Processor time of this process, in seconds.
double processSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double threadSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Several devices in one streaming session at 1920×1080, the whole screen repainted once the last device
// decoded the previous change: path_ms (grab to the last device's decoded picture) and first_ms (to the
// first one's), medians; host_cores, the processor time of everything but the devices' decoding over the
// wall time; frames lost or undecodable on any device.
void SeveralDevices(benchmark::State& state) {
    const int devices = static_cast<int>(state.range(0));
    bench::BusyScreen screen;
    std::string failure;
    if (!screen.start(1920, 1080, failure)) {
        state.SkipWithError(("no Xorg dummy: " + failure).c_str());
        return;
    }
    std::vector<double> last, first;
    double hostSeconds = 0, wallSeconds = 0;
    int lost = 0;
    for (auto _ : state) {
        try {
            Path path(screen, {}, devices);
            std::vector<std::shared_ptr<std::deque<Arrival>>> queues{path.arrivals};
            queues.insert(queues.end(), path.others.begin(), path.others.end());
            std::vector<DevicePictures> pictures(queues.size());
            std::vector<Gaps> gaps(queues.size());
            double decodeSeconds = 0, processFrom = 0, wallFrom = 0;
            for (int i = 0; i < warmUp + measured; ++i) {
                if (i == warmUp) {
                    processFrom = processSeconds();
                    wallFrom = static_cast<double>(nowMicros()) / 1e6;
                    decodeSeconds = 0;
                }
                const auto changedFrom = nowMicros();
                screen.paint();
                std::vector<std::uint64_t> shownAt(queues.size(), 0);
                std::vector<std::uint64_t> grabbedAt(queues.size(), 0);
                const bool shown = path.link.runUntil(
                    [&] {
                        bool all = true;
                        for (std::size_t d = 0; d < queues.size(); ++d) {
                            while (shownAt[d] == 0 && !queues[d]->empty()) {
                                auto arrival = std::move(queues[d]->front());
                                queues[d]->pop_front();
                                gaps[d].saw(arrival.frame.frameNumber);
                                const double from = threadSeconds();
                                const bool decoded = pictures[d].decode(arrival.frame);
                                decodeSeconds += threadSeconds() - from;
                                if (decoded && arrival.frame.captureTimestampMicros >= changedFrom) {
                                    shownAt[d] = nowMicros();
                                    grabbedAt[d] = arrival.frame.captureTimestampMicros;
                                }
                            }
                            all = all && shownAt[d] != 0;
                        }
                        return all;
                    },
                    5s);
                if (!shown) throw std::runtime_error("a changed screen did not reach every device within 5 s");
                if (i >= warmUp) {
                    const auto lastAt = *std::max_element(shownAt.begin(), shownAt.end());
                    const auto firstAt = *std::min_element(shownAt.begin(), shownAt.end());
                    const auto grabbed = *std::min_element(grabbedAt.begin(), grabbedAt.end());
                    last.push_back(static_cast<double>(lastAt - grabbed) / 1000.0);
                    first.push_back(static_cast<double>(firstAt - grabbed) / 1000.0);
                }
            }
            hostSeconds += processSeconds() - processFrom - decodeSeconds;
            wallSeconds += static_cast<double>(nowMicros()) / 1e6 - wallFrom;
            for (std::size_t d = 0; d < queues.size(); ++d) lost += gaps[d].count + pictures[d].failures;
            path.stop();
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            return;
        }
    }
    state.counters["path_ms"] = median(last);
    state.counters["first_ms"] = median(first);
    state.counters["host_cores"] = wallSeconds > 0 ? hostSeconds / wallSeconds : 0;
    state.counters["lost"] = lost;
}
BENCHMARK(SeveralDevices)->ArgName("devices")->DenseRange(1, 3)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
