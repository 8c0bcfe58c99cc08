/*
 * Decides what the capture pipeline does with each picture and encoded frame, while the owner
 * carries it out. A new encoder begins with a generation number, and frames of older generations
 * are discarded later. Pictures pass the rate gate or wait as the last picture for a scheduled
 * look. Encoded frames pass the recovery rules before they get a number and are pushed.
 */
#include "apps/host/streaming/capture_core.hpp"

#include <algorithm>
#include <utility>

#include "kit/support/whole_micros.hpp"

namespace velmor::hoststreaming {

std::optional<CaptureCore::EncoderStart> CaptureCore::beginEncoder(int width, int height) {
    if (isStopped_) return std::nullopt;
    const Size wanted{width, height};
    // Going from 1920x1080 to 1280x720 marks the old size as stale and drops the last picture, so
    // the new encoder is not handed one of the wrong size.
    if (size_ && *size_ != wanted) {
        staleSize_ = size_;
        last_.reset();
    }
    size_ = wanted;
    return EncoderStart{++generation_, bitrate_};
}

std::shared_ptr<video::VideoEncoder> CaptureCore::useEncoder(std::shared_ptr<video::VideoEncoder> encoder,
                                                             int framesPerSecond) {
    captureRate_ = framesPerSecond;
    gate_ = video::CaptureFrameGate(std::max(1, framesPerSecond));
    // Holds back keyframe requests until this encoder's first frame.
    hasGivenAFrame_ = false;
    return std::exchange(encoder_, std::move(encoder));
}

CaptureCore::UpdateWait CaptureCore::updateWait(std::uint64_t generation) const {
    return {isStopped_, generation_ == generation, last_ == nullptr, staleSize_.has_value()};
}

bool CaptureCore::adopt(std::shared_ptr<CaptureStream> stream, DisplayPair displays, bool capturesSound,
                        std::uint64_t generation) {
    if (isStopped_ || generation != generation_ || stream_) return false;
    stream_ = std::move(stream);
    displays_ = displays;
    capturesSound_ = capturesSound;
    return true;
}

void CaptureCore::forget(const std::shared_ptr<CaptureStream>& stream, bool dropPicture) {
    if (stream_ != stream) return;
    stream_.reset();
    displays_.reset();
    if (dropPicture) last_.reset();
}

std::shared_ptr<CaptureStream> CaptureCore::streamStopped(const CaptureStream& stream, bool refused) {
    // Compared by address. Moving the stream out below empties `stream_`, so a second report of
    // the same stop gives none.
    if (!stream_ || stream_.get() != &stream || isStopped_) return nullptr;
    displays_.reset();
    last_.reset();
    if (refused) wasRefused_ = true;
    return std::move(stream_);
}

CaptureCore::Parts CaptureCore::stop() {
    isStopped_ = true;
    displays_.reset();
    last_.reset();
    return {std::move(stream_), std::move(encoder_)};
}

CaptureCore::Step CaptureCore::picture(const CaptureStream& from, PictureRef picture, std::uint64_t stamp,
                                       std::uint64_t now) {
    if (stream_.get() != &from) return {};
    const Size size{picture->configuredWidth, picture->configuredHeight};
    if (staleSize_) {
        // Late pictures of the old size are skipped; the first of another size ends the wait.
        if (*staleSize_ == size) return {};
        staleSize_.reset();
    }
    stamp = stamps_.next(stamp);
    last_ = picture;
    lastAtMicros_ = stamp;
    motion_.pictureArrived(now);
    if (gate_.admit(now)) {
        lastFrameAtMicros_ = now;
        if (!encoder_) return {};
        ++encodedPictures_;
        return {Encode{encoder_, std::move(picture), stamp}, std::nullopt};
    }
    // One look is enough for several held pictures, since it takes whatever is `last_` by then.
    if (isHeldPictureDue_) return {};
    isHeldPictureDue_ = true;
    return {std::nullopt, support::microsSpan(gate_.microsUntilNext(now))};
}

CaptureCore::Step CaptureCore::heldPictureDue(std::uint64_t now) {
    isHeldPictureDue_ = false;
    // A picture admitted meanwhile leaves nothing held, so the look ends without encoding twice.
    if (!gate_.isHolding() || !encoder_ || !last_) return {};
    if (const auto rest = gate_.microsUntilNext(now); rest > 0) {
        isHeldPictureDue_ = true;
        return {std::nullopt, support::microsSpan(rest)};
    }
    gate_.took(now);
    lastFrameAtMicros_ = now;
    ++encodedPictures_;
    return {Encode{encoder_, last_, stamps_.next(lastAtMicros_)}, std::nullopt};
}

std::optional<CaptureCore::Encode> CaptureCore::lastPictureIfIdle(std::uint64_t now,
                                                                  std::uint64_t ifIdleForMicros) {
    if (!encoder_ || !last_) return std::nullopt;
    // With the last frame at 1,000,000 and a limit of 500,000, a call at 1,400,000 gives none and
    // one at 1,500,000 repeats the picture. A clock behind the last frame counts as idle only for
    // a limit of 0, which avoids unsigned wraparound.
    const bool idle =
        now >= lastFrameAtMicros_ ? now - lastFrameAtMicros_ >= ifIdleForMicros : ifIdleForMicros == 0;
    if (!idle) return std::nullopt;
    lastFrameAtMicros_ = now;
    gate_.took(now);
    ++encodedPictures_;
    return Encode{encoder_, last_, stamps_.next(now)};
}

bool CaptureCore::encoded(video::EncodedFrame frame, std::uint64_t generation, std::uint64_t now,
                          support::EventStream<video::EncodedFrame>& frames) {
    if (generation != generation_ || isStopped_) return false;
    hasGivenAFrame_ = true;
    const auto verdict = recovery_.offer(frame.isKeyframe, now);
    if (verdict.kind != video::KeyframeRecovery::Verdict::Kind::send) return verdict.requestKeyframe;
    const bool isKeyframe = frame.isKeyframe;
    // The number is used up only when the push is enqueued: if frame 41 is dropped, the next one
    // is 41 again and the reader sees no gap.
    frame.frameNumber = nextFrameNumber_;
    const auto result = frames.push(std::move(frame));
    if (result == support::PushResult::enqueued) {
        nextFrameNumber_ += 1;  // wraps
        recovery_.sent(isKeyframe);
    } else if (result == support::PushResult::dropped) {
        return recovery_.lost(now);
    }
    return false;
}

std::shared_ptr<video::VideoEncoder> CaptureCore::setFrameRate(int asked) {
    // Never above the capture rate: asking for 120 at a capture rate of 60 gives 60, and no
    // encoder is returned if the gate already runs at that.
    const int rate = std::min(captureRate_, asked);
    if (rate == gate_.framesPerSecond()) return nullptr;
    gate_.setRate(captureRate_ <= 0 ? 1 : rate);
    return encoder_;
}

}  // namespace velmor::hoststreaming
