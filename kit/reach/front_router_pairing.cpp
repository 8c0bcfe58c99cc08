/*
 * Keeps the pairing entries of the router's tables apart from the device entries. A pairing opens
 * a generation, admits a peer's endpoints under it for a limited time, then binds the lanes worth
 * keeping and stops or ends the rest. Admissions and lanes carry the pairing's id, so one
 * generation can be removed while others stay. Calls that close lanes hand the resulting
 * FrontActions back to the caller.
 */
#include <algorithm>

#include "kit/reach/front_router.hpp"

namespace velmor::reach {

using protocol::KnockCandidate;
using protocol::ReachEndpoint;

bool FrontRouter::PairingAdmitted::ipv4Only() const noexcept {
    // True for an empty list as well, which is why needsMapping tests for emptiness itself.
    return std::all_of(endpoints.begin(), endpoints.end(), [](const ReachEndpoint& e) { return e.address().isV4(); });
}

bool FrontRouter::PairingAdmitted::needsMapping() const noexcept {
    // One IPv6 endpoint makes this false, however many global IPv4 ones stand beside it.
    return !endpoints.empty() && ipv4Only() &&
           std::any_of(endpoints.begin(), endpoints.end(),
                       [](const ReachEndpoint& e) { return e.address().isGlobalUnicast(); });
}

std::uint64_t FrontRouter::beginPairing() {
    const std::uint64_t generation = nextGeneration_++;
    openGenerations_.push_back(generation);
    return generation;
}

std::optional<std::uint64_t> FrontRouter::pairingGeneration() const {
    if (openGenerations_.empty()) return std::nullopt;
    // Several generations can be open at once and the newest is the current one: with 4 and 5 open
    // this gives 5, and 4 again once 5 is removed.
    return openGenerations_.back();
}

std::optional<FrontRouter::PairingAdmitted> FrontRouter::admitPairing(
    const std::vector<protocol::TypedPairing::Candidate>& candidates, const ReachNow& now, std::uint64_t generation) {
    // An empty optional differs from every number, so this also refuses when no generation is
    // open.
    if (pairingGeneration() != generation) return std::nullopt;
    const auto counted = pairingEndpointsAdmitted_.find(generation);
    // The cap spans all calls for a generation, so the count of earlier calls is carried in.
    const std::uint64_t before = counted == pairingEndpointsAdmitted_.end() ? 0 : counted->second;
    const auto services = serviceAddresses();
    const PairingAdmissionID id{nextPairing_, generation};
    const std::uint64_t expiresAt = now.uptimeMillis + admissionMillis;
    std::vector<ReachEndpoint> admitted;

    for (const auto& candidate : candidates) {
        const auto endpoint = ReachEndpoint::normalizing(candidate.endpoint.address(), candidate.endpoint.port());
        if (!endpoint) continue;
        if (services.contains(endpoint->address())) {
            drops_.add(FrontDrop::serviceAddress);
            continue;
        }
        const bool repeated = std::find(admitted.begin(), admitted.end(), *endpoint) != admitted.end();
        // With a cap of 8, 6 counted before and 2 admitted here, a third new endpoint is dropped,
        // while a repeat of those 2 goes through and costs nothing.
        if (!repeated && admitted.size() + before >= pairingEndpointsPerWindow) {
            drops_.add(FrontDrop::pairingCapReached);
            continue;
        }
        const auto existing = admissions_.find(*endpoint);
        if (existing != admissions_.end() && !existing->second.pairing) continue;  // a device's admission
        if (laneBySource_.contains(*endpoint)) continue;
        // Replacing an entry does not grow the table, so a full table still lets a known pairing
        // endpoint be renewed.
        if (existing == admissions_.end() && admissions_.size() >= maxPeers) {
            drops_.add(FrontDrop::admissionFull);
            continue;
        }
        const auto kind = candidate.kind == protocol::TypedPairing::CandidateKind::video ? KnockCandidate::Kind::video
                                                                                        : KnockCandidate::Kind::quic;
        // An endpoint held by an earlier pairing admission moves to this id and expiry. For a
        // repeat within the list, the last candidate's kind wins.
        admissions_.insert_or_assign(*endpoint, Admission{std::nullopt, kind, expiresAt, id});
        if (!repeated) admitted.push_back(*endpoint);
    }
    // Leaves before the count and the id number are touched, so a fruitless call uses up neither.
    if (admitted.empty()) return std::nullopt;
    noteExpiry(expiresAt);
    pairingEndpointsAdmitted_[generation] = before + admitted.size();
    ++nextPairing_;
    return PairingAdmitted{id, std::move(admitted)};
}

std::optional<PairingAdmissionID> FrontRouter::pairingAdmission(LaneNumber lane) const {
    const auto found = lanes_.find(lane);
    if (found == lanes_.end()) return std::nullopt;
    return found->second.pairing;
}

FrontActions FrontRouter::stopPairing(std::optional<PairingAdmissionID> keeping, std::uint64_t generation) {
    std::erase(openGenerations_, generation);
    pairingEndpointsAdmitted_.erase(generation);
    std::erase_if(admissions_, [&](const auto& entry) {
        const auto& pairing = entry.second.pairing;
        // With no id to keep, every admission of the generation goes, since a present id never
        // equals an empty one.
        return pairing && pairing->generation == generation && pairing != keeping;
    });
    FrontActions out;
    closeLanes(
        [&](const Lane& lane) {
            return lane.pairing && lane.pairing->generation == generation && !lane.pairingBound &&
                   lane.pairing != keeping;
        },
        out);
    return out;
}

void FrontRouter::bindPairing(PairingAdmissionID admission, const ReachNow& now, bool untilClosed) {
    // Admissions still waiting under this id are withdrawn; from here on the pairing lives in its
    // lanes.
    std::erase_if(admissions_, [&](const auto& entry) { return entry.second.pairing == admission; });
    for (auto& [number, lane] : lanes_) {
        // Video lanes of the same pairing stay unbound, so endPairing still closes them.
        if (lane.kind != LaneKind::quic || lane.pairing != admission) continue;
        lane.pairingBound = true;
        if (untilClosed) {
            lane.expiresAt.reset();
        } else {
            lane.expiresAt = now.uptimeMillis + boundPairingMillis;
            noteExpiry(*lane.expiresAt);
        }
    }
}

FrontActions FrontRouter::endPairing(std::uint64_t generation) {
    std::erase(openGenerations_, generation);
    pairingEndpointsAdmitted_.erase(generation);
    std::erase_if(admissions_, [&](const auto& entry) {
        return entry.second.pairing && entry.second.pairing->generation == generation;
    });
    FrontActions out;
    // Bound lanes outlive their generation; closePairingLane can close them later by number.
    closeLanes([&](const Lane& lane) { return lane.pairing && lane.pairing->generation == generation && !lane.pairingBound; },
               out);
    return out;
}

FrontActions FrontRouter::closePairingLane(LaneNumber number) {
    const auto found = lanes_.find(number);
    if (found == lanes_.end() || found->second.device || !(found->second.pairing || found->second.pairingBound)) return {};
    return {close(number)};
}

FrontActions FrontRouter::keepOnlyPairing() {
    std::erase_if(admissions_, [](const auto& entry) { return !entry.second.pairing; });
    // Told by the absence of pairing marks, not by the lane's device field.
    const auto isDeviceLane = [](const Lane& lane) { return !lane.pairing && !lane.pairingBound; };
    for (const auto& [number, lane] : lanes_) {
        // The session's moves and video target are dropped while its lane is still in the table to
        // name it.
        if (isDeviceLane(lane) && lane.sessionID) {
            moves_.remove(*lane.sessionID);
            videoTargets_.erase(*lane.sessionID);
        }
    }
    FrontActions out;
    closeLanes(isDeviceLane, out);
    return out;
}

bool FrontRouter::pairingNeedsIPv4() const {
    const bool admission = std::any_of(admissions_.begin(), admissions_.end(), [](const auto& entry) {
        return entry.second.pairing && entry.first.address().isV4();
    });
    const bool lane = std::any_of(lanes_.begin(), lanes_.end(), [](const auto& entry) {
        // A lane that has a device no longer counts as pairing here, even if it came from one.
        return !entry.second.device && entry.second.pairing && entry.second.source.address().isV4();
    });
    return admission || lane;
}

}  // namespace velmor::reach
