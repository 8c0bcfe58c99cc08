// Capture to decoded picture on the device end over loopback, at 1920×1080 and at the device display's
// 1178×2556, beside the grab, the encoder and the decoder each measured alone in the same run, on both
// desktops the host captures: X11 (x11/...) and GNOME on Wayland (gnome/...).
//
// The path: the grab of the display (on X11 the XShm grab of the Xorg dummy's output; on GNOME the picture of
// a virtual monitor of a headless GNOME, as the host makes for a device, copied out of its PipeWire stream),
// the capture pipeline and its software encoder, the streaming session's frame forwarding to its one member,
// the live host connection of a host server, the sealed video flow and QUIC on 127.0.0.1, the device-end
// client connection and the device's decoder. Each frame is timed from its grab (the capture stamp it carries
// to the device) to its decoded picture; the screen changes again once the previous picture is decoded. Two
// kinds of change: the whole screen repainted with a busy pattern (dragged:0), and a textured window a third
// of the screen's size dragged across it (dragged:1); on GNOME a GTK window full screen on the monitor makes
// the same two changes. Alone, on the same changes: the capture stream's grab (from the grab's start to the
// picture's delivery), the encoder at the bitrate the path ended with (from handing the picture over to its
// frame) and the decoder on those frames. On GNOME a picture is stamped once it is copied out of the
// compositor's buffer, so its grab_ms is only the hand-over to the stream's output, and the copy is in neither
// the path nor the sum.
//
// The path runs twice, in alternating rounds of the same run: with the sender pacing at its target with a
// 10 ms burst (the earlier pacing, "_at_target") and with its default pacing (2.5 times the target, a
// burst of two frame intervals up to what a receiver on the kernel's default buffer holds).
//
// Reported, as medians in milliseconds: path_ms, grab_ms, encode_ms, decode_ms and their sum_ms;
// path_over_sum (the aim is at most 1.3); of the path, arrive_ms from the grab to the frame complete on the
// device; the frames' size (frame_kB), the sender's target and the encoder's bitrate at the end; frames the
// device could not decode, frames that never reached it (lost), and changes made again because no picture of
// them came (changes_redone, see redoAfter).
//
// SeveralDevices: one to three devices in one session (below).
//
// SteadyChanges: the whole screen repainted 60 times a second whatever the device does, each frame timed
// from its grab to its decoded picture: p50_ms and p90_ms, arrive_p50_ms to the frame complete on the device,
// and the frames lost. Three series in alternating rounds: the default, the earlier pacing ("_at_target"),
// and an encoder that makes the grab wait while a picture is still queued ("_encoder_waits", as before the
// newest picture replaced a waiting one). Where the time goes, of the same frames: the grab itself until its
// picture reaches the pipeline (grab_p50_ms, grab_p90_ms), on until the engine begins it (taken_...:
// conversion and the wait for the engine), the engine (engine_...), from the grab to the encoder's output
// (encoded_p50_ms), on to the sender (handed_p50_ms), on to the frame complete on the device (sent_p50_ms:
// the sender's queue, its pacing and the link), the wait for the device's decoder (decode_wait_p50_ms) and
// the decoding (decode_p50_ms); the pictures grabbed and encoded per second while the screen changes
// (grabs_per_s, encoded_per_s), and the frames the sender gave up (refused).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "apps/host/streaming/member_connection.hpp"
#include "apps/host/streaming/capture_pipeline.hpp"
#include "apps/host/streaming/stream_session.hpp"
#include "bench/capture/busy_screen.hpp"
#include "bench/support/loopback_link.hpp"
#include "bench/support/median.hpp"
#include "kit/transport/core/transport_support.hpp"
#include "kit/video/compression_session.hpp"
#include "kit/video/picture_decompressor.hpp"
#include "kit/video/rate_controller.hpp"
#include "kit/video/video_decoder.hpp"
#include "kit/video/video_encoder.hpp"
#include "tests/video/paced_at_target.hpp"

namespace {

using namespace velmor;
using namespace velmor::hoststreaming;
using namespace std::chrono_literals;

// How long one changed screen, grab or encoded frame may take before a run counts as failed. Only a bound: a
// loaded machine (other builds, the test suites) can hold a 2732 x 2048 frame up for seconds, and the figures
// are the times measured, never this.
constexpr auto stepLimit = 30s;
// A GTK window on GNOME now and then draws nothing for a change it was told of, and only draws again at the
// next change (its log shows the change taken and no draw; seen under load only). A change that
// has shown no picture after this long is made again, and counted (changes_redone). Paths are timed from
// their grab, which comes after the change that showed, so a change made again leaves the times true.
constexpr auto redoAfter = 2s;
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
    int changesRedone = 0;
};

