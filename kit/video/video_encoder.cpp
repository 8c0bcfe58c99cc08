/*
 * Encodes pictures on a worker thread and hands finished frames to the output callback. A caller
 * converts a picture, or brings a planar one, and leaves it in a single waiting slot; the worker
 * takes it, adjusts the bitrate, runs the compression session and delivers the result. One mutex
 * guards the slot, targets and counters, while the session belongs to the worker once that has
 * started. A failed or unusable result asks for a keyframe, which the next submitted picture
 * carries. Shutdown refuses new pictures, drains the slot and then joins the worker.
 */
#include "kit/video/video_encoder.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "kit/support/owned_thread.hpp"

namespace velmor::video {

namespace {

// Targets are raised to this floor, and as the rate scale is at least 1, the engine is not asked
// for less.
constexpr std::int64_t minimumBitrate = 100'000;
// How far the bitrate handed to the engine may be raised when fewer pictures arrive than declared.
constexpr double maximumRateScale = 8.0;
constexpr std::uint64_t rateWindowMicros = 1'000'000;

const char* kindName(VideoEncoderError::Kind kind) {
    switch (kind) {
        case VideoEncoderError::Kind::sessionCreationFailed:
            return "sessionCreationFailed";
        case VideoEncoderError::Kind::encodeFailed:
            return "encodeFailed";
        case VideoEncoderError::Kind::invalidConfiguration:
            return "invalidConfiguration";
        case VideoEncoderError::Kind::closed:
            return "closed";
    }
    return "unknown";
}

}  // namespace

bool VideoEncoderConfiguration::isValid() const {
    return width >= 16 && height >= 16 && width % 2 == 0 && height % 2 == 0 && framesPerSecond > 0 &&
           bitrate > 0;
}

VideoEncoderError::VideoEncoderError(Kind kind, std::int32_t status)
    : kind_(kind),
      status_(status),
      message_(std::string("video encoder: ") + kindName(kind) + " (" + std::to_string(status) + ")") {}

// State shared by the encoder and its worker. Encoding a pixel buffer takes the two mutexes one
// after the other, never nested, so a slow conversion does not hold up the worker.
struct VideoEncoder::State {
    struct Job {
        PlanarPicture picture;
        std::uint64_t captureTimestampMicros = 0;
        bool forced = false;
    };

    VideoEncoderConfiguration configuration;
    Output output;
    Tuning tuning;

    // Caller side: conversion.
    std::mutex convertMutex;
    PictureConverter converter;

    // Shared, under `mutex`.
    mutable std::mutex mutex;
    // Serves three kinds of waiter: the worker, submit() and flush(). Changes are announced with
    // notify_all, since waking a single thread could pick one whose condition is still false.
    std::condition_variable changed;
    std::optional<Job> pending;
    std::vector<PlanarPicture> spares;
    // Counts the waiting picture and the one being encoded, so it stays between 0 and 2.
    int inFlight = 0;
    bool closed = false;
    bool stopping = false;
    std::uint32_t nextFrameNumber = 0;
    // Starts true so that the first picture is forced to be a keyframe.
    bool wantsKeyframe = true;
    // While this is false, delta pictures are withheld from the output, because the receiver has
    // nothing sound to build them on.
    bool hasEmittedKeyframe = false;
    std::int64_t bitrate;
    int framesPerSecond;
    std::int64_t droppedFrames = 0;
    VideoEncoderRateSupport rateSupport;
    bool rateDirty = false;
    // The stamps of the pictures handed in within the last second, whether the engine took them or a newer
    // one replaced them while it was busy: the rate the screen changes at, not the rate the engine keeps up.
    std::deque<std::uint64_t> recentStamps;

    // Worker side only.
    std::unique_ptr<CompressionSession> session;
    // Initialised from bitrate, which is declared earlier and so already set; the session is
    // created with that same value.
    std::int64_t appliedBitrate;
    support::OwnedThread worker;

    State(VideoEncoderConfiguration c, Output o, Tuning t)
        : configuration(c),
          output(std::move(o)),
          tuning(t),
          converter(c.width, c.height, t.conversionThreads),
          bitrate(std::max(c.bitrate, minimumBitrate)),
          framesPerSecond(c.framesPerSecond),
          appliedBitrate(bitrate) {}

