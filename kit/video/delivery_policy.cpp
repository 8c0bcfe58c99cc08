/*
 * Puts encoded frames back in number order and decides what to deliver, what to give up and when
 * to ask for a keyframe. A new frame, a loss report and a timer tick all end in one pass that
 * releases frames, enforces the limits, starts the stall clock and then considers a request. The
 * caller gets the resulting actions in the order they arose. Requests also depend on elapsed time,
 * so ticks are needed while no frames arrive. A separate gate limits the requests made after the
 * decode queue dropped a frame.
 */
#include "kit/video/delivery_policy.hpp"

#include <algorithm>

namespace velmor::video {

// The lower bound on bytes keeps the eviction loop finite: a negative limit would still be
// exceeded with nothing pending, and evictOldest needs a frame to remove.
DeliveryConfiguration::DeliveryConfiguration(Duration maxLateness, Duration keyframeRequestInterval,
                                             std::int64_t maxPendingFrames, std::int64_t maxPendingBytes,
                                             Duration stallThreshold)
    : maxLateness(maxLateness),
      keyframeRequestInterval(keyframeRequestInterval),
      maxPendingFrames(std::max<std::int64_t>(maxPendingFrames, 1)),
      maxPendingBytes(std::max<std::int64_t>(maxPendingBytes, 0)),
      stallThreshold(stallThreshold) {}

DeliveryPolicy::DeliveryPolicy(DeliveryConfiguration configuration) : configuration_(configuration) {}

std::optional<std::uint32_t> DeliveryPolicy::nextFrameNumber() const {
    if (!next_) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(*next_);
}

std::optional<Duration> DeliveryPolicy::currentStall(Instant now) const {
    if (!blockedSince_) {
        return std::nullopt;
    }
    return now - *blockedSince_;
}

std::vector<DeliveryAction> DeliveryPolicy::offer(EncodedFrame frame, Instant now) {
    std::vector<DeliveryAction> actions;
    ++stats_.received;
    const std::uint64_t n = unwrapper_.unwrap(frame.frameNumber);
    // Until next_ is set, no number counts as late, so frames from before the first delivery are
    // kept in whatever order they come.
    if (next_ && n < *next_) {
        ++stats_.late;
    } else if (pending_.contains(n)) {
        ++stats_.duplicates;
    } else {
        // The size is taken before the next line moves the frame away. pendingBytes_ must equal
        // the payload total of pending_, so code that removes a frame has to subtract its size.
        pendingBytes_ += static_cast<std::int64_t>(frame.payload.size());
        pending_.emplace(n, Waiting{std::move(frame), now});
        lost_.erase(n);
    }
    advance(now, actions);
    return actions;
}

void DeliveryPolicy::noteLost(std::uint64_t n) {
    if ((next_ && n < *next_) || pending_.contains(n)) {
        return;
    }
    if (chainIntact_) {
        // A report beyond the capacity is ignored. The gap then shows itself when a later frame
        // has waited longer than maxLateness.
        if (lost_.size() < lostCapacity) {
            lost_.insert(n);
        }
    } else {
        // With the chain already broken only a keyframe helps, so the loss makes a request due
        // without waiting for maxLateness.
        gapDetected_ = true;
    }
}

std::vector<DeliveryAction> DeliveryPolicy::frameLost(std::uint32_t frameNumber, Instant now) {
    std::vector<DeliveryAction> actions;
    noteLost(unwrapper_.unwrap(frameNumber));
    advance(now, actions);
    return actions;
}

std::vector<DeliveryAction> DeliveryPolicy::tick(Instant now) {
    std::vector<DeliveryAction> actions;
    advance(now, actions);
    return actions;
}

void DeliveryPolicy::advance(Instant now, std::vector<DeliveryAction>& actions) {
    if (!startedAt_) {
        startedAt_ = now;
    }
    // Releasing first keeps frames that can go out now from counting against the limits.
    // Afterwards no keyframe is left in pending_.
    release(now, actions);
    while (static_cast<std::int64_t>(pending_.size()) > configuration_.maxPendingFrames ||
           pendingBytes_ > configuration_.maxPendingBytes) {
        evictOldest(actions);
        release(now, actions);
    }
    if (!blockedSince_ && (!pending_.empty() || gapDetected_)) {
        blockedSince_ = now;
    }
    requestKeyframeIfNeeded(now, actions);
}

void DeliveryPolicy::release(Instant now, std::vector<DeliveryAction>& actions) {
    for (;;) {
        if (chainIntact_ && next_) {
            if (pending_.contains(*next_)) {
                deliver(*next_, now, actions);
                continue;
            }
            // A reported loss breaks the chain only when its number is due; until then earlier
            // frames can still be delivered.
            if (lost_.erase(*next_) > 0) {
                chainIntact_ = false;
                gapDetected_ = true;
            }
        }
        std::optional<std::uint64_t> keyframe;
        // Searches from the highest number, so the newest keyframe wins. With 10 due and 12, 13
        // and 15 pending, 12 and 15 being keyframes, 15 is delivered and 10 to 14 count as
        // dropped.
        for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
            if (it->second.frame.isKeyframe) {
                keyframe = it->first;
                break;
            }
        }
        if (!keyframe) {
            return;
        }
        skipTo(*keyframe, actions);
        deliver(*keyframe, now, actions);
    }
}

