/*
 * Lets a test drive a streaming session step by step, without a real screen, encoder or network.
 * Time moves when the test advances the clock, and queued capture work runs when it calls
 * runDue(). A test feeds pictures through a synthetic stream to its output; the recording engine
 * notes what reaches the encoder, and a scripted connection notes what the session offers and
 * sends. Fields are set beforehand to script answers and read afterwards to check results. The
 * helpers at the end run coroutines, collect log lines and join these parts into a session.
 */
#pragma once
// Stand-ins for the session's platform: a hand-moved clock, a synthetic capture source whose streams the test
// feeds, a capture queue run by hand, a recording encoder engine, an inventory of made-up displays, a scripted
// device-display service and scripted member connections.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "apps/host/streaming/capture_source.hpp"
#include "apps/host/streaming/display_choice.hpp"
#include "apps/host/streaming/member_connection.hpp"
#include "apps/host/streaming/capture_pipeline.hpp"
#include "apps/host/streaming/session_virtual_displays.hpp"
#include "apps/host/streaming/stream_session.hpp"
#include "apps/host/input/clipboard_bridge.hpp"
#include "apps/host/input/input_injector.hpp"
#include "apps/host/input/input_event_posting.hpp"
#include "kit/support/event_stream.hpp"
#include "kit/support/log.hpp"
#include "kit/support/whole_micros.hpp"
#include "kit/video/compression_session.hpp"
#include "kit/video/video_encoder.hpp"
#include "tests/support/run_until.hpp"

namespace velmor::hoststreaming::testing {

// Time in microseconds that stands still until advance() is called. It starts at 1000 seconds,
// which leaves room for stamps earlier than the start.
struct ManualClock {
    std::atomic<std::uint64_t> micros{1'000'000'000};
    std::uint64_t now() const { return micros.load(); }
    void advance(std::uint64_t by) { micros += by; }
    // Takes chrono spans of any whole unit down to nanoseconds; a plain number goes to the other
    // overload as microseconds.
    void advance(std::chrono::nanoseconds by) { advance(countOf(by)); }
    // A sleep's span in the clock's count (whole microseconds).
    static std::uint64_t countOf(std::chrono::nanoseconds span) {
        // The cast cuts toward zero: 1999 ns counts as 1, and 999 ns does not move the clock at
        // all.
        return support::wholeMicros(std::chrono::duration_cast<std::chrono::microseconds>(span));
    }
    transport::MonotonicMicros function() {
        // The function points back at this clock, so the clock has to outlive whatever holds it.
        return [this] { return now(); };
    }
};

// Jobs with due times, run by the test.
class ManualQueue : public CaptureQueue {
  public:
    explicit ManualQueue(ManualClock& clock) : clock_(clock) {}
    void post(std::function<void()> job) override { postAfter(std::chrono::microseconds::zero(), std::move(job)); }
    void postAfter(std::chrono::microseconds delay, std::function<void()> job) override {
        std::lock_guard lock(mutex_);
        // The due time is fixed when the job is posted: with the clock at 1000, a delay of 500
        // makes it due at 1500, however the clock moves later.
        jobs_.push_back({clock_.now() + support::wholeMicros(delay), std::move(job)});
    }
    // Runs every job due by now (also those that due jobs post), in due order.
    int runDue() {
        int ran = 0;
        // The queue and the clock are looked at afresh in each round, so a job may post more jobs
        // or advance the clock and have the newly due ones run in the same call. A job that keeps
        // posting itself without delay would keep this loop going.
        while (true) {
            std::function<void()> job;
            {
                std::lock_guard lock(mutex_);
                auto best = jobs_.end();
                for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
                    // The strict comparison leaves ties to the job posted first. Jobs due at 5, 3
                    // and 3 run as the first 3, the second 3, then 5.
                    if (it->due <= clock_.now() && (best == jobs_.end() || it->due < best->due)) best = it;
                }
                if (best == jobs_.end()) return ran;
                // Taken out of the queue before it runs, so that the lock can be let go: a job
                // that posts another one needs the same mutex, which cannot be locked twice by one
                // thread.
                job = std::move(best->job);
                jobs_.erase(best);
            }
            job();
            ++ran;
        }
    }
    // The earliest due time on the clock, not a delay; nothing when the queue is empty. A test can
    // advance by the difference to now and then call runDue().
    std::optional<std::uint64_t> nextDue() {
        std::lock_guard lock(mutex_);
        std::optional<std::uint64_t> due;
        for (const auto& j : jobs_) due = due ? std::min(*due, j.due) : j.due;
        return due;
    }
    std::size_t pending() {
        std::lock_guard lock(mutex_);
        return jobs_.size();
    }