    // The bitrate for the engine: the target scaled by declared over delivered frame rate. Pictures the engine
    // missed because it was busy count as delivered: were they to raise the bits of each picture, a slow engine
    // would grow slower still, down to a picture or two a second.
    std::int64_t engineBitrate(std::int64_t target, int setRate) const {
        // The caller must hold the mutex, as recentStamps is read here. The set rate stands in
        // until at least three stamps cover half a second.
        double delivered = static_cast<double>(std::max(1, setRate));
        if (recentStamps.size() >= 3) {
            const double span = static_cast<double>(recentStamps.back() - recentStamps.front()) / 1e6;
            if (span >= 0.5) delivered = static_cast<double>(recentStamps.size() - 1) / span;
        }
        // With 60 declared and 16 stamps spanning one second, 15 pictures a second were delivered,
        // so the scale is 4 and a 4 Mbit/s target becomes 16 Mbit/s. The lower bound keeps
        // pictures arriving faster than declared from cutting the target.
        const double scale =
            std::clamp(static_cast<double>(configuration.framesPerSecond) / delivered, 1.0, maximumRateScale);
        return static_cast<std::int64_t>(static_cast<double>(target) * scale);
    }

    void noteStamp(std::uint64_t ts) {
        // A repeated or earlier stamp restarts the window; otherwise the unsigned subtractions
        // could wrap.
        if (!recentStamps.empty() && ts <= recentStamps.back()) recentStamps.clear();
        recentStamps.push_back(ts);
        // The newest two stamps stay however far apart they are, which is too few for a measured
        // rate.
        while (recentStamps.size() > 2 && ts - recentStamps.front() > rateWindowMicros)
            recentStamps.pop_front();
    }

    // Runs on the worker between pictures, so the session never gets a rate change in the middle
    // of an encode.
    void applyRateIfNeeded() {
        std::int64_t wanted;
        bool dirty;
        {
            std::lock_guard lock(mutex);
            wanted = engineBitrate(bitrate, framesPerSecond);
            dirty = rateDirty;
            // Cleared under the same lock that read the target, so a change made during the
            // session call sets it again and is seen before the next picture.
            rateDirty = false;
        }
        // At 1,000,000 applied, 1,050,000 is not yet enough and 1,050,001 is. This spares the
        // session a call for every small wobble in picture timing.
        const bool drifted = std::llabs(wanted - appliedBitrate) * 20 > appliedBitrate;  // more than 5 %
        if (!dirty && !drifted) return;
        if (wanted == appliedBitrate) return;
        const SessionRateStatus status = session->setBitrate(wanted);
        // Recorded whatever the status says, so the same rate is not handed over again for every
        // picture.
        appliedBitrate = wanted;
        std::lock_guard lock(mutex);
        rateSupport.averageBitrateStatus = status.averageBitrateStatus;
        if (status.capStatus != 0) {
            rateSupport.cap = {VideoEncoderRateSupport::Cap::Kind::refused, status.capStatus};
        } else {
            rateSupport.cap = {status.capReadBack ? VideoEncoderRateSupport::Cap::Kind::confirmed
                                                  : VideoEncoderRateSupport::Cap::Kind::unconfirmed,
                               0};
        }
    }

    void deliver(CompressedPicture& picture, bool forced) {
        std::optional<EncodedFrame> frame;
        {
            std::lock_guard lock(mutex);
            // An empty result is a lost picture, and later deltas may depend on it, so output
            // stays shut until the next keyframe.
            if (picture.annexB.empty()) {
                ++droppedFrames;
                wantsKeyframe = true;
                hasEmittedKeyframe = false;
            } else if (picture.isKeyframe || (hasEmittedKeyframe && !forced)) {
                hasEmittedKeyframe = true;
                // The number advances only for frames that go out, so dropped pictures leave no
                // gaps in it.
                frame = EncodedFrame{nextFrameNumber++, picture.captureTimestampMicros, picture.isKeyframe,
                                     configuration.codec, std::move(picture.annexB)};
            } else {
                // A delta before any keyframe, or a delta where a keyframe was forced: ask again.
                wantsKeyframe = true;
                ++droppedFrames;
            }
        }
        // Called without the mutex, so the callback can use methods such as requestKeyframe()
        // without deadlocking.
        if (frame && output) output(std::move(*frame));
    }