// The number must be in pending_, because an empty node has no mapped value to read. Both calls in
// release() make sure of that.
void DeliveryPolicy::deliver(std::uint64_t n, Instant now, std::vector<DeliveryAction>& actions) {
    auto node = pending_.extract(n);
    pendingBytes_ -= static_cast<std::int64_t>(node.mapped().frame.payload.size());
    next_ = n + 1;
    chainIntact_ = true;
    gapDetected_ = false;
    // Reports up to this number are settled and would otherwise use up the capacity of lost_.
    lost_.erase(lost_.begin(), lost_.upper_bound(n));
    ++stats_.delivered;
    // A delivery ends the blocked time, but only one that reached the threshold counts as a stall.
    // If frames still wait, advance() starts the clock again.
    if (blockedSince_) {
        const Duration blocked = now - *blockedSince_;
        if (blocked >= configuration_.stallThreshold) {
            ++stats_.stalls;
            stats_.longestStall = std::max(stats_.longestStall, blocked);
        }
        blockedSince_.reset();
    }
    actions.push_back(DeliveryAction::deliver(std::move(node.mapped().frame)));
}

void DeliveryPolicy::skipTo(std::uint64_t k, std::vector<DeliveryAction>& actions) {
    std::int64_t removed = 0;
    for (auto it = pending_.begin(); it != pending_.end() && it->first < k;) {
        pendingBytes_ -= static_cast<std::int64_t>(it->second.frame.payload.size());
        it = pending_.erase(it);
        ++removed;
    }
    if (next_ && *next_ >= k) {
        next_ = k;
        return;
    }
    // Counts numbers, not frames held, so frames that never arrived are included. Before the first
    // delivery there is no number to count from, and only the frames removed here count.
    const std::int64_t count = next_ ? static_cast<std::int64_t>(k - *next_) : removed;
    next_ = k;
    if (count > 0) {
        stats_.dropped += count;
        actions.push_back(DeliveryAction::dropped(count));
    }
}

void DeliveryPolicy::evictOldest(std::vector<DeliveryAction>& actions) {
    auto oldest = pending_.begin();
    const std::uint64_t c = oldest->first;
    pendingBytes_ -= static_cast<std::int64_t>(oldest->second.frame.payload.size());
    pending_.erase(oldest);
    chainIntact_ = false;
    gapDetected_ = true;
    if (!next_) {
        stats_.dropped += 1;
        actions.push_back(DeliveryAction::dropped(1));
        return;
    }
    // With 10 due and 12 the oldest pending, the count is 13 - 10 = 3: the missing 10 and 11 and
    // the evicted 12. Taking the minimum keeps the unsigned subtraction from wrapping.
    const auto count = static_cast<std::int64_t>(c + 1 - std::min(c, *next_));
    next_ = c + 1;
    stats_.dropped += count;
    actions.push_back(DeliveryAction::dropped(count));
}

void DeliveryPolicy::requestKeyframeIfNeeded(Instant now, std::vector<DeliveryAction>& actions) {
    bool needed = gapDetected_;
    // Without a known gap, a broken chain gets maxLateness from the first call for a keyframe to
    // turn up by itself. An intact chain asks once a pending frame has waited longer than that.
    if (!needed && !chainIntact_) {
        needed = startedAt_ && now - *startedAt_ > configuration_.maxLateness;
    } else if (!needed) {
        needed = std::any_of(pending_.begin(), pending_.end(), [&](const auto& entry) {
            return now - entry.second.arrivedAt > configuration_.maxLateness;
        });
    }
    if (!needed) {
        return;
    }
    // A request held back here isn't queued; a later pass has to find the need again.
    if (lastKeyframeRequest_ && now - *lastKeyframeRequest_ < configuration_.keyframeRequestInterval) {
        return;
    }
    lastKeyframeRequest_ = now;
    ++stats_.keyframeRequests;
    actions.push_back(DeliveryAction::requestKeyframe());
}

bool DecodeQueueGate::dropped(Instant now) {
    isSkipping_ = true;
    return requestIfDue(now);
}

bool DecodeQueueGate::tick(Instant now) {
    if (!isSkipping_) {
        return false;
    }
    return requestIfDue(now);
}

// The first request goes out at once, and one exactly repeatInterval after the last is due.
// dropped() and tick() share this limit, so a burst of drops makes one request per interval.
bool DecodeQueueGate::requestIfDue(Instant now) {
    if (lastRequestAt_ && now - *lastRequestAt_ < repeatInterval) {
        return false;
    }
    lastRequestAt_ = now;
    ++requestsMade_;
    return true;
}

}  // namespace velmor::video
