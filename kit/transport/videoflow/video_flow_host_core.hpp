#pragma once
// The rules of the host end of one video flow, without sockets or clocks: which UDP sources may talk to
// the flow, how a source proves it holds the flow key (sealed hellos) and owns its address (the session's
// own address, or a sealed path challenge answered), and which single source is the flow's peer. Its
// owner keeps it under a lock, hands it every new source and datagram with the time, and carries out
// the decisions it returns.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "kit/protocol/video_datagram_sealer.hpp"
#include "kit/protocol/video_flow_messages.hpp"
#include "kit/support/clocks.hpp"
#include "kit/transport/admission/connection_slots.hpp"
#include "kit/transport/core/ip_address.hpp"

namespace velmor::transport::videoflow {

using FlowClock = support::ContinuousClock;

struct VideoFlowHostLimits {
    int maxPendingSources = 8;    // sources not yet heard with a valid hello, in total
    int maxPendingPerSource = 4;  // such sources from one address (grouped as connection slots group them)
    FlowClock::duration minPendingAge = std::chrono::milliseconds(100);  // younger ones are not evicted
    int maxFailuresPerSource = 3;  // rejected datagrams after which a pending source is closed
    FlowClock::duration pendingIdleTimeout = std::chrono::seconds(5);
    FlowClock::duration peerTimeout = std::chrono::seconds(2);  // the peer is current while its hello is this fresh
    int maxOutstandingChallenges = 8;

    friend bool operator==(const VideoFlowHostLimits&, const VideoFlowHostLimits&) = default;
};

struct VideoFlowHostStats {
    std::int64_t hellosAccepted = 0;
    std::int64_t sourcesRefused = 0;
    std::int64_t datagramsRejected = 0;
    std::int64_t datagramsSent = 0;
    std::int64_t datagramsNotSent = 0;
    std::int64_t challengesSent = 0;
    std::int64_t pathsValidated = 0;

    friend bool operator==(const VideoFlowHostStats&, const VideoFlowHostStats&) = default;
};

class VideoFlowHostCore {
public:
    using SourceID = std::uint64_t;

    struct Pending {
        IPAddress address;
        std::uint64_t slot = 0;
        int failures = 0;
        FlowClock::time_point since;
        friend bool operator==(const Pending&, const Pending&) = default;
    };
    struct Candidate {
        SourceID id = 0;
        IPAddress address;
        std::vector<std::uint64_t> challenges;  // oldest first
        FlowClock::time_point lastHello;
        friend bool operator==(const Candidate&, const Candidate&) = default;
    };
    struct Peer {
        SourceID id = 0;
        IPAddress address;
        FlowClock::time_point lastHello;
        friend bool operator==(const Peer&, const Peer&) = default;
    };

    // The decision for one datagram.
    struct Outcome {
        bool keepsSource = true;           // false: close the datagram's source
        std::vector<SourceID> closes;      // other sources to close
        std::optional<std::vector<std::uint8_t>> reply;  // sealed, for the datagram's source
        std::optional<IPAddress> newPeer;  // the source was just adopted at this address
        friend bool operator==(const Outcome&, const Outcome&) = default;
    };

    VideoFlowHostCore(VideoFlowHostLimits limits, const protocol::VideoFlowKey& key, std::uint32_t flowID);

    // A new source: returns the sources to close, which may include the new one itself. `trusted` is the
    // current address of the session's control connection, if known: a source there is never refused.
    std::vector<SourceID> accept(SourceID id, const IPAddress& address, FlowClock::time_point now,
                                 const std::optional<IPAddress>& trusted = std::nullopt);
    // One datagram of a known source. `trusted` is the current address of the session's control
    // connection, if known.
    Outcome handle(SourceID id, const IPAddress& address, std::span<const std::uint8_t> datagram,
                   const std::optional<IPAddress>& trusted, FlowClock::time_point now);
    // The source went away.
    void forget(SourceID id);
    // A source the owner refused before the core saw it (no usable address, or outside the acceptance rule).
    void refused() { ++stats_.sourcesRefused; }

    // The peer while its last hello is at most `peerTimeout` old.
    std::optional<Peer> currentPeer(FlowClock::time_point now) const;
    // For one outgoing datagram: the current peer's source, counted as sent, or nothing, counted as not sent.
    std::optional<SourceID> route(FlowClock::time_point now);

    const VideoFlowHostLimits& limits() const noexcept { return limits_; }
    const VideoFlowHostStats& stats() const noexcept { return stats_; }
    const std::map<SourceID, Pending>& pending() const noexcept { return pending_; }
    const std::optional<Candidate>& candidate() const noexcept { return candidate_; }
    const std::optional<Peer>& peer() const noexcept { return peer_; }
    const ConnectionSlots& slots() const noexcept { return slots_; }
    // The highest client counter the flow has accepted.
    std::optional<std::uint64_t> highestCounter() const noexcept { return opener_.highestCounter(); }

private:
    Outcome hello(SourceID id, const IPAddress& address, bool isNewest, const std::optional<IPAddress>& trusted,
                  FlowClock::time_point now);
    Outcome adopt(SourceID id, const IPAddress& address, FlowClock::time_point now);
    Outcome rejected(SourceID id);
    void dropPending(SourceID id);
    ConnectionSlots::Admission makeRoomForTrusted(const IPAddress& address, FlowClock::time_point now,
                                                  std::vector<SourceID>& closes);

    VideoFlowHostLimits limits_;
    VideoFlowHostStats stats_;
    protocol::VideoDatagramOpener opener_;
    protocol::VideoDatagramSealer challenger_;
    ConnectionSlots slots_;
    std::map<SourceID, Pending> pending_;
    std::optional<Candidate> candidate_;
    std::optional<Peer> peer_;
};

}  // namespace velmor::transport::videoflow
