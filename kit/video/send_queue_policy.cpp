/*
 * Decides for each encoded frame whether it joins the frames in flight, and which of those to
 * cancel when the link falls behind. Dropping a delta frame breaks the chain for later ones, so
 * they are refused until a keyframe is admitted. The caller reports completed frames through
 * finished(), since the in-flight list is what the backlog is judged by.
 */
#include "kit/video/send_queue_policy.hpp"

#include <algorithm>

namespace velmor::video {

SendQueuePolicy::SendQueuePolicy() : configuration_(Configuration{}) {}

bool SendQueuePolicy::isKeyframeInFlight() const {
    return std::any_of(inFlight_.begin(), inFlight_.end(), [](const InFlight& f) { return f.isKeyframe; });
}

std::vector<std::uint32_t> SendQueuePolicy::inFlightFrameNumbers() const {
    std::vector<std::uint32_t> numbers;
    numbers.reserve(inFlight_.size());
    for (const auto& f : inFlight_) numbers.push_back(f.frameNumber);
    return numbers;
}

void SendQueuePolicy::finished(std::uint32_t frameNumber) {
    std::erase_if(inFlight_, [&](const InFlight& f) { return f.frameNumber == frameNumber; });
}

SendQueuePolicy::Decision SendQueuePolicy::enqueue(std::uint32_t frameNumber, bool isKeyframe, Instant now) {
    if (isKeyframe) {
        // A second keyframe does not displace one still being sent. It is refused, and delta
        // frames after it wait for another keyframe.
        if (isKeyframeInFlight()) {
            awaitingKeyframe_ = true;
            return Decision{false, {}, false};
        }
        // The list of frames to cancel has to be taken before the assignment below replaces it.
        Decision decision{true, inFlightFrameNumbers(), false};
        inFlight_.assign(1, InFlight{frameNumber, true, now});
        awaitingKeyframe_ = false;
        allowance_.reset();
        return decision;
    }
    // A new keyframe is requested only when none is in flight; otherwise the request waits until
    // that one has finished.
    if (awaitingKeyframe_) return Decision{false, {}, !isKeyframeInFlight()};
    if (!backlogIsStale(now)) {
        inFlight_.push_back(InFlight{frameNumber, false, now});
        return Decision{true, {}, false};
    }
    Decision decision{false, {}, false};
    for (const auto& f : inFlight_) {
        if (!f.isKeyframe) decision.cancel.push_back(f.frameNumber);
    }
    // A keyframe in flight is kept, as cancelling it would waste what was already sent.
    std::erase_if(inFlight_, [](const InFlight& f) { return !f.isKeyframe; });
    awaitingKeyframe_ = true;
    decision.needsKeyframe = !isKeyframeInFlight();
    return decision;
}

// Also updates the allowance, so calling it is not a pure query. After a keyframe has finished,
// the backlog built up behind it becomes the allowance, which then only shrinks: 3 frames left
// behind allow 3 extra, and once the queue drains to 1, just 1 extra.
bool SendQueuePolicy::backlogIsStale(Instant now) {
    const int frames = static_cast<int>(inFlight_.size());
    if (frames >= configuration_.maxFramesBehindKeyframe) return true;
    if (isKeyframeInFlight()) return false;
    const Duration age = inFlight_.empty() ? Duration::zero() : now - inFlight_.front().enqueuedAt;
    if (allowance_) {
        if (frames >= configuration_.maxInFlightFrames + allowance_->frames) return true;
        if (configuration_.staleAfter + allowance_->age < age) return true;
        allowance_ = Allowance{std::min(age, allowance_->age), std::min(frames, allowance_->frames)};
        return false;
    }
    allowance_ = Allowance{age, frames};
    return false;
}

}  // namespace velmor::video
