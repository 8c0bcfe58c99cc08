/*
 * Seals outgoing knocks and matches incoming datagrams against them. Sealing leaves a record of
 * nonce, tag, send time and endpoints; accepting walks those records and tries to open the reply
 * with each one that could fit. The first reply that opens within the clock limit is kept, and
 * later ones are refused. One mutex guards the records, the skew count and the accepted reply.
 */
#include "kit/away/remote_knocks.hpp"

#include <algorithm>

namespace velmor::away {

RemoteKnocks::RemoteKnocks(const protocol::ReachKey& key, std::uint64_t lifetimeMillis,
                           std::function<reach::ReachNow()> now)
    : derivation_(key), lifetimeMillis_(lifetimeMillis), now_(std::move(now)) {}

bool RemoteKnocks::accept(const RemoteDatagram& datagram) {
    const auto& bytes = datagram.bytes;
    const auto magic = protocol::KnockReply::magic;
    // These tests need no shared state, so unrelated datagrams are dropped before the clock is
    // read or the lock taken.
    if (datagram.port != KnockCandidate::Kind::quic || bytes.size() < protocol::KnockReply::headerLength ||
        !std::equal(magic.begin(), magic.end(), bytes.begin())) {
        return false;
    }
    const reach::ReachNow now = now_();
    std::lock_guard lock(mutex_);
    if (accepted_) return false;
    for (auto& sent : sent_) {
        if (sent.answered || !sent.endpoints.contains(datagram.source)) continue;
        // The first comparison keeps the unsigned subtraction from wrapping; an age equal to the
        // lifetime still passes.
        if (now.uptimeMillis < sent.uptimeMillis || now.uptimeMillis - sent.uptimeMillis > lifetimeMillis_) continue;
        const auto opened = protocol::KnockReply::open(bytes, derivation_.replyKey(), sent.voruID, sent.nonce);
        if (!opened) continue;
        const std::uint64_t difference =
            opened->sentAt > now.wallMillis ? opened->sentAt - now.wallMillis : now.wallMillis - opened->sentAt;
        // A difference of exactly 120000 ms passes and 120001 is refused. The knock stays
        // unanswered, so a later reply to it with a closer clock can still be accepted.
        if (difference > skewLimitMillis) {
            if (!sent.skewed) {
                sent.skewed = true;
                ++clockSkew_;
            }
            return false;
        }
        sent.answered = true;
        accepted_ = Accepted{opened->reply, now.uptimeMillis};
        return true;
    }
    return false;
}

std::optional<Bytes> RemoteKnocks::seal(RouterKind kind, const std::vector<KnockCandidate>& candidates,
                                        const std::optional<protocol::KnockRelayBlock>& relay,
                                        std::unordered_set<ReachEndpoint> endpoints) {
    try {
        // One clock reading serves the day's secret, the sealed time and the record, so they
        // cannot disagree when the day changes.
        const reach::ReachNow now = now_();
        const auto secret = derivation_.voruSecret(now.day());
        const auto tagBytes = protocol::ReachDerivation::voruID(secret);
        const auto routeKey = protocol::ReachDerivation::routeKey(secret);
        protocol::KnockEnvelope::Tag tag{};
        std::copy_n(tagBytes.begin(), tag.size(), tag.begin());
        protocol::KnockEnvelope::Nonce nonce{};
        protocol::ReachRandom::fill(nonce);
        protocol::KnockPlaintext plaintext;
        plaintext.routerKind = kind;
        plaintext.candidates = candidates;
        plaintext.relay = relay;
        const auto sealed = protocol::KnockEnvelope::seal(protocol::KnockEnvelope::magic, tag, routeKey,
                                                          derivation_.knockKey(), now.wallMillis, nonce,
                                                          plaintext.encoded());
        if (!sealed) return std::nullopt;
        // Recorded before the bytes leave this method, so even an immediate reply finds its knock;
        // accept needs this same nonce and tag to open it.
        append(Sent{nonce, tag, now.uptimeMillis, std::move(endpoints), false, false});
        return Bytes(sealed->begin(), sealed->end());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void RemoteKnocks::append(Sent sent) {
    std::lock_guard lock(mutex_);
    sent_.push_back(std::move(sent));
}

std::optional<RemoteKnocks::Accepted> RemoteKnocks::accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

int RemoteKnocks::clockSkew() const {
    std::lock_guard lock(mutex_);
    return clockSkew_;
}

int RemoteKnocks::sentCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(sent_.size());
}

}  // namespace velmor::away
