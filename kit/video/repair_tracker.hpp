/*
 * Declares the settings, results and per-frame state for repairing a video flow. The owner reports
 * each arriving fragment, keeps the round trip current and polls regularly, then carries out the
 * returned actions in order. Between polls the tracker remembers when each gap was noticed and how
 * often it was asked for, so the same instance has to serve the whole flow.
 */
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "kit/protocol/video_flow_messages.hpp"
#include "kit/video/frame_assembler.hpp"
#include "kit/video/monotonic_time.hpp"

namespace velmor::video {

struct RepairConfiguration {
    // How long a gap may be explained by packets overtaking each other before the first request;
    // also part of each retry interval.
    Duration reorderWait = std::chrono::milliseconds(15);
    // Silence after which the newest frame's missing end counts as lost rather than still on its
    // way.
    Duration tailTimeout = std::chrono::milliseconds(50);
    Duration minimumRetryInterval = std::chrono::milliseconds(40);
    std::int64_t deltaAttempts = 3;
    std::int64_t keyframeAttempts = 8;
    // Measured from the first sight of the frame, not from the first request. Whichever runs out
    // first, deadline or attempts, ends the repair.
    Duration deltaDeadline = std::chrono::milliseconds(150);
    Duration keyframeDeadline = std::chrono::seconds(2);
    std::int64_t maxTrackedFragments = 2048;
    // Most frame numbers one poll examines for frames that are missing entirely.
    std::uint32_t wholeFrameLookback = 32;
    // Bounds the entries, including those kept only to mark a frame as given up. An evicted frame
    // loses its history and would start afresh if met again.
    std::int64_t maxTrackedFrames = 64;
    bool operator==(const RepairConfiguration&) const = default;
};

struct RepairAction {
    enum class Kind : std::uint8_t { nack, giveUp };
    Kind kind = Kind::nack;
    std::uint32_t frameNumber = 0;
    std::vector<protocol::FragmentRange> ranges;  // `nack`; empty asks for the whole frame

    static RepairAction nack(std::uint32_t frameNumber, std::vector<protocol::FragmentRange> ranges) {
        return {Kind::nack, frameNumber, std::move(ranges)};
    }
    // The ranges are empty here as well, so the kind has to be checked before they are read as a
    // request for the whole frame.
    static RepairAction giveUp(std::uint32_t frameNumber) { return {Kind::giveUp, frameNumber, {}}; }
    bool operator==(const RepairAction&) const = default;
};

// Decides which missing fragments and frames to ask the host for again, when, and when to stop asking
// and declare a frame lost. Bytes and time in, actions out; it reads no clock.
class RepairTracker {
  public:
    // Most ranges in one request.
    static constexpr std::size_t maxRangesPerNack = 128;

    explicit RepairTracker(RepairConfiguration configuration = {});

    RepairConfiguration configuration;
    // Set by the owner; the tracker only reads it when working out the retry interval.
    Duration roundTrip = std::chrono::milliseconds(30);

    std::int64_t trackedFrameCount() const { return static_cast<std::int64_t>(entries_.size()); }
    Duration retryInterval() const;

    void noteFragment(std::uint32_t frameNumber, bool isKeyframe, Instant now);
    std::vector<RepairAction> poll(const FrameAssembler& assembler,
                                   std::optional<std::uint32_t> nextFrameNumber, Instant now);

    // Ascending indices as runs of consecutive indices.
    static std::vector<protocol::FragmentRange> ranges(std::span<const std::uint16_t> indices);

  private:
    // An empty lastAttemptAt means nothing was asked yet: the wait then runs from suspectAt, and
    // afterwards from the last attempt.
    struct Request {
        Instant suspectAt;
        std::int64_t attempts = 0;
        std::optional<Instant> lastAttemptAt;
    };

    // Either fragments or whole holds the pending requests, depending on whether part of the frame
    // has arrived.
    struct Entry {
        Instant firstSeenAt;
        Instant lastArrivalAt;
        bool isKeyframe = false;
        bool gaveUp = false;
        std::map<std::uint16_t, Request> fragments;
        std::optional<Request> whole;
    };

    Entry& entryFor(std::uint32_t frameNumber, Instant now);
    Duration deadline(const Entry& entry) const;
    std::int64_t attemptLimit(const Entry& entry) const;
    void pollPartial(const FrameAssembler& assembler, const IncompleteFrame& frame, Instant now,
                     std::vector<RepairAction>& actions);
    void pollWhole(std::uint32_t frameNumber, Instant now, std::vector<RepairAction>& actions);
    static void giveUp(std::uint32_t frameNumber, Entry& entry, std::vector<RepairAction>& actions);

    std::map<std::uint32_t, Entry> entries_;
    std::optional<std::uint32_t> highestSeen_;
    // Where the search for missing frames starts while there is neither a next wanted frame nor a
    // keyframe.
    std::optional<std::uint32_t> lowestSeen_;
    std::optional<std::uint32_t> newestKeyframe_;
};

}  // namespace velmor::video
