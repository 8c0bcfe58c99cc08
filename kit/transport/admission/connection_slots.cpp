/*
 * Turns peer addresses into counting keys and decides whether a new connection gets a slot, and at
 * whose expense. A reservation tallies the slots still being set up, finds the narrowest limit the
 * newcomer runs into, and then either evicts one old enough slot that this limit lets it replace
 * or refuses. Slots that are set up drop out of the tally and cannot be evicted, yet they keep
 * filling the table until released.
 */
#include "kit/transport/admission/connection_slots.hpp"

#include <algorithm>
#include <tuple>
#include <vector>

namespace velmor::transport {

ConnectionSource ConnectionSource::from(const IPAddress& address) noexcept {
    if (address.isV4()) return v4(address.v4Value());
    const auto high = address.high();
    const auto low = address.low();
    if (high == 0) {
        // An IPv4 client reaching an IPv6 socket shows up as ::ffff:a.b.c.d; it must share the
        // count of its plain IPv4 form. Other zero-prefixed addresses, such as ::1, stay exact.
        if (address.isV4Mapped()) return v4(address.unmapped().v4Value());
        return v6Exact(high, low);
    }
    // The shift keeps the top 7 bits: 0xfc and 0xfd both give 0x7E. For link-local the top 10 bits
    // of 0xfe80 give 0x3FA.
    const bool uniqueLocal = (high >> 57) == 0x7E;  // fc00::/7
    const bool linkLocal = (high >> 54) == 0x3FA;   // fe80::/10
    if (uniqueLocal || linkLocal) return v6Exact(high, low);
    return v6Prefix(high);
}

std::optional<std::uint64_t> ConnectionSource::group() const noexcept {
    // A v6Prefix source needs no group, since its key already is the /64.
    if (kind != Kind::v6Exact || high == 0 || (high >> 16) == 0xFD7A115CA1E0ULL) return std::nullopt;
    return high;
}

void SourceTally::add(const ConnectionSource& source) {
    ++total;
    ++bySource[source];
    if (auto prefix = source.group()) ++byPrefix[*prefix];
}

int SourceTally::count(const ConnectionSource& source) const noexcept {
    const auto it = bySource.find(source);
    return it == bySource.end() ? 0 : it->second;
}

int SourceTally::weight(const ConnectionSource& source) const noexcept {
    if (auto prefix = source.group()) {
        const auto it = byPrefix.find(*prefix);
        return it == byPrefix.end() ? 0 : it->second;
    }
    return count(source);
}

// Expects a tally taken before the newcomer is added. For totalFull the comparison is strict, so
// equals never displace each other: a newcomer with no pending entry may replace a source that has
// one, but a newcomer with one may not, unless the other's prefix weighs more.
bool SourceTally::mayReplace(const ConnectionSource& existing, const ConnectionSource& newcomer,
                             Room room) const noexcept {
    switch (room) {
    case Room::sourceFull:
        return existing == newcomer;
    case Room::prefixFull:
        return existing.group() == newcomer.group();
    case Room::totalFull:
        return count(existing) > count(newcomer) || weight(existing) > weight(newcomer);
    }
    return false;
}

ConnectionSlots::ConnectionSlots(Limits limits) : limits_(limits) {
    // Raised to 1 first, because std::clamp below needs its upper bound to be no less than 1.
    limits_.maxConnections = std::max(limits_.maxConnections, 1);
    limits_.maxSetupPerSource = std::clamp(limits_.maxSetupPerSource, 1, limits_.maxConnections);
    if (limits_.maxSetupPerPrefix) {
        limits_.maxSetupPerPrefix = std::clamp(*limits_.maxSetupPerPrefix, 1, limits_.maxConnections);
        prefixCap_ = *limits_.maxSetupPerPrefix;
    } else {
        // With the defaults this is 32 * 3 / 4 = 24, leaving 8 places that one /64 cannot fill.
        // With one connection it is 0, and the per-source limit lifts the cap to 1.
        const int threeQuarters = limits_.maxConnections * 3 / 4;
        prefixCap_ = std::min(std::max(limits_.maxSetupPerSource, threeQuarters), limits_.maxConnections);
    }
}

ConnectionSlots::Admission ConnectionSlots::reserve(const IPAddress& from, Clock::time_point now) {
    const auto source = ConnectionSource::from(from);
    SourceTally tally;
    for (const auto& [id, slot] : slots_) {
        if (!slot.isSetUp) tally.add(slot.source);
    }

    std::optional<SourceTally::Room> room;
    const auto maxConnections = static_cast<std::size_t>(limits_.maxConnections);
    if (tally.count(source) >= limits_.maxSetupPerSource) {
        room = SourceTally::Room::sourceFull;
    } else if (source.group() && tally.weight(source) >= prefixCap_) {
        // The table size counts set-up slots too, so a table full of them ends here and is refused
        // for want of a victim.
        room = SourceTally::Room::prefixFull;
    } else if (static_cast<std::size_t>(tally.total) >= maxConnections || slots_.size() >= maxConnections) {
        room = SourceTally::Room::totalFull;
    }

    Admission admission;
    if (room) {
        const auto evicted = victim(now, tally, source, *room);
        if (!evicted) return Admission::refused();
        // One slot goes for the one added below, so the table never grows past maxConnections,
        // whichever limit was hit.
        slots_.erase(*evicted);
        admission.evicted = evicted;
    }
    admission.admitted = true;
    admission.id = nextID_++;
    slots_.emplace(admission.id, Slot{source, now, false});
    return admission;
}

std::optional<std::uint64_t> ConnectionSlots::victim(Clock::time_point now, const SourceTally& tally,
                                                     const ConnectionSource& newcomer, SourceTally::Room room) const {
    std::optional<std::uint64_t> best;
    // Greatest weight, then greatest count, then earliest start, then smallest id (map order).
    std::tuple<int, int, Clock::time_point> bestKey{};
    for (const auto& [id, slot] : slots_) {
        if (slot.isSetUp || now - slot.started < limits_.minEvictionAge) continue;
        if (!tally.mayReplace(slot.source, newcomer, room)) continue;
        const std::tuple<int, int, Clock::time_point> key{tally.weight(slot.source), tally.count(slot.source),
                                                          slot.started};
        // The comparisons are strict, so on a full tie the slot met first, with the smallest id,
        // stays chosen.
        const bool better = !best || std::get<0>(key) > std::get<0>(bestKey) ||
                            (std::get<0>(key) == std::get<0>(bestKey) &&
                             (std::get<1>(key) > std::get<1>(bestKey) ||
                              (std::get<1>(key) == std::get<1>(bestKey) && std::get<2>(key) < std::get<2>(bestKey))));
        if (better) {
            best = id;
            bestKey = key;
        }
    }
    return best;
}

bool ConnectionSlots::markSetUp(std::uint64_t id) {
    const auto it = slots_.find(id);
    if (it == slots_.end()) return false;
    // From here on the slot no longer counts against its source or prefix.
    it->second.isSetUp = true;
    return true;
}

// Releasing an evicted or unknown id does nothing, and since ids count upwards, a late release
// does not hit a newer slot.
void ConnectionSlots::release(std::uint64_t id) { slots_.erase(id); }

}  // namespace velmor::transport