  private:
    struct Job {
        std::uint64_t due;
        std::function<void()> job;
    };
    ManualClock& clock_;
    std::mutex mutex_;
    // Kept in posting order, not in due order; runDue() relies on that order for ties.
    std::deque<Job> jobs_;
};

// An encoder engine that answers each picture at once: a keyframe when forced, else a delta.
struct RecordingEngine {
    // Shared by the engine, the encoder maker and each session, because encoding may go on in a
    // thread other than the test's. The mutex guards all the fields.
    struct Log {
        std::mutex mutex;
        int sessions = 0;
        std::vector<protocol::VideoCodec> codecs;
        std::vector<std::pair<int, int>> sizes;
        std::vector<std::uint64_t> stamps;
        std::vector<bool> forced;
        // Codecs for which making an encoder throws, to test how the caller falls back.
        std::set<protocol::VideoCodec> refused;
        std::vector<std::shared_ptr<video::VideoEncoder>> encoders;
        // While set, the engine keeps every picture it is given until the test lets go.
        bool holding = false;
        std::condition_variable letGo;
    };
    struct Session : video::CompressionSession {
        explicit Session(std::shared_ptr<Log> log) : log(std::move(log)) {}
        std::int32_t encode(const video::PlanarPicture&, std::uint64_t stamp, bool force,
                            std::vector<video::CompressedPicture>& out) override {
            {
                std::unique_lock lock(log->mutex);
                // Waiting lets go of the mutex, so letGo() and the counters still work while a
                // picture is held. The stamp is noted after the wait, so encoded() does not count
                // a held picture yet.
                log->letGo.wait(lock, [this] { return !log->holding; });
                log->stamps.push_back(stamp);
                // Added under the same lock as the stamp, so entry i of `forced` belongs to entry
                // i of `stamps`.
                log->forced.push_back(force);
            }
            // The bytes are the same for each codec and size; only the fifth differs, by whether a
            // keyframe was forced.
            out.push_back(video::CompressedPicture{
                {0, 0, 0, 1, static_cast<std::uint8_t>(force ? 0x65 : 0x41), 0x80}, force, stamp});
            return 0;
        }
        video::SessionRateStatus setBitrate(std::int64_t) override { return {}; }
        // Nothing is left to hand out at the end, since encode() answers each picture before it
        // returns.
        void finish(std::vector<video::CompressedPicture>&) override {}
        std::shared_ptr<Log> log;
    };

    std::shared_ptr<Log> log = std::make_shared<Log>();

