/*
 * Records the desktop's sound from PulseAudio and turns it into encoded packets. Read callbacks on
 * the server's main loop copy fragments from the record stream that currently counts and post them
 * to the strand, where they are checked, encoded and pushed to the packet stream. Opening, waiting
 * and closing run off that loop and take the server's lock, which guards the stream list; a
 * separate mutex guards the flags and times that `signal()` reads. A listener reopens the streams
 * when the default output or the connection changes.
 */
#include "apps/host/sound/sound_capture.hpp"

#include <chrono>
#include <cstring>
#include <stdexcept>

#include <asio/post.hpp>
#include <pulse/pulseaudio.h>

#include "kit/support/blocking_pool.hpp"
#include "kit/support/clocks.hpp"
#include "kit/support/whole_micros.hpp"
#include "kit/video/sound/sound_capture.hpp"
#include "kit/support/error.hpp"

namespace velmor::hostsound {

using video::sound::SoundSignal;

namespace {

// The capture's signal is known while a buffer came within this span, and present while one with sound did
// within the shorter one.
constexpr std::chrono::microseconds signalKnownWithin = std::chrono::seconds(1);
constexpr std::chrono::microseconds signalPresentWithin = std::chrono::milliseconds(300);

}  // namespace

// The userdata of both stream callbacks. It is held by unique_ptr so its address stays the same
// when `streams_` grows, and it must outlive the callbacks: they are cleared before a record is
// freed.
struct SoundCapture::RecordStream {
    SoundCapture* owner = nullptr;
    Role role = Role::monitor;
    pa_stream* stream = nullptr;
    std::string source;
};

std::shared_ptr<SoundCapture> SoundCapture::make(asio::any_io_executor executor,
                                                 std::shared_ptr<PulseConnection> connection,
                                                 std::shared_ptr<PulseSoundOutputs> outputs, MakePipeline makePipeline,
                                                 NowMicros nowMicros) {
    auto capture = std::make_shared<SoundCapture>(std::move(executor), std::move(connection), std::move(outputs),
                                                  std::move(makePipeline), std::move(nowMicros));
    // Done here and not in the constructor, because weak_from_this() gives an empty pointer until
    // a shared_ptr owns the object.
    capture->followDefaultOutput();
    return capture;
}

SoundCapture::SoundCapture(asio::any_io_executor executor, std::shared_ptr<PulseConnection> connection,
                           std::shared_ptr<PulseSoundOutputs> outputs, MakePipeline makePipeline, NowMicros nowMicros)
    : strand_(asio::make_strand(std::move(executor))),
      connection_(std::move(connection)),
      outputs_(std::move(outputs)),
      makePipeline_(makePipeline ? std::move(makePipeline) : MakePipeline([] {
          return std::make_unique<video::sound::SoundEncodingPipeline>(bitrate);
      })),
      nowMicros_(nowMicros ? std::move(nowMicros) : NowMicros(&support::uptimeMicros)),
      packets_(support::Buffering::newest(keptPackets)) {}

SoundCapture::~SoundCapture() {
    connection_->unlisten(listener_);
    // The records point back at this object with a raw pointer, so the streams are closed before
    // the members go.
    closeAll();
    packets_.finish();
}

void SoundCapture::followDefaultOutput() {
    std::weak_ptr<SoundCapture> weak = weak_from_this();
    listener_ = connection_->listen([weak](const PulseEvent& event) {
        if (event.facility != PulseEvent::Facility::server && event.facility != PulseEvent::Facility::connection) {
            return;
        }
        auto self = weak.lock();
        if (!self) {
            return;
        }
        bool wanted = false;
        std::string monitor;
        {
            // Copied out in a scope of its own, so the lock is given up before the server is
            // queried below.
            PulseConnection::Lock lock(self->connection_->mainloop());
            wanted = self->isWanted_;
            monitor = self->monitorSource_;
        }
        if (!wanted) {
            return;
        }
        auto name = self->connection_->defaultSinkName();
        auto sink = name ? self->connection_->sink(*name) : std::nullopt;
        const bool lost = event.facility == PulseEvent::Facility::connection;
        // A server event counts only when the default sink's monitor differs from the recorded
        // one; other server changes, or no sink to be found, leave the running streams alone. A
        // connection event always goes on, even when the monitor has the same name, since the
        // streams belong to the old connection.
        if (!lost && (!sink || sink->monitorSource == monitor)) {
            return;
        }
        // Another default output, or a new connection: record from what is current now.
        try {
            // Also clears `isWanted_` and `monitorSource_`, which is why the wish is set again
            // once the streams are open.
            self->closeAll();
            if (sink) {
                self->open(Role::monitor, sink->monitorSource);
            }
            if (PulseQuietSink::ensure(*self->connection_)) {
                self->open(Role::quiet, PulseQuietSink::monitor);
            }
            PulseConnection::Lock lock(self->connection_->mainloop());
            self->isWanted_ = true;
        } catch (const std::exception& e) {
            self->log_.warning("sound: capture could not follow the new output: {}", e.what());
        }
        self->reset();
    });
}

bool SoundCapture::isAttached() const {
    PulseConnection::Lock lock(connection_->mainloop());
    return isWanted_ && !streams_.empty();
}

void SoundCapture::open(Role role, const std::string& source) {
    if (!connection_->connect()) {
        throw support::Error("the sound server cannot be reached");
    }
    PulseConnection::Lock lock(connection_->mainloop());
    pa_context* context = connection_->context();
    if (context == nullptr) {
        throw support::Error("the sound server cannot be reached");
    }
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48'000, 2};
    pa_stream* stream = pa_stream_new(context, role == Role::quiet ? "quiet monitor" : "monitor", &spec, nullptr);
    if (stream == nullptr) {
        throw support::Error("a record stream cannot be made");
    }
    auto record = std::make_unique<RecordStream>();
    record->owner = this;
    record->role = role;
    record->stream = stream;
    record->source = source;
    // Set before connecting, since the wait below depends on the state callback to wake it.
    pa_stream_set_state_callback(stream, &SoundCapture::onStreamState, record.get());
    pa_stream_set_read_callback(stream, &SoundCapture::onRead, record.get());
    pa_buffer_attr attributes{};
    // The largest value asks the server for its default. Only the fragment size is chosen: 960
    // frames of 2 floats are 7680 bytes, and 960 / 48000 s is 20 ms.
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = static_cast<std::uint32_t>(-1);
    attributes.prebuf = static_cast<std::uint32_t>(-1);
    attributes.minreq = static_cast<std::uint32_t>(-1);
    attributes.fragsize = 960 * 2 * sizeof(float);  // 20 ms
    // The first flag lets the server adjust the source's latency to the fragment size. The timing
    // flags keep timing data fresh and interpolate between updates, which pa_stream_get_latency in
    // onRead relies on.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                                      PA_STREAM_INTERPOLATE_TIMING);
    bool ready = false;
    if (pa_stream_connect_record(stream, source.c_str(), &attributes, flags) == 0) {
        // Ends on ready, on failure or at the time limit. The state is read again afterwards,
        // because a timeout leaves the stream still connecting.
        connection_->waitLocked(
            [&] {
                const auto state = pa_stream_get_state(stream);
                return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
            },
            connection_->timeLimit());
        ready = pa_stream_get_state(stream) == PA_STREAM_READY;
    }
    if (!ready) {
        // The callbacks go first: `record` is freed when the throw unwinds, and a late callback
        // would use it afterwards.
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        throw support::Error("cannot record from " + source);
    }
    // Only the desktop monitor is remembered, as this is what the listener compares with the new
    // default output.
    if (role == Role::monitor) {
        monitorSource_ = source;
    }
    streams_.push_back(std::move(record));
}

// Safe to repeat: with no streams open it only clears the state. Each stream loses its callbacks
// before its reference, and the records they point to are freed last, all under one hold of the
// lock.
void SoundCapture::closeAll() {
    PulseConnection::Lock lock(connection_->mainloop());
    for (auto& record : streams_) {
        pa_stream_set_state_callback(record->stream, nullptr, nullptr);
        pa_stream_set_read_callback(record->stream, nullptr, nullptr);
        pa_stream_disconnect(record->stream);
        pa_stream_unref(record->stream);
    }
    streams_.clear();
    monitorSource_.clear();
    isWanted_ = false;
}

void SoundCapture::onStreamState(pa_stream*, void* userdata) {
    // Wakes the wait in open(), which then looks at the stream's new state.
    static_cast<RecordStream*>(userdata)->owner->connection_->signal();
}

void SoundCapture::onRead(pa_stream* stream, std::size_t, void* userdata) {
    auto* record = static_cast<RecordStream*>(userdata);
    SoundCapture* self = record->owner;
    while (pa_stream_readable_size(stream) > 0) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        // Zero bytes means the buffer is empty, and nothing may be dropped then. Null data with a
        // size is a hole in the recording: it is not delivered but must still be dropped below, or
        // the loop would meet it again.
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) {
            return;
        }
        // Chosen anew for each fragment, so a diversion takes effect at the next one. The other
        // stream is still read and dropped, which keeps old sound from piling up in it.
        const Role chosen = self->outputs_ && self->outputs_->isDiverting() ? Role::quiet : Role::monitor;
        if (data != nullptr && record->role == chosen) {
            pa_usec_t latency = 0;
            int negative = 0;
            if (pa_stream_get_latency(stream, &latency, &negative) < 0 || negative != 0) {
                latency = 0;
            }
            const std::uint64_t arrival = self->nowMicros_();
            // Copied because the server's memory is valid only until the drop. A full 20 ms
            // fragment of 7680 bytes gives 1920 floats.
            std::vector<float> samples(bytes / sizeof(float));
            std::memcpy(samples.data(), data, samples.size() * sizeof(float));
            // With arrival at 5,000,000 and a latency of 20,000 the capture time is 4,980,000. A
            // latency beyond the arrival time gives 0 instead of wrapping around.
            self->deliver(std::move(samples), arrival > latency ? arrival - latency : 0);
        }
        pa_stream_drop(stream);
    }
}

