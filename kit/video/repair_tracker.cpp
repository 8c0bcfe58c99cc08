/*
 * Turns gaps in the received frames into requests for resending and, when these run out of time or
 * attempts, into notices that a frame is lost. noteFragment() records arrivals and the range of
 * frame numbers seen; poll() compares that with the assembler and does the asking. Frames with
 * some fragments go through pollPartial(), frames with none through pollWhole(), and both keep
 * their timers in the same per-frame entry. Time moves only through the instants passed in, so
 * retries and deadlines take effect only when poll() is called.
 */
#include "kit/video/repair_tracker.hpp"

#include <algorithm>

namespace velmor::video {

RepairTracker::RepairTracker(RepairConfiguration configuration) : configuration(configuration) {}

// Waits a round trip plus a quarter for the answer, on top of the reordering allowance. With the
// defaults that is 15 + 37.5, about 52 ms, above the 40 ms minimum; the minimum takes over when
// the round trip is below 20 ms.
Duration RepairTracker::retryInterval() const {
    const auto scaled = std::chrono::duration_cast<Duration>(roundTrip * 1.25);
    return std::max(configuration.reorderWait + scaled, configuration.minimumRetryInterval);
}

RepairTracker::Entry& RepairTracker::entryFor(std::uint32_t frameNumber, Instant now) {
    auto [it, inserted] = entries_.try_emplace(frameNumber);
    if (inserted) {
        it->second.firstSeenAt = now;
        it->second.lastArrivalAt = now;
        // A burst of new frame numbers between two polls must not grow the state past its bound either.
        const auto cap = std::max<std::int64_t>(configuration.maxTrackedFrames, 1);
        // The new entry is exempt from eviction because a reference to it is returned. The cap is
        // at least 1, so whenever the loop runs there is another entry to erase, and erasing from
        // a std::map leaves the iterator to the new one valid.
        while (static_cast<std::int64_t>(entries_.size()) > cap) {
            auto oldest = entries_.end();
            for (auto candidate = entries_.begin(); candidate != entries_.end(); ++candidate) {
                if (candidate->first != frameNumber &&
                    (oldest == entries_.end() || frameNumberIsBefore(candidate->first, oldest->first))) {
                    oldest = candidate;
                }
            }
            entries_.erase(oldest);
        }
    }
    return it->second;
}

// Must see a frame's fragments for its keyframe status to be known: until then its entry gets the
// shorter limits of a delta frame. Clearing the whole-frame request hands the frame over to
// per-fragment repair, while a frame already given up stays so.
void RepairTracker::noteFragment(std::uint32_t n, bool isKeyframe, Instant now) {
    if (!highestSeen_ || frameNumberIsBefore(*highestSeen_, n)) {
        highestSeen_ = n;
    }
    if (!lowestSeen_ || frameNumberIsBefore(n, *lowestSeen_)) {
        lowestSeen_ = n;
    }
    if (isKeyframe && (!newestKeyframe_ || frameNumberIsBefore(*newestKeyframe_, n))) {
        newestKeyframe_ = n;
    }
    Entry& entry = entryFor(n, now);
    entry.lastArrivalAt = now;
    entry.isKeyframe = entry.isKeyframe || isKeyframe;
    entry.whole.reset();
}

Duration RepairTracker::deadline(const Entry& entry) const {
    return entry.isKeyframe ? configuration.keyframeDeadline : configuration.deltaDeadline;
}

std::int64_t RepairTracker::attemptLimit(const Entry& entry) const {
    return entry.isKeyframe ? configuration.keyframeAttempts : configuration.deltaAttempts;
}

// The entry is kept as a marker, so later polls neither ask for the frame nor report it again
// while the entry exists.
void RepairTracker::giveUp(std::uint32_t frameNumber, Entry& entry, std::vector<RepairAction>& actions) {
    entry.gaveUp = true;
    entry.fragments.clear();
    entry.whole.reset();
    actions.push_back(RepairAction::giveUp(frameNumber));
}

std::vector<RepairAction> RepairTracker::poll(const FrameAssembler& assembler,
                                              std::optional<std::uint32_t> next, Instant now) {
    std::vector<RepairAction> actions;

    // Frames already passed by the consumer or completed need no repair; dropping them first keeps
    // them from using up the cap below.
    std::erase_if(entries_, [&](const auto& entry) {
        return (next && frameNumberIsBefore(entry.first, *next)) || assembler.hasCompleted(entry.first);
    });
    while (static_cast<std::int64_t>(entries_.size()) >
           std::max<std::int64_t>(configuration.maxTrackedFrames, 0)) {
        // The map sorts by plain number while age is judged by frameNumberIsBefore, so its first
        // element is not assumed to be the oldest.
        auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
            return frameNumberIsBefore(a.first, b.first);
        });
        entries_.erase(oldest);
    }

    // Repair starts at the later of the next wanted frame and the newest keyframe. Frames before
    // that keyframe are no longer pursued, which leaves requests for the keyframe and what follows
    // it.
    std::optional<std::uint32_t> floor = next;
    if (newestKeyframe_ && (!floor || frameNumberIsBefore(*floor, *newestKeyframe_))) {
        floor = newestKeyframe_;
    }

    auto partials = assembler.incompleteFrames();
    // Requests go out oldest frame first.
    std::sort(partials.begin(), partials.end(), [](const IncompleteFrame& a, const IncompleteFrame& b) {
        return frameNumberIsBefore(a.frameNumber, b.frameNumber);
    });
    for (const auto& frame : partials) {
        if (!floor || !frameNumberIsBefore(frame.frameNumber, *floor)) {
            pollPartial(assembler, frame, now, actions);
        }
    }

    const std::optional<std::uint32_t> start = floor ? floor : lowestSeen_;
    if (highestSeen_ && start && frameNumberIsBefore(*start, *highestSeen_)) {
        // Looks at the frames from start up to, but not including, the highest seen. Unsigned
        // subtraction also works across the wrap: from 4294967295 to 2 the span is 3, covering
        // 4294967295, 0 and 1. The lookback limits the work after a large jump, keeping the oldest
        // candidates.
        const std::uint32_t span = std::min(configuration.wholeFrameLookback, *highestSeen_ - *start);
        for (std::uint32_t offset = 0; offset < span; ++offset) {
            const std::uint32_t candidate = *start + offset;
            const bool inProgress =
                std::any_of(partials.begin(), partials.end(),
                            [&](const IncompleteFrame& f) { return f.frameNumber == candidate; });
            if (!inProgress && !assembler.hasCompleted(candidate)) {
                pollWhole(candidate, now, actions);
            }
        }
    }

    // The frames between the next wanted one and the keyframe were skipped in favour of the
    // keyframe. Once it is lost too, the wanted frame is also declared lost, as nothing else in
    // this poll would report it.
    if (newestKeyframe_ && next && frameNumberIsBefore(*next, *newestKeyframe_)) {
        const bool keyframeLost = std::any_of(actions.begin(), actions.end(), [&](const RepairAction& a) {
            return a.kind == RepairAction::Kind::giveUp && a.frameNumber == *newestKeyframe_;
        });
        if (keyframeLost) {
            actions.push_back(RepairAction::giveUp(*next));
        }
    }
    return actions;
}

