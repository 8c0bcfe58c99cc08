#pragma once
// Admission counting by source: what one peer address counts as, how a set of sources is tallied, and
// the slot table that bounds connections still being set up at one listener.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>

#include "kit/support/clocks.hpp"
#include "kit/transport/core/ip_address.hpp"

namespace velmor::transport {

// The key connections are counted by: an IPv4 address, a public IPv6 /64, or one exact IPv6 address
// (unique-local, link-local, and the odd zero-prefixed forms).
struct ConnectionSource {
    enum class Kind : std::uint8_t { v4, v6Prefix, v6Exact };
    Kind kind = Kind::v4;
    std::uint64_t high = 0;  // v6Prefix: the /64; v6Exact: address bytes 0-7
    std::uint64_t low = 0;   // v4: the address; v6Exact: address bytes 8-15

    static ConnectionSource v4(std::uint32_t address) noexcept { return {Kind::v4, 0, address}; }
    static ConnectionSource v6Prefix(std::uint64_t prefix) noexcept { return {Kind::v6Prefix, prefix, 0}; }
    static ConnectionSource v6Exact(std::uint64_t high, std::uint64_t low) noexcept {
        return {Kind::v6Exact, high, low};
    }
    static ConnectionSource from(const IPAddress& address) noexcept;

    // The shared /64 of a unique-local or link-local address (outside Tailscale's fd7a:115c:a1e0::/48);
    // nothing for every other source.
    std::optional<std::uint64_t> group() const noexcept;

    friend bool operator==(const ConnectionSource&, const ConnectionSource&) = default;
};

struct ConnectionSourceHash {
    std::size_t operator()(const ConnectionSource& s) const noexcept {
        std::size_t h = std::hash<std::uint64_t>{}(s.high * 31 + static_cast<std::uint64_t>(s.kind));
        return h ^ (std::hash<std::uint64_t>{}(s.low) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    }
};

// Counts of one set of sources, rebuilt for every decision.
struct SourceTally {
    // Which limit a newcomer ran into.
    enum class Room : std::uint8_t { sourceFull, prefixFull, totalFull };

    std::unordered_map<ConnectionSource, int, ConnectionSourceHash> bySource;
    std::unordered_map<std::uint64_t, int> byPrefix;  // grouped sources only
    int total = 0;

    SourceTally() = default;
    template <class Range>
    explicit SourceTally(const Range& sources) {
        for (const auto& s : sources) add(s);
    }
    void add(const ConnectionSource& source);

    int count(const ConnectionSource& source) const noexcept;
    // A grouped source weighs its prefix's count, any other its own count.
    int weight(const ConnectionSource& source) const noexcept;
    // Whether an entry from `existing` may be evicted to make room for `newcomer`.
    bool mayReplace(const ConnectionSource& existing, const ConnectionSource& newcomer, Room room) const noexcept;
};

// The admission table for connections at one listener: limits in total, per source and per shared /64,
// and eviction of a set-up attempt that has been pending for at least `minEvictionAge`. A plain value:
// its owner serialises access.
class ConnectionSlots {
public:
    using Clock = support::ContinuousClock;

    struct Limits {
        int maxConnections = 32;
        int maxSetupPerSource = 4;
        Clock::duration minEvictionAge = std::chrono::milliseconds(250);
        std::optional<int> maxSetupPerPrefix;
        friend bool operator==(const Limits&, const Limits&) = default;
    };

    struct Slot {
        ConnectionSource source;
        Clock::time_point started;
        bool isSetUp = false;
        friend bool operator==(const Slot&, const Slot&) = default;
    };

    // The answer to a reservation: refused, or admitted with the new slot and possibly the slot evicted
    // for it (whose connection the owner must end at once).
    struct Admission {
        bool admitted = false;
        std::uint64_t id = 0;
        std::optional<std::uint64_t> evicted;

        static Admission refused() noexcept { return {}; }
        friend bool operator==(const Admission&, const Admission&) = default;
    };

    explicit ConnectionSlots(Limits limits);

    Admission reserve(const IPAddress& from, Clock::time_point now);
    // False when the slot no longer exists.
    bool markSetUp(std::uint64_t id);
    void release(std::uint64_t id);

    const Limits& limits() const noexcept { return limits_; }
    int prefixCap() const noexcept { return prefixCap_; }
    const std::map<std::uint64_t, Slot>& slots() const noexcept { return slots_; }
    std::uint64_t nextID() const noexcept { return nextID_; }

private:
    std::optional<std::uint64_t> victim(Clock::time_point now, const SourceTally& tally,
                                        const ConnectionSource& newcomer, SourceTally::Room room) const;

    Limits limits_;
    int prefixCap_ = 0;
    std::map<std::uint64_t, Slot> slots_;
    std::uint64_t nextID_ = 0;
};

}  // namespace velmor::transport
