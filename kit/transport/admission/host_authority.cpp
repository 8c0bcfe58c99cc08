/*
 * Keeps the host's record of sessions from first contact to sign-in and decides which may stay. A
 * session enters through beginHandshake into handshaking_ or, as a recently signed-in source, into
 * spare_; registerSession moves it to live_, and unregister removes it from wherever it is. The
 * public calls run their work on one strand, which guards the lists without a lock. A coroutine
 * gives up the strand while it awaits, so whatever it knew about the lists must be looked up again
 * afterwards.
 */
#include "kit/transport/admission/host_authority.hpp"

#include <algorithm>
#include <tuple>

#include "kit/support/actor_call.hpp"

namespace velmor::transport {

using support::onStrand;

namespace {

HostAuthority::Limits bounded(HostAuthority::Limits limits) {
    limits.maxHandshakes = std::max(limits.maxHandshakes, 1);
    limits.maxHandshakesPerSource = std::clamp(limits.maxHandshakesPerSource, 1, limits.maxHandshakes);
    limits.maxHandshakesPerPrefix = std::min(limits.maxHandshakesPerPrefix, limits.maxHandshakes);
    // The per-source limit has the last word, so one source can reach its own limit inside its
    // prefix: with 10 in total and 4 per source, a prefix limit of 2 becomes 4 and one of 50
    // becomes 10.
    limits.maxHandshakesPerPrefix = std::max(limits.maxHandshakesPerPrefix, limits.maxHandshakesPerSource);
    limits.takeOversPerSharedPrefix = std::max(limits.takeOversPerSharedPrefix, 1);
    limits.maxLiveSessions = std::max(limits.maxLiveSessions, 1);
    return limits;
}

// Ungrouped sources all share one common group.
bool sameGroup(const ConnectionSource& a, const ConnectionSource& b) { return a.group() == b.group(); }

}  // namespace

// The ration is built from the bounded limits_, not from the parameter, so limits_ has to be
// declared before ration_ in the class: members are initialised in declaration order.
HostAuthority::HostAuthority(asio::any_io_executor executor, std::shared_ptr<PairedDeviceStore> devices,
                             std::shared_ptr<PairingTokenStore> tokens, Limits limits,
                             std::function<Clock::time_point()> clock)
    : strand_(asio::make_strand(std::move(executor))),
      devices_(std::move(devices)),
      tokens_(std::move(tokens)),
      limits_(bounded(limits)),
      clock_(std::move(clock)),
      ration_(limits_.takeOverCooldown, limits_.takeOversPerSharedPrefix, limits_.signedInGrace) {}

asio::awaitable<int> HostAuthority::handshakeCount() {
    // The lambda's coroutine reaches its captures through the closure, a temporary that lasts
    // until this full expression ends. It must therefore be awaited right here and not stored for
    // later.
    co_return co_await onStrand(strand_, [this]() -> asio::awaitable<int> {
        co_return static_cast<int>(handshaking_.size() + spare_.size());
    }());
}

asio::awaitable<int> HostAuthority::liveCount() {
    co_return co_await onStrand(strand_, [this]() -> asio::awaitable<int> {
        // Entries not yet admitted are registrations still waiting for the device store.
        co_return static_cast<int>(std::count_if(live_.begin(), live_.end(), [](const Live& l) { return l.isAdmitted; }));
    }());
}

asio::awaitable<DeviceRemoval> HostAuthority::revoke(DeviceID device) {
    co_return co_await onStrand(strand_, revokeBody(device));
}

asio::awaitable<DeviceRemoval> HostAuthority::revokeBody(DeviceID device) {
    // The store comes first: a registration that looks the device up afterwards finds nothing, and
    // one already waiting loses its entry below and notices that when it resumes.
    const auto removed = co_await devices_->remove(device);
    ration_.forget(device);
    std::vector<std::shared_ptr<HostAuthoritySession>> ended;
    std::erase_if(live_, [&](const Live& l) {
        if (l.device != device) return false;
        ended.push_back(l.session);
        return true;
    });
    // The sessions are told only after the erase, so that a call out never runs while live_ is
    // being rearranged; the copied pointers keep them alive until then.
    for (const auto& session : ended) session->pairingRevoked();
    co_return removed;
}

asio::awaitable<bool> HostAuthority::beginHandshake(std::shared_ptr<HostAuthoritySession> session, IPAddress from) {
    co_return co_await onStrand(strand_, admit(std::move(session), from));
}

// Spare places are left out, so they use up none of the handshake limits. Entries being evicted
// still count, since they hold their place until they have left.
SourceTally HostAuthority::handshakeTally() const {
    SourceTally tally;
    for (const auto& p : handshaking_) tally.add(p.source);
    return tally;
}

// The narrowest limit is named first because it decides who may be pushed out: a source at its own
// limit can replace only itself, even when the whole table is full as well.
std::optional<SourceTally::Room> HostAuthority::fullRoom(const ConnectionSource& source,
                                                         const SourceTally& tally) const {
    if (tally.count(source) >= limits_.maxHandshakesPerSource) return SourceTally::Room::sourceFull;
    if (source.group() && tally.weight(source) >= limits_.maxHandshakesPerPrefix) return SourceTally::Room::prefixFull;
    if (tally.total < limits_.maxHandshakes) return std::nullopt;
    return SourceTally::Room::totalFull;
}

asio::awaitable<bool> HostAuthority::admit(std::shared_ptr<HostAuthoritySession> session, IPAddress from) {
    const auto source = ConnectionSource::from(from);
    // A newcomer that pushed out a handshake of its own address or /64 takes over that handshake's start:
    // a source cycling its own places would otherwise keep every one of them too young for anyone else to
    // evict, and hold the host's places for as long as it keeps reconnecting.
    std::optional<Clock::time_point> inheritedStart;
    const auto started = [&] { return inheritedStart ? *inheritedStart : clock_(); };
    // Each round either settles the answer or changes the lists and counts afresh. A victim that
    // stays becomes protected and is not chosen again, so failed rounds run out of candidates.
    for (;;) {
        auto tally = handshakeTally();
        const auto room = fullRoom(source, tally);
        if (!room) {
            handshaking_.push_back(Pending{session, source, started()});
            co_return true;
        }
        const auto now = clock_();
        if (takeSparePlace(session, source, now)) co_return true;
        // The cooldown applies only when a place is taken from the common total; replacing a
        // handshake within one's own source or /64 is not held back by it.
        if (*room == SourceTally::Room::totalFull) {
            if (const auto last = ration_.lastTakeOver(source); last && now - *last < ration_.cooldown()) co_return false;
        }
        const auto candidate = evictionCandidate(source, *room, tally, now);
        if (!candidate) co_return false;

        auto& victim = handshaking_[*candidate];
        // Keeps other admissions that run during the await from choosing the same victim.
        victim.isBeingEvicted = true;
        // Copied because the reference into handshaking_ may dangle once other calls change the
        // list during the await.
        const auto victimSession = victim.session;
        const auto victimStarted = victim.started;
        // sameGroup would not do here: it matches two unrelated IPv4 addresses, as neither has a
        // group, and the newcomer would inherit a stranger's start.
        const bool victimIsOwn = victim.source == source || (source.group() && source.group() == victim.source.group());
        std::optional<TakeOverRation::Reservation> reservation;
        if (*room == SourceTally::Room::totalFull) {
            // Reserved before the await, because other admissions consult the ration while this
            // one is suspended; it is rolled back if the victim stays.
            reservation = ration_.noteTakeOver(source, !sameGroup(source, victim.source), now);
        }

        const bool left = co_await victimSession->evictIfStillWaiting();
        // Other calls ran meanwhile: find the victim again.
        if (left) {
            std::erase_if(handshaking_, [&](const Pending& p) { return p.session == victimSession; });
            // Over several rounds the earliest start wins. If a source's handshake from second 10
            // is pushed out at second 11 by its own next one, that one counts from second 10 and
            // can be evicted as early.
            if (victimIsOwn) inheritedStart = std::min(victimStarted, inheritedStart.value_or(victimStarted));
            if (*room == SourceTally::Room::totalFull) {
                // If the victim had already unregistered during the wait, another newcomer may
                // have filled its place; this one is then refused instead of evicting a second
                // time.
                if (fullRoom(source, handshakeTally())) co_return false;
                handshaking_.push_back(Pending{session, source, started()});
                co_return true;
            }
        } else {
            // Null when the victim registered or unregistered during the wait.
            if (auto* p = pendingFor(victimSession.get())) {
                p->isBeingEvicted = false;
                p->isProtected = true;
            }
            if (reservation) ration_.rollBack(*reservation);
        }
    }
}

// Gives a source within its sign-in grace a place outside the handshake limits, at most one per
// source and maxLiveSessions in all. Nobody is evicted for it, and as victims come from
// handshaking_ alone, it is not evicted either. The grace is noted only after the checks, so a
// refusal does not use it up.
bool HostAuthority::takeSparePlace(const std::shared_ptr<HostAuthoritySession>& session,
                                   const ConnectionSource& source, Clock::time_point now) {
    if (!ration_.mayUseGrace(source, now)) return false;
    if (spare_.size() >= static_cast<std::size_t>(limits_.maxLiveSessions)) return false;
    if (std::any_of(spare_.begin(), spare_.end(), [&](const Pending& p) { return p.source == source; })) return false;
    ration_.noteGraceUse(source, now);
    spare_.push_back(Pending{session, source, now});
    return true;
}

// Returns an index that holds only until handshaking_ changes, so the caller must use it before it
// suspends.
std::optional<std::size_t> HostAuthority::evictionCandidate(const ConnectionSource& newcomer, SourceTally::Room room,
                                                            const SourceTally& tally, Clock::time_point now) const {
    // Without budget a newcomer may still replace entries of its own group, but takes nothing from
    // others.
    const bool outOfBudget = room == SourceTally::Room::totalFull && !ration_.prefixHasBudget(newcomer, now);
    std::optional<std::size_t> chosen;
    // Greater is better: weight, then count, then not having said hello, then the earlier start.
    auto rank = [&](const Pending& p) {
        // The start is negated so that the earlier one ranks higher. At equal weight and count, a
        // silent handshake goes before one that has said hello, even if it is younger.
        return std::make_tuple(tally.weight(p.source), tally.count(p.source), !p.hasSaidHello,
                               -p.started.time_since_epoch().count());
    };
    for (std::size_t i = 0; i < handshaking_.size(); ++i) {
        const auto& p = handshaking_[i];
        if (p.isProtected || p.isBeingEvicted) continue;
        if (now - p.started < limits_.minEvictionAge) continue;
        if (outOfBudget && !sameGroup(p.source, newcomer)) continue;
        if (!tally.mayReplace(p.source, newcomer, room)) continue;
        if (!chosen || rank(p) > rank(handshaking_[*chosen])) chosen = i;
    }
    return chosen;
}

// The pointer is only compared, never followed, so a session that has already gone is simply not
// found.
asio::awaitable<void> HostAuthority::handshakeSaidHello(const HostAuthoritySession* session) {
    co_await onStrand(strand_, [this, session]() -> asio::awaitable<void> {
        for (auto* list : {&handshaking_, &spare_}) {
            for (auto& p : *list) {
                if (p.session.get() == session) p.hasSaidHello = true;
            }
        }
        co_return;
    }());
}

asio::awaitable<HostAuthority::Registration> HostAuthority::registerSession(std::shared_ptr<HostAuthoritySession> session,
                                                                            DeviceID device, bool shares) {
    co_return co_await onStrand(strand_, registerBody(std::move(session), device, shares));
}

asio::awaitable<HostAuthority::Registration> HostAuthority::registerBody(std::shared_ptr<HostAuthoritySession> session,
                                                                         DeviceID device, bool shares) {
    const auto* self = session.get();
    auto removeOwn = [&] { std::erase_if(live_, [&](const Live& l) { return l.session.get() == self; }); };

    // Entered unadmitted before the await, so that a revocation, an unregister or a competing
    // registration can remove it meanwhile; the missing entry is how this coroutine learns of it.
    live_.push_back(Live{device, session, shares, false});
    const auto stored = co_await devices_->device(device);
    if (!stored) {
        removeOwn();
        co_return Registration::notPaired;
    }
    if (!liveFor(self)) co_return Registration::replaced;

    std::optional<ConnectionSource> source;
    for (auto* list : {&handshaking_, &spare_}) {
        for (const auto& p : *list) {
            if (p.session.get() == self && !source) source = p.source;
        }
        // The handshake place is given back before the room checks, so a session refused below no
        // longer holds one.
        std::erase_if(*list, [&](const Pending& p) { return p.session.get() == self; });
    }

    const auto isOther = [&](const Live& l) { return l.session.get() != self; };
    // A session that does not share gives way to sharing sessions of other devices instead of
    // ending them.
    if (!shares && std::any_of(live_.begin(), live_.end(), [&](const Live& l) {
            return isOther(l) && l.isAdmitted && l.shares && l.device != device;
        })) {
        removeOwn();
        co_return Registration::tooManyDevices;
    }
    // A newcomer replaces its own device's admitted session and any admitted one that does not
    // share. One that does not share itself also removes registrations still waiting.
    const auto isReplaced = [&](const Live& l) {
        return isOther(l) && ((l.isAdmitted && l.device == device) || (l.isAdmitted && !l.shares) || !shares);
    };
    const auto remaining = std::count_if(live_.begin(), live_.end(), [&](const Live& l) {
        return isOther(l) && l.isAdmitted && !isReplaced(l);
    });
    // With a limit of 2 and devices A and B sharing, C finds 2 remaining and is refused, while A
    // signing in again finds only B and is admitted.
    if (remaining >= limits_.maxLiveSessions) {
        removeOwn();
        co_return Registration::tooManyDevices;
    }

    // The entry must exist: nothing has suspended since the check above, and removeOwn returns at
    // once where it is used.
    liveFor(self)->isAdmitted = true;
    if (source) ration_.noteSignIn(device, *source, clock_());
    std::vector<std::shared_ptr<HostAuthoritySession>> replaced;
    std::erase_if(live_, [&](const Live& l) {
        if (!isReplaced(l)) return false;
        replaced.push_back(l.session);
        return true;
    });
    for (const auto& old : replaced) old->replacedByAnotherClient();
    // Looked up once more, since the calls to the replaced sessions may have led to a change in
    // live_.
    co_return liveFor(self) ? Registration::admitted : Registration::replaced;
}

// Foretells the room checks of registerBody without holding a place, so the answer can be outdated
// by the time the session registers. Admitted sessions that do not share are not counted against a
// sharing newcomer, which would replace them.
bool HostAuthority::hasRoomNow(const DeviceID& device, bool shares) const {
    const auto sharingOthers = std::count_if(live_.begin(), live_.end(), [&](const Live& l) {
        return l.isAdmitted && l.shares && l.device != device;
    });
    return shares ? sharingOthers < limits_.maxLiveSessions : sharingOthers == 0;
}

asio::awaitable<bool> HostAuthority::hasRoom(DeviceID device, bool shares) {
    co_return co_await onStrand(strand_, [this, device, shares]() -> asio::awaitable<bool> {
        co_return hasRoomNow(device, shares);
    }());
}

asio::awaitable<bool> HostAuthority::hasAdmittedSession(DeviceID device) {
    co_return co_await onStrand(strand_, [this, device]() -> asio::awaitable<bool> {
        co_return std::any_of(live_.begin(), live_.end(),
                              [&](const Live& l) { return l.isAdmitted && l.device == device; });
    }());
}

asio::awaitable<bool> HostAuthority::hasReplaced(const HostAuthoritySession* session, DeviceID device) {
    co_return co_await onStrand(strand_, [this, session, device]() -> asio::awaitable<bool> {
        // A session that still has its entry was not replaced. After a revocation the device has
        // no entries left, so that case answers false too, until it is admitted again.
        if (liveFor(session)) co_return false;
        co_return std::any_of(live_.begin(), live_.end(),
                              [&](const Live& l) { return l.isAdmitted && l.device == device; });
    }());
}

// Works at every stage and may be repeated, as erasing a session that is in no list changes
// nothing.
asio::awaitable<void> HostAuthority::unregister(const HostAuthoritySession* session) {
    co_await onStrand(strand_, [this, session]() -> asio::awaitable<void> {
        std::erase_if(live_, [&](const Live& l) { return l.session.get() == session; });
        std::erase_if(handshaking_, [&](const Pending& p) { return p.session.get() == session; });
        std::erase_if(spare_, [&](const Pending& p) { return p.session.get() == session; });
        co_return;
    }());
}

// Searches handshaking_ only, where eviction victims come from. The pointer must not be kept
// across an await or a change to the list.
HostAuthority::Pending* HostAuthority::pendingFor(const HostAuthoritySession* session) {
    for (auto& p : handshaking_) {
        if (p.session.get() == session) return &p;
    }
    return nullptr;
}

HostAuthority::Live* HostAuthority::liveFor(const HostAuthoritySession* session) {
    for (auto& l : live_) {
        if (l.session.get() == session) return &l;
    }
    return nullptr;
}

}  // namespace velmor::transport
