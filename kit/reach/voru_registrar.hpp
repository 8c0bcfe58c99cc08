#pragma once
// The decisions of one rendezvous region: which UTC days need registering, when the next HTTPS attempt
// may start, when each registration needs a keepalive, how the service's challenges and acknowledgements
// are answered, when a registration is lost, and how long to back off. A value type: no I/O, no clock, no
// task. Its owner hands in the time, carries out the actions and reports each attempt's outcome.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <variant>
#include <vector>

#include "kit/protocol/voru_keepalive.hpp"
#include "kit/reach/reach_now.hpp"
#include "kit/reach/voru_service.hpp"

namespace velmor::reach {

class VoruRegistrar {
  public:
    using Bytes = std::vector<std::uint8_t>;

    static constexpr std::uint64_t dayMillis = 86'400'000;
    static constexpr std::uint64_t tomorrowFrom = 82'800'000;   // 23:00 UTC into the day
    static constexpr std::uint64_t tomorrowSpread = 2'700'000;  // each host starts within 45 min of that
    static constexpr std::uint64_t keepaliveEvery = 25'000;
    static constexpr int lostAfterUnanswered = 3;
    static constexpr std::uint64_t lostAfter = 5'000;
    static constexpr std::uint64_t sentKeptFor = 60'000;
    static constexpr std::uint64_t afterNetworkChange = 1'000;
    static constexpr std::uint64_t afterNotHeld = 5'000;
    static constexpr std::uint64_t renewBefore = 600'000;  // at most a quarter of the lease

    // One registration the service accepted.
    struct Registration {
        int attempt = 0;
        Bytes handle;  // 16 bytes
        Bytes key;     // 32 bytes
        std::uint32_t day = 0;
        std::uint64_t expiresAtMillis = 0;  // the service's expiry, Unix ms on its clock
        // Its lease on the continuous clock: expiry minus the reply's server time, from the reply's arrival.
        std::uint64_t leaseEndsAt = 0;
        std::uint64_t leaseMillis = 0;
        std::uint64_t nextCounter = 1;
        std::map<std::uint64_t, std::uint64_t> sent;  // counter -> continuous send time, last 60 s
        std::optional<std::uint64_t> lastSent;
        int unacked = 0;
        bool routed = false;
        std::optional<std::uint64_t> answeredAt;
        bool renewalAsked = false;  // its day was wanted again because its lease nears its end
        friend bool operator==(const Registration&, const Registration&) = default;
    };

    struct Flight {
        int attempt = 0;
        std::uint32_t day = 0;
        Bytes key;
        int deviceChanges = 0;  // the registrar's count when the attempt started
        friend bool operator==(const Flight&, const Flight&) = default;
    };

    // Start HTTPS attempt `attempt` for `day` with keepalive key `key`.
    struct RegisterDay {
        int attempt = 0;
        std::uint32_t day = 0;
        Bytes key;
        friend bool operator==(const RegisterDay&, const RegisterDay&) = default;
    };
    // Send one datagram to the region's address A.
    struct Send {
        Bytes datagram;
        friend bool operator==(const Send&, const Send&) = default;
    };
    using Action = std::variant<RegisterDay, Send>;

    std::vector<Registration> registrations;
    std::optional<Flight> inFlight;
    std::set<std::uint32_t> wanted;
    std::uint64_t dueAt = 0;
    // A rate limit's back-off ends here; neither acknowledgements, wake nor network changes shorten it.
    std::uint64_t rateLimitedUntil = 0;
    int nextAttempt = 1;
    std::optional<std::uint32_t> dayStarted;
    std::optional<std::uint32_t> nextDayStarted;
    int failures = 0;  // failed attempts since the service last held a registration, or a reset
    std::optional<VoruFailure> lastFailure;
    // The first attempt made after the current failures began: only a registration from it or a later one
    // shows that the service takes registrations again (an older one's acknowledgements do not).
    std::optional<int> failingSince;
    bool noDevices = false;
    std::optional<std::uint64_t> lastAnsweredAt;
    int answers = 0;
    int lost = 0;
    int lostInRow = 0;
    int deviceChanges = 0;  // device-list changes seen
    // This host's offset after 23:00 for registering tomorrow, so hosts do not all post at once.
    std::uint64_t tomorrowOffset = 0;

    // `random` is expected in [0, 1); `makeKey` gives each attempt's 32-byte keepalive key.
    explicit VoruRegistrar(std::function<double()> random, std::function<Bytes()> makeKey = randomKey);

    static Bytes randomKey();

    // The once-a-second step; `mayRegister` is false while the owner resolves the region.
    std::vector<Action> tick(const ReachNow& now, bool mayRegister);
    // A datagram from the region's address A.
    std::vector<Action> received(std::span<const std::uint8_t> datagram, const ReachNow& now);
    // One extra keepalive for today's latest registration, to test the path.
    std::vector<Action> probe(const ReachNow& now);
    void wake(const ReachNow& now);
    // The network changed; back-offs are reset only when the public address changed.
    void networkChanged(const ReachNow& now, bool addressChanged);
    // The list of devices changed: today (and tomorrow, late in the day) are registered again soon.
    void devicesChanged(const ReachNow& now);
    void failed(int attempt, VoruFailure failure, const ReachNow& now);
    // The attempt in flight succeeded: the registration is kept and its first keepalive goes out.
    std::vector<Action> registered(int attempt, const VoruHandle& handle,
                                   std::optional<std::uint64_t> serverMillis, const ReachNow& now);
    // The attempt in flight found no secrets to register (no paired device).
    void noSecrets(int attempt);
    // The keepalive of registration `index` with `cookie`, recorded as sent.
    Bytes keepalive(std::size_t index, const protocol::VoruKeepalive::Cookie& cookie, const ReachNow& now);

    static std::uint64_t backoffMillis(int failures, VoruFailure failure, double random);

  private:
    void scheduleDays(const ReachNow& now);
    void expire(const ReachNow& now);
    void wantCurrentDays(const ReachNow& now);
    bool nearsEnd(const Registration& registration, const ReachNow& now) const;
    bool covered(std::uint32_t day, const ReachNow& now, const Registration* except) const;
    void raiseDue(std::uint64_t at) { dueAt = std::max(dueAt, at); }
    void resetBackoff(const ReachNow& now);
    void noteFailure(VoruFailure failure);

    std::function<double()> random_;
    std::function<Bytes()> makeKey_;
};

}  // namespace velmor::reach
