/*
 * Moves a UDP source through stages: accept() puts it in pending_ with a slot, and its first fresh
 * hello, seen by handle(), takes it out again. At the trusted address it then becomes peer_ at
 * once; elsewhere it is candidate_ until it answers a sealed challenge. There is at most one
 * candidate and one peer, and a displaced holder is returned for closing. No timer runs: stale
 * pending sources and candidates go at the next accept(), while route() merely passes over a stale
 * peer.
 */
#include "kit/transport/videoflow/video_flow_host_core.hpp"

#include <algorithm>
#include <array>

#include "kit/protocol/video_packet_header.hpp"

namespace velmor::transport::videoflow {

namespace {
constexpr std::int64_t replayWindowSize = 4096;

// A source gives its slot back with its first fresh hello, so these limits bound the unproven
// sources and not the candidate or the peer. No per-prefix limit is set.
ConnectionSlots::Limits slotLimits(const VideoFlowHostLimits& limits) {
    ConnectionSlots::Limits l;
    l.maxConnections = limits.maxPendingSources;
    l.maxSetupPerSource = limits.maxPendingPerSource;
    l.minEvictionAge = limits.minPendingAge;
    l.maxSetupPerPrefix = std::nullopt;
    return l;
}
}  // namespace

VideoFlowHostCore::VideoFlowHostCore(VideoFlowHostLimits limits, const protocol::VideoFlowKey& key,
                                     std::uint32_t flowID)
    : limits_(limits),
      opener_(key, flowID, protocol::VideoFlowDirection::clientToHost, replayWindowSize),
      challenger_(key, flowID, protocol::VideoFlowDirection::hostPathChallenge),
      slots_(slotLimits(limits)) {}

// Slot and entry go together: an entry erased alone would leave its slot taken. An unknown id is
// ignored, so callers need not check whether the source is still pending.
void VideoFlowHostCore::dropPending(SourceID id) {
    const auto it = pending_.find(id);
    if (it == pending_.end()) return;
    slots_.release(it->second.slot);
    pending_.erase(it);
}

std::vector<VideoFlowHostCore::SourceID> VideoFlowHostCore::accept(SourceID id, const IPAddress& address,
                                                                   FlowClock::time_point now,
                                                                   const std::optional<IPAddress>& trusted) {
    std::vector<SourceID> closes;
    for (auto it = pending_.begin(); it != pending_.end();) {
        // Age counts from acceptance, since later datagrams do not renew `since`. With the default
        // 5 s, a source is kept at exactly 5 s and dropped by the first accept() after that.
        if (now - it->second.since > limits_.pendingIdleTimeout) {
            slots_.release(it->second.slot);
            closes.push_back(it->first);
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
    if (candidate_ && !(peer_ && peer_->id == candidate_->id) &&
        now - candidate_->lastHello > limits_.pendingIdleTimeout) {
        closes.push_back(candidate_->id);
        candidate_.reset();
    }
    // Comes after the expiry above, so that places just freed are open to the newcomer.
    auto admission = slots_.reserve(address, now);
    if (!admission.admitted && trusted && trusted->unmapped() == address.unmapped()) {
        admission = makeRoomForTrusted(address, now, closes);
    }
    if (!admission.admitted) {
        closes.push_back(id);
        return closes;
    }
    // The evicted slot is already gone from slots_, so just the entry that held it is left to
    // remove.
    if (admission.evicted) {
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
            if (it->second.slot == *admission.evicted) {
                closes.push_back(it->first);
                pending_.erase(it);
                break;
            }
        }
    }
    pending_.insert_or_assign(id, Pending{address, admission.id, 0, now});
    return closes;
}

// Strangers arriving faster than the eviction age would otherwise keep every pending place too young to
// evict and the device's own hellos out. The session's address takes the place of the youngest stranger
// whose leaving lets it in, and only at its own address's limit that of its own youngest pending source.
ConnectionSlots::Admission VideoFlowHostCore::makeRoomForTrusted(const IPAddress& address, FlowClock::time_point now,
                                                                 std::vector<SourceID>& closes) {
    const auto own = address.unmapped();
    std::vector<std::pair<SourceID, const Pending*>> order;
    for (const auto& [id, p] : pending_) order.emplace_back(id, &p);
    // Strangers before the session's own address; among each, the youngest (then the newest id) first.
    std::ranges::sort(order, [&](const auto& a, const auto& b) {
        const bool aStranger = a.second->address.unmapped() != own;
        const bool bStranger = b.second->address.unmapped() != own;
        if (aStranger != bStranger) return aStranger;
        if (a.second->since != b.second->since) return a.second->since > b.second->since;
        return a.first > b.first;
    });
    for (const auto& [victim, p] : order) {
        // Each attempt works on a copy, so a source whose leaving does not help keeps its place.
        // If the address is at its own limit of 4, releasing a stranger frees a place in the total
        // but none for this address, and the loop goes on to the address's own sources.
        auto trial = slots_;
        trial.release(p->slot);
        const auto admission = trial.reserve(address, now);
        if (!admission.admitted) continue;
        slots_ = std::move(trial);
        pending_.erase(victim);
        closes.push_back(victim);
        return admission;
    }
    return ConnectionSlots::Admission::refused();
}

VideoFlowHostCore::Outcome VideoFlowHostCore::handle(SourceID id, const IPAddress& address,
                                                     std::span<const std::uint8_t> datagram,
                                                     const std::optional<IPAddress>& trusted,
                                                     FlowClock::time_point now) {
    // Opened without exceptions: forged datagrams are the cheap case to refuse.
    std::array<std::uint8_t, protocol::VideoFlowWire::maxDatagramLength> buffer;
    protocol::VideoDatagramOpener::Opened opened;
    // A true result means the datagram did not open. Nothing below acts on bytes that failed this
    // check.
    if (opener_.openInto(datagram, buffer, opened)) return rejected(id);
    const std::span<const std::uint8_t> plaintext(buffer.data(), opened.plaintextLength);
    const auto& hello = protocol::VideoPathValidation::helloPlaintext;
    if (std::ranges::equal(plaintext, hello)) {
        ++stats_.hellosAccepted;
        // The local `hello` hides the method of the same name, hence `this->`. Hellos that arrive
        // out of order are counted above too, though the method ignores them.
        return this->hello(id, address, opened.isNewest, trusted, now);
    }
    const auto counter = protocol::VideoPathValidation::challengeCounter(plaintext);
    if (!counter) return rejected(id);
    // The answer must come from the candidate itself and name a challenge still in its list. One
    // that opens but matches none, such as a late answer, changes nothing and is not held against
    // its source.
    if (candidate_ && candidate_->id == id &&
        std::ranges::find(candidate_->challenges, *counter) != candidate_->challenges.end()) {
        ++stats_.pathsValidated;
        return adopt(id, candidate_->address, now);
    }
    return Outcome{};
}

VideoFlowHostCore::Outcome VideoFlowHostCore::hello(SourceID id, const IPAddress& address, bool isNewest,
                                                    const std::optional<IPAddress>& trusted,
                                                    FlowClock::time_point now) {
    // A late or repeated hello must not move the flow to its source. If counter 7 was accepted
    // first, a hello with counter 6 ends here and its source stays pending.
    if (!isNewest) return Outcome{};
    // The peer's own hello renews its time without a challenge or a newPeer, even when peerTimeout
    // had already passed.
    if (peer_ && peer_->id == id) {
        peer_->lastHello = now;
        return Outcome{};
    }
    dropPending(id);
    if (trusted && trusted->unmapped() == address.unmapped()) return adopt(id, address, now);

    Outcome outcome;
    if (candidate_ && candidate_->id != id) {
        outcome.closes.push_back(candidate_->id);
        candidate_.reset();
    }
    if (!candidate_) candidate_ = Candidate{id, address, {}, now};
    candidate_->lastHello = now;
    // Read before sealing, because the answer is later recognised by the counter this challenge is
    // sealed with.
    const auto counter = challenger_.nextCounter();
    std::vector<std::uint8_t> sealed;
    try {
        sealed = challenger_.seal(protocol::VideoPathValidation::challengePlaintext);
    } catch (const protocol::VideoDatagramSealError&) {
        return outcome;
    }
    auto& challenges = candidate_->challenges;
    challenges.push_back(counter);
    // Keeps the newest challenges: with the default 8, the ninth pushes out the first, whose
    // answer then no longer counts. A negative limit is taken as 0, which leaves no challenge to
    // answer.
    const auto limit = static_cast<std::size_t>(std::max(limits_.maxOutstandingChallenges, 0));
    if (challenges.size() > limit) challenges.erase(challenges.begin(), challenges.end() - static_cast<std::ptrdiff_t>(limit));
    ++stats_.challengesSent;
    outcome.reply = std::move(sealed);
    return outcome;
}

// The adopted source itself is never among the closes. `now` stands as its last hello, so
// peerTimeout starts afresh even when a challenge answer led here.
VideoFlowHostCore::Outcome VideoFlowHostCore::adopt(SourceID id, const IPAddress& address, FlowClock::time_point now) {
    Outcome outcome;
    if (peer_ && peer_->id != id) outcome.closes.push_back(peer_->id);
    if (candidate_ && candidate_->id != id) outcome.closes.push_back(candidate_->id);
    candidate_.reset();
    peer_ = Peer{id, address, now};
    outcome.newPeer = address;
    return outcome;
}

VideoFlowHostCore::Outcome VideoFlowHostCore::rejected(SourceID id) {
    ++stats_.datagramsRejected;
    const auto it = pending_.find(id);
    if (it == pending_.end()) return Outcome{};
    // Failures count against pending sources alone; with the default 3, the third rejected
    // datagram closes the source. A candidate or peer is not closed for datagrams that fail to
    // open.
    if (++it->second.failures >= limits_.maxFailuresPerSource) {
        dropPending(id);
        Outcome outcome;
        outcome.keepsSource = false;
        return outcome;
    }
    return Outcome{};
}

// An id found in none of the stages changes nothing, so the owner may pass ids that accept() has
// already removed.
void VideoFlowHostCore::forget(SourceID id) {
    dropPending(id);
    if (candidate_ && candidate_->id == id) candidate_.reset();
    if (peer_ && peer_->id == id) peer_.reset();
}

std::optional<VideoFlowHostCore::Peer> VideoFlowHostCore::currentPeer(FlowClock::time_point now) const {
    // A stale peer is hidden, not removed, so its next fresh hello makes it current again. At
    // exactly peerTimeout it still counts as current.
    if (!peer_ || now - peer_->lastHello > limits_.peerTimeout) return std::nullopt;
    return peer_;
}

std::optional<VideoFlowHostCore::SourceID> VideoFlowHostCore::route(FlowClock::time_point now) {
    if (const auto peer = currentPeer(now)) {
        // Counts the choice of a destination; the datagram itself goes out after this returns.
        ++stats_.datagramsSent;
        return peer->id;
    }
    ++stats_.datagramsNotSent;
    return std::nullopt;
}

}  // namespace velmor::transport::videoflow