    void run() {
        std::vector<CompressedPicture> produced;
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return pending.has_value() || stopping; });
                // Stopping ends the loop only once the slot is empty, so a picture waiting at
                // shutdown is still encoded.
                if (!pending) break;
                job = std::move(*pending);
                pending.reset();
            }
            // The slot is free from here on, before encoding starts, so a blocked submit() can
            // queue the next picture meanwhile.
            changed.notify_all();
            applyRateIfNeeded();
            produced.clear();
            const std::int32_t status =
                session->encode(job.picture, job.captureTimestampMicros, job.forced, produced);
            // Pictures produced despite the error still go through deliver(), where deltas are
            // held back until a keyframe comes.
            if (status < 0) {
                std::lock_guard lock(mutex);
                ++droppedFrames;
                wantsKeyframe = true;
                hasEmittedKeyframe = false;
            }
            for (auto& picture : produced) deliver(picture, job.forced);
            {
                std::lock_guard lock(mutex);
                // Given back after delivery, so when flush() sees zero the output calls for those
                // pictures have returned.
                spares.push_back(std::move(job.picture));
                --inFlight;
            }
            changed.notify_all();
        }
        produced.clear();
        // Collects what the session still held. These pictures belong to no current job, so none
        // counts as forced.
        session->finish(produced);
        for (auto& picture : produced) deliver(picture, false);
        session.reset();
        {
            std::lock_guard lock(mutex);
            inFlight = 0;
        }
        changed.notify_all();
    }

    void submit(PlanarPicture picture, std::uint64_t ts) {
        {
            std::unique_lock lock(mutex);
            if (!tuning.replacesWaitingPicture) {
                // Without replacement the caller blocks until the worker empties the slot; closing
                // also ends the wait, and the check below then throws.
                changed.wait(lock, [&] { return !pending.has_value() || closed; });
            }
            if (closed) throw VideoEncoderError(VideoEncoderError::Kind::closed);
            noteStamp(ts);
            bool forced = wantsKeyframe;
            // The wish moves into this job, so one request forces one picture; deliver() raises it
            // again if no keyframe results.
            wantsKeyframe = false;
            if (pending) {
                // The waiting picture is late: the newer one takes its place, with its keyframe force.
                forced = forced || pending->forced;
                spares.push_back(std::move(pending->picture));
                // inFlight stays unchanged here, because the new picture takes over the place
                // already counted for the old one.
                ++droppedFrames;
            } else {
                ++inFlight;
            }
            pending = Job{std::move(picture), ts, forced};
        }
        changed.notify_all();
    }

    PlanarPicture takeSpare() {
        std::lock_guard lock(mutex);
        if (spares.empty()) return {};
        PlanarPicture p = std::move(spares.back());
        spares.pop_back();
        return p;
    }
};

VideoEncoder::VideoEncoder(VideoEncoderConfiguration configuration, Output output)
    : VideoEncoder(configuration, std::move(output), Tuning{}) {}

VideoEncoder::VideoEncoder(VideoEncoderConfiguration configuration, Output output, Tuning tuning)
    : VideoEncoder(configuration, std::move(output), tuning, makeSoftwareSession) {}