using Adjust = std::function<void(video::VideoSenderConfiguration&)>;

// The earlier pacing: at the target with the 10 ms burst alone.
const Adjust earlierPacing = [](video::VideoSenderConfiguration& c) { c = video::pacedAtTarget(c); };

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
    std::uint64_t decodeFromMicros = 0;  // when the device's decoder took it up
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

// A device's decode queue on a thread of its own, as a device decodes beside its network: frames are handed
// over as they arrive, and `decoded` is called on that thread for each with whether it gave a picture and
// when. What `decoded` records is read once the queue is gone.
class DecodeQueue {
  public:
    using Decoded = std::function<void(const Arrival&, bool pictured, std::uint64_t atMicros)>;

    explicit DecodeQueue(Decoded decoded) : decoded_(std::move(decoded)), thread_([this] { serve(); }) {}
    ~DecodeQueue() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    DecodeQueue(const DecodeQueue&) = delete;
    DecodeQueue& operator=(const DecodeQueue&) = delete;

    void push(Arrival arrival) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(arrival));
        }
        changed_.notify_all();
    }
    // Waits until every frame handed over is decoded; false when `limit` passed first.
    bool drain(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return queue_.empty() && !busy_; });
    }
    int failures() const {
        std::lock_guard lock(mutex_);
        return failures_;
    }
    // Processor time spent decoding.
    double decodeSeconds() const {
        std::lock_guard lock(mutex_);
        return decodeSeconds_;
    }

  private:
    void serve() {
        DevicePictures device;
        std::unique_lock lock(mutex_);
        while (true) {
            changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            auto arrival = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
            lock.unlock();
            arrival.decodeFromMicros = nowMicros();
            const double from = threadSeconds();
            const bool pictured = device.decode(arrival.frame);
            const double spent = threadSeconds() - from;
            decoded_(arrival, pictured, nowMicros());
            lock.lock();
            busy_ = false;
            failures_ = device.failures;
            decodeSeconds_ += spent;
            changed_.notify_all();
        }
    }

    Decoded decoded_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Arrival> queue_;
    bool busy_ = false;
    bool stopping_ = false;
    int failures_ = 0;
    double decodeSeconds_ = 0;
    std::thread thread_;
};

// When each picture reached the pipeline, the engine began it, it left the encoder and was handed to the
// device's sender, by its capture stamp; the grab's, the encoder's and the link's threads write.
class Stages {
  public:
    struct Times {
        std::uint64_t deliveredAt = 0;  // the grab's picture reached the pipeline
        std::uint64_t takenAt = 0;  // the engine began encoding it
        std::uint64_t encodedAt = 0;
        std::uint64_t handedAt = 0;
        bool admitted = false;
    };
    void delivered(std::uint64_t captured) {
        const auto at = nowMicros();
        std::lock_guard lock(mutex_);
        times_[captured].deliveredAt = at;
    }
    void taken(std::uint64_t captured) {
        const auto at = nowMicros();
        std::lock_guard lock(mutex_);
        times_[captured].takenAt = at;
    }
    void encoded(std::uint64_t captured) {
        const auto at = nowMicros();
        std::lock_guard lock(mutex_);
        times_[captured].encodedAt = at;
    }
    void handed(std::uint64_t captured, bool admitted) {
        const auto at = nowMicros();
        std::lock_guard lock(mutex_);
        auto& t = times_[captured];
        t.handedAt = at;
        t.admitted = admitted;
    }
    std::optional<Times> of(std::uint64_t captured) const {
        std::lock_guard lock(mutex_);
        const auto found = times_.find(captured);
        if (found == times_.end()) return std::nullopt;
        return found->second;
    }
    // Frames the encoder gave that the sender refused (its queue policy gave them up).
    int refused() const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count_if(times_.begin(), times_.end(), [](const auto& entry) {
            return entry.second.handedAt > 0 && !entry.second.admitted;
        }));
    }

    // Pictures grabbed between the two times that reached the pipeline, and those the encoder gave out.
    std::pair<int, int> deliveredAndEncoded(std::uint64_t from, std::uint64_t to) const {
        std::lock_guard lock(mutex_);
        std::pair<int, int> counts;
        for (const auto& [captured, t] : times_) {
            if (captured < from || captured > to) continue;
            counts.first += t.deliveredAt > 0;
            counts.second += t.encodedAt > 0;
        }
        return counts;
    }

  private:
    mutable std::mutex mutex_;
    std::map<std::uint64_t, Times> times_;
};