asio::awaitable<void> SoundCapture::attach(bool isWanted) {
    auto self = shared_from_this();
    auto work = [self, isWanted] {
        // Runs for either wish, so attaching twice replaces the streams and never doubles them.
        self->closeAll();
        if (!isWanted) {
            return;
        }
        auto name = self->connection_->defaultSinkName();
        auto sink = name ? self->connection_->sink(*name) : std::nullopt;
        if (!sink) {
            throw support::Error("this computer has no sound output");
        }
        // Loaded at the first wish for sound, so that a later quiet switches between two running streams.
        if (!PulseQuietSink::ensure(*self->connection_)) {
            throw support::Error("the private quiet output cannot be made");
        }
        try {
            self->open(Role::monitor, sink->monitorSource);
            self->open(Role::quiet, PulseQuietSink::monitor);
        } catch (...) {  // closes what was opened on any failure and passes the failure on
            self->closeAll();
            throw;
        }
        PulseConnection::Lock lock(self->connection_->mainloop());
        self->isWanted_ = true;
    };
    // Opening a stream waits for the server, so the work goes to the blocking pool; `self` in the
    // closure keeps the capture alive until it ends.
    co_await support::runBlocking(std::move(work));
    reset();
}

void SoundCapture::setSending(bool isSending) {
    {
        std::lock_guard guard(mutex_);
        // Setting the same value again must not start a new time line.
        if (isSending_ == isSending) {
            return;
        }
        isSending_ = isSending;
    }
    reset();
}