VideoEncoder::VideoEncoder(VideoEncoderConfiguration configuration, Output output, Tuning tuning,
                           CompressionSessionFactory factory)
    : configuration_(configuration) {
    if (!configuration.isValid()) throw VideoEncoderError(VideoEncoderError::Kind::invalidConfiguration);
    state_ = std::make_shared<State>(configuration, std::move(output), tuning);
    CompressionSettings settings{configuration.width,           configuration.height, configuration.codec,
                                 configuration.framesPerSecond, state_->bitrate,      true,
                                 tuning.encoderThreads};
    std::int32_t status = 0;
    state_->session = factory(settings, status);
    // Must be noted before the second attempt, which runs without low latency and would make a
    // session look like a low-latency one.
    state_->rateSupport.usesLowLatencyRateControl = state_->session != nullptr;
    if (!state_->session) {
        settings.lowLatency = false;
        state_->session = factory(settings, status);
    }
    if (!state_->session) throw VideoEncoderError(VideoEncoderError::Kind::sessionCreationFailed, status);
    state_->rateSupport.cap = {VideoEncoderRateSupport::Cap::Kind::confirmed, 0};
    // The worker keeps the state: the last owner may let go of the encoder inside `output`, on the worker.
    state_->worker = support::OwnedThread("velmor-encoder", [s = state_] { s->run(); });
}

VideoEncoder::~VideoEncoder() {
    invalidate();
}

void VideoEncoder::encode(const PixelBuffer& picture, std::uint64_t captureTimestampMicros) {
    {
        std::lock_guard lock(state_->mutex);
        // Spares the conversion when already closed. submit() checks again, since closing can
        // happen in between.
        if (state_->closed) throw VideoEncoderError(VideoEncoderError::Kind::closed);
    }
    PlanarPicture planar = state_->takeSpare();
    {
        // The converter is shared by all callers, so one conversion runs at a time.
        std::lock_guard lock(state_->convertMutex);
        if (!state_->converter.convert(picture, planar)) {
            throw VideoEncoderError(VideoEncoderError::Kind::encodeFailed, -22);
        }
    }
    state_->submit(std::move(planar), captureTimestampMicros);
}

void VideoEncoder::encode(PlanarPicture picture, std::uint64_t captureTimestampMicros) {
    // A planar picture bypasses the converter and so must already have the configured size.
    if (picture.width != configuration_.width || picture.height != configuration_.height) {
        throw VideoEncoderError(VideoEncoderError::Kind::encodeFailed, -22);
    }
    state_->submit(std::move(picture), captureTimestampMicros);
}

void VideoEncoder::requestKeyframe() {
    std::lock_guard lock(state_->mutex);
    // Applies to the next picture submitted, not to one already waiting or being encoded.
    state_->wantsKeyframe = true;
}

void VideoEncoder::setBitrate(std::int64_t bitsPerSecond) {
    const std::int64_t value = std::max(bitsPerSecond, minimumBitrate);
    std::lock_guard lock(state_->mutex);
    if (value == state_->bitrate) return;
    state_->bitrate = value;
    // A changed target skips the 5 % threshold: going from 1,000,000 to 1,020,000 still reaches
    // the session before the next picture.
    state_->rateDirty = true;
}

void VideoEncoder::setFrameRate(int framesPerSecond) {
    const int value = std::max(1, framesPerSecond);
    std::lock_guard lock(state_->mutex);
    if (value == state_->framesPerSecond) return;
    // Counts as the delivered rate until enough stamps exist: with 60 declared, setting 30 doubles
    // the engine's bitrate.
    state_->framesPerSecond = value;
    state_->rateDirty = true;
}

void VideoEncoder::flush() {
    // On the worker, the picture being delivered is itself still in flight, so waiting here would
    // never end.
    if (state_->worker.isCurrent()) return;
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->inFlight == 0; });
}

void VideoEncoder::invalidate() {
    {
        std::lock_guard lock(state_->mutex);
        // Set under the mutex so that a thread about to wait cannot miss the change. The first
        // flag turns callers away, the second lets the worker finish.
        state_->closed = true;
        state_->stopping = true;
    }
    state_->changed.notify_all();
    state_->worker.join();  // returns at once when called from `output`
}

std::int64_t VideoEncoder::droppedFrameCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->droppedFrames;
}

VideoEncoderRateSupport VideoEncoder::rateSupport() const {
    std::lock_guard lock(state_->mutex);
    return state_->rateSupport;
}

std::int64_t VideoEncoder::bitrate() const {
    std::lock_guard lock(state_->mutex);
    return state_->bitrate;
}

int VideoEncoder::framesPerSecond() const {
    std::lock_guard lock(state_->mutex);
    return state_->framesPerSecond;
}

}  // namespace velmor::video
