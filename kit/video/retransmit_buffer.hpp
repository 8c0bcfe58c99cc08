#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "kit/video/monotonic_time.hpp"

namespace velmor::video {

// Keeps the fragments of recent frames, as the packetizer cut them, so that fragments a device
// reports missing are sent again from the same bytes; bounds how often each is repeated.
class RetransmitBuffer {
  public:
    struct Limits {
        int maxFrames = 120;
        std::int64_t maxBytes = 8'388'608;
        Duration maxAge = std::chrono::seconds(3);
        int deltaRetransmits = 4;
        int keyframeRetransmits = 10;
        bool operator==(const Limits&) const = default;
    };

    // A requested span of fragments: `first` and how many.
    struct Range {
        int first = 0;
        int count = 0;
    };

    RetransmitBuffer();
    explicit RetransmitBuffer(Limits limits) : limits_(limits) {}

    const Limits& limits() const { return limits_; }
    int frameCount() const { return static_cast<int>(frames_.size()); }
    std::int64_t storedByteCount() const { return byteCount_; }

    void store(std::uint32_t frameNumber, std::vector<std::vector<std::uint8_t>> fragments, bool isKeyframe,
               Instant now);
    void remove(std::uint32_t frameNumber);
    void removeAll();

    std::optional<bool> isKeyframe(std::uint32_t frameNumber) const;
    // The stored bytes of one fragment, valid until the buffer next changes.
    std::optional<std::span<const std::uint8_t>> fragment(std::uint32_t frameNumber, int index) const;
    bool freshSent(std::uint32_t frameNumber, int index);
    void retransmitted(std::uint32_t frameNumber, int index);
    // Indices to send again; empty ranges mean the whole frame.
    std::vector<int> claimForRetransmission(std::uint32_t frameNumber, std::span<const Range> ranges);
    void evict(Instant now);

  private:
    struct Fragment {
        std::vector<std::uint8_t> bytes;
        bool sent = false;
        bool queuedAgain = false;
        std::uint8_t retransmits = 0;
    };
    struct Entry {
        std::vector<Fragment> fragments;
        bool isKeyframe = false;
        Instant storedAt;
        std::int64_t byteCount = 0;
        int unsent = 0;
    };

    void dropOrder(std::uint32_t frameNumber);

    Limits limits_;
    std::unordered_map<std::uint32_t, Entry> frames_;
    std::deque<std::uint32_t> order_;
    std::int64_t byteCount_ = 0;
};

}  // namespace velmor::video
