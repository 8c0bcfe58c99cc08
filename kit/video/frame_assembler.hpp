#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "kit/protocol/protocol_error.hpp"
#include "kit/protocol/video_packet_header.hpp"
#include "kit/video/encoded_frame.hpp"

namespace velmor::video {

struct FrameAssemblerLimits {
    std::int64_t maxIncompleteFrames;
    std::int64_t maxBufferedBytes;

    // Raises `maxIncompleteFrames` below 1 to 1 and a negative `maxBufferedBytes` to 0.
    FrameAssemblerLimits(std::int64_t maxIncompleteFrames, std::int64_t maxBufferedBytes);
    bool operator==(const FrameAssemblerLimits&) const = default;
};

struct AssemblerStats {
    std::int64_t fragmentsReceived = 0;
    std::int64_t framesCompleted = 0;
    std::int64_t duplicates = 0;
    std::int64_t stale = 0;
    std::int64_t rejected = 0;
    std::int64_t evictedFrames = 0;
    bool operator==(const AssemblerStats&) const = default;
};

// Why a fragment was refused.
struct AssemblyRejection {
    enum class Kind : std::uint8_t {
        malformedHeader,            // the fragment header, or the frame header in fragment 0, did not decode
        emptyFragment,              // a fragment header and nothing else
        inconsistentFragmentCount,  // another count than the frame was started with
        frameNumberMismatch,        // fragment 0's frame header names another frame
        lengthMismatch,             // the fragments do not add up to the announced length
    };
    Kind kind = Kind::emptyFragment;
    std::optional<protocol::ProtocolError> error;  // `malformedHeader`

    static AssemblyRejection malformedHeader(protocol::ProtocolError error) {
        return {Kind::malformedHeader, std::move(error)};
    }
    static AssemblyRejection of(Kind kind) { return {kind, std::nullopt}; }
    bool operator==(const AssemblyRejection&) const = default;
};

struct AssemblyResult {
    enum class Kind : std::uint8_t { frame, rejected, incomplete, duplicate, stale };
    Kind kind = Kind::incomplete;
    std::optional<EncodedFrame> frame;           // `frame`
    std::optional<AssemblyRejection> rejection;  // `rejected`

    static AssemblyResult completed(EncodedFrame frame) {
        return {Kind::frame, std::move(frame), std::nullopt};
    }
    static AssemblyResult rejected(AssemblyRejection why) {
        return {Kind::rejected, std::nullopt, std::move(why)};
    }
    static AssemblyResult of(Kind kind) { return {kind, std::nullopt, std::nullopt}; }
    bool operator==(const AssemblyResult&) const = default;
};

struct AssemblyOutcome {
    AssemblyResult result;
    std::vector<std::uint32_t> evictedFrameNumbers;  // pushed out by this call, oldest first
    bool operator==(const AssemblyOutcome&) const = default;
};

// The public view of one frame in progress.
struct IncompleteFrame {
    std::uint32_t frameNumber = 0;
    std::uint16_t fragmentCount = 0;
    std::int64_t receivedCount = 0;
    std::uint16_t highestReceivedIndex = 0;
    bool operator==(const IncompleteFrame&) const = default;
};

// Rebuilds encoded frames from the fragments of video datagrams, holding frames still missing fragments
// within fixed bounds and recognising fragments of frames already finished or given up.
class FrameAssembler {
  public:
    explicit FrameAssembler(FrameAssemblerLimits limits);

    const FrameAssemblerLimits& limits() const { return limits_; }
    const AssemblerStats& stats() const { return stats_; }
    std::int64_t incompleteFrameCount() const { return static_cast<std::int64_t>(partials_.size()); }
    std::int64_t bufferedByteCount() const { return bufferedBytes_; }

    // The fragment header and slice of one datagram.
    AssemblyOutcome acceptFragment(std::span<const std::uint8_t> bytes);

    std::vector<IncompleteFrame> incompleteFrames() const;
    // Indices not yet held below `bound`, ascending, at most `limit` of them.
    std::vector<std::uint16_t> missingFragments(std::uint32_t frameNumber, std::int64_t bound,
                                                std::int64_t limit) const;
    bool hasCompleted(std::uint32_t frameNumber) const { return completed_.contains(frameNumber); }
    // Drops the frames before `frameNumber`; their fragments count as stale from now on.
    void discardFrames(std::uint32_t before);

    // Bookkeeping per held fragment, counted against `maxBufferedBytes`.
    static constexpr std::int64_t fragmentOverhead = 64;

  private:
    struct PartialFrame {
        std::uint16_t fragmentCount = 0;
        std::uint64_t arrivalOrder = 0;
        std::int64_t byteCount = 0;
        std::uint16_t highestIndex = 0;
        std::map<std::uint16_t, std::vector<std::uint8_t>> chunks;
        std::optional<protocol::VideoFrameHeader> frameHeader;

        std::int64_t cost() const {
            return byteCount + fragmentOverhead * static_cast<std::int64_t>(chunks.size());
        }
    };

    // The numbers of the last 256 completed frames.
    class RecentFrameNumbers {
      public:
        void insert(std::uint32_t number);
        bool contains(std::uint32_t number) const { return members_.contains(number); }

      private:
        static constexpr std::size_t capacity = 256;
        std::vector<std::uint32_t> ring_;
        std::unordered_set<std::uint32_t> members_;
        std::size_t cursor_ = 0;
    };

    enum class AddOutcome : std::uint8_t { added, duplicate, rejectedKeeping, rejectedDropping };

    AddOutcome addSlice(PartialFrame& partial, const protocol::VideoFragmentHeader& header,
                        std::span<const std::uint8_t> slice, std::optional<AssemblyRejection>& why);
    static std::optional<EncodedFrame> build(const PartialFrame& partial);
    std::vector<std::uint32_t> evict();

    FrameAssemblerLimits limits_;
    AssemblerStats stats_;
    std::map<std::uint32_t, PartialFrame> partials_;
    std::int64_t bufferedBytes_ = 0;
    std::uint64_t arrivalCounter_ = 0;
    std::optional<std::uint32_t> staleBoundary_;
    RecentFrameNumbers completed_;
};

}  // namespace velmor::video
