#pragma once
// Rations take-overs of handshake places when all are taken: a cooldown per source, a budget per shared
// IPv6 /64 for take-overs from outside it, and spare places for sources a device recently signed in from.
// A plain value: its owner serialises access and passes the current continuous-clock instant.

#include <chrono>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kit/support/clocks.hpp"
#include "kit/transport/admission/connection_slots.hpp"
#include "kit/transport/core/identity.hpp"

namespace velmor::transport {

class TakeOverRation {
public:
    using Clock = support::ContinuousClock;

    struct SignIn {
        Clock::time_point at;
        std::unordered_set<DeviceID> devices;
    };

    // What one noted take-over changed, for undoing it.
    struct Reservation {
        ConnectionSource source;
        std::optional<Clock::time_point> previous;
        std::optional<std::uint64_t> prefix;
        Clock::time_point at;
    };

    TakeOverRation(Clock::duration cooldown, int prefixBudget, Clock::duration signedInGrace)
        : cooldown_(cooldown), prefixBudget_(prefixBudget < 1 ? 1 : prefixBudget), signedInGrace_(signedInGrace) {}

    Reservation noteTakeOver(const ConnectionSource& source, bool fromOutsideItsPrefix, Clock::time_point now);
    void rollBack(const Reservation& reservation);
    bool prefixHasBudget(const ConnectionSource& source, Clock::time_point now) const;
    bool mayUseGrace(const ConnectionSource& source, Clock::time_point now) const;
    void noteGraceUse(const ConnectionSource& source, Clock::time_point now);
    void noteSignIn(const DeviceID& device, const ConnectionSource& source, Clock::time_point now);
    void forget(const DeviceID& device);

    // The source's last take-over, if any is remembered.
    std::optional<Clock::time_point> lastTakeOver(const ConnectionSource& source) const;

    Clock::duration cooldown() const noexcept { return cooldown_; }
    int prefixBudget() const noexcept { return prefixBudget_; }
    Clock::duration signedInGrace() const noexcept { return signedInGrace_; }

    std::size_t lastBySourceCount() const noexcept { return lastBySource_.size(); }
    const std::unordered_map<ConnectionSource, SignIn, ConnectionSourceHash>& signedIn() const noexcept {
        return signedIn_;
    }
    // The recent outside take-overs charged to a /64, oldest first.
    std::vector<Clock::time_point> prefixCharges(std::uint64_t prefix) const;

private:
    Clock::duration cooldown_;
    int prefixBudget_;
    Clock::duration signedInGrace_;
    std::unordered_map<ConnectionSource, Clock::time_point, ConnectionSourceHash> lastBySource_;
    std::unordered_map<std::uint64_t, std::vector<Clock::time_point>> byPrefix_;
    std::unordered_map<ConnectionSource, SignIn, ConnectionSourceHash> signedIn_;
    std::unordered_map<ConnectionSource, Clock::time_point, ConnectionSourceHash> graceUsed_;
};

}  // namespace velmor::transport
