#include "apps/host/streaming/capture_pipeline.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <tuple>

#include "apps/host/display/capture_display_choice.hpp"
#include "kit/support/error.hpp"
#include "kit/support/sleep.hpp"
#include "kit/support/whole_micros.hpp"

namespace velmor::hoststreaming {

using namespace std::chrono_literals;

std::shared_ptr<CapturePipeline> CapturePipeline::make(Platform platform) {
    return std::make_shared<CapturePipeline>(std::move(platform));
}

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
        platform_.sleep = [](std::chrono::nanoseconds span) -> asio::awaitable<void> {
            try {
                co_await support::sleepContinuous(span);
            } catch (const std::system_error&) {
            }
        };
    }
}

CapturePipeline::~CapturePipeline() {
    std::shared_ptr<CaptureStream> stream;
    std::shared_ptr<video::VideoEncoder> encoder;
    {
        std::lock_guard lock(mutex_);
        stream = std::move(state_.stream);
        encoder = std::move(state_.encoder);
    }
    if (encoder) encoder->invalidate();
    if (stream) stream->stop();
    frames_.finish();
    interruptions_.finish();
}

CaptureStreamConfiguration CapturePipeline::streamConfiguration(const CaptureSettings& settings) {
    CaptureStreamConfiguration c;
    c.width = settings.width;
    c.height = settings.height;
    c.framesPerSecond = std::max(1, settings.framesPerSecond);
    c.showsCursor = settings.showsCursor;
    c.queueDepth = 6;
    return c;
}

asio::awaitable<DisplayID> CapturePipeline::apply(CaptureSettings settings, DisplayID asked, bool rebuild,
                                                 bool onlyThisDisplay) {
    auto self = shared_from_this();
    std::uint64_t generation = 0;
    co_await platform_.runBlocking([&] { generation = installEncoder(settings); });
    auto configuration = streamConfiguration(settings);

    std::shared_ptr<CaptureStream> running;
    std::optional<DisplayPair> pair;
    bool runningSound = false;
    {
        std::lock_guard lock(mutex_);
        running = state_.stream;
        pair = state_.displayID;
        runningSound = state_.capturesSound;
    }
    if (running && pair && pair->asked == asked && !rebuild && settings.capturesSound == runningSound) {
        if (co_await update(running, configuration, generation)) {
            co_return pair->captured;
        }
    }
    if (running) {
        {
            std::lock_guard lock(mutex_);
            if (state_.stream == running) {
                state_.stream.reset();
                state_.displayID.reset();
                state_.last.reset();
            }
        }
        co_await platform_.runBlocking([&] { running->stop(); });
        running.reset();
    }

    std::vector<DisplayID> listed;
    co_await platform_.runBlocking([&] { listed = platform_.source->displays(); });
    auto chosen = hostdisplay::CaptureDisplayChoice::display(asked, listed, onlyThisDisplay);
    if (!chosen) {
        throw CapturePipelineError(CapturePipelineError::Kind::noDisplay);
    }
    std::shared_ptr<CaptureStream> stream;
    co_await platform_.runBlocking([&] {
        stream = platform_.source->makeStream(*chosen, configuration, std::weak_ptr<CaptureStreamOutput>(self));
    });
    if (platform_.attachSound) {
        co_await platform_.attachSound(settings.capturesSound);
    }
    {
        std::lock_guard lock(mutex_);
        if (state_.isStopped || generation != state_.generation || state_.stream) {
            throw CapturePipelineError(CapturePipelineError::Kind::stopped);
        }
        state_.stream = stream;
        state_.displayID = DisplayPair{asked, *chosen};
        state_.capturesSound = settings.capturesSound;
    }
    try {
        co_await platform_.runBlocking([&] { stream->start(); });
    } catch (...) {  // forgets the stream on any failure and passes the failure on
        std::lock_guard lock(mutex_);
        if (state_.stream == stream) {
            state_.stream.reset();
            state_.displayID.reset();
        }
        throw;
    }
    bool isStopped = false;
    {
        std::lock_guard lock(mutex_);
        isStopped = state_.isStopped;
    }
    if (isStopped) {
        co_await platform_.runBlocking([&] { stream->stop(); });
        throw CapturePipelineError(CapturePipelineError::Kind::stopped);
    }
    co_return *chosen;
}