void RepairTracker::pollPartial(const FrameAssembler& assembler, const IncompleteFrame& frame, Instant now,
                                std::vector<RepairAction>& actions) {
    const std::uint32_t n = frame.frameNumber;
    Entry& entry = entryFor(n, now);
    if (entry.gaveUp) {
        return;
    }
    const bool isNewest = highestSeen_ && *highestSeen_ == n;
    // While the newest frame is still arriving, its unseen tail is probably just on the way, so
    // the highest received index serves as the bound. After a quiet tailTimeout, or once a newer
    // frame has been seen, the full fragment count is used and a lost tail is noticed.
    const std::int64_t bound = isNewest && now - entry.lastArrivalAt < configuration.tailTimeout
                                   ? std::int64_t{frame.highestReceivedIndex}
                                   : std::int64_t{frame.fragmentCount};
    const auto missing = assembler.missingFragments(n, bound, configuration.maxTrackedFragments);

    std::map<std::uint16_t, Request> rebuilt;
    // Fragments still missing keep their timers and attempts, those that arrived drop out, and
    // newly missing ones start their reordering wait now.
    for (const std::uint16_t index : missing) {
        auto held = entry.fragments.find(index);
        rebuilt.emplace(index, held != entry.fragments.end() ? held->second : Request{now, 0, std::nullopt});
    }
    entry.fragments = std::move(rebuilt);
    entry.whole.reset();
    if (missing.empty()) {
        return;
    }
    if (now - entry.firstSeenAt > deadline(entry)) {
        giveUp(n, entry, actions);
        return;
    }

    const Duration retry = retryInterval();
    const std::int64_t limit = attemptLimit(entry);
    std::vector<std::uint16_t> due;
    for (const auto& [index, request] : entry.fragments) {
        if (!request.lastAttemptAt) {
            if (now - request.suspectAt >= configuration.reorderWait) {
                due.push_back(index);
            }
        } else if (now - *request.lastAttemptAt >= retry) {
            // Checked only once the retry interval has passed, so the last request also gets its
            // full time to be answered. One exhausted fragment gives up the whole frame.
            if (request.attempts >= limit) {
                giveUp(n, entry, actions);
                return;
            }
            due.push_back(index);
        }
    }
    auto runs = ranges(due);
    // Cut before the attempts are counted: fragments left out are not charged for a request that
    // was never made and stay due for the next poll.
    if (runs.size() > maxRangesPerNack) {
        runs.resize(maxRangesPerNack);
    }
    for (const auto& run : runs) {
        // The 32-bit index lets a run ending at 65535 finish; a 16-bit one would wrap to 0.
        for (std::uint32_t index = run.first; index < std::uint32_t{run.first} + run.count; ++index) {
            Request& request = entry.fragments[static_cast<std::uint16_t>(index)];
            ++request.attempts;
            request.lastAttemptAt = now;
        }
    }
    if (!runs.empty()) {
        actions.push_back(RepairAction::nack(n, std::move(runs)));
    }
}

