/*
 * Turns one UDP datagram at a time into an ordered list of actions for the front door. After
 * expiry, the source picks the path: rendezvous endpoint, existing lane, admitted endpoint, or a
 * bare move message. An accepted knock creates admissions, an admitted QUIC endpoint's first
 * ordinary datagram opens a lane, and bind() ties that lane to a session that moves can then carry
 * to a new address. The paths share admissions_, lanes_ and laneBySource_, the index from public
 * endpoint to lane number, so a change to a lane's source or lifetime must keep the index in step.
 */
#include "kit/reach/front_router.hpp"

#include <algorithm>

#include "kit/protocol/pairing_knock.hpp"
#include "kit/protocol/punch.hpp"
#include "kit/protocol/reach_crypto.hpp"

namespace velmor::reach {

using protocol::KnockCandidate;
using protocol::MoveMessage;
using protocol::ReachEndpoint;

namespace {

// The size test comes first because std::equal would read past a short datagram. The cast matters
// where char is signed: a magic byte of 0x80 would otherwise compare as -128 against 128.
bool beginsWith(std::span<const std::uint8_t> datagram, std::string_view magic) {
    return datagram.size() >= magic.size() && std::equal(magic.begin(), magic.end(), datagram.begin(),
                                                         [](char m, std::uint8_t b) { return static_cast<std::uint8_t>(m) == b; });
}

// Gives an action its own bytes, so it does not depend on the caller's receive buffer.
// ForwardAction carries none and has to be carried out while the datagram is still at hand.
std::vector<std::uint8_t> copyOf(std::span<const std::uint8_t> datagram) {
    return std::vector<std::uint8_t>(datagram.begin(), datagram.end());
}

}  // namespace

FrontRouter::FrontRouter(std::uint16_t quicPort, MoveGate moves, RandomSource random)
    : moves_(std::move(moves)), quicPort_(quicPort), random_(std::move(random)) {
    if (!random_) random_ = [](std::span<std::uint8_t> out) { protocol::ReachRandom::fill(out); };
}

FrontActions FrontRouter::inbound(std::span<const std::uint8_t> datagram, const ReachEndpoint& source,
                                  const ReachNow& now) {
    FrontActions out;
    inbound(datagram, source, now, out);
    return out;
}

void FrontRouter::inbound(std::span<const std::uint8_t> datagram, const ReachEndpoint& source, const ReachNow& now,
                          FrontActions& out) {
    // Runs before any lookup, so a lapsed lane or admission cannot route this datagram, and its
    // close action precedes whatever the datagram causes.
    expire(now, out);
    if (voruEndpoints_.contains(source)) {
        rendezvous(datagram, source, now, out);
        return;
    }
    if (const auto lane = laneBySource_.find(source); lane != laneBySource_.end() && lanes_.contains(lane->second)) {
        fromLane(lane->second, datagram, source, now, out);
        return;
    }
    if (const auto admission = admissions_.find(source); admission != admissions_.end()) {
        fromAdmitted(admission->second, datagram, source, now, out);
        return;
    }
    // A device whose address changed has neither lane nor admission at the new one, so a move
    // message is let through from an unknown source.
    if (const auto peeked = MoveMessage::peek(datagram); peeked && peeked->first == MoveMessage::Kind::move) {
        move(*peeked, datagram, source, now, out);
        return;
    }
    drops_.add(FrontDrop::unknownSource);
}

void FrontRouter::rendezvous(std::span<const std::uint8_t> datagram, const ReachEndpoint& source, const ReachNow& now,
                             FrontActions& out) {
    ++consumed_;
    // Tested first because the next branch reads datagram[0].
    if (datagram.empty()) {
        out.push_back(VoruAction{copyOf(datagram), source});
    } else if (datagram[0] <= 0x3F) {
        out.push_back(StunAction{copyOf(datagram), source});
    } else if (datagram.size() == protocol::KnockEnvelope::length &&
               beginsWith(datagram, protocol::KnockEnvelope::magic)) {
        knock(datagram, source, now, out);
    } else if (datagram.size() == protocol::PairingKnock::length && beginsWith(datagram, protocol::PairingKnock::magic)) {
        // With no generation open the knock is swallowed here; it does not fall through to the
        // rendezvous client.
        if (isPairingOpen()) out.push_back(PairingKnockAction{copyOf(datagram), source});
    } else {
        out.push_back(VoruAction{copyOf(datagram), source});
    }
}

std::unordered_set<protocol::ReachAddress> FrontRouter::serviceAddresses() const {
    std::unordered_set<protocol::ReachAddress> addresses = relayAddresses_;
    for (const auto& endpoint : voruEndpoints_) addresses.insert(endpoint.address());
    return addresses;
}

// Renews the device's own admission in place, or else makes room under two ceilings. With 8 held,
// 6 of them from this knock, the one of the other 2 that expires sooner gives way; if all 8 came
// from this knock the candidate is refused, so a knock cannot push out its own endpoints.
bool FrontRouter::admitForDevice(const transport::DeviceID& device, const KnockCandidate& candidate,
                                 std::uint64_t expiresAt, std::span<const ReachEndpoint> admittedNow) {
    const Admission admission{device, candidate.kind, expiresAt, std::nullopt};
    const auto existing = admissions_.find(candidate.endpoint);
    if (existing != admissions_.end() && existing->second.device == device) {
        existing->second = admission;
        return true;
    }
    std::size_t held = 0;
    auto oldest = admissions_.end();
    for (auto it = admissions_.begin(); it != admissions_.end(); ++it) {
        if (it->second.device != device) continue;
        ++held;
        const bool fromThisKnock = std::find(admittedNow.begin(), admittedNow.end(), it->first) != admittedNow.end();
        if (!fromThisKnock && (oldest == admissions_.end() || it->second.expiresAt < oldest->second.expiresAt)) {
            oldest = it;
        }
    }
    // Swapping one admission for another does not raise the total, so maxPeers is not consulted
    // here: 16 admissions, 8 of them this device's, stay 16. Taking over an existing entry below
    // skips that ceiling for the same reason.
    if (held >= maxPeersPerDevice) {
        if (oldest == admissions_.end()) return false;
        admissions_.erase(oldest);
    } else if (existing == admissions_.end() && admissions_.size() >= maxPeers) {
        return false;
    }
    admissions_.insert_or_assign(candidate.endpoint, admission);  // a pairing admission there is taken over
    return true;
}

void FrontRouter::knock(std::span<const std::uint8_t> datagram, const ReachEndpoint& source, const ReachNow& now,
                        FrontActions& out) {
    // Refreshed before each check because the endpoint and relay setters replace the router's sets
    // without telling the gate.
    knocks_.setServiceAddresses(serviceAddresses());
    auto result = knocks_.check(datagram, now);
    const auto* accepted = std::get_if<KnockGate::Accepted>(&result);
    if (!accepted) return;

    // A knock at uptime 100000 admits its endpoints until 130000.
    const std::uint64_t expiresAt = now.uptimeMillis + admissionMillis;
    std::vector<ReachEndpoint> admitted;
    for (const auto& candidate : accepted->candidates) {
        const auto existing = admissions_.find(candidate.endpoint);
        if (existing != admissions_.end() && existing->second.device && *existing->second.device != accepted->device) {
            continue;  // another device's admission is never taken over
        }
        if (!admitForDevice(accepted->device, candidate, expiresAt, admitted)) {
            drops_.add(FrontDrop::admissionFull);
            continue;
        }
        // A candidate listed twice renews its admission but is punched once.
        if (std::find(admitted.begin(), admitted.end(), candidate.endpoint) == admitted.end()) {
            admitted.push_back(candidate.endpoint);
        }
    }
    // One call covers the whole knock, since its admissions share this expiry. Without it expire()
    // could return early and leave them in place.
    if (!admitted.empty()) noteExpiry(expiresAt);

    if (const auto& relay = accepted->knock.relay) {
        const bool foreign = std::any_of(relay->addresses.begin(), relay->addresses.end(),
                                         [&](const auto& address) { return !relayAddresses_.contains(address); });
        // any_of is false for an empty list, hence the separate test. Either way the knock carries
        // on and is answered.
        if (relay->addresses.empty() || foreign) drops_.add(FrontDrop::relayBlockIgnored);
    }

    if (!admitted.empty()) {
        const bool ipv4Only = std::all_of(admitted.begin(), admitted.end(),
                                          [](const ReachEndpoint& e) { return e.address().isV4(); });
        out.push_back(AdmittedAction{accepted->device, ipv4Only});
        out.push_back(PunchAction{std::move(admitted)});
    }

    protocol::KnockReply reply;
    if (replyBuilder_) {
        // A builder that throws a std::exception costs the peer the reply's contents, not the
        // reply: a default one is sealed instead.
        try {
            reply = replyBuilder_(reply);
        } catch (const std::exception&) {
            reply = protocol::KnockReply{};
        }
    }
    protocol::KnockReply::Nonce nonce{};
    random_(nonce);
    // Sent even when no candidate was admitted.
    if (auto sealed = accepted->reply(reply, now, nonce)) out.push_back(SendAction{std::move(*sealed), source});
}

void FrontRouter::fromLane(LaneNumber number, std::span<const std::uint8_t> datagram, const ReachEndpoint& source,
                           const ReachNow& now, FrontActions& out) {
    const Lane& lane = lanes_.at(number);
    if (protocol::Punch::isPunch(datagram)) {
        ++consumed_;
        return;
    }
    // A move of a known session is the move gate's, whichever lane it came through: that is how a move
    // onto another session's endpoint is refused and how an unbound lane in the way of a move is closed.
    // Anything else belongs to the lane.
    if (const auto peeked = MoveMessage::peek(datagram); peeked && peeked->first == MoveMessage::Kind::move &&
                                                         (peeked->second == lane.sessionID || moves_.knows(peeked->second))) {
        ++consumed_;
        // This can close the very lane that `lane` refers to, through repoint(), so the reference
        // must not be used afterwards.
        move(*peeked, datagram, source, now, out);
        return;
    }
    // The port is read for each datagram, so setQuicPort() also redirects lanes that are already
    // open.
    if (lane.kind == LaneKind::quic) {
        ++forwardedIn_;
        out.push_back(ForwardAction{number, quicPort_});
        return;
    }
    if (lane.sessionID) {
        if (const auto target = videoTargets_.find(*lane.sessionID); target != videoTargets_.end()) {
            ++forwardedIn_;
            out.push_back(ForwardAction{number, target->second});
            return;
        }
    }
    drops_.add(FrontDrop::noVideoTarget);
    out.push_back(NoAction{});
}

void FrontRouter::fromAdmitted(const Admission& admission, std::span<const std::uint8_t> datagram,
                               const ReachEndpoint& source, const ReachNow& now, FrontActions& out) {
    if (protocol::Punch::isPunch(datagram)) {
        ++consumed_;
        return;
    }
    if (const auto peeked = MoveMessage::peek(datagram); peeked && peeked->first == MoveMessage::Kind::move) {
        ++consumed_;
        move(*peeked, datagram, source, now, out);
        return;
    }
    // A video endpoint's admission does not open a lane by itself; its lane is made in repoint()
    // once a move has succeeded.
    if (admission.kind == KnockCandidate::Kind::video) {
        drops_.add(FrontDrop::videoWithoutPeer);
        return;
    }
    const LaneNumber number = nextLane_++;
    Lane lane{LaneKind::quic, source, admission.device, std::nullopt, std::nullopt, admission.pairing, false};
    // The lane inherits the admission's deadline rather than a fresh 30 s: opened at 129000 under
    // an admission ending at 130000, it has one second to be bound. That deadline is already
    // noted, so noteExpiry() is not needed. A pairing lane starts without one.
    if (!admission.pairing) lane.expiresAt = admission.expiresAt;
    lanes_.emplace(number, std::move(lane));
    laneBySource_.insert_or_assign(source, number);
    ++forwardedIn_;
    out.push_back(ForwardAction{number, quicPort_});
}

void FrontRouter::move(const MovePeek& peeked, std::span<const std::uint8_t> datagram, const ReachEndpoint& source,
                       const ReachNow& now, FrontActions& out) {
    if (peeked.first != MoveMessage::Kind::move) return;
    // Refused before the gate sees it, so no challenge goes out for an endpoint that another
    // session's lane occupies.
    if (isHeldByAnotherSession(source, peeked.second)) {
        drops_.add(FrontDrop::laneTaken);
        return;
    }
    // Tells the gate whether this source is admitted for the given device. A pairing admission has
    // no device and so gives false.
    const auto knownSource = [&](const transport::DeviceID& device) {
        const auto admission = admissions_.find(source);
        return admission != admissions_.end() && admission->second.device == device;
    };
    auto result = moves_.check(datagram, source, now, knownSource);
    auto* outcome = std::get_if<MoveGate::Outcome>(&result);
    if (!outcome) return;
    // A challenge leaves the lanes untouched; they change when the gate reports a completed move.
    if (auto* challenge = std::get_if<MoveGate::Challenge>(outcome)) {
        out.push_back(SendAction{std::move(challenge->bytes), source});
    } else if (const auto* moved = std::get_if<MoveGate::Moved>(outcome)) {
        repoint(moved->sessionID, moved->channel == MoveMessage::Channel::video ? LaneKind::video : LaneKind::quic,
                moved->peer, out);
    }
}

void FrontRouter::repoint(const SessionID& sessionID, LaneKind kind, const ReachEndpoint& peer, FrontActions& out) {
    if (isHeldByAnotherSession(peer, sessionID)) {
        drops_.add(FrontDrop::laneTaken);
        return;
    }
    // An unbound lane at the new address is closed first. Otherwise the index entry would be
    // overwritten below and the lane would linger in lanes_, unreachable by source.
    if (const auto inWay = laneBySource_.find(peer); inWay != laneBySource_.end()) {
        const auto lane = lanes_.find(inWay->second);
        if (lane != lanes_.end() && !lane->second.sessionID) out.push_back(close(lane->first));
    }
    // The lane keeps its number, and so its loopback socket, while its source changes. Moving lane
    // 7 from A to B removes A's entry, if it still names 7, and points B at 7.
    for (auto& [number, lane] : lanes_) {
        if (lane.sessionID != sessionID || lane.kind != kind) continue;
        if (const auto old = laneBySource_.find(lane.source); old != laneBySource_.end() && old->second == number) {
            laneBySource_.erase(old);
        }
        lane.source = peer;
        laneBySource_.insert_or_assign(peer, number);
        return;
    }
    // A missing QUIC lane is not recreated, but a session's first video move makes its video lane.
    // The gate must still know the session, as the device comes from there.
    if (kind != LaneKind::video) return;
    const MoveGate::Session* session = moves_.session(sessionID);
    if (!session) return;
    const LaneNumber number = nextLane_++;
    lanes_.emplace(number, Lane{LaneKind::video, peer, session->device, sessionID, std::nullopt, std::nullopt, false});
    laneBySource_.insert_or_assign(peer, number);
}

bool FrontRouter::isHeldByAnotherSession(const ReachEndpoint& endpoint, const SessionID& sessionID) const {
    const auto number = laneBySource_.find(endpoint);
    if (number == laneBySource_.end()) return false;
    const auto lane = lanes_.find(number->second);
    return lane != lanes_.end() && lane->second.sessionID && *lane->second.sessionID != sessionID;
}

void FrontRouter::noteExpiry(std::uint64_t at) noexcept {
    if (!earliestExpiry_ || at < *earliestExpiry_) earliestExpiry_ = at;
}

FrontActions FrontRouter::expire(const ReachNow& now) {
    FrontActions out;
    expire(now, out);
    return out;
}

// With deadlines 130000 and 145000, a call at 129999 returns at once; at 130000 the first entry
// goes and the mark becomes 145000. The mark may be too early after a renewal or bind(), which
// costs one idle scan.
void FrontRouter::expire(const ReachNow& now, FrontActions& out) {
    if (!earliestExpiry_ || now.uptimeMillis < *earliestExpiry_) return;
    const std::uint64_t at = now.uptimeMillis;
    std::erase_if(admissions_, [&](const auto& entry) { return entry.second.expiresAt <= at; });
    closeLanes([&](const Lane& lane) { return lane.expiresAt && *lane.expiresAt <= at; }, out);
    // Cleared before the rescan because noteExpiry() can only lower the mark.
    earliestExpiry_.reset();
    for (const auto& [endpoint, admission] : admissions_) noteExpiry(admission.expiresAt);
    for (const auto& [number, lane] : lanes_) {
        if (lane.expiresAt) noteExpiry(*lane.expiresAt);
    }
}

// Numbers are collected first because close() erases from lanes_, which would invalidate the
// loop's iterator.
void FrontRouter::closeLanes(const std::function<bool(const Lane&)>& shouldClose, FrontActions& out) {
    std::vector<LaneNumber> closing;
    for (const auto& [number, lane] : lanes_) {
        if (shouldClose(lane)) closing.push_back(number);
    }
    for (const LaneNumber number : closing) out.push_back(close(number));
}

std::optional<ReachEndpoint> FrontRouter::outbound(LaneNumber lane) const {
    const auto found = lanes_.find(lane);
    if (found == lanes_.end()) return std::nullopt;
    return found->second.source;
}

bool FrontRouter::bind(LaneNumber number, const protocol::MoveToken& token, const transport::DeviceID& device) {
    const auto found = lanes_.find(number);
    if (found == lanes_.end()) return false;
    Lane& lane = found->second;
    if (lane.kind != LaneKind::quic || lane.sessionID) return false;
    // A lane without a device qualifies only once its pairing has been confirmed through
    // pairingBound.
    if (!(lane.device == device || (!lane.device && lane.pairingBound))) return false;
    SessionID sessionID{};
    std::copy(token.sessionID().begin(), token.sessionID().end(), sessionID.begin());
    lane.device = device;
    lane.pairing.reset();
    lane.pairingBound = false;
    // Without this the session's lane would be closed when the admission's deadline passed.
    lane.expiresAt.reset();
    lane.sessionID = sessionID;
    // From here the gate knows the session, starting at the lane's present source, so later moves
    // can be checked.
    moves_.add(token, device, lane.source);
    return true;
}

// Admissions stay, so an endpoint whose admission still runs can open a new lane.
FrontActions FrontRouter::unbind(const SessionID& sessionID) {
    moves_.remove(sessionID);
    videoTargets_.erase(sessionID);
    FrontActions out;
    closeLanes([&](const Lane& lane) { return lane.sessionID == sessionID; }, out);
    return out;
}

void FrontRouter::setVideoTarget(const SessionID& sessionID, std::optional<std::uint16_t> port) {
    if (port) {
        videoTargets_.insert_or_assign(sessionID, *port);
    } else {
        videoTargets_.erase(sessionID);
    }
}

// Lanes carrying a session survive this; unbind() closes those.
FrontActions FrontRouter::forget(const transport::DeviceID& device) {
    std::erase_if(admissions_, [&](const auto& entry) { return entry.second.device == device; });
    FrontActions out;
    closeLanes([&](const Lane& lane) { return lane.device == device && !lane.sessionID; }, out);
    return out;
}

// The index entry is erased only if it still names this lane, since another lane may have taken
// the endpoint over. An unknown number still yields a close action.
FrontAction FrontRouter::close(LaneNumber number) {
    if (const auto found = lanes_.find(number); found != lanes_.end()) {
        if (const auto source = laneBySource_.find(found->second.source);
            source != laneBySource_.end() && source->second == number) {
            laneBySource_.erase(source);
        }
        lanes_.erase(found);
    }
    return CloseLaneAction{number};
}

}  // namespace velmor::reach