    CapturePipeline::MakeEncoder makeEncoder() {
        // The returned function holds the log itself and not the engine, so it stays usable after
        // the engine is gone.
        auto l = log;
        return [l](const video::VideoEncoderConfiguration& configuration, video::VideoEncoder::Output output) {
            {
                std::lock_guard lock(l->mutex);
                // Checked before anything is noted, so a refused codec shows up neither in
                // sessions() nor in `codecs`.
                if (l->refused.count(configuration.codec)) {
                    throw video::VideoEncoderError(video::VideoEncoderError::Kind::sessionCreationFailed, -12906);
                }
            }
            auto encoder = std::make_shared<video::VideoEncoder>(
                configuration, std::move(output), video::VideoEncoder::Tuning{},
                [l](const video::CompressionSettings&, std::int32_t&) { return std::make_unique<Session>(l); });
            std::lock_guard lock(l->mutex);
            // Counts encoders made, with codec, size and encoder added together: entry i of each
            // list describes the same encoder.
            l->sessions += 1;
            l->codecs.push_back(configuration.codec);
            l->sizes.emplace_back(configuration.width, configuration.height);
            l->encoders.push_back(encoder);
            return encoder;
        };
    }
    int sessions() {
        std::lock_guard lock(log->mutex);
        return log->sessions;
    }
    void hold() {
        std::lock_guard lock(log->mutex);
        // Encoding blocks in the thread that calls it, so a test has to call letGo() before it
        // waits for pictures to come out.
        log->holding = true;
    }
    void letGo() {
        {
            std::lock_guard lock(log->mutex);
            log->holding = false;
        }
        // Wakes all waiting sessions, since more than one encoder can be held. The lock is already
        // released, so they can go on at once.
        log->letGo.notify_all();
    }
    std::vector<bool> forced() {
        std::lock_guard lock(log->mutex);
        return log->forced;
    }
    std::size_t encoded() {
        std::lock_guard lock(log->mutex);
        return log->stamps.size();
    }
    std::vector<std::uint64_t> stamps() {
        std::lock_guard lock(log->mutex);
        return log->stamps;
    }
    // Waits until every picture handed to the newest encoder has come out.
    void flush() {
        // The encoder is picked under the lock but flushed without it: encode() takes the same
        // mutex, and holding it here would leave both sides waiting.
        std::shared_ptr<video::VideoEncoder> last;
        {
            std::lock_guard lock(log->mutex);
            if (!log->encoders.empty()) last = log->encoders.back();
        }
        if (last) last->flush();
    }
};

// A capture source of made-up displays whose streams the test feeds.
class SyntheticSource : public CaptureSource {
  public:
    // Works on the source's mutex and counters, so the source has to outlive its streams.
    class Stream : public CaptureStream {
      public:
        Stream(SyntheticSource& source, DisplayID display, CaptureStreamConfiguration configuration,
               std::weak_ptr<CaptureStreamOutput> output)
            : source(source), display(display), configuration(configuration), output(std::move(output)) {}
        void start() override {
            std::lock_guard lock(source.mutex);
            // Counts down the failures still to come: with 2, two starts throw and the third
            // succeeds. A failed start adds nothing to `starts` and leaves the stream not running.
            if (source.failStarts > 0) {
                source.failStarts -= 1;
                throw CaptureError(x11CaptureDomain, 1, "start failed");
            }
            isRunning = true;
            source.starts += 1;
        }
        void update(const CaptureStreamConfiguration& c) override {
            std::lock_guard lock(source.mutex);
            // The next picture delivered without a size of its own takes the new width and height.
            configuration = c;
            source.updates += 1;
        }
        void stop() override {
            std::lock_guard lock(source.mutex);
            isRunning = false;
            source.stops += 1;
        }
        // A picture of the configured size (or the given one).
        void deliver(std::uint64_t stamp, std::optional<std::pair<int, int>> size = std::nullopt) {
            // Whether the stream runs is not looked at, so a test can also deliver a late picture
            // after stop().
            auto picture = std::make_shared<CapturedPicture>();
            int w = size ? size->first : configuration.width;
            int h = size ? size->second : configuration.height;
            // Four bytes a pixel with no padding between rows: 1920 by 1080 takes 8,294,400 bytes
            // in rows of 7680.
            auto pixels = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(w * h * 4), 0x40);
            picture->buffer = video::PixelBuffer{w, h, w * 4, *pixels};
            // Shares ownership of the bytes, so they live as long as the picture does, beyond this
            // call.
            picture->keep = pixels;
            picture->configuredWidth = w;
            picture->configuredHeight = h;
            picture->presentationMicros = stamp;
            // Called without the source's mutex, so the output may update or stop the stream from
            // inside the callback. When the output is already gone, the picture is dropped.
            if (auto o = output.lock()) o->picture(*this, picture);
        }
        void interrupt(long code = 2) {
            // Reports the loss and no more: `isRunning` and `stops` change only when the stream's
            // own methods are called.
            if (auto o = output.lock()) o->stopped(*this, CaptureError(x11CaptureDomain, code, "gone"));
        }