void SoundCapture::reset() {
    // Posted to the strand so that blocks delivered earlier are handled before the times and the
    // pipeline are reset, and later ones after.
    asio::post(strand_, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        {
            std::lock_guard guard(self->mutex_);
            self->lastPresentAtMicros_.reset();
            self->lastBufferAtMicros_.reset();
        }
        if (self->pipeline_) {
            self->pipeline_->reset();
        }
    });
}

std::optional<SoundSignal> SoundCapture::signal() { return signal(nowMicros_()); }

std::optional<SoundSignal> SoundCapture::signal(std::uint64_t now) {
    std::lock_guard guard(mutex_);
    // For a buffer at 10,000,000 the signal is known up to 10,999,999 and none from 11,000,000. A
    // `now` before the buffer also gives none, which keeps the unsigned subtraction from wrapping.
    if (!lastBufferAtMicros_ || now < *lastBufferAtMicros_ ||
        now - *lastBufferAtMicros_ >= support::wholeMicros(signalKnownWithin)) {
        return std::nullopt;
    }
    // Sound last heard at 10,000,000 reads present up to 10,299,999 and silent from 10,300,000, as
    // long as buffers keep coming.
    if (lastPresentAtMicros_ && *lastPresentAtMicros_ <= now &&
        now - *lastPresentAtMicros_ < support::wholeMicros(signalPresentWithin)) {
        return SoundSignal::present;
    }
    return SoundSignal::silent;
}

