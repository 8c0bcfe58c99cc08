/*
 * Decides which days to register, when to send keepalives and how long to hold back after
 * failures, without doing any input or output itself. The caller passes in the time and events,
 * and carries out the Send and RegisterDay actions it gets back. A day moves from wanted to
 * inFlight in tick, then to registrations in registered, and goes back to wanted when it fails, is
 * lost or nears its end. Answers reach received, which confirms a registration and retires those
 * it replaces. There is no locking, so calls must not overlap.
 */
#include "kit/reach/voru_registrar.hpp"

#include <algorithm>
#include <cmath>

#include "kit/protocol/move_message.hpp"
#include "kit/transport/core/transport_support.hpp"

namespace velmor::reach {

namespace {

using protocol::VoruKeepalive;

// Forgets old counters, which keeps the map small; an answer to a forgotten keepalive no longer
// counts.
void prune(VoruRegistrar::Registration& r, std::uint64_t now) {
    std::erase_if(r.sent,
                  [&](const auto& entry) { return entry.second + VoruRegistrar::sentKeptFor <= now; });
}

// A shorter input leaves the rest zero and a longer one is cut, so the copy stays within both
// buffers.
VoruKeepalive::Handle handleOf(const VoruRegistrar::Bytes& bytes) {
    VoruKeepalive::Handle handle{};
    std::copy_n(bytes.begin(), std::min(bytes.size(), handle.size()), handle.begin());
    return handle;
}

}  // namespace

VoruRegistrar::VoruRegistrar(std::function<double()> random, std::function<Bytes()> makeKey)
    : random_(std::move(random)), makeKey_(std::move(makeKey)) {
    const double r = std::clamp(random_(), 0.0, 1.0);
    // Spreads over tomorrowSpread the moment when the next day is first wanted. A random value of
    // exactly 1 would land on the spread itself, so it is held one below.
    tomorrowOffset =
        std::min<std::uint64_t>(tomorrowSpread - 1, static_cast<std::uint64_t>(r * tomorrowSpread));
}

VoruRegistrar::Bytes VoruRegistrar::randomKey() {
    return transport::RandomBytes::make(32);
}

// For failures 1, 2, 3, 4 a rate limit gives 60, 120, 240, 300 s. Lack of capacity stays at 5 s up
// to the 12th failure, then gives 10 s at the 13th and 20 s at the 14th, up to 300. The rest start
// at 5 s, double, and reach 300 at the 7th. These are bases; jitter makes them 0.8 to 1.2 times as
// long.
std::uint64_t VoruRegistrar::backoffMillis(int failures, VoruFailure failure, double random) {
    const int n = failures;
    const int e = std::max(n - 1, 0);
    double base = 0;
    switch (failure) {
        case VoruFailure::rateLimited:
            base = e > 15 ? 300 : std::min(300.0, 60.0 * std::ldexp(1.0, e));
            break;
        case VoruFailure::overCapacity:
            if (n - 1 <= 11) {
                base = 5;
            } else if (n - 1 <= 26) {
                base = std::min(300.0, 5.0 * std::ldexp(1.0, n - 12));
            } else {
                base = 300;
            }
            break;
        default:
            base = e > 15 ? 300 : std::min(300.0, 5.0 * std::ldexp(1.0, e));
            break;
    }
    // NaN would pass through clamp unchanged, and converting it to an integer is undefined.
    const double r = std::isnan(random) ? 0.0 : std::clamp(random, 0.0, 1.0);
    return static_cast<std::uint64_t>(base * 1000.0 * (0.8 + 0.4 * r));
}

bool VoruRegistrar::nearsEnd(const Registration& r, const ReachNow& now) const {
    // A lease that reaches past the end of its day needs no renewal: the day is over before it is.
    if (r.expiresAtMillis >= (static_cast<std::uint64_t>(r.day) + 1) * dayMillis) return false;
    // At most a quarter of the lease, so a short lease is not due for renewal from its start: one
    // of 40 minutes is renewed no sooner than 10 minutes before its end.
    const std::uint64_t margin = std::min(renewBefore, r.leaseMillis / 4);
    return now.uptimeMillis + margin >= r.leaseEndsAt;
}

// Tells whether a day needs no new request: it is being registered, is already wanted, or has a
// live registration not near its end. The except argument leaves out the registration about to be
// replaced.
bool VoruRegistrar::covered(std::uint32_t day, const ReachNow& now, const Registration* except) const {
    if (inFlight && inFlight->day == day) return true;
    if (wanted.contains(day)) return true;
    return std::any_of(registrations.begin(), registrations.end(), [&](const Registration& r) {
        return &r != except && r.day == day && now.uptimeMillis < r.leaseEndsAt && !nearsEnd(r, now);
    });
}

void VoruRegistrar::scheduleDays(const ReachNow& now) {
    const std::uint32_t today = now.day();
    // Acts once per day change. If the day was registered the evening before, it is covered and
    // nothing is added.
    if (dayStarted != today) {
        dayStarted = today;
        if (!covered(today, now, nullptr)) wanted.insert(today);
    }
    if (now.wallMillis % dayMillis >= tomorrowFrom + tomorrowOffset && nextDayStarted != today + 1) {
        nextDayStarted = today + 1;
        if (!covered(today + 1, now, nullptr)) wanted.insert(today + 1);
    }
}

void VoruRegistrar::expire(const ReachNow& now) {
    const std::uint32_t today = now.day();
    std::vector<std::uint32_t> endedDays;
    std::erase_if(registrations, [&](const Registration& r) {
        // Yesterday's registration is kept while its lease runs: one for day 100 stays through day
        // 101 and goes on day 102.
        const bool ended = now.uptimeMillis >= r.leaseEndsAt || static_cast<std::uint64_t>(r.day) + 1 < today;
        if (ended && r.day >= today) endedDays.push_back(r.day);
        return ended;
    });
    // Done after the erasing, because covered walks the same vector.
    for (const auto day : endedDays) {
        if (!covered(day, now, nullptr)) wanted.insert(day);
    }
    for (auto& r : registrations) {
        // Asked once per registration, which stays in use until its successor is acknowledged.
        if (r.renewalAsked || r.day < today || !nearsEnd(r, now)) continue;
        r.renewalAsked = true;
        if (!covered(r.day, now, &r)) wanted.insert(r.day);
    }
}

// Adds the days without asking covered, so even a day with a good registration is registered anew.
void VoruRegistrar::wantCurrentDays(const ReachNow& now) {
    const std::uint32_t today = now.day();
    wanted.insert(today);
    if (now.wallMillis % dayMillis >= tomorrowFrom + tomorrowOffset) wanted.insert(today + 1);
}

void VoruRegistrar::noteFailure(VoruFailure failure) {
    lastFailure = failure;
    // Holds the number of the next attempt, and keeps the first one noted. If attempt 7 fails,
    // this is 8: an acknowledgement for attempt 6 proves nothing, one for 8 or later ends the
    // failure.
    if (!failingSince) failingSince = nextAttempt;
}

void VoruRegistrar::resetBackoff(const ReachNow& now) {
    // A rate limit outlasts wake-ups and address changes: until it ends, the failure count and due
    // time stay.
    if (now.uptimeMillis < rateLimitedUntil) return;
    failures = 0;
    dueAt = 0;
}

VoruRegistrar::Bytes VoruRegistrar::keepalive(std::size_t index, const VoruKeepalive::Cookie& cookie,
                                              const ReachNow& now) {
    auto& r = registrations.at(index);
    // Each keepalive has its own counter, and received accepts an answer only for a counter still
    // in sent.
    const std::uint64_t counter = r.nextCounter++;
    r.sent[counter] = now.uptimeMillis;
    r.lastSent = now.uptimeMillis;
    ++r.unacked;
    prune(r, now.uptimeMillis);
    const auto datagram = VoruKeepalive::keepalive(r.key, handleOf(r.handle), counter, cookie);
    return Bytes(datagram.begin(), datagram.end());
}

std::vector<VoruRegistrar::Action> VoruRegistrar::tick(const ReachNow& now, bool mayRegister) {
    std::vector<Action> actions;
    // Days are settled before anything is sent, so an expired registration gets no keepalive and a
    // newly wanted day can be requested in this same tick.
    scheduleDays(now);
    expire(now);
    const std::uint32_t today = now.day();

    for (std::size_t i = 0; i < registrations.size(); ++i) {
        const auto& r = registrations[i];
        if (!r.lastSent || now.uptimeMillis >= *r.lastSent + keepaliveEvery) {
            actions.push_back(Send{keepalive(i, protocol::MoveMessage::zeroCookie, now)});
        }
    }

    // Runs after the sending loop, so a registration just sent to has lastSent equal to now and is
    // not lost before lostAfter has passed. One loss is handled per tick.
    const auto gone = std::find_if(registrations.begin(), registrations.end(), [&](const Registration& r) {
        return r.unacked >= lostAfterUnanswered && r.lastSent && now.uptimeMillis >= *r.lastSent + lostAfter;
    });
    if (gone != registrations.end()) {
        // Copied because erasing invalidates the iterator and its values are needed below.
        const Registration lostOne = *gone;
        registrations.erase(gone);
        const bool newerRemains = std::any_of(
            registrations.begin(), registrations.end(),
            [&](const Registration& r) { return r.day == lostOne.day && r.attempt > lostOne.attempt; });
        const bool dayInFlight = inFlight && inFlight->day == lostOne.day;
        // A newer registration, a request under way or a day already over makes the loss harmless,
        // and it is not counted.
        if (!newerRemains && !dayInFlight && lostOne.day >= today) {
            noteFailure(VoruFailure::noKeepaliveAnswer);
            ++lost;
            ++lostInRow;
            wanted.insert(lostOne.day);
            // The first loss in a row is retried without delay, the second after 8 to 12 s.
            const std::uint64_t delay =
                lostInRow == 1 ? 0 : backoffMillis(lostInRow, VoruFailure::noKeepaliveAnswer, random_());
            raiseDue(now.uptimeMillis + delay);
        }
    }

    if (mayRegister && !inFlight && now.uptimeMillis >= dueAt) {
        // Skips past days and takes the earliest one left, so today goes before tomorrow.
        const auto day = wanted.lower_bound(today);
        if (day != wanted.end()) {
            const std::uint32_t chosen = *day;
            wanted.erase(day);
            Bytes key = makeKey_();
            inFlight = Flight{nextAttempt, chosen, key, deviceChanges};
            actions.push_back(RegisterDay{nextAttempt, chosen, std::move(key)});
            ++nextAttempt;
        }
    }

    std::erase_if(wanted, [&](std::uint32_t day) { return day < today; });
    return actions;
}

std::vector<VoruRegistrar::Action> VoruRegistrar::received(std::span<const std::uint8_t> datagram,
                                                           const ReachNow& now) {
    // The handle lies in bytes 4 to 19, so anything under 20 bytes cannot be matched.
    if (datagram.size() < 20) return {};
    const auto handle = datagram.subspan(4, 16);
    const auto found = std::find_if(registrations.begin(), registrations.end(), [&](const Registration& r) {
        return transport::ConstantTime::equal(r.handle, handle);
    });
    if (found == registrations.end()) return {};
    const std::size_t index = static_cast<std::size_t>(found - registrations.begin());
    auto& r = *found;
    prune(r, now.uptimeMillis);
    const auto h = handleOf(r.handle);

    if (const auto challenge = VoruKeepalive::openChallenge(datagram, r.key, h)) {
        // Erasing the counter makes an answer count once; repeated or outdated ones are ignored.
        if (r.sent.erase(challenge->counter) == 0) return {};
        lastAnsweredAt = now.uptimeMillis;
        r.answeredAt = now.uptimeMillis;
        r.unacked = 0;
        ++answers;
        // The challenge's cookie goes back at once in a new keepalive with its own counter.
        return {Send{keepalive(index, challenge->cookie, now)}};
    }
    if (const auto ack = VoruKeepalive::openAck(datagram, r.key, h)) {
        if (r.sent.erase(ack->counter) == 0) return {};
        lastAnsweredAt = now.uptimeMillis;
        r.answeredAt = now.uptimeMillis;
        ++answers;
        r.unacked = 0;
        if (!ack->held) {
            // The service does not hold this registration: it is of no use, and the one it replaced (if
            // any) still serves its day. Register the day again after a capacity back-off.
            const std::uint32_t day = r.day;
            registrations.erase(found);
            ++failures;
            noteFailure(VoruFailure::overCapacity);
            wanted.insert(day);
            // However short the capacity back-off, the wait asked for is at least afterNotHeld.
            raiseDue(now.uptimeMillis +
                     std::max(afterNotHeld, backoffMillis(failures, VoruFailure::overCapacity, random_())));
            return {};
        }
        lostInRow = 0;
        // Only a registration made after the failures began shows that the service takes registrations
        // again; the routine acknowledgements of an older one leave the back-off and the failure standing.
        if (!failingSince || r.attempt >= *failingSince) {
            failures = 0;
            lastFailure.reset();
            failingSince.reset();
        }
        if (!r.routed) {
            r.routed = true;
            // Copied first, because erase_if shifts the elements and r may then refer to another
            // registration.
            const std::uint32_t day = r.day;
            const int attempt = r.attempt;
            // Older registrations for the day go only now that the new one is confirmed, so the
            // day has no gap.
            std::erase_if(registrations, [&](const Registration& other) {
                return other.day == day && other.attempt < attempt;
            });
        }
        return {};
    }
    return {};
}

std::vector<VoruRegistrar::Action> VoruRegistrar::probe(const ReachNow& now) {
    const std::uint32_t today = now.day();
    // Searched from the back, where registered appends, so the newest registration for today is
    // used; with none, nothing is sent.
    for (std::size_t i = registrations.size(); i-- > 0;) {
        if (registrations[i].day == today)
            return {Send{keepalive(i, protocol::MoveMessage::zeroCookie, now)}};
    }
    return {};
}

void VoruRegistrar::wake(const ReachNow& now) {
    for (auto& r : registrations) {
        // Keepalives from before the wake no longer count, neither as answerable nor as
        // unanswered. With lastSent empty, the next tick sends to each registration at once.
        r.sent.clear();
        r.lastSent.reset();
        r.routed = false;
        r.unacked = 0;
    }
    resetBackoff(now);
    wantCurrentDays(now);
    raiseDue(now.uptimeMillis);
}

void VoruRegistrar::networkChanged(const ReachNow& now, bool addressChanged) {
    // Without a new address the back-off stands, though the days are still registered again.
    if (addressChanged) resetBackoff(now);
    wantCurrentDays(now);
    raiseDue(now.uptimeMillis + afterNetworkChange);
}

void VoruRegistrar::devicesChanged(const ReachNow& now) {
    ++deviceChanges;
    wantCurrentDays(now);
    raiseDue(now.uptimeMillis + 1'000);
}

void VoruRegistrar::failed(int attempt, VoruFailure failure, const ReachNow& now) {
    // An answer to an attempt no longer in flight changes nothing.
    if (!inFlight || inFlight->attempt != attempt) return;
    wanted.insert(inFlight->day);
    inFlight.reset();
    ++failures;
    noteFailure(failure);
    raiseDue(now.uptimeMillis + backoffMillis(failures, failure, random_()));
    // Taken after dueAt was raised, so resetBackoff cannot shorten the limit.
    if (failure == VoruFailure::rateLimited) rateLimitedUntil = std::max(rateLimitedUntil, dueAt);
}

std::vector<VoruRegistrar::Action> VoruRegistrar::registered(int attempt, const VoruHandle& handle,
                                                             std::optional<std::uint64_t> serverMillis,
                                                             const ReachNow& now) {
    if (!inFlight || inFlight->attempt != attempt) return {};
    noDevices = false;
    // Failures are forgiven at the first acknowledgement that the service holds it, not here: a service
    // that accepts registrations and then does not hold them must still be backed off from.
    Registration r;
    r.attempt = inFlight->attempt;
    r.handle = handle.handle;
    r.key = inFlight->key;
    r.day = inFlight->day;
    // Seconds become milliseconds, held at the maximum where the product would overflow.
    r.expiresAtMillis = handle.expiresAt > UINT64_MAX / 1000 ? UINT64_MAX : handle.expiresAt * 1000;
    // The server's own time is preferred, so a wrong local clock does not change the length of the
    // lease.
    const std::uint64_t serverNow = serverMillis.value_or(now.wallMillis);
    r.leaseMillis = r.expiresAtMillis > serverNow ? r.expiresAtMillis - serverNow : 0;
    // The end is placed on the uptime clock, which wall clock changes do not move: a lease of
    // 3,600,000 ms granted at 50,000 ends at 3,650,000. One already expired has length 0 and goes
    // at the next tick.
    r.leaseEndsAt = now.uptimeMillis + std::min<std::uint64_t>(r.leaseMillis, UINT64_MAX - now.uptimeMillis);
    inFlight.reset();
    registrations.push_back(std::move(r));
    return {Send{keepalive(registrations.size() - 1, protocol::MoveMessage::zeroCookie, now)}};
}

void VoruRegistrar::noSecrets(int attempt) {
    if (!inFlight || inFlight->attempt != attempt) return;
    const std::uint32_t day = inFlight->day;
    // Compared before inFlight is reset, since the count at the start of the attempt is stored
    // there.
    const bool devicesChangedSince = inFlight->deviceChanges != deviceChanges;
    inFlight.reset();
    noDevices = true;
    registrations.clear();
    // A device added while the secrets were asked for wants its days registered: leave them wanted.
    if (!devicesChangedSince) wanted.erase(day);
}

}  // namespace velmor::reach