        SyntheticSource& source;
        DisplayID display;
        CaptureStreamConfiguration configuration;
        std::weak_ptr<CaptureStreamOutput> output;
        bool isRunning = false;
    };

    std::vector<DisplayID> displays() override {
        // Runs before the lock is taken, so the function may use the source or wait without
        // blocking the streams.
        if (listing) return listing();
        std::lock_guard lock(mutex);
        return listed;
    }
    std::unique_ptr<CaptureStream> makeStream(DisplayID display, const CaptureStreamConfiguration& configuration,
                                              std::weak_ptr<CaptureStreamOutput> output) override {
        auto stream = std::make_unique<Stream>(*this, display, configuration, std::move(output));
        std::lock_guard lock(mutex);
        // The caller owns the stream and the list keeps a bare pointer that is not removed when
        // the stream goes. A pointer from here or from latest() is good only while that owner
        // keeps the stream.
        streams.push_back(stream.get());
        return stream;
    }
    bool isAllowed() override { return allowed; }

    Stream* latest() {
        std::lock_guard lock(mutex);
        return streams.empty() ? nullptr : streams.back();
    }

    std::mutex mutex;
    std::vector<DisplayID> listed{1};
    // When set, the displays listed instead of `listed`.
    std::function<std::vector<DisplayID>()> listing;
    std::vector<Stream*> streams;
    int failStarts = 0;
    int starts = 0;
    int updates = 0;
    int stops = 0;
    bool allowed = true;
};

class FakeInventory : public DisplayInventory {
  public:
    void noteRead() {
        // The read methods call this before they lock, so the hook may itself add, remove or
        // resize displays. That lets a test change the displays just before a read gets its
        // answer.
        if (onRead) onRead();
    }
    std::vector<MacDisplay> displays() override {
        noteRead();
        std::lock_guard lock(mutex);
        return list;
    }
    DisplayID mainDisplay() override {
        noteRead();
        std::lock_guard lock(mutex);
        for (const auto& d : list)
            if (d.isMain) return d.id;
        // Without a display marked as main the first one stands in, and an empty inventory gives
        // 0.
        return list.empty() ? 0 : list.front().id;
    }
    Rect bounds(DisplayID id) override {
        noteRead();
        std::lock_guard lock(mutex);
        for (const auto& d : list)
            if (d.id == id) return d.frame;
        // An unknown id gets an empty answer rather than an error, as when a display is unplugged
        // between two reads.
        return {};
    }
    video::DisplayPixelSize pixelSize(DisplayID id) override {
        noteRead();
        std::lock_guard lock(mutex);
        for (const auto& d : list)
            if (d.id == id) return {static_cast<std::int64_t>(d.frame.width), static_cast<std::int64_t>(d.frame.height)};
        return {};
    }
    bool isAsleep(DisplayID id) override {
        noteRead();
        std::lock_guard lock(mutex);
        return asleep.count(id) > 0;
    }
    bool isBuiltIn(DisplayID id) override {
        noteRead();
        std::lock_guard lock(mutex);
        return builtIn.count(id) > 0;
    }
    int backingScale() override {
        noteRead();
        return scale.load();
    }
    void add(MacDisplay d) {
        std::lock_guard lock(mutex);
        list.push_back(std::move(d));
    }
    void remove(DisplayID id) {
        std::lock_guard lock(mutex);
        // Entries in `asleep` and `builtIn` stay, so a display added again under the same id gets
        // those answers back.
        std::erase_if(list, [&](const MacDisplay& d) { return d.id == id; });
    }
    void resize(DisplayID id, double w, double h) {
        std::lock_guard lock(mutex);
        for (auto& d : list)
            if (d.id == id) d.frame.width = w, d.frame.height = h;
    }