void SoundCapture::deliver(std::vector<float> samples, std::uint64_t captureMicros) {
    asio::post(strand_, [weak = weak_from_this(), samples = std::move(samples), captureMicros]() mutable {
        if (auto self = weak.lock()) {
            self->onBlock(std::move(samples), captureMicros);
        }
    });
}

// Makes the encoder at the first block that needs it; strand only. A maker that throws and one
// that returns null count alike, and the failure is kept, so it is logged once and not tried
// again.
video::sound::SoundEncodingPipeline* SoundCapture::pipeline() {
    if (pipeline_) {
        return pipeline_.get();
    }
    {
        std::lock_guard guard(mutex_);
        if (hasFailed_) {
            return nullptr;
        }
    }
    try {
        pipeline_ = makePipeline_();
    } catch (const std::exception&) {
        pipeline_.reset();
    }
    if (!pipeline_) {
        std::lock_guard guard(mutex_);
        hasFailed_ = true;
        log_.error("no sound encoder on this computer; sound is not sent");
        return nullptr;
    }
    return pipeline_.get();
}

void SoundCapture::onBlock(std::vector<float> samples, std::uint64_t captureMicros) {
    {
        std::lock_guard guard(mutex_);
        if (!isSending_) {
            return;
        }
    }
    video::sound::CapturedSoundBuffer buffer;
    buffer.format = video::sound::CapturedSoundBuffer::Format{};
    buffer.frames = static_cast<std::int64_t>(samples.size() / 2);
    // A view into `samples`, which therefore has to live until the buffer has been read.
    buffer.buffers.push_back(std::as_bytes(std::span<const float>(samples)));
    buffer.presentationSeconds = static_cast<double>(captureMicros) / 1'000'000.0;
    auto interleaved = video::sound::SoundSampleReader::interleaved(buffer);
    if (!interleaved) {
        return;
    }
    const std::uint64_t now = nowMicros_();
    const std::uint64_t capture = video::sound::SoundSampleReader::captureMicros(buffer, now);
    auto* encoder = pipeline();
    if (encoder == nullptr) {
        return;
    }
    // Encoded without the mutex, so `signal()` callers do not wait for the encoder. The pipeline's
    // signal is read after the append so that it takes in this block.
    auto encoded = encoder->append(*interleaved, capture);
    {
        std::lock_guard guard(mutex_);
        lastBufferAtMicros_ = now;
        if (encoder->signal() == SoundSignal::present) {
            lastPresentAtMicros_ = now;
        }
    }
    for (auto& packet : encoded) {
        packets_.push(std::move(packet));
    }
}

}  // namespace velmor::hostsound
