/*
 * Takes a move datagram through signature, freshness, budget and proof of address, in that order,
 * and advances a counter, repoints a lane or answers with a signed challenge. check() drives this,
 * calling charge() for moves that must pay and challenge() for sources not yet proven. A session's
 * stored counter rises only on acceptance, so a challenged move can come back with its cookie
 * under the same counter. A session must be added before its moves are recognised.
 */
#include "kit/reach/move_gate.hpp"

#include <algorithm>

namespace velmor::reach {

using protocol::MoveMessage;
using protocol::ReachEndpoint;

namespace {
constexpr std::uint64_t answeredMillis = 60'000;  // how long a challenged move is remembered
std::size_t channelIndex(MoveMessage::Channel channel) { return channel == MoveMessage::Channel::video ? 1 : 0; }
}  // namespace

std::size_t MoveGate::KeyHash::operator()(const ChallengeKey& k) const noexcept {
    return ByteArrayHash{}(k.sessionID) * 31 + k.address.hash() * 7 + static_cast<std::size_t>(k.channel);
}

std::size_t MoveGate::KeyHash::operator()(const AnsweredKey& k) const noexcept {
    return ByteArrayHash{}(k.sessionID) * 31 + std::hash<std::uint64_t>{}(k.counter) * 3 +
           static_cast<std::size_t>(k.channel);
}

MoveGate::MoveGate(std::vector<std::uint8_t> cookieKey) : cookieKey_(std::move(cookieKey)) {}

void MoveGate::add(const protocol::MoveToken& token, const transport::DeviceID& device, const ReachEndpoint& quicPeer) {
    SessionID id{};
    std::copy(token.sessionID().begin(), token.sessionID().end(), id.begin());
    Session session{device, std::vector<std::uint8_t>(token.token().begin(), token.token().end()), quicPeer, {}, {},
                    ReachBucket::full(20, 40)};
    sessions_.insert_or_assign(id, std::move(session));
}

void MoveGate::remove(const SessionID& sessionID) { sessions_.erase(sessionID); }

// The pointer leads into the map: it stays valid while other sessions come and go, until this one
// is removed.
const MoveGate::Session* MoveGate::session(const SessionID& sessionID) const {
    const auto found = sessions_.find(sessionID);
    return found == sessions_.end() ? nullptr : &found->second;
}

// Both limits are tested before either is spent, so a refused move uses up no token and no share
// of the window.
bool MoveGate::charge(const SessionID& id, Session& session, const ReachNow& now) {
    const std::uint64_t at = now.uptimeMillis;
    // The window is fixed, not sliding: it opens with the first call that comes a second or more
    // after the last one opened.
    if (at >= windowStart_ + 1000) {
        windowStart_ = at;
        windowUse_.clear();
        windowTotal_ = 0;
    }
    session.bucket.refill(at);
    if (session.bucket.tokens < 1) return false;
    if (windowTotal_ >= globalBudgetPerSecond) {
        // Past the budget a session may go on up to an equal share. With 4 sessions in the window
        // the share is 500: one that used 500 is refused, one that used 120 passes and takes the
        // total above 2000. With more than 2000 sessions the share is 0 and nobody passes.
        const int users = std::max<int>(1, static_cast<int>(windowUse_.size()));
        const int fairShare = globalBudgetPerSecond / users;
        const auto used = windowUse_.find(id);
        if ((used == windowUse_.end() ? 0 : used->second) >= fairShare) return false;
    }
    session.bucket.tokens -= 1;
    ++windowUse_[id];
    ++windowTotal_;
    return true;
}

MoveGate::Result MoveGate::check(std::span<const std::uint8_t> datagram, const ReachEndpoint& source,
                                 const ReachNow& now,
                                 const std::function<bool(const transport::DeviceID&)>& knownSource) {
    const auto peeked = MoveMessage::peek(datagram);
    if (!peeked || peeked->first != MoveMessage::Kind::move) return refuse(Drop::malformed);
    const SessionID id = peeked->second;
    const auto found = sessions_.find(id);
    if (found == sessions_.end()) return refuse(Drop::unknownSession);
    Session& session = found->second;

    // The signature and counter come first: the session ID travels in clear, so only a move signed with
    // the session's token may spend its budget.
    const auto move = MoveMessage::verify(datagram, session.token);
    if (!move || move->kind != MoveMessage::Kind::move) return refuse(Drop::badHMAC);
    auto& stored = session.counters[channelIndex(move->channel)];
    // An empty slot compares as 0, so the lowest counter accepted is 1. With 7 stored, 5 and 7 are
    // stale and 8 goes on.
    if (move->counter <= stored.value_or(0)) return refuse(Drop::staleCounter);

    const bool video = move->channel == MoveMessage::Channel::video;
    const std::optional<ReachEndpoint>& peer = video ? session.videoPeer : session.quicPeer;
    // Datagrams reach a lane by their source alone: a lane moved onto the other lane's endpoint would take
    // all of that lane's traffic.
    if (source == (video ? session.quicPeer : session.videoPeer)) return refuse(Drop::otherLanesEndpoint);

    const bool sameAddressAsQuic = session.quicPeer && source.address() == session.quicPeer->address();
    // A move already answered with a challenge is not charged again: copies of it resent from elsewhere
    // must not spend the budget its own cookie answer needs.
    const auto answered = answered_.find(AnsweredKey{id, move->channel, move->counter});
    const bool challenged = answered != answered_.end() && now.uptimeMillis < answered->second + answeredMillis;
    // These cases spare the charge only: a known source, or another port of the QUIC address, may
    // still have to prove itself below.
    const bool unmetered = (knownSource && knownSource(session.device)) || source == session.quicPeer ||
                           source == session.videoPeer || (sameAddressAsQuic && !session.videoPeer) || challenged;
    if (!unmetered && !charge(id, session, now)) return refuse(Drop::overBudget);

    // An empty peer equals no source, so the first video move needs either the QUIC peer's address
    // or a valid cookie.
    const bool proven =
        source == peer ||
        (video && !session.videoPeer && sameAddressAsQuic) ||
        MoveMessage::cookieIsValid(move->cookie, cookieKey_, id, move->channel, source, now.minute());
    if (!proven) return challenge(*move, session, source, now);

    stored = move->counter;
    ++accepted_;
    // This test must precede the assignment below: `peer` refers to the field assigned there, so
    // afterwards it would always match.
    if (source == peer) return Outcome{Live{id, move->channel}};
    (video ? session.videoPeer : session.quicPeer) = source;
    return Outcome{Moved{id, move->channel, source}};
}

MoveGate::Result MoveGate::challenge(const MoveMessage& move, const Session& session, const ReachEndpoint& source,
                                     const ReachNow& now) {
    const std::uint64_t at = now.uptimeMillis;
    // Sweeping first means that an entry found below is still in force: a challenge sent at 5000
    // blocks another for the same move until 65000, and for the same session, channel and address
    // until 6000.
    std::erase_if(answered_, [&](const auto& entry) { return at >= entry.second + answeredMillis; });
    std::erase_if(lastChallenge_, [&](const auto& entry) { return at >= entry.second + 1'000; });
    const AnsweredKey answeredKey{move.sessionID, move.channel, move.counter};
    const ChallengeKey challengeKey{move.sessionID, move.channel, source.address()};
    // A refusal records nothing, so a move held back only by its address's one-second limit can
    // still be challenged later.
    if (answered_.contains(answeredKey) || lastChallenge_.contains(challengeKey)) return refuse(Drop::challengeLimited);
    answered_[answeredKey] = at;
    lastChallenge_[challengeKey] = at;

    MoveMessage reply = move;
    reply.kind = MoveMessage::Kind::challenge;
    reply.cookie = MoveMessage::makeCookie(cookieKey_, move.sessionID, move.channel, source, now.minute());
    const auto bytes = reply.signedBytes(session.token);
    return Outcome{Challenge{std::vector<std::uint8_t>(bytes.begin(), bytes.end())}};
}

}  // namespace velmor::reach
