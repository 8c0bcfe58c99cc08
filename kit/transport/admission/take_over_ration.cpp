/*
 * Keeps the instants of past take-overs, sign-ins and grace uses in hash maps and answers from
 * them whether a source may take another place. The queries charge nothing, so a caller asks first
 * and then records the use with the matching note call. noteTakeOver records without refusing and
 * hands back a reservation, which rollBack needs to undo that one charge. Entries expire by
 * comparison with the instant passed in, and stale ones are erased only when a later call sweeps
 * them.
 */
#include "kit/transport/admission/take_over_ration.hpp"

#include <algorithm>
#include <iterator>

namespace velmor::transport {

namespace {

// Reaching a threshold starts a sweep of expired entries before the next insert. Entries still in
// force are kept, so a map can grow past this size.
constexpr std::size_t sourceTableThreshold = 64;
constexpr std::size_t prefixTableThreshold = 16;

// Continues from the iterator that erase returns, since the erased one is no longer valid. The
// predicate gets the value itself and may change it, which forget relies on.
template <class Map, class Stale>
void pruneWhere(Map& map, Stale stale) {
    for (auto it = map.begin(); it != map.end();) {
        it = stale(it->second) ? map.erase(it) : std::next(it);
    }
}

// Sources from which a sign-in never opens spare places.
bool recordsSignIns(const ConnectionSource& source) {
    switch (source.kind) {
        case ConnectionSource::Kind::v4:
            // The top octet of the address is low >> 24: loopback 0x7F000001 gives 127 and is
            // refused, as is the all-zero address.
            return source.low != 0 && (source.low >> 24) != 127;
        case ConnectionSource::Kind::v6Prefix:
            return false;
        case ConnectionSource::Kind::v6Exact:
            // With high at 0, low 0 is the unspecified address and low 1 is loopback.
            return !(source.high == 0 && (source.low == 0 || source.low == 1));
    }
    return false;
}

}  // namespace

TakeOverRation::Reservation TakeOverRation::noteTakeOver(const ConnectionSource& source, bool fromOutsideItsPrefix,
                                                         Clock::time_point now) {
    if (lastBySource_.size() >= sourceTableThreshold) {
        pruneWhere(lastBySource_, [&](Clock::time_point at) { return now - at >= cooldown_; });
    }
    Reservation reservation{source, std::nullopt, std::nullopt, now};
    // The old instant must be saved before the next line overwrites it, or rollBack could not
    // restore it.
    if (auto it = lastBySource_.find(source); it != lastBySource_.end()) reservation.previous = it->second;
    lastBySource_[source] = now;

    const auto group = source.group();
    if (fromOutsideItsPrefix && group) {
        if (byPrefix_.size() >= prefixTableThreshold) {
            pruneWhere(byPrefix_, [&](const std::vector<Clock::time_point>& list) {
                return std::none_of(list.begin(), list.end(), [&](auto at) { return now - at < cooldown_; });
            });
        }
        auto list = byPrefix_[*group];
        std::erase_if(list, [&](auto at) { return now - at >= cooldown_; });
        list.push_back(now);
        // Keeps the newest prefixBudget_ charges: with a budget of 8, a ninth entry pushes out the
        // oldest. The constructor raises the budget to at least 1, so the charge just added stays.
        if (list.size() > static_cast<std::size_t>(prefixBudget_)) {
            list.erase(list.begin(), list.end() - prefixBudget_);
        }
        byPrefix_[*group] = std::move(list);
        // Set only when the prefix was charged, so rollBack leaves the prefix table alone
        // otherwise.
        reservation.prefix = *group;
    }
    return reservation;
}

void TakeOverRation::rollBack(const Reservation& reservation) {
    // If the source has taken over again since, the stored instant differs from the reservation's
    // and the newer record stands.
    if (auto it = lastBySource_.find(reservation.source); it != lastBySource_.end() && it->second == reservation.at) {
        if (reservation.previous) {
            it->second = *reservation.previous;
        } else {
            lastBySource_.erase(it);
        }
    }
    if (reservation.prefix) {
        if (auto it = byPrefix_.find(*reservation.prefix); it != byPrefix_.end()) {
            auto& list = it->second;
            for (auto at = list.rbegin(); at != list.rend(); ++at) {
                if (*at == reservation.at) {
                    // A reverse iterator's base() lies one element further on, so stepping once
                    // before base() gives the forward iterator to the matched charge. Only one
                    // charge is removed, even if several share the instant.
                    list.erase(std::next(at).base());
                    break;
                }
            }
            if (list.empty()) byPrefix_.erase(it);
        }
    }
}

bool TakeOverRation::prefixHasBudget(const ConnectionSource& source, Clock::time_point now) const {
    const auto group = source.group();
    if (!group) return true;
    const auto it = byPrefix_.find(*group);
    if (it == byPrefix_.end()) return true;
    // Counts by age instead of using the list's size, because expired charges stay until the next
    // charge to this prefix. With a budget of 8, seven recent charges leave room and eight do not.
    const auto recent = std::count_if(it->second.begin(), it->second.end(), [&](auto at) { return now - at < cooldown_; });
    return recent < prefixBudget_;
}

bool TakeOverRation::mayUseGrace(const ConnectionSource& source, Clock::time_point now) const {
    const auto signIn = signedIn_.find(source);
    // An age equal to the grace period already counts as expired. After that, a source gets one
    // grace use per cooldown.
    if (signIn == signedIn_.end() || now - signIn->second.at >= signedInGrace_) return false;
    const auto used = graceUsed_.find(source);
    return used == graceUsed_.end() || now - used->second >= cooldown_;
}

void TakeOverRation::noteGraceUse(const ConnectionSource& source, Clock::time_point now) {
    if (graceUsed_.size() >= sourceTableThreshold) {
        pruneWhere(graceUsed_, [&](Clock::time_point at) { return now - at >= cooldown_; });
    }
    graceUsed_[source] = now;
}

void TakeOverRation::noteSignIn(const DeviceID& device, const ConnectionSource& source, Clock::time_point now) {
    if (!recordsSignIns(source)) return;
    if (signedIn_.size() >= sourceTableThreshold) {
        pruneWhere(signedIn_, [&](const SignIn& s) { return now - s.at >= signedInGrace_; });
    }
    std::unordered_set<DeviceID> devices;
    // Devices carry over only from a sign-in still within its grace period; an expired entry
    // starts again with this device alone.
    if (auto it = signedIn_.find(source); it != signedIn_.end() && now - it->second.at < signedInGrace_) {
        devices = std::move(it->second.devices);
    }
    devices.insert(device);
    signedIn_[source] = SignIn{now, std::move(devices)};
}

// A source keeps its entry, with its instant unchanged, while another device that signed in from
// it remains.
void TakeOverRation::forget(const DeviceID& device) {
    pruneWhere(signedIn_, [&](SignIn& s) {
        s.devices.erase(device);
        return s.devices.empty();
    });
}

std::optional<TakeOverRation::Clock::time_point> TakeOverRation::lastTakeOver(const ConnectionSource& source) const {
    if (auto it = lastBySource_.find(source); it != lastBySource_.end()) return it->second;
    return std::nullopt;
}

std::vector<TakeOverRation::Clock::time_point> TakeOverRation::prefixCharges(std::uint64_t prefix) const {
    if (auto it = byPrefix_.find(prefix); it != byPrefix_.end()) return it->second;
    return {};
}

}  // namespace velmor::transport