    // Called at every read, on the reading thread; set it before the session reads and clear it after.
    std::function<void()> onRead;
    std::mutex mutex;
    std::vector<MacDisplay> list;
    std::set<DisplayID> asleep;
    std::set<DisplayID> builtIn;
    // Atomic because backingScale() reads it without the mutex.
    std::atomic<int> scale{video::VirtualDisplaySpec::standardBackingScale};
};

inline MacDisplay display(DisplayID id, double x, double y, double w, double h, bool isMain = false,
                          std::vector<std::uint8_t> key = {}, std::string name = {}) {
    MacDisplay d;
    d.id = id;
    d.frame = Rect{x, y, w, h};
    d.isMain = isMain;
    d.key = std::move(key);
    d.name = std::move(name);
    return d;
}

// The device-display service: shows a display of the next id in the inventory, or fails as scripted.
class FakeVirtualDisplays : public SessionVirtualDisplays {
  public:
    explicit FakeVirtualDisplays(FakeInventory& inventory) : inventory(inventory) {}
    asio::awaitable<Shown> show(video::VirtualDisplaySpec spec, Owner owner) override {
        // Noted before anything can fail, so `shows` counts attempts, including those that
        // `makesNothing` turns down.
        shows.push_back(spec);
        if (whileShowing) {
            // Making a display takes a while: whatever else was started meanwhile runs first.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            whileShowing();
        }
        if (makesNothing) co_return Shown{Shown::Kind::failed, 0, false};
        // Decided after the wait above, so a removal made meanwhile counts. The first show gives
        // id 100 and afresh true; a second gives 100 again with the new size and afresh false;
        // after a remove the next is 101 and afresh.
        bool afresh = !current;
        if (!current) {
            current = nextID++;
            // Placed at x 1920, directly to the right of a main display 1920 wide at the origin.
            inventory.add(display(*current, 1920, 0, spec.widthPixels(), spec.heightPixels()));
        } else {
            inventory.resize(*current, spec.widthPixels(), spec.heightPixels());
        }
        currentOwner = owner;
        co_return Shown{Shown::Kind::shown, *current, afresh};
    }
    asio::awaitable<void> remove(Owner) override {
        if (current) inventory.remove(*current);
        current.reset();
        // Counts calls, also those that find no display to remove.
        removes += 1;
        co_return;
    }
    asio::awaitable<void> release(Owner, std::set<std::string> devices) override {
        // Only notes the devices; the display stays in the inventory until remove().
        released = std::move(devices);
        if (onRelease) onRelease();
        co_return;
    }
    std::optional<DisplayID> displayID(Owner) override { return current; }

    FakeInventory& inventory;
    bool makesNothing = false;
    // Called while a display is being made.
    std::function<void()> whileShowing;
    std::optional<DisplayID> current;
    DisplayID nextID = 100;
    std::optional<Owner> currentOwner;
    std::vector<video::VirtualDisplaySpec> shows;
    int removes = 0;
    // Empty until release() is called, which tells no call apart from a call with an empty set.
    std::optional<std::set<std::string>> released;
    std::function<void()> onRelease;
};

