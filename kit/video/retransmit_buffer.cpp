/*
 * Stores sent frames for repeats and decides which fragments may go out again and which frames may
 * be dropped. A frame is stored first, each first sending is then confirmed through freshSent(),
 * and only confirmed fragments can be claimed for a repeat; retransmitted() makes them claimable
 * again. The frame map, the storage order and the byte total describe the same set of frames, so
 * they have to change together.
 */
#include "kit/video/retransmit_buffer.hpp"

#include <algorithm>

namespace velmor::video {

RetransmitBuffer::RetransmitBuffer() : limits_(Limits{}) {}

// A frame number stored again replaces the old frame, including its sent marks and repeat counts,
// and moves to the newest place. Removing it first keeps the byte total right and the number
// unique in the order.
void RetransmitBuffer::store(std::uint32_t frameNumber, std::vector<std::vector<std::uint8_t>> fragments,
                             bool isKeyframe, Instant now) {
    remove(frameNumber);
    Entry entry;
    entry.isKeyframe = isKeyframe;
    entry.storedAt = now;
    // A frame without fragments starts with nothing unsent, so it can be evicted at once and
    // freshSent() never returns true for it.
    entry.unsent = static_cast<int>(fragments.size());
    entry.fragments.reserve(fragments.size());
    for (auto& bytes : fragments) {
        entry.byteCount += static_cast<std::int64_t>(bytes.size());
        entry.fragments.push_back(Fragment{std::move(bytes)});
    }
    byteCount_ += entry.byteCount;
    frames_.emplace(frameNumber, std::move(entry));
    order_.push_back(frameNumber);
}

void RetransmitBuffer::dropOrder(std::uint32_t frameNumber) {
    auto it = std::find(order_.begin(), order_.end(), frameNumber);
    if (it != order_.end()) order_.erase(it);
}

void RetransmitBuffer::remove(std::uint32_t frameNumber) {
    auto it = frames_.find(frameNumber);
    if (it == frames_.end()) return;
    // Has to come before the erase, which destroys the entry holding the count.
    byteCount_ -= it->second.byteCount;
    frames_.erase(it);
    dropOrder(frameNumber);
}

void RetransmitBuffer::removeAll() {
    frames_.clear();
    order_.clear();
    byteCount_ = 0;
}

std::optional<bool> RetransmitBuffer::isKeyframe(std::uint32_t frameNumber) const {
    auto it = frames_.find(frameNumber);
    if (it == frames_.end()) return std::nullopt;
    return it->second.isKeyframe;
}

std::optional<std::span<const std::uint8_t>> RetransmitBuffer::fragment(std::uint32_t frameNumber,
                                                                        int index) const {
    auto it = frames_.find(frameNumber);
    if (it == frames_.end() || index < 0 || index >= static_cast<int>(it->second.fragments.size())) {
        return std::nullopt;
    }
    return std::span<const std::uint8_t>(it->second.fragments[static_cast<std::size_t>(index)].bytes);
}

// Returns true exactly once per stored frame, at the call that confirms its last outstanding
// fragment. Unknown frames, bad indices and repeated confirmations return false, and a repeat
// leaves the count alone, so it cannot fall below zero.
bool RetransmitBuffer::freshSent(std::uint32_t frameNumber, int index) {
    auto it = frames_.find(frameNumber);
    if (it == frames_.end() || index < 0 || index >= static_cast<int>(it->second.fragments.size()))
        return false;
    auto& fragment = it->second.fragments[static_cast<std::size_t>(index)];
    if (fragment.sent) return false;
    fragment.sent = true;
    return --it->second.unsent == 0;
}

// Ends the claim but keeps the repeat count, so the fragment may be claimed again until its limit
// is reached.
void RetransmitBuffer::retransmitted(std::uint32_t frameNumber, int index) {
    auto it = frames_.find(frameNumber);
    if (it == frames_.end() || index < 0 || index >= static_cast<int>(it->second.fragments.size())) return;
    it->second.fragments[static_cast<std::size_t>(index)].queuedAgain = false;
}

// Claiming has side effects: every index returned is counted as a repeat and marked as queued, so
// the caller should send it and then call retransmitted(), or it stays blocked.
std::vector<int> RetransmitBuffer::claimForRetransmission(std::uint32_t frameNumber,
                                                          std::span<const Range> ranges) {
    std::vector<int> claimed;
    auto it = frames_.find(frameNumber);
    if (it == frames_.end()) return claimed;
    Entry& entry = it->second;
    const int limit = entry.isKeyframe ? limits_.keyframeRetransmits : limits_.deltaRetransmits;
    const std::int64_t count = static_cast<std::int64_t>(entry.fragments.size());

    auto claimSpan = [&](std::int64_t from, std::int64_t to) {
        for (std::int64_t i = from; i < to; ++i) {
            Fragment& fragment = entry.fragments[static_cast<std::size_t>(i)];
            // Skips fragments whose first sending is still to come, those already waiting for a
            // repeat, and those that used up their limit. The queued mark also makes overlapping
            // ranges yield an index once.
            if (!fragment.sent || fragment.queuedAgain || fragment.retransmits >= limit) continue;
            ++fragment.retransmits;
            fragment.queuedAgain = true;
            claimed.push_back(static_cast<int>(i));
        }
    };
    if (ranges.empty()) {
        claimSpan(0, count);
    } else {
        for (const Range& range : ranges) {
            // 64-bit sums keep first + count from overflowing an int, and the clamp to the frame's
            // size makes a range of first 8, count 5 in a 10-fragment frame claim just 8 and 9.
            const std::int64_t first = std::max<std::int64_t>(0, range.first);
            const std::int64_t end = first + std::max<std::int64_t>(0, range.count);
            claimSpan(std::min(first, count), std::min(end, count));
        }
    }
    return claimed;
}

// Walks from the oldest frame and leaves the newest in place whatever the limits say. With 122
// frames stored, a limit of 120 and all fragments sent, the two oldest go and the walk stops at
// the third if bytes and age fit.
void RetransmitBuffer::evict(Instant now) {
    std::size_t i = 0;
    while (order_.size() > 1 && i + 1 < order_.size()) {
        const std::uint32_t number = order_[i];
        auto it = frames_.find(number);
        if (it == frames_.end()) {
            order_.erase(order_.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        const bool withinBounds = static_cast<int>(frames_.size()) <= limits_.maxFrames &&
                                  byteCount_ <= limits_.maxBytes &&
                                  now - it->second.storedAt <= limits_.maxAge;
        // Frames are in storage order, so when this one is young enough and the totals fit, the
        // later ones need no check.
        if (withinBounds) return;
        // A frame still waiting for its first sending is passed over even beyond the limits, and
        // the walk goes on to newer ones. After an erase the index stays, because the next frame
        // has moved into its place.
        if (it->second.unsent == 0) {
            byteCount_ -= it->second.byteCount;
            frames_.erase(it);
            order_.erase(order_.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        ++i;
    }
}

}  // namespace velmor::video