std::uint64_t CapturePipeline::installEncoder(const CaptureSettings& settings) {
    std::uint64_t generation = 0;
    std::int64_t bitrate = 0;
    {
        std::lock_guard lock(mutex_);
        if (state_.isStopped) {
            throw CapturePipelineError(CapturePipelineError::Kind::stopped);
        }
        generation = ++state_.generation;
        Size wanted{settings.width, settings.height};
        if (state_.size && *state_.size != wanted) {
            state_.staleSize = state_.size;
            state_.last.reset();
        }
        state_.size = wanted;
        bitrate = state_.bitrate;
    }
    std::weak_ptr<CapturePipeline> weak = weak_from_this();
    auto output = [weak, generation](video::EncodedFrame frame) {
        if (auto self = weak.lock()) {
            self->deliver(std::move(frame), generation);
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
    std::shared_ptr<video::VideoEncoder> previous;
    {
        std::lock_guard lock(mutex_);
        state_.captureRate = settings.framesPerSecond;
        state_.gate = video::CaptureFrameGate(std::max(1, settings.framesPerSecond));
        previous = std::move(state_.encoder);
        state_.encoder = encoder;
    }
    auto support = encoder->rateSupport();
    if (support.cap.kind == video::VideoEncoderRateSupport::Cap::Kind::refused) {
        log_.notice("encoder refused the data rate cap: {}", support.cap.status);
    }
    if (previous) {
        previous->invalidate();
    }
    return generation;
}

asio::awaitable<bool> CapturePipeline::update(std::shared_ptr<CaptureStream> stream,
                                             CaptureStreamConfiguration configuration, std::uint64_t generation) {
    co_await platform_.runBlocking([&] { stream->update(configuration); });
    auto waiting = [&] {
        std::lock_guard lock(mutex_);
        return std::tuple{state_.isStopped, state_.generation == generation, state_.last == nullptr,
                          state_.staleSize.has_value()};
    };
    if (!std::get<3>(waiting())) {
        co_return true;
    }
    for (int turn = 0; turn < 15; ++turn) {
        auto [isStopped, isCurrent, isEmpty, isStale] = waiting();
        if (isStopped || !isCurrent || !isEmpty || !isStale) break;
        co_await platform_.sleep(20ms);
    }
    auto [isStopped, isCurrent, isEmpty, isStale] = waiting();
    if (!isStopped && isCurrent && isEmpty && isStale) {
        log_.notice("no picture at the new size; starting the capture again");
        co_return false;
    }
    co_return true;
}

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
    std::uint64_t stamp = presented > 0 && presented <= now && now - presented < 500'000 ? presented : now;
    std::shared_ptr<video::VideoEncoder> encoder;
    std::optional<std::chrono::microseconds> flushDelay;
    {
        std::lock_guard lock(mutex_);
        if (state_.stream.get() != &stream) {
            return;
        }
        Size size{picture->configuredWidth, picture->configuredHeight};
        if (state_.staleSize) {
            if (*state_.staleSize == size) {
                return;
            }
            state_.staleSize.reset();
        }
        stamp = state_.stamps.next(stamp);
        state_.last = picture;
        state_.lastAtMicros = stamp;
        state_.motion.pictureArrived(now);
        if (state_.gate.admit(now)) {
            state_.lastFrameAtMicros = now;
            encoder = state_.encoder;
            if (encoder) ++state_.encodedPictures;
        } else if (!state_.isFlushScheduled) {
            state_.isFlushScheduled = true;
            flushDelay = support::microsSpan(state_.gate.microsUntilNext(now));
        }
    }
    if (encoder) {
        encodeQuietly(*encoder, *picture, stamp);
    } else if (flushDelay) {
        scheduleHeldPicture(*flushDelay);
    }
}

void CapturePipeline::scheduleHeldPicture(std::chrono::microseconds after) {
    // Half a millisecond past the slot's opening, so that the held picture does not come a hair early and
    // wait another turn.
    constexpr std::chrono::microseconds margin(500);
    after = std::min(after, std::chrono::microseconds::max() - margin);
    std::weak_ptr<CapturePipeline> weak = weak_from_this();
    platform_.queue->postAfter(after + margin, [weak] {
        if (auto self = weak.lock()) self->encodeHeldPicture();
    });
}

void CapturePipeline::encodeHeldPicture() {
    std::uint64_t now = platform_.now();
    std::shared_ptr<video::VideoEncoder> encoder;
    PictureRef picture;
    std::uint64_t stamp = 0;
    std::optional<std::chrono::microseconds> wait;
    {
        std::lock_guard lock(mutex_);
        state_.isFlushScheduled = false;
        if (state_.gate.isHolding() && state_.encoder && state_.last) {
            auto rest = state_.gate.microsUntilNext(now);
            if (rest > 0) {
                state_.isFlushScheduled = true;
                wait = support::microsSpan(rest);
            } else {
                state_.gate.took(now);
                state_.lastFrameAtMicros = now;
                stamp = state_.stamps.next(state_.lastAtMicros);
                encoder = state_.encoder;
                picture = state_.last;
                ++state_.encodedPictures;
            }
        }
    }
    if (encoder) {
        encodeQuietly(*encoder, *picture, stamp);
    } else if (wait) {
        scheduleHeldPicture(*wait);
    }
}

void CapturePipeline::encodeLastFrame(std::chrono::microseconds ifIdleFor) {
    std::weak_ptr<CapturePipeline> weak = weak_from_this();
    platform_.queue->post([weak, ifIdleForMicros = support::wholeMicros(ifIdleFor)] {
        auto self = weak.lock();
        if (!self) return;
        std::uint64_t now = self->platform_.now();
        std::shared_ptr<video::VideoEncoder> encoder;
        PictureRef picture;
        std::uint64_t stamp = 0;
        {
            std::lock_guard lock(self->mutex_);
            auto& s = self->state_;
            if (!s.encoder || !s.last) return;
            bool idle = now >= s.lastFrameAtMicros ? now - s.lastFrameAtMicros >= ifIdleForMicros
                                                   : ifIdleForMicros == 0;
            if (!idle) return;
            s.lastFrameAtMicros = now;
            s.gate.took(now);
            stamp = s.stamps.next(now);
            encoder = s.encoder;
            picture = s.last;
            ++s.encodedPictures;
        }
        encodeQuietly(*encoder, *picture, stamp);
    });
}

void CapturePipeline::deliver(video::EncodedFrame frame, std::uint64_t generation) {
    std::uint64_t now = platform_.now();
    bool askKeyframe = false;
    {
        std::lock_guard lock(mutex_);
        if (generation != state_.generation || state_.isStopped) {
            return;
        }
        auto verdict = state_.recovery.offer(frame.isKeyframe, now);
        if (verdict.kind == video::KeyframeRecovery::Verdict::Kind::send) {
            bool isKeyframe = frame.isKeyframe;
            frame.frameNumber = state_.nextFrameNumber;
            auto result = frames_.push(std::move(frame));
            if (result == support::PushResult::enqueued) {
                state_.nextFrameNumber += 1;  // wraps
                state_.recovery.sent(isKeyframe);
            } else if (result == support::PushResult::dropped) {
                askKeyframe = state_.recovery.lost(now);
            }
        } else {
            askKeyframe = verdict.requestKeyframe;
        }
    }
    if (askKeyframe) {
        // Not on the encoder's own thread: the encoder taken here may be the last reference to it.
        std::weak_ptr<CapturePipeline> weak = weak_from_this();
        platform_.queue->post([weak] {
            if (auto self = weak.lock()) self->requestKeyframe();
        });
    }
}

void CapturePipeline::setFrameRate(int framesPerSecond) {
    int asked = std::max(1, framesPerSecond);
    std::shared_ptr<video::VideoEncoder> encoder;
    {
        std::lock_guard lock(mutex_);
        int rate = std::min(state_.captureRate, asked);
        if (rate == state_.gate.framesPerSecond()) {
            return;
        }
        state_.gate.setRate(state_.captureRate <= 0 ? 1 : rate);
        encoder = state_.encoder;
    }
    if (encoder) {
        encoder->setFrameRate(std::min(asked, 240));
    }
}

void CapturePipeline::setBitrate(std::int64_t bitsPerSecond) {
    std::shared_ptr<video::VideoEncoder> encoder;
    {
        std::lock_guard lock(mutex_);
        state_.bitrate = bitsPerSecond;
        encoder = state_.encoder;
    }
    if (encoder) {
        encoder->setBitrate(bitsPerSecond);
    }
}

void CapturePipeline::requestKeyframe() {
    std::shared_ptr<video::VideoEncoder> encoder;
    {
        std::lock_guard lock(mutex_);
        encoder = state_.encoder;
    }
    if (encoder) {
        encoder->requestKeyframe();
    }
}

double CapturePipeline::motionShare(std::uint64_t nowMicros) {
    std::lock_guard lock(mutex_);
    return state_.motion.share(nowMicros, state_.captureRate);
}

bool CapturePipeline::wasRefused() {
    std::lock_guard lock(mutex_);
    return state_.wasRefused;
}

std::uint64_t CapturePipeline::encodedPictures() {
    std::lock_guard lock(mutex_);
    return state_.encodedPictures;
}

void CapturePipeline::startFrameNumbersAt(std::uint32_t number) {
    std::lock_guard lock(mutex_);
    state_.nextFrameNumber = number;
}

asio::awaitable<void> CapturePipeline::stop() {
    auto self = shared_from_this();
    std::shared_ptr<CaptureStream> stream;
    std::shared_ptr<video::VideoEncoder> encoder;
    {
        std::lock_guard lock(mutex_);
        state_.isStopped = true;
        stream = std::move(state_.stream);
        state_.displayID.reset();
        encoder = std::move(state_.encoder);
        state_.last.reset();
    }
    co_await platform_.runBlocking([&] {
        if (encoder) encoder->invalidate();
        if (stream) stream->stop();
    });
    frames_.finish();
    interruptions_.finish();
    if (platform_.finishSound) {
        platform_.finishSound();
    }
}

void CapturePipeline::stopped(const CaptureStream& stream, const CaptureError& error) {
    std::shared_ptr<CaptureStream> ended;
    {
        std::lock_guard lock(mutex_);
        if (!state_.stream || state_.stream.get() != &stream || state_.isStopped) {
            return;
        }
        ended = std::move(state_.stream);
        state_.displayID.reset();
        state_.last.reset();
        if (error.domain() == x11CaptureDomain && error.code() == captureDeclinedCode) {
            state_.wasRefused = true;
        }
    }
    log_.notice("capture stopped: {} {}", error.domain(), error.code());
    // Let go of the stream elsewhere: this runs on its own thread.
    platform_.queue->post([ended = std::move(ended)] { ended->stop(); });
    interruptions_.push(true);
}

}  // namespace velmor::hoststreaming