// A member's connection with scripted answers that records what the session sends.
class ScriptedConnection : public MemberConnection {
  public:
    explicit ScriptedConnection(protocol::VideoCodecSet codecs = protocol::VideoCodecSet::h264,
                                std::uint16_t maxFPS = 60) {
        caps = protocol::Capabilities{codecs, maxFPS};
    }
    bool hasDiscardedInput() const override { return discarded; }
    asio::awaitable<std::optional<protocol::Capabilities>> capabilities() override {
        if (onCapabilities) onCapabilities();
        // Goes back through the executor first, so other queued work runs in between, as it would
        // with a real answer. `caps` is read afterwards and may have been changed by then.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        co_return caps;
    }
    asio::awaitable<std::optional<protocol::PeerCapabilities>> peerCapabilities() override { co_return peer; }
    asio::awaitable<void> send(protocol::Message message) override {
        // The copy keeps the timer alive while this send waits, even after release() has cleared
        // `stall`.
        if (auto gate = stall) {
            // A slow device: the send waits until the test lets go.
            try {
                co_await gate->async_wait(asio::use_awaitable);
            } catch (...) {
            }
        }
        sent.push_back(std::move(message));
        co_return;
    }
    // Lets every stalled send go on.
    void release() {
        // `stall` is emptied before the cancel, so sends made from then on do not wait. One cancel
        // frees every send waiting on that timer.
        if (auto gate = std::exchange(stall, nullptr)) gate->cancel();
    }
    template <class T>
    std::vector<T> sentOf() const {
        std::vector<T> out;
        for (const auto& m : sent)
            if (const auto* t = m.template as<T>()) out.push_back(*t);
        return out;
    }
    asio::awaitable<void> close(protocol::Disconnect::Reason reason) override {
        closed.push_back(reason);
        // From here on hasDiscardedInput() answers true, as for a connection that has ended.
        discarded = true;
        co_return;
    }
    asio::awaitable<bool> isVideoReady() override {
        ++questions;
        if (onVideoReady) onVideoReady();
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        co_return videoReady;
    }
    asio::awaitable<video::FrameAnswer> offerFrame(video::EncodedFrame frame, bool takesDelta) override {
        // Counted before readiness is known, and apart from `questions`, so a test can tell frames
        // offered from frames kept in `frames`.
        ++offers;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        video::FrameAnswer answer;
        answer.isVideoReady = videoReady;
        if (!videoReady) co_return answer;
        // A keyframe is kept in any case, a delta only when the caller says it is taken. A delta
        // with takesDelta false leaves isSent and isAdmitted unset, yet the answer still carries
        // the keyframe wish and the bitrate.
        if (takesDelta || frame.isKeyframe) {
            frames.push_back(std::move(frame));
            answer.isSent = answer.isAdmitted = true;
        }
        // The wish is not cleared by a keyframe that arrives; the test resets it.
        answer.needsKeyframe = wantsKeyframe;
        answer.encoderBitrate = bitrate;
        co_return answer;
    }
    asio::awaitable<bool> needsKeyframe() override {
        ++questions;
        co_return wantsKeyframe;
    }
    asio::awaitable<std::int64_t> encoderBitrate() override {
        ++questions;
        co_return bitrate;
    }
    asio::awaitable<void> setVideoPicture(int width, int height, int fps) override {
        pictures.push_back({width, height, fps});
        co_return;
    }
    asio::awaitable<int> videoFrameRate(std::optional<double>) override { co_return frameRate; }
    asio::awaitable<bool> listsDisplays() override { co_return lists; }
    asio::awaitable<bool> sendDisplayList(protocol::DisplayList list) override {
        if (!lists) co_return false;
        displayLists.push_back(std::move(list));
        co_return true;
    }
    asio::awaitable<bool> hasAskedForSound() override { co_return asksForSound; }
    asio::awaitable<bool> keepsMacPlaying() override { co_return keepsPlaying; }
    asio::awaitable<bool> sendSound(video::EncodedSound sound) override {
        if (!asksForSound) co_return false;
        sounds.push_back(std::move(sound));
        co_return true;
    }
    asio::awaitable<void> sendSoundStatus(bool isMacQuiet, bool isMacPlaying) override {
        std::pair<bool, bool> status{isMacQuiet, isMacPlaying};
        // Compared with the last status only: (true, false), (false, false), (true, false) are
        // kept as three entries, while the same pair twice in a row is kept once.
        if (soundStatuses.empty() || soundStatuses.back() != status) soundStatuses.push_back(status);
        co_return;
    }
    asio::awaitable<std::optional<protocol::Message>> nextMessage() override {
        // The local copy lives in the coroutine for as long as it waits for a message.
        auto stream = inbox;
        co_return co_await stream.asyncNext(asio::use_awaitable);
    }
    asio::awaitable<bool> isReplaced(transport::DeviceID) override { co_return replaced; }

