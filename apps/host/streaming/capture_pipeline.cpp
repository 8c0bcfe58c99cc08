/*
 * Installs an encoder for the settings, then a capture stream whose pictures feed it. Each picture
 * goes to the core, which answers with a step: encode now, look again later, or nothing. The
 * encoder's output returns through deliver, tagged with the generation it was installed under.
 * Calls that touch an encoder or stream let the core decide under the mutex, release it, and only
 * then act on the answer. Encoder callbacks and delayed jobs hold weak references, so late ones do
 * nothing once the pipeline is gone.
 */
#include "apps/host/streaming/capture_pipeline.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "apps/host/display/capture_display_choice.hpp"
#include "kit/support/error.hpp"
#include "kit/support/sleep.hpp"
#include "kit/support/whole_micros.hpp"

namespace velmor::hoststreaming {

using namespace std::chrono_literals;

// The pipeline has to be owned by a shared_ptr, because apply, prepareEncoder and stop call
// shared_from_this.
std::shared_ptr<CapturePipeline> CapturePipeline::make(Platform platform) {
    return std::make_shared<CapturePipeline>(std::move(platform));
}

// Fills in what the platform leaves empty. The source gets no default and apply uses it unchecked,
// so the caller must supply it; attachSound and finishSound may stay empty and are tested before
// use.
CapturePipeline::CapturePipeline(Platform platform) : platform_(std::move(platform)) {
    if (!platform_.queue) {
        platform_.queue = makeThreadCaptureQueue();
    }
    if (!platform_.makeEncoder) {
        platform_.makeEncoder = [](const video::VideoEncoderConfiguration& configuration,
                                   video::VideoEncoder::Output output) {
            return std::make_shared<video::VideoEncoder>(configuration, std::move(output), liveEncoderTuning());
        };
    }
    if (!platform_.now) {
        platform_.now = [] { return transport::TransportClock::monotonicMicros(); };
    }
    if (!platform_.runBlocking) platform_.runBlocking = support::sharedRunBlocking();
    if (!platform_.sleep) {
        // A sleep that fails with a system_error counts as finished, so update's waiting loop just
        // takes its next turn sooner.
        platform_.sleep = [](std::chrono::nanoseconds span) -> asio::awaitable<void> {
            try {
                co_await support::sleepContinuous(span);
            } catch (const std::system_error&) {
            }
        };
    }
}

// Does the teardown of stop without awaiting, so it may block the thread that drops the last
// reference. Either part may be missing, hence the tests.
CapturePipeline::~CapturePipeline() {
    CaptureCore::Parts parts;
    {
        support::MutexLock lock(mutex_);
        parts = core_.stop();
    }
    if (parts.encoder) parts.encoder->invalidate();
    if (parts.stream) parts.stream->stop();
    frames_.finish();
    interruptions_.finish();
}

// A rate of 0 or below becomes 1; the size is passed on as given.
CaptureStreamConfiguration CapturePipeline::streamConfiguration(const CaptureSettings& settings) {
    CaptureStreamConfiguration c;
    c.width = settings.width;
    c.height = settings.height;
    c.framesPerSecond = std::max(1, settings.framesPerSecond);
    c.showsCursor = settings.showsCursor;
    c.queueDepth = 6;
    return c;
}

// The running stream is kept only if the same display was asked for, sound is unchanged and no
// rebuild is wanted. The test uses the asked display, not the captured one, so a stream that ended
// up on another display still counts as matching when the request is repeated. A stop that arrives
// during the awaits is noticed when the encoder is installed, at adoption, or after the start, and
// each time ends in an exception of kind stopped.
asio::awaitable<DisplayID> CapturePipeline::apply(CaptureSettings settings, DisplayID asked, bool rebuild,
                                                 bool onlyThisDisplay) {
    // Keeps the pipeline alive across the awaits. The blocking jobs below capture locals by
    // reference, which works because each job is awaited before the coroutine goes on.
    auto self = shared_from_this();
    std::uint64_t generation = 0;
    co_await platform_.runBlocking([&] { generation = installEncoder(settings); });
    auto configuration = streamConfiguration(settings);

    CaptureCore::Running running;
    {
        support::MutexLock lock(mutex_);
        running = core_.running();
    }
    const auto& pair = running.displays;
    if (running.stream && pair && pair->asked == asked && !rebuild &&
        settings.capturesSound == running.capturesSound) {
        // False means no picture arrived at the new size. Control then falls through to replace
        // the stream, keeping the encoder and generation installed above.
        if (co_await update(running.stream, configuration, generation)) {
            co_return pair->captured;
        }
    }
    // The old stream is forgotten, then stopped, before its successor is made, so this call does
    // not run both at once. If no display can be chosen afterwards, the old capture is already
    // gone.
    if (auto stream = std::move(running.stream)) {
        {
            support::MutexLock lock(mutex_);
            core_.forget(stream, true);
        }
        co_await platform_.runBlocking([&] { stream->stop(); });
    }

    std::vector<DisplayID> listed;
    co_await platform_.runBlocking([&] { listed = platform_.source->displays(); });
    auto chosen = hostdisplay::CaptureDisplayChoice::display(asked, listed, onlyThisDisplay);
    if (!chosen) {
        throw CapturePipelineError(CapturePipelineError::Kind::noDisplay);
    }
    std::shared_ptr<CaptureStream> stream;
    co_await platform_.runBlocking([&] {
        // The stream gets a weak reference because the core holds the stream; a strong one would
        // form a cycle that keeps both alive.
        stream = platform_.source->makeStream(*chosen, configuration, std::weak_ptr<CaptureStreamOutput>(self));
    });
    if (platform_.attachSound) {
        co_await platform_.attachSound(settings.capturesSound);
    }
    bool adopted = false;
    {
        // Adoption comes before the start, since the stream's thread may deliver pictures before
        // start returns and the core has to know the stream by then. A refused stream is dropped
        // without being started.
        support::MutexLock lock(mutex_);
        adopted = core_.adopt(stream, {asked, *chosen}, settings.capturesSound, generation);
    }
    if (!adopted) throw CapturePipelineError(CapturePipelineError::Kind::stopped);
    try {
        co_await platform_.runBlocking([&] { stream->start(); });
    } catch (...) {  // forgets the stream on any failure and passes the failure on
        support::MutexLock lock(mutex_);
        core_.forget(stream, false);
        throw;
    }
    // A stop may have run while start was blocking and reached the stream before it was running.
    // Checking again keeps such a stream from capturing on after the pipeline has ended.
    bool isStopped = false;
    {
        support::MutexLock lock(mutex_);
        isStopped = core_.isStopped();
    }
    if (isStopped) {
        co_await platform_.runBlocking([&] { stream->stop(); });
        throw CapturePipelineError(CapturePipelineError::Kind::stopped);
    }
    co_return *chosen;
}

// Compares what an encoder is built from. The bitrate is left out because installEncoder sets it
// on a prepared encoder. Rates are compared after raising them to 1, so 0 and 1 ask for the same
// encoder.
bool CapturePipeline::sameEncoder(const CaptureSettings& a, const CaptureSettings& b) {
    return a.width == b.width && a.height == b.height && a.codec == b.codec && a.fallbackCodec == b.fallbackCodec &&
           std::max(1, a.framesPerSecond) == std::max(1, b.framesPerSecond);
}

asio::awaitable<void> CapturePipeline::prepareEncoder(CaptureSettings settings) {
    auto self = shared_from_this();
    auto preparation = std::make_shared<Preparation>();
    preparation->settings = settings;
    std::int64_t bitrate = 0;
    {
        support::MutexLock lock(mutex_);
        if (core_.isStopped()) co_return;
        bitrate = core_.bitrate();
        // Published before the encoder exists, so an apply that begins meanwhile finds it and
        // waits for it instead of making a second one. A later prepareEncoder call replaces an
        // entry not yet taken.
        preparation_ = preparation;
    }
    co_await platform_.runBlocking([&] {
        std::shared_ptr<video::VideoEncoder> encoder;
        try {
            encoder = makeEncoder(settings, bitrate, preparation->generation);
        } catch (const std::exception&) {
            // The apply makes the encoder again and meets the failure itself.
        }
        {
            std::lock_guard lock(preparation->mutex);
            // After a failure the encoder is null but isDone is still set; otherwise
            // installEncoder would wait forever.
            preparation->encoder = std::move(encoder);
            preparation->isDone = true;
        }
        preparation->made.notify_all();
    });
}

// Builds an encoder whose output reads the generation at each delivery. The shared atomic lets a
// prepared encoder start at 0 and receive its real number when installed. The fallback codec is
// tried once, and only when session creation failed and it differs from the first choice; other
// errors, and a failure of the fallback, reach the caller.
std::shared_ptr<video::VideoEncoder> CapturePipeline::makeEncoder(
    const CaptureSettings& settings, std::int64_t bitrate, std::shared_ptr<std::atomic<std::uint64_t>> generation) {
    std::weak_ptr<CapturePipeline> weak = weak_from_this();
    auto output = [weak, generation](video::EncodedFrame frame) {
        if (auto self = weak.lock()) {
            self->deliver(std::move(frame), generation->load());
        }
    };
    video::VideoEncoderConfiguration configuration;
    configuration.width = settings.width;
    configuration.height = settings.height;
    configuration.codec = settings.codec;
    configuration.framesPerSecond = std::max(1, settings.framesPerSecond);
    configuration.bitrate = bitrate;
    std::shared_ptr<video::VideoEncoder> encoder;
    try {
        encoder = platform_.makeEncoder(configuration, output);
    } catch (const video::VideoEncoderError& error) {
        if (error.kind() != video::VideoEncoderError::Kind::sessionCreationFailed || !settings.fallbackCodec ||
            *settings.fallbackCodec == settings.codec) {
            throw;
        }
        log_.notice("no encoder for the first-choice codec ({}); using the other", error.status());
        configuration.codec = *settings.fallbackCodec;
        encoder = platform_.makeEncoder(configuration, output);
    }
    return encoder;
}

// Opens a new generation, takes or makes an encoder for it, and swaps it in. It can block on a
// preparation still in progress, so apply runs it through runBlocking. If making the encoder
// throws, the swap is not reached and the previous encoder is not invalidated here.
std::uint64_t CapturePipeline::installEncoder(const CaptureSettings& settings) {
    std::optional<CaptureCore::EncoderStart> start;
    std::shared_ptr<Preparation> preparation;
    {
        support::MutexLock lock(mutex_);
        start = core_.beginEncoder(settings.width, settings.height);
        // Moved out whether or not it fits, so a preparation serves one apply at most and one with
        // other settings is discarded.
        preparation = std::move(preparation_);
    }
    if (!start) throw CapturePipelineError(CapturePipelineError::Kind::stopped);
    const auto generation = start->generation;
    std::shared_ptr<video::VideoEncoder> encoder;
    if (preparation && sameEncoder(preparation->settings, settings)) {
        // Made ahead (or being made): it gives no frame before it is installed, so it takes this generation.
        std::unique_lock lock(preparation->mutex);
        preparation->made.wait(lock, [&] { return preparation->isDone; });
        encoder = std::move(preparation->encoder);
        // Stored before useEncoder makes the encoder reachable for pictures, so its first frame
        // already carries this generation.
        preparation->generation->store(generation);
    }
    if (encoder) {
        // The bitrate may have changed since the preparation read it, so the current one is
        // applied.
        encoder->setBitrate(start->bitrate);
    } else {
        encoder = makeEncoder(settings, start->bitrate, std::make_shared<std::atomic<std::uint64_t>>(generation));
    }
    std::shared_ptr<video::VideoEncoder> previous;
    {
        support::MutexLock lock(mutex_);
        previous = core_.useEncoder(encoder, settings.framesPerSecond);
    }
    auto support = encoder->rateSupport();
    if (support.cap.kind == video::VideoEncoderRateSupport::Cap::Kind::refused) {
        log_.notice("encoder refused the data rate cap: {}", support.cap.status);
    }
    // Invalidated after the swap, when new pictures already go to the successor, and outside the
    // mutex, which deliver needs on the encoder's output thread.
    if (previous) {
        previous->invalidate();
    }
    return generation;
}

// Reconfigures the stream in place and tells whether it can stay. It polls for a picture at the
// new size for up to 15 turns of 20 ms, about 300 ms. False asks apply to build a new stream.
asio::awaitable<bool> CapturePipeline::update(std::shared_ptr<CaptureStream> stream,
                                             CaptureStreamConfiguration configuration, std::uint64_t generation) {
    co_await platform_.runBlocking([&] { stream->update(configuration); });
    auto waiting = [&] {
        support::MutexLock lock(mutex_);
        return core_.updateWait(generation);
    };
    // All four conditions must hold. A stop or a newer generation therefore ends the wait with
    // true, so an outdated request does not restart the capture.
    auto stillWaits = [](const CaptureCore::UpdateWait& wait) {
        return !wait.isStopped && wait.isCurrent && wait.hasNoPicture && wait.dropsStaleSize;
    };
    if (!waiting().dropsStaleSize) {
        co_return true;
    }
    for (int turn = 0; turn < 15; ++turn) {
        if (!stillWaits(waiting())) break;
        co_await platform_.sleep(20ms);
    }
    // Asked once more because the picture may have arrived during the fifteenth sleep.
    if (stillWaits(waiting())) {
        log_.notice("no picture at the new size; starting the capture again");
        co_return false;
    }
    co_return true;
}

// A failed encode costs only that picture. Catching these errors here keeps them from escaping
// into the capture stream's thread or the queue, where these calls run.
void CapturePipeline::encodeQuietly(video::VideoEncoder& encoder, const CapturedPicture& picture, std::uint64_t stamp) {
    try {
        encoder.encode(picture.buffer, stamp);
    } catch (const support::Error&) {
    } catch (const std::system_error&) {
    }
}

void CapturePipeline::picture(const CaptureStream& stream, PictureRef picture) {
    if (!picture || !picture->isValid || !picture->buffer.isValid()) {
        return;
    }
    std::uint64_t now = platform_.now();
    // The picture's own stamp when it is positive, not in the future and under half a second old.
    std::uint64_t presented = picture->presentationMicros;
    // With now at 10,000,000, a stamp of 9,700,000 is 300,000 old and kept, while 9,500,000 is
    // exactly 500,000 old and replaced by now. Testing presented <= now first keeps the unsigned
    // subtraction from wrapping.
    std::uint64_t stamp = presented > 0 && presented <= now && now - presented < 500'000 ? presented : now;
    CaptureCore::Step step;
    {
        support::MutexLock lock(mutex_);
        step = core_.picture(stream, std::move(picture), stamp, now);
    }
    carryOut(step);
}

// Call without the mutex, since encoding happens here. An encode takes precedence over a delay; a
// step with neither does nothing.
void CapturePipeline::carryOut(const CaptureCore::Step& step) {
    if (step.encode) {
        encodeQuietly(*step.encode->encoder, *step.encode->picture, step.encode->stamp);
    } else if (step.lookAgainAfter) {
        scheduleHeldPicture(*step.lookAgainAfter);
    }
}

void CapturePipeline::scheduleHeldPicture(std::chrono::microseconds after) {
    // Half a millisecond past the slot's opening, so that the held picture does not come a hair early and
    // wait another turn.
    constexpr std::chrono::microseconds margin(500);
    // Leaves room for the margin, so the largest delay adds up to exactly max instead of
    // overflowing. A usual delay of 4,000 is posted as 4,500.
    after = std::min(after, std::chrono::microseconds::max() - margin);
    std::weak_ptr<CapturePipeline> weak = weak_from_this();
    platform_.queue->postAfter(after + margin, [weak] {
        if (auto self = weak.lock()) self->encodeHeldPicture();
    });
}

// The core decides afresh with the current time. It may answer with another delay, in which case
// carryOut schedules this method again.
void CapturePipeline::encodeHeldPicture() {
    const std::uint64_t now = platform_.now();
    CaptureCore::Step step;
    {
        support::MutexLock lock(mutex_);
        step = core_.heldPictureDue(now);
    }
    carryOut(step);
}

// Idleness is judged when the job runs, not when it is asked for, so a picture encoded while the
// job waited still counts. Nothing is rescheduled if the screen was not idle long enough.
void CapturePipeline::encodeLastFrame(std::chrono::microseconds ifIdleFor) {
    std::weak_ptr<CapturePipeline> weak = weak_from_this();
    platform_.queue->post([weak, ifIdleForMicros = support::wholeMicros(ifIdleFor)] {
        auto self = weak.lock();
        if (!self) return;
        const std::uint64_t now = self->platform_.now();
        std::optional<CaptureCore::Encode> encode;
        {
            support::MutexLock lock(self->mutex_);
            encode = self->core_.lastPictureIfIdle(now, ifIdleForMicros);
        }
        if (encode) encodeQuietly(*encode->encoder, *encode->picture, encode->stamp);
    });
}

void CapturePipeline::deliver(video::EncodedFrame frame, std::uint64_t generation) {
    const std::uint64_t now = platform_.now();
    bool askKeyframe = false;
    {
        support::MutexLock lock(mutex_);
        // The frame stream is handed over under the mutex, so what the core does with its numbers
        // and the stream stays one step. The generation lets it tell this encoder's frames from
        // those of a replaced one.
        askKeyframe = core_.encoded(std::move(frame), generation, now, frames_);
    }
    if (askKeyframe) {
        // Not on the encoder's own thread: the encoder taken here may be the last reference to it.
        std::weak_ptr<CapturePipeline> weak = weak_from_this();
        platform_.queue->post([weak] {
            if (auto self = weak.lock()) self->requestKeyframe();
        });
    }
}

// The core receives the rate without an upper limit while the encoder is capped: 500 gives the
// core 500 and the encoder 240, and 0 gives both 1.
void CapturePipeline::setFrameRate(int framesPerSecond) {
    int asked = std::max(1, framesPerSecond);
    std::shared_ptr<video::VideoEncoder> encoder;
    {
        support::MutexLock lock(mutex_);
        encoder = core_.setFrameRate(asked);
    }
    if (encoder) {
        encoder->setFrameRate(std::min(asked, 240));
    }
}

void CapturePipeline::setBitrate(std::int64_t bitsPerSecond) {
    std::shared_ptr<video::VideoEncoder> encoder;
    {
        support::MutexLock lock(mutex_);
        // The core is told even when there is no encoder yet; prepareEncoder reads the rate from
        // it.
        core_.setBitrate(bitsPerSecond);
        encoder = core_.encoder();
    }
    if (encoder) {
        encoder->setBitrate(bitsPerSecond);
    }
}

// The core may hand back no encoder, and the request then ends here. Besides outside callers,
// deliver posts this when the core asks for a keyframe.
void CapturePipeline::requestKeyframe() {
    std::shared_ptr<video::VideoEncoder> encoder;
    {
        support::MutexLock lock(mutex_);
        encoder = core_.keyframeEncoder();
    }
    if (encoder) {
        encoder->requestKeyframe();
    }
}

double CapturePipeline::motionShare(std::uint64_t nowMicros) {
    support::MutexLock lock(mutex_);
    return core_.motionShare(nowMicros);
}

bool CapturePipeline::wasRefused() {
    support::MutexLock lock(mutex_);
    return core_.wasRefused();
}

std::uint64_t CapturePipeline::encodedPictures() {
    support::MutexLock lock(mutex_);
    return core_.encodedPictures();
}

void CapturePipeline::startFrameNumbersAt(std::uint32_t number) {
    support::MutexLock lock(mutex_);
    core_.startFrameNumbersAt(number);
}

// The parts are shut down outside the mutex: ending the stream has to wait out a callback in
// progress, and picture and stopped take that same mutex.
asio::awaitable<void> CapturePipeline::stop() {
    auto self = shared_from_this();
    CaptureCore::Parts parts;
    std::shared_ptr<Preparation> preparation;
    {
        support::MutexLock lock(mutex_);
        parts = core_.stop();
        preparation = std::move(preparation_);
    }
    co_await platform_.runBlocking([&] {
        if (parts.encoder) parts.encoder->invalidate();
        if (parts.stream) parts.stream->stop();
        // Dropping the last reference can destroy a prepared encoder, so it is done on the
        // blocking pool too.
        preparation.reset();
    });
    // Finished only after the stream has stopped delivering, so readers see the end after the last
    // event.
    frames_.finish();
    interruptions_.finish();
    if (platform_.finishSound) {
        platform_.finishSound();
    }
}

void CapturePipeline::stopped(const CaptureStream& stream, const CaptureError& error) {
    std::shared_ptr<CaptureStream> ended;
    {
        // Domain and code must both match, since another domain may use the same number for
        // something else.
        const bool refused = error.domain() == x11CaptureDomain && error.code() == captureDeclinedCode;
        support::MutexLock lock(mutex_);
        ended = core_.streamStopped(stream, refused);
    }
    // When the core gives no stream back, nothing is logged and no interruption is reported.
    if (!ended) return;
    log_.notice("capture stopped: {} {}", error.domain(), error.code());
    // Let go of the stream elsewhere: this runs on its own thread.
    platform_.queue->post([ended = std::move(ended)] { ended->stop(); });
    // One unread event waits at most, so a reader learns that the capture stopped, not how often.
    interruptions_.push(true);
}

}  // namespace velmor::hoststreaming
