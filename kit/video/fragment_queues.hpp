#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace velmor::video {

// Fragments waiting to leave, in four FIFO lists served in strict priority: keyframe repairs, fresh
// keyframe fragments, delta repairs, fresh delta fragments. Lists are consumed by a head index so
// taking an item copies nothing; a drained list keeps its storage.
class FragmentQueues {
  public:
    struct Item {
        std::uint32_t frameNumber = 0;
        int index = 0;
        bool isKeyframe = false;
        bool isRetransmission = false;
        bool operator==(const Item&) const = default;
    };

    std::size_t count() const;
    std::optional<Item> first() const;
    void removeFirst();
    void appendFresh(std::uint32_t frameNumber, int count, bool isKeyframe);
    void appendRetransmissions(std::uint32_t frameNumber, const std::vector<int>& indices, bool isKeyframe);
    void removeAll();

  private:
    std::array<std::vector<Item>, 4> queues_;
    std::array<std::size_t, 4> heads_{};
};

}  // namespace velmor::video