    std::vector<protocol::DisplayConfigured> configured() const {
        std::vector<protocol::DisplayConfigured> out;
        for (const auto& m : sent)
            if (const auto* c = m.as<protocol::DisplayConfigured>()) out.push_back(*c);
        return out;
    }

    std::optional<protocol::Capabilities> caps;
    std::optional<protocol::PeerCapabilities> peer;
    bool discarded = false;
    bool videoReady = false;
    bool wantsKeyframe = false;
    std::int64_t bitrate = 6'000'000;
    int frameRate = 60;
    bool lists = false;
    bool asksForSound = false;
    bool keepsPlaying = false;
    std::vector<video::EncodedSound> sounds;
    // Each status told, as (quiet, playing); a repeat is not told again.
    std::vector<std::pair<bool, bool>> soundStatuses;
    // Frames offered, and questions asked about the video (readiness, keyframe need, bitrate).
    int offers = 0;
    int questions = 0;
    std::function<void()> onVideoReady;
    std::function<void()> onCapabilities;
    std::shared_ptr<asio::steady_timer> stall;
    support::EventStream<protocol::Message> inbox;
    bool replaced = false;
    std::vector<protocol::Message> sent;
    std::vector<protocol::Disconnect::Reason> closed;
    std::vector<video::EncodedFrame> frames;
    std::vector<std::array<int, 3>> pictures;
    std::vector<protocol::DisplayList> displayLists;
};

class NullPoster : public hostinput::InputEventPosting {
  public:
    // Notes the position of each mouse event, presses and releases included, not just of moves.
    void postMouse(hostinput::MouseEventType, int, hostinput::Point at, int, std::uint32_t) override { moves.push_back(at); }
    void postScroll(std::int32_t, std::int32_t, hostinput::Point, int, int, std::uint32_t) override {}
    void postKey(std::uint16_t code, bool down, std::uint32_t, bool) override { keys.emplace_back(code, down); }
    void postText(const std::u16string&) override {}
    std::optional<hostinput::Point> cursorLocation() override { return std::nullopt; }
    std::vector<hostinput::Point> moves;
    std::vector<std::pair<std::uint16_t, bool>> keys;
};

// A clipboard in memory: contents by MIME type and a change count.
class MemoryPasteboard : public hostinput::HostPasteboard {
  public:
    std::int64_t changeCount() override { return count; }
    int accessBehavior() override { return alwaysAllow; }
    std::vector<std::string> typeNames() override {
        std::vector<std::string> names;
        for (const auto& [type, value] : contents) names.push_back(type);
        return names;
    }
    std::optional<std::string> text() override { return data("text/plain"); }
    std::optional<std::string> data(const std::string& type) override {
        auto it = contents.find(type);
        return it == contents.end() ? std::nullopt : std::optional(it->second);
    }
    void clear() override {
        // Drops every type and counts as a change of its own, so clear() followed by writeText()
        // raises the count by 2.
        contents.clear();
        ++count;
    }
    void writeText(const std::string& text, bool secret) override {
        contents["text/plain"] = text;
        // The mark is one more type beside the text. Writing leaves other types in place, so a
        // mark from an earlier secret stays until clear() or copy().
        if (secret) contents[passwordManagerHint] = "secret";
        ++count;
    }
    // Another program copies text.
    void copy(const std::string& text) {
        // Replaces everything, so no secret mark is left on text from another program.
        contents = {{"text/plain", text}};
        ++count;
    }

    std::int64_t count = 1;
    std::map<std::string, std::string> contents;
};

// Lines of the "capture" and "session" categories written while `body` runs.
inline std::vector<std::string> loggedLines(const std::function<void()>& body) {
    auto lines = std::make_shared<std::vector<std::string>>();
    // The handler shares ownership of the list and the mutex, since lines can come from other
    // threads and the handler must not depend on this function's locals.
    auto mutex = std::make_shared<std::mutex>();
    support::captureLogLines([lines, mutex](support::LogLevel, std::string_view category, std::string_view line) {
        if (category == "capture" || category == "session") {
            std::lock_guard lock(*mutex);
            lines->emplace_back(line);
        }
    });
    body();
    // Takes the handler off altogether instead of putting an earlier one back, so these calls
    // cannot be nested.
    support::captureLogLines(nullptr);
    return *lines;
}

