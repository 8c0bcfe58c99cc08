/*
 * Decides whether a knock datagram is accepted for a paired device. setDevices supplies the keys;
 * check rebuilds the tag table when the day or the device set has changed, then tests shape, tag,
 * route tag, replay and send time before it spends a decryption. A device's replay memory is kept
 * apart from its key, so it outlasts the device's removal for a while. The methods here take no
 * lock, so calls on one gate must not overlap.
 */
#include "kit/reach/knock_gate.hpp"

#include <algorithm>

#include "kit/protocol/protocol_error.hpp"

namespace velmor::reach {

using protocol::KnockEnvelope;
using protocol::ReachDerivation;

KnockGate::KnockGate()
    : isAdmissible_([](const protocol::ReachAddress& address) { return address.isGlobalUnicast(); }) {}

std::optional<std::vector<std::uint8_t>> KnockGate::Accepted::reply(const protocol::KnockReply& reply,
                                                                    const ReachNow& now,
                                                                    const protocol::KnockReply::Nonce& replyNonce) const {
    try {
        return reply.sealed(replyKey, voruID, nonce, now.wallMillis, replyNonce);
    } catch (const protocol::ProtocolError&) {
        return std::nullopt;
    }
}

void KnockGate::setDevices(const std::map<DeviceID, protocol::ReachKey>& devices, const ReachNow& now) {
    keys_.clear();
    for (const auto& [device, key] : devices) keys_.emplace(device, ReachDerivation(key));
    // Old removals are settled before new ones are stamped. A device removed earlier keeps its
    // first removal time, so repeated calls do not extend its memory, and one that returns finds
    // its remembered nonces again, so old knocks still count as replays.
    dropRemovedDevices(now);
    for (auto& [device, memory] : memory_) {
        if (keys_.contains(device)) {
            memory.removedAt.reset();
        } else if (!memory.removedAt) {
            memory.removedAt = now.uptimeMillis;
        }
    }
    std::erase_if(clockSkew_, [&](const auto& entry) { return !keys_.contains(entry.first); });
    // An empty day differs from any real one, so the next check rebuilds routes_ from the new
    // keys.
    routesDay_.reset();
}

void KnockGate::dropRemovedDevices(const ReachNow& now) {
    for (auto it = memory_.begin(); it != memory_.end();) {
        Memory& memory = it->second;
        if (memory.removedAt && now.uptimeMillis >= *memory.removedAt + nonceLifetimeMillis) {
            forgetNonces(memory, now);
            // Even past the lifetime, the memory stays while it still holds a nonce.
            if (memory.nonces.empty() && memory.refused.empty()) {
                it = memory_.erase(it);
                continue;
            }
        }
        ++it;
    }
}

// A nonce goes only when its uptime deadline has passed and its send time is outside the window.
// If the wall clock was set back, the deadline alone would forget a nonce whose knock still looks
// fresh.
void KnockGate::forgetNonces(Memory& memory, const ReachNow& now) {
    const auto forgotten = [&](const auto& entry) {
        const SeenNonce& seen = entry.second;
        return seen.forgetAt <= now.uptimeMillis &&
               !ReachDerivation::withinWindow(seen.sentAt, now.wallMillis, windowMillis);
    };
    std::erase_if(memory.nonces, forgotten);
    std::erase_if(memory.refused, forgotten);
}

// Remembers the nonce of a knock that opened but was turned away, so a repeat ends as a replay and
// costs no further decryption. When the list is full, the entry with the earliest forgetAt makes
// room.
KnockGate::Drop KnockGate::refuseOpened(Memory& memory, const KnockEnvelope& envelope, const ReachNow& now,
                                        Drop drop) {
    if (memory.refused.size() >= noncesPerDevice) {
        const auto oldest = std::min_element(memory.refused.begin(), memory.refused.end(), [](const auto& a, const auto& b) {
            return a.second.forgetAt < b.second.forgetAt;
        });
        memory.refused.erase(oldest);
    }
    memory.refused.insert_or_assign(envelope.nonce(), SeenNonce{now.uptimeMillis + nonceLifetimeMillis, envelope.sentAt()});
    return refuse(drop);
}

void KnockGate::rebuildRoutes(std::uint32_t day) {
    routesDay_ = day;
    routes_.clear();
    for (const auto& [device, derivation] : keys_) {
        // The neighbouring days let a device whose clock is across midnight be found: day 200 also
        // yields tags for 199 and 201, three per device.
        for (const std::uint32_t d : {day - 1, day, day + 1}) {
            const auto secret = derivation.voruSecret(d);
            const auto id = ReachDerivation::voruID(secret);
            VoruID tag{};
            std::copy_n(id.begin(), std::min(id.size(), tag.size()), tag.begin());
            routes_.insert_or_assign(tag, Route{device, ReachDerivation::routeKey(secret)});
        }
    }
}

KnockGate::Result KnockGate::check(std::span<const std::uint8_t> datagram, const ReachNow& now) {
    const auto envelope = KnockEnvelope::parse(datagram);
    if (!envelope) return refuse(Drop::wrongShape);

    if (routesDay_ != now.day()) rebuildRoutes(now.day());
    const auto route = routes_.find(envelope->tag());
    if (route == routes_.end()) return refuse(Drop::unknownVoruID);
    if (!envelope->routeTagIsValid(route->second.routeKey)) return refuse(Drop::badRouteTag);

    const DeviceID device = route->second.device;
    // This entry is created only after the route tag is verified, so datagrams with unknown tags
    // do not grow memory_.
    Memory& memory = memory_[device];
    forgetNonces(memory, now);
    if (memory.nonces.contains(envelope->nonce()) || memory.refused.contains(envelope->nonce())) {
        return refuse(Drop::replay);
    }

    // The send time travels in clear under the route tag just verified: a stale knock (an old capture whose
    // nonce is forgotten) is refused here, before it can spend an opening of the door.
    if (!ReachDerivation::withinWindow(envelope->sentAt(), now.wallMillis, windowMillis)) {
        ++clockSkew_[device];
        return refuse(Drop::clockSkew);
    }

    // Every decryption of the door is rationed, so knocks that pass the route tag but never open (made by
    // a holder of a rendezvous secret) cost a bounded amount of work.
    if (!openings_.take(now.uptimeMillis)) return refuse(Drop::rateLimited);
    const auto derivation = keys_.find(device);
    if (derivation == keys_.end()) return refuse(Drop::badSeal);
    const auto opened = envelope->open(derivation->second.knockKey());
    if (!opened) return refuse(Drop::badSeal);
    // A full memory refuses the new knock instead of evicting, as an evicted nonce could be
    // replayed inside the window.
    if (memory.nonces.size() >= noncesPerDevice) return refuseOpened(memory, *envelope, now, Drop::nonceCacheFull);

    // Only a knock that opened, is fresh and fits the replay memory is charged to its device, so a
    // captured knock replayed later cannot spend the device's tokens.
    if (!memory.bucket) memory.bucket = ReachBucket::full(devicePerSecond, deviceBurst);
    if (!memory.bucket->take(now.uptimeMillis)) return refuseOpened(memory, *envelope, now, Drop::rateLimited);

    // The nonce is recorded before decoding, so a repeat of a knock with a bad plaintext is
    // refused as a replay.
    memory.nonces.insert_or_assign(envelope->nonce(),
                                   SeenNonce{now.uptimeMillis + nonceLifetimeMillis, envelope->sentAt()});

    Accepted accepted{device, {}, {}, 0, envelope->tag(), envelope->nonce(), derivation->second.replyKey()};
    try {
        accepted.knock = protocol::KnockPlaintext::decode(*opened);
    } catch (const protocol::ProtocolError&) {
        return refuse(Drop::badPlaintext);
    }
    // A filtered address costs the knock just that candidate: of three with one refused, two are
    // kept and ignoredCandidates is 1. The knock is accepted even if none remain, and
    // accepted.knock still holds the full list.
    for (const auto& candidate : accepted.knock.candidates) {
        const auto& address = candidate.endpoint.address();
        if (isAdmissible_(address) && !serviceAddresses_.contains(address)) {
            accepted.candidates.push_back(candidate);
        } else {
            ++accepted.ignoredCandidates;
        }
    }
    ignoredCandidates_ += accepted.ignoredCandidates;
    return accepted;
}

std::vector<std::vector<std::uint8_t>> KnockGate::voruSecrets(std::uint32_t day) const {
    std::vector<std::vector<std::uint8_t>> secrets;
    secrets.reserve(keys_.size());
    for (const auto& [device, derivation] : keys_) secrets.push_back(derivation.voruSecret(day));
    return secrets;
}

// Reads 0 for a device with no skewed knocks, and starts again from 0 once setDevices has dropped
// the device.
std::uint64_t KnockGate::clockSkew(const DeviceID& device) const {
    const auto found = clockSkew_.find(device);
    return found == clockSkew_.end() ? 0 : found->second;
}

}  // namespace velmor::reach