// The screen's capture, noting when each grab's picture reaches the pipeline.
class TimedSource : public CaptureSource {
  public:
    class Forward : public CaptureStreamOutput {
      public:
        Forward(std::weak_ptr<CaptureStreamOutput> to, std::shared_ptr<Stages> stages)
            : to_(std::move(to)), stages_(std::move(stages)) {}
        void picture(const CaptureStream& stream, PictureRef picture) override {
            if (picture) stages_->delivered(picture->presentationMicros);
            if (auto to = to_.lock()) to->picture(stream, std::move(picture));
        }
        void stopped(const CaptureStream& stream, const CaptureError& error) override {
            if (auto to = to_.lock()) to->stopped(stream, error);
        }

      private:
        std::weak_ptr<CaptureStreamOutput> to_;
        std::shared_ptr<Stages> stages_;
    };
    TimedSource(std::shared_ptr<CaptureSource> inner, std::shared_ptr<Stages> stages)
        : inner_(std::move(inner)), stages_(std::move(stages)) {}
    std::vector<DisplayID> displays() override { return inner_->displays(); }
    std::unique_ptr<CaptureStream> makeStream(DisplayID display, const CaptureStreamConfiguration& configuration,
                                              std::weak_ptr<CaptureStreamOutput> output) override {
        forwards_.push_back(std::make_shared<Forward>(std::move(output), stages_));
        return inner_->makeStream(display, configuration, forwards_.back());
    }
    bool isAllowed() override { return inner_->isAllowed(); }

  private:
    std::shared_ptr<CaptureSource> inner_;
    std::shared_ptr<Stages> stages_;
    std::vector<std::shared_ptr<Forward>> forwards_;
};

// The software engine, noting when it begins each picture.
class TimedSession : public video::CompressionSession {
  public:
    TimedSession(std::unique_ptr<video::CompressionSession> inner, std::shared_ptr<Stages> stages)
        : inner_(std::move(inner)), stages_(std::move(stages)) {}
    std::int32_t encode(const video::PlanarPicture& picture, std::uint64_t captured, bool forceKeyframe,
                        std::vector<video::CompressedPicture>& out) override {
        stages_->taken(captured);
        return inner_->encode(picture, captured, forceKeyframe, out);
    }
    video::SessionRateStatus setBitrate(std::int64_t bitsPerSecond) override {
        return inner_->setBitrate(bitsPerSecond);
    }
    void finish(std::vector<video::CompressedPicture>& out) override { inner_->finish(out); }

  private:
    std::unique_ptr<video::CompressionSession> inner_;
    std::shared_ptr<Stages> stages_;
};

// The live connection, noting when each frame is handed to its sender and whether the sender took it.
class TimedMember : public HostConnectionMember {
  public:
    TimedMember(std::shared_ptr<transport::wiring::HostConnection> connection, std::shared_ptr<Stages> stages)
        : HostConnectionMember(std::move(connection)), stages_(std::move(stages)) {}
    asio::awaitable<video::FrameAnswer> offerFrame(video::EncodedFrame frame, bool takesDelta) override {
        const auto captured = frame.captureTimestampMicros;
        const auto answer = co_await HostConnectionMember::offerFrame(std::move(frame), takesDelta);
        if (answer.isSent) stages_->handed(captured, answer.isAdmitted);
        co_return answer;
    }

  private:
    std::shared_ptr<Stages> stages_;
};