// Asks for a frame of which nothing is in progress. With the defaults and frequent polls, requests
// go out at about 15, 67 and 120 ms, and the 150 ms delta deadline ends it before a fourth turn.
void RepairTracker::pollWhole(std::uint32_t n, Instant now, std::vector<RepairAction>& actions) {
    Entry& entry = entryFor(n, now);
    if (entry.gaveUp) {
        return;
    }
    Request request = entry.whole.value_or(Request{now, 0, std::nullopt});
    if (now - entry.firstSeenAt > deadline(entry)) {
        giveUp(n, entry, actions);
        return;
    }
    const bool waiting = request.lastAttemptAt ? now - *request.lastAttemptAt < retryInterval()
                                               : now - request.suspectAt < configuration.reorderWait;
    if (waiting) {
        // Stored even though nothing is sent; otherwise the next poll would restart the reordering
        // wait.
        entry.whole = request;
        return;
    }
    if (request.attempts >= attemptLimit(entry)) {
        giveUp(n, entry, actions);
        return;
    }
    ++request.attempts;
    request.lastAttemptAt = now;
    entry.whole = request;
    actions.push_back(RepairAction::nack(n, {}));
}

// Needs ascending input. Indices 3, 4, 5, 9 become {3, 3} and {9, 1}; a run stops at a count of
// 65535 and the next index opens another.
std::vector<protocol::FragmentRange> RepairTracker::ranges(std::span<const std::uint16_t> indices) {
    std::vector<protocol::FragmentRange> runs;
    for (const std::uint16_t index : indices) {
        if (!runs.empty()) {
            auto& last = runs.back();
            if (std::uint32_t{last.first} + last.count == index && last.count < 65'535) {
                ++last.count;
                continue;
            }
        }
        runs.push_back(protocol::FragmentRange{index, 1});
    }
    return runs;
}

}  // namespace velmor::video