// Lines of one category written while `body` runs.
inline std::vector<std::string> loggedLinesOf(std::string category, const std::function<void()>& body) {
    auto lines = std::make_shared<std::vector<std::string>>();
    auto mutex = std::make_shared<std::mutex>();
    // The category is captured by value because the handler keeps its own copy to compare with.
    support::captureLogLines([lines, mutex, category](support::LogLevel, std::string_view c, std::string_view line) {
        if (c == category) {
            std::lock_guard lock(*mutex);
            lines->emplace_back(line);
        }
    });
    body();
    support::captureLogLines(nullptr);
    return *lines;
}

inline bool hasLine(const std::vector<std::string>& lines, std::string_view text) {
    // Finds the text anywhere within a line, so a part of the message is enough.
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// Runs a coroutine on the strand to its end, driving the context.
// (the future's result arrives from asio's own thread, so an idle context waits a moment for it).
template <class T>
T runOn(asio::io_context& context, const asio::strand<asio::any_io_executor>& strand, asio::awaitable<T> body) {
    auto future = asio::co_spawn(strand, std::move(body), asio::use_future);
    // A context that has run out of work counts as stopped, and poll() would then return without
    // running anything.
    context.restart();
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        // Nothing was ready: wait a millisecond for work or a result from another thread, then
        // restart, as the empty poll may have stopped the context. There is no time limit, so the
        // coroutine has to come to an end.
        if (context.poll() == 0) {
            future.wait_for(std::chrono::milliseconds(1));
            context.restart();
        }
    }
    // Throws here whatever the coroutine threw, so a failure reaches the test.
    return future.get();
}

// Runs the context's work until the condition holds, for work that waits on other threads; false when it does
// not within the limit.
template <class Condition>
bool runUntil(asio::io_context& context, Condition condition,
              std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return velmor::testing::runUntil(context, std::move(condition), limit, std::chrono::milliseconds(20));
}

// The session platform every rig starts from: its displays, its device-display service, its pipeline and clock.
inline StreamSession::Platform sessionPlatform(std::shared_ptr<DisplayInventory> inventory,
                                               std::shared_ptr<SessionVirtualDisplays> virtuals,
                                               std::shared_ptr<CapturePipeline> pipeline, transport::MonotonicMicros now) {
    StreamSession::Platform p;
    p.inventory = std::move(inventory);
    p.virtualDisplay = std::move(virtuals);
    p.pipeline = std::move(pipeline);
    p.now = std::move(now);
    // The fakes answer at once: their reads run in place, in the order the test drives the loop.
    p.runBlocking = [](std::function<void()> work) -> asio::awaitable<void> {
        work();
        co_return;
    };
    return p;
}

// Joins a scripted device to the session; its input goes to `poster`, timed by `now`.
inline std::pair<std::shared_ptr<ScriptedConnection>, std::shared_ptr<SessionMember>> joinScripted(
    StreamSession& session, const std::shared_ptr<NullPoster>& poster, protocol::VideoCodecSet codecs,
    std::uint16_t maxFPS, transport::MonotonicMicros now = transport::TransportClock::monotonicMicros) {
    auto connection = std::make_shared<ScriptedConnection>(codecs, maxFPS);
    // Each device gets its own injector, while the poster may be shared, so the input of several
    // devices can land in one list.
    auto injector = std::make_shared<hostinput::InputInjector>(hostinput::DisplayMapping{}, poster, std::move(now));
    // The connection returned is the one the session was given: changing its fields scripts the
    // session's next answers.
    return {connection, session.addMember(connection, injector, std::nullopt)};
}

}  // namespace velmor::hoststreaming::testing