// The streaming session's keyframe check, every 100 ms while the capture runs: a device that lost a frame is
// sent a keyframe, and on a still screen, which gives the encoder no new picture, one is made of the last
// picture. The path applies the capture itself, past the session's own steps, so it makes the check in their
// place. Ends at the next turn once `stopping` is set.
asio::awaitable<void> checkKeyframes(std::vector<std::shared_ptr<transport::wiring::HostConnection>> hosts,
                                     std::shared_ptr<CapturePipeline> pipeline,
                                     std::shared_ptr<std::atomic<bool>> stopping) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!*stopping) {
        for (const auto& host : hosts) {
            if (co_await host->needsKeyframe()) {
                pipeline->requestKeyframe();
                pipeline->encodeLastFrame(80ms);
                break;
            }
        }
        timer.expires_after(100ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// Grab to decoded picture through the host server and the device's connection. The loopback link runs on
// this thread: the device decodes between its turns, as a device's decode queue would.
// The device end of one path: the host server and the streaming session, up to the decoder.
struct Path {
    std::shared_ptr<std::deque<Arrival>> arrivals = std::make_shared<std::deque<Arrival>>();
    bench::LoopbackLink link;
    std::shared_ptr<CapturePipeline> pipeline;
    std::shared_ptr<StreamSession> session;
    std::vector<std::shared_ptr<SessionMember>> members;
    // The arrivals of the devices beyond the first, which join the same session.
    std::vector<std::shared_ptr<std::deque<Arrival>>> others;
    std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);
    std::future<void> keyframeChecks;

    // `stages`, when given, notes each frame's times between the grab and the first device's arrival.
    Path(const bench::BusyDesktop& screen, const Adjust& adjust, int devices = 1,
         std::shared_ptr<Stages> stages = nullptr,
         video::VideoEncoder::Tuning tuning = CapturePipeline::liveEncoderTuning())
        : link(video::RateControllerConfiguration{}.startBitrate, adjust) {
        CapturePipeline::Platform pipelinePlatform;
        pipelinePlatform.source = screen.captureSource();
        if (stages) {
            pipelinePlatform.source = std::make_shared<TimedSource>(pipelinePlatform.source, stages);
            pipelinePlatform.makeEncoder = [stages, tuning](const video::VideoEncoderConfiguration& configuration,
                                                            video::VideoEncoder::Output output) {
                return std::make_shared<video::VideoEncoder>(
                    configuration,
                    [stages, output = std::move(output)](video::EncodedFrame frame) {
                        stages->encoded(frame.captureTimestampMicros);
                        output(std::move(frame));
                    },
                    tuning,
                    [stages](const video::CompressionSettings& settings, std::int32_t& status)
                        -> std::unique_ptr<video::CompressionSession> {
                        auto inner = video::makeSoftwareSession(settings, status);
                        if (!inner) return nullptr;
                        return std::make_unique<TimedSession>(std::move(inner), stages);
                    });
            };
        }
        pipeline = CapturePipeline::make(std::move(pipelinePlatform));
        StreamSession::Platform sessionPlatform;
        sessionPlatform.inventory = screen.inventory();
        sessionPlatform.pipeline = pipeline;
        session = StreamSession::make(link.io.get_executor(), std::move(sessionPlatform));
        std::shared_ptr<MemberConnection> first = std::make_shared<HostConnectionMember>(link.host);
        if (stages) first = std::make_shared<TimedMember>(link.host, stages);
        members.push_back(session->addMember(first, nullptr, link.device.deviceID()));
        std::vector<std::shared_ptr<transport::wiring::HostConnection>> hosts{link.host};

        // As the session does once the capture is applied: the device's picture, then the capture.
        link.await(link.host->setVideoPicture(screen.width, screen.height, 60));
        for (int i = 1; i < devices; ++i) {
            const auto joined = link.join();
            members.push_back(session->addMember(std::make_shared<HostConnectionMember>(joined.host), nullptr,
                                                 joined.identity.deviceID()));
            link.await(joined.host->setVideoPicture(screen.width, screen.height, 60));
            hosts.push_back(joined.host);
            others.push_back(std::make_shared<std::deque<Arrival>>());
            asio::co_spawn(link.io, receive(joined.client->frames(), others.back()), asio::detached);
        }
        CaptureSettings settings;
        settings.width = screen.width;
        settings.height = screen.height;
        settings.framesPerSecond = 60;
        settings.showsCursor = true;
        link.await(pipeline->apply(settings, screen.output, false, true));
        asio::co_spawn(session->strand(), session->video().forwardFrames(), asio::detached);
        keyframeChecks = asio::co_spawn(link.io, checkKeyframes(std::move(hosts), pipeline, stopping), asio::use_future);
        auto receiving = receive(link.client->frames(), arrivals);
        asio::co_spawn(link.io, std::move(receiving), asio::detached);
    }
    Path(const Path&) = delete;
    Path& operator=(const Path&) = delete;
    ~Path() { endKeyframeChecks(); }

    // The keyframe checks end first; then every device leaves, on the session's strand: the session ends
    // with the last, and its frame forwarding with it.
    void stop() {
        endKeyframeChecks();
        link.await(asio::co_spawn(
            session->strand(),
            [](std::shared_ptr<StreamSession> s,
               std::vector<std::shared_ptr<SessionMember>> left) -> asio::awaitable<void> {
                for (const auto& member : left) s->memberLeft(member);
                co_return;
            }(session, std::move(members)),
            asio::use_awaitable));
        link.await(pipeline->stop());
    }

  private:
    void endKeyframeChecks() {
        if (!keyframeChecks.valid()) return;
        *stopping = true;
        link.runUntil([&] { return keyframeChecks.wait_for(0s) == std::future_status::ready; });
        keyframeChecks = {};
    }
};

bool runPath(bench::BusyDesktop& screen, const Adjust& adjust, int frames, PathTimes& times,
             std::string& failure) {
    Path path(screen, adjust);
    auto& link = path.link;
    auto& arrivals = path.arrivals;
    Gaps gaps;

    DevicePictures device;
    bool shownAll = true;
    for (int i = 0; i < warmUp + frames && shownAll; ++i) {
        const auto changedFrom = nowMicros();
        screen.change();
        auto redoAt = std::chrono::steady_clock::now() + redoAfter;
        std::optional<Arrival> shown;
        std::uint64_t shownAt = 0;
        shownAll = link.runUntil(
            [&] {
                if (!shown && arrivals->empty() && std::chrono::steady_clock::now() > redoAt) {
                    screen.change();
                    ++times.changesRedone;
                    redoAt = std::chrono::steady_clock::now() + redoAfter;
                }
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
            stepLimit);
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
    if (!shownAll) failure = "a changed screen did not reach the device's decoder within 30 s";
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
bool runAlone(bench::BusyDesktop& screen, std::int64_t bitrate, AloneTimes& times, std::string& failure) {
    const auto source = screen.captureSource();
    auto grabs = std::make_shared<Grabs>();
    auto stream = source->makeStream(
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
        screen.change();
        PictureRef picture;
        std::uint64_t grabMicros = 0;
        {
            std::unique_lock lock(grabs->mutex);
            ok = grabs->changed.wait_for(
                lock, stepLimit, [&] { return grabs->latest && grabs->latest->presentationMicros >= changedFrom; });
            if (!ok) {
                failure = "the capture stream did not deliver a changed screen within 30 s";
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
            ok = encoded.wait_for(lock, stepLimit, [&] { return !frames.empty(); });
            if (!ok) {
                failure = "the encoder gave no frame within 30 s";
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

enum class Desktop { x11, gnome };

// The desktop with the display to capture; nothing (with the reason in `failure`) when it did not start.
std::unique_ptr<bench::BusyDesktop> startDesktop(Desktop desktop, int w, int h, bool drags, std::string& failure) {
    if (desktop == Desktop::gnome) {
        auto gnome = std::make_unique<bench::BusyGnome>();
        if (!gnome->start(w, h, drags, failure)) {
            failure = "no headless GNOME: " + failure;
            return nullptr;
        }
        return gnome;
    }
    auto screen = std::make_unique<bench::BusyScreen>();
    if (!screen->start(w, h, failure)) {
        failure = "no Xorg dummy: " + failure;
        return nullptr;
    }
    screen->drags = drags;
    return screen;
}

void CaptureToDevicePicture(benchmark::State& state, Desktop desktop) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    std::string failure;
    const auto started = startDesktop(desktop, w, h, state.range(2) != 0, failure);
    if (!started) {
        state.SkipWithError(failure.c_str());
        return;
    }
    auto& screen = *started;
    // Two rounds of each pacing, alternating, then the stages alone at the bitrate the path ended with.
    PathTimes before, after;
    AloneTimes alone;
    for (auto _ : state) {
        try {
            for (int round = 0; round < 2; ++round) {
                if (!runPath(screen, earlierPacing, measured / 2, before, failure) ||
                    !runPath(screen, {}, measured / 2, after, failure)) {
                    throw std::runtime_error(failure);
                }
            }
            if (!runAlone(screen, after.lastBitrate, alone, failure)) throw std::runtime_error(failure);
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
        state.counters["changes_redone" + suffix] = path.changesRedone;
    }
}
void CaptureToDeviceSizes(benchmark::internal::Benchmark* b) {
    b->ArgNames({"width", "height", "dragged"})
        ->Args({1920, 1080, 0})
        ->Args({1178, 2556, 0})
        ->Args({2732, 2048, 0})
        ->Args({1920, 1080, 1})
        ->Args({1178, 2556, 1})
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}
BENCHMARK_CAPTURE(CaptureToDevicePicture, x11, Desktop::x11)->Apply(CaptureToDeviceSizes);
BENCHMARK_CAPTURE(CaptureToDevicePicture, gnome, Desktop::gnome)->Apply(CaptureToDeviceSizes);


// The whole screen repainted every 1/60 s on a thread of its own; the device decodes on its own thread, and
// each frame it decodes is timed from its grab.
struct SteadyTimes {
    std::vector<double> millis;        // grab to decoded picture
    std::vector<double> arriveMillis;  // grab to the frame complete on the device
    // The stages of the same frames: grab to the encoder's output, on to the sender, on to the frame complete
    // on the device, waiting there for the decoder, and the decode.
    std::vector<double> encodedMillis, handedMillis, sentMillis, decodeWaitMillis, decodeMillis;
    std::vector<double> deliveredMillis, takenMillis, engineMillis;
    std::vector<double> grabsPerSecond, encodedPerSecond;  // of each round, while the screen changes
    std::vector<double> frameKilobytes;
    std::vector<double> targetMbps;    // the sender's target at the end of each round
    int lost = 0;
    int refused = 0;  // frames the sender gave up
    std::vector<std::string> collapses;  // what each collapsed round showed
};

// A round collapsed when the encoder gave out fewer pictures than this a second while the screen changed 60
// times a second (a healthy round at 2732 x 2048 on a loaded machine gives several times more): its figures
// are not the path's, and the run says so.
constexpr double collapsedBelowPerSecond = 10;

bool runSteady(bench::BusyScreen& screen, const Adjust& adjust, int frames, SteadyTimes& times, std::string& failure,
               video::VideoEncoder::Tuning tuning = CapturePipeline::liveEncoderTuning()) {
    auto& millis = times.millis;
    const auto firstOfRound = static_cast<std::ptrdiff_t>(millis.size());
    auto stages = std::make_shared<Stages>();
    Path path(screen, adjust, 1, stages, tuning);
    std::atomic<std::uint64_t> measureFrom{0}, lastPaint{UINT64_MAX}, newestDecoded{0};
    Gaps gaps;
    int failures = 0;
    {
        DecodeQueue device([&](const Arrival& arrival, bool pictured, std::uint64_t at) {
            gaps.saw(arrival.frame.frameNumber);
            if (pictured) newestDecoded = std::max<std::uint64_t>(newestDecoded, arrival.frame.captureTimestampMicros);
            const auto from = measureFrom.load();
            if (pictured && from > 0 && arrival.frame.captureTimestampMicros >= from) {
                millis.push_back(static_cast<double>(at - arrival.frame.captureTimestampMicros) / 1000.0);
                times.arriveMillis.push_back(
                    static_cast<double>(arrival.atMicros - arrival.frame.captureTimestampMicros) / 1000.0);
                times.frameKilobytes.push_back(static_cast<double>(arrival.frame.payload.size()) / 1000.0);
                const auto grabbed = arrival.frame.captureTimestampMicros;
                const auto millisBetween = [](std::uint64_t from, std::uint64_t to) {
                    return to >= from ? static_cast<double>(to - from) / 1000.0 : 0.0;
                };
                if (const auto stage = stages->of(grabbed)) {
                    if (stage->deliveredAt > 0) {  // a grab's picture, not an idle re-encode of the last one
                        times.deliveredMillis.push_back(millisBetween(grabbed, stage->deliveredAt));
                        times.takenMillis.push_back(millisBetween(stage->deliveredAt, stage->takenAt));
                    }
                    times.engineMillis.push_back(millisBetween(stage->takenAt, stage->encodedAt));
                    times.encodedMillis.push_back(millisBetween(grabbed, stage->encodedAt));
                    times.handedMillis.push_back(millisBetween(stage->encodedAt, stage->handedAt));
                    times.sentMillis.push_back(millisBetween(stage->handedAt, arrival.atMicros));
                }
                times.decodeWaitMillis.push_back(millisBetween(arrival.atMicros, arrival.decodeFromMicros));
                times.decodeMillis.push_back(millisBetween(arrival.decodeFromMicros, at));
            }
        });
        const auto handOver = [&] {
            for (; !path.arrivals->empty(); path.arrivals->pop_front()) device.push(std::move(path.arrivals->front()));
        };
        std::atomic<bool> painted{false};
        std::thread painter([&] {
            const auto interval = std::chrono::microseconds(16'667);
            auto next = std::chrono::steady_clock::now();
            for (int i = 0; i < warmUp + frames; ++i) {
                if (i == warmUp) measureFrom = nowMicros();
                if (i == warmUp + frames - 1) lastPaint = nowMicros();
                screen.paint();
                next += interval;
                std::this_thread::sleep_until(next);  // the screen's own rate
            }
            painted = true;
        });
        path.link.runUntil([&] {
            handOver();
            return painted.load();
        }, 60s);
        painter.join();
        // Until the device decoded a picture of the last change.
        path.link.runUntil([&] {
            handOver();
            return newestDecoded >= lastPaint;
        }, 10s);
        device.drain(10s);
        failures = device.failures();
    }
    times.lost += gaps.count + failures;
    times.refused += stages->refused();
    if (const auto from = measureFrom.load(), to = lastPaint.load(); to > from) {
        const auto [grabbed, encoded] = stages->deliveredAndEncoded(from, to);
        const double seconds = static_cast<double>(to - from) / 1e6;
        times.grabsPerSecond.push_back(grabbed / seconds);
        times.encodedPerSecond.push_back(encoded / seconds);
        if (encoded / seconds < collapsedBelowPerSecond) {
            const auto p50 = median(std::vector<double>(millis.begin() + firstOfRound, millis.end()));
            char said[160];
            std::snprintf(said, sizeof said, "%.1f encoded pictures/s of %.1f grabbed, p50 %.0f ms",
                          encoded / seconds, grabbed / seconds, p50);
            times.collapses.emplace_back(said);
            std::fprintf(stderr, "SteadyChanges %dx%d: a round collapsed: %s\n", screen.width, screen.height, said);
        }
    }
    times.targetMbps.push_back(static_cast<double>(path.link.await(path.link.host->targetBitrate())) / 1e6);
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
    SteadyTimes before, after, waiting;
    video::VideoEncoder::Tuning waits;
    for (auto _ : state) {
        for (int round = 0; round < 2; ++round) {
            if (!runSteady(screen, earlierPacing, 60, before, failure) || !runSteady(screen, {}, 60, after, failure) ||
                !runSteady(screen, {}, 60, waiting, failure, waits)) {
                state.SkipWithError(failure.c_str());
                return;
            }
        }
    }
    std::string collapsed;
    for (const auto& [suffix, times] : {std::pair<std::string, const SteadyTimes&>{"", after},
                                        std::pair<std::string, const SteadyTimes&>{"_at_target", before},
                                        std::pair<std::string, const SteadyTimes&>{"_encoder_waits", waiting}}) {
        state.counters["p50_ms" + suffix] = percentile(times.millis, 0.5);
        state.counters["p90_ms" + suffix] = percentile(times.millis, 0.9);
        state.counters["arrive_p50_ms" + suffix] = percentile(times.arriveMillis, 0.5);
        state.counters["encoded_p50_ms" + suffix] = percentile(times.encodedMillis, 0.5);
        state.counters["grabs_per_s" + suffix] = median(times.grabsPerSecond);
        state.counters["encoded_per_s" + suffix] = median(times.encodedPerSecond);
        state.counters["grab_p50_ms" + suffix] = percentile(times.deliveredMillis, 0.5);
        state.counters["grab_p90_ms" + suffix] = percentile(times.deliveredMillis, 0.9);
        state.counters["taken_p50_ms" + suffix] = percentile(times.takenMillis, 0.5);
        state.counters["taken_p90_ms" + suffix] = percentile(times.takenMillis, 0.9);
        state.counters["engine_p50_ms" + suffix] = percentile(times.engineMillis, 0.5);
        state.counters["engine_p90_ms" + suffix] = percentile(times.engineMillis, 0.9);
        state.counters["handed_p50_ms" + suffix] = percentile(times.handedMillis, 0.5);
        state.counters["sent_p50_ms" + suffix] = percentile(times.sentMillis, 0.5);
        state.counters["decode_wait_p50_ms" + suffix] = percentile(times.decodeWaitMillis, 0.5);
        state.counters["decode_p50_ms" + suffix] = percentile(times.decodeMillis, 0.5);
        state.counters["frame_kB" + suffix] = median(times.frameKilobytes);
        state.counters["target_Mbps" + suffix] = median(times.targetMbps);
        state.counters["lost" + suffix] = times.lost;
        state.counters["refused" + suffix] = times.refused;
        state.counters["collapsed_rounds" + suffix] = static_cast<double>(times.collapses.size());
        if (!times.collapses.empty()) {
            collapsed += (collapsed.empty() ? "COLLAPSED " : "; ") + std::string(suffix.empty() ? "default" : suffix.substr(1)) +
                         ": " + times.collapses.front();
        }
    }
    if (!collapsed.empty()) state.SetLabel(collapsed);
}
BENCHMARK(SteadyChanges)
    ->ArgNames({"width", "height"})
    ->Args({1920, 1080})
    ->Args({2732, 2048})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();


// Several devices in one streaming session at 1920×1080, each decoding on a thread of its own, the whole
// screen repainted once the last device decoded the previous change: path_ms (grab to the last device's
// decoded picture) and first_ms (to the first one's), medians; host_cores, the processor time of everything
// but the devices' decoding over the wall time; frames lost or undecodable on any device.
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
            std::vector<std::shared_ptr<std::deque<Arrival>>> arrivals{path.arrivals};
            arrivals.insert(arrivals.end(), path.others.begin(), path.others.end());
            const auto count = arrivals.size();
            std::atomic<std::uint64_t> changedFrom{0};
            std::vector<std::atomic<std::uint64_t>> shownAt(count), grabbedAt(count);
            std::vector<Gaps> gaps(count);
            std::vector<std::unique_ptr<DecodeQueue>> queues;
            for (std::size_t d = 0; d < count; ++d) {
                queues.push_back(std::make_unique<DecodeQueue>([&, d](const Arrival& arrival, bool pictured,
                                                                      std::uint64_t at) {
                    gaps[d].saw(arrival.frame.frameNumber);
                    if (pictured && shownAt[d] == 0 && arrival.frame.captureTimestampMicros >= changedFrom) {
                        grabbedAt[d] = arrival.frame.captureTimestampMicros;
                        shownAt[d] = at;
                    }
                }));
            }
            double processFrom = 0, wallFrom = 0, decodeFrom = 0;
            const auto decodeSeconds = [&] {
                double sum = 0;
                for (const auto& queue : queues) sum += queue->decodeSeconds();
                return sum;
            };
            for (int i = 0; i < warmUp + measured; ++i) {
                if (i == warmUp) {
                    processFrom = processSeconds();
                    wallFrom = static_cast<double>(nowMicros()) / 1e6;
                    decodeFrom = decodeSeconds();
                }
                changedFrom = nowMicros();
                for (std::size_t d = 0; d < count; ++d) shownAt[d] = 0;
                screen.paint();
                const bool shown = path.link.runUntil(
                    [&] {
                        bool all = true;
                        for (std::size_t d = 0; d < count; ++d) {
                            for (; !arrivals[d]->empty(); arrivals[d]->pop_front()) {
                                queues[d]->push(std::move(arrivals[d]->front()));
                            }
                            all = all && shownAt[d] != 0;
                        }
                        return all;
                    },
                    stepLimit);
                if (!shown) throw std::runtime_error("a changed screen did not reach every device within 30 s");
                if (i >= warmUp) {
                    std::uint64_t lastAt = 0, firstAt = UINT64_MAX, grabbed = UINT64_MAX;
                    for (std::size_t d = 0; d < count; ++d) {
                        lastAt = std::max<std::uint64_t>(lastAt, shownAt[d]);
                        firstAt = std::min<std::uint64_t>(firstAt, shownAt[d]);
                        grabbed = std::min<std::uint64_t>(grabbed, grabbedAt[d]);
                    }
                    last.push_back(static_cast<double>(lastAt - grabbed) / 1000.0);
                    first.push_back(static_cast<double>(firstAt - grabbed) / 1000.0);
                }
            }
            hostSeconds += processSeconds() - processFrom - (decodeSeconds() - decodeFrom);
            wallSeconds += static_cast<double>(nowMicros()) / 1e6 - wallFrom;
            for (std::size_t d = 0; d < count; ++d) {
                queues[d]->drain(5s);
                lost += queues[d]->failures();
            }
            queues.clear();
            for (const auto& g : gaps) lost += g.count;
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
