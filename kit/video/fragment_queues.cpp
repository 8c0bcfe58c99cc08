/*
 * Hands out waiting fragments by priority: an append picks one of four lists, and reading scans
 * them from 0 up, so the lowest list with items left goes next. `first` and `removeFirst` run the
 * same scan and mean the same item only if nothing is appended between them.
 */
#include "kit/video/fragment_queues.hpp"

namespace velmor::video {

std::size_t FragmentQueues::count() const {
    std::size_t total = 0;
    for (std::size_t q = 0; q < queues_.size(); ++q) total += queues_[q].size() - heads_[q];
    return total;
}

std::optional<FragmentQueues::Item> FragmentQueues::first() const {
    for (std::size_t q = 0; q < queues_.size(); ++q) {
        if (heads_[q] < queues_[q].size()) return queues_[q][heads_[q]];
    }
    return std::nullopt;
}

void FragmentQueues::removeFirst() {
    for (std::size_t q = 0; q < queues_.size(); ++q) {
        if (heads_[q] < queues_[q].size()) {
            // Consumed items stay ahead of the head until the list drains. Clearing both together
            // keeps the head within the size, which the unsigned subtraction in `count` relies on.
            if (++heads_[q] == queues_[q].size()) {
                queues_[q].clear();
                heads_[q] = 0;
            }
            return;
        }
    }
}

void FragmentQueues::appendFresh(std::uint32_t frameNumber, int count, bool isKeyframe) {
    auto& list = queues_[isKeyframe ? 1 : 3];
    for (int i = 0; i < count; ++i) list.push_back(Item{frameNumber, i, isKeyframe, false});
}

void FragmentQueues::appendRetransmissions(std::uint32_t frameNumber, const std::vector<int>& indices,
                                           bool isKeyframe) {
    auto& list = queues_[isKeyframe ? 0 : 2];
    for (int i : indices) list.push_back(Item{frameNumber, i, isKeyframe, true});
}

void FragmentQueues::removeAll() {
    for (std::size_t q = 0; q < queues_.size(); ++q) {
        queues_[q].clear();
        heads_[q] = 0;
    }
}

}  // namespace velmor::video
