#pragma once
// Exponential back-off with jitter for a device application that reconnects after a lost link. Jitter
// only ever shortens a delay.

#include <chrono>
#include <cstdint>
#include <random>

namespace velmor::transport {

class ReconnectPolicy {
public:
    // The maximum is raised to the base, a multiplier of 0 becomes 1, and jitter is clamped into [0, 1]
    // (not-a-number becomes 0).
    ReconnectPolicy(std::uint64_t baseMilliseconds, std::uint64_t maximumMilliseconds, std::uint64_t multiplier,
                    double jitter);

    std::uint64_t baseMilliseconds;
    std::uint64_t maximumMilliseconds;
    std::uint64_t multiplier;
    double jitter;

    int attempt() const noexcept { return attempt_; }

    // base · multiplier^attempt, capped at the maximum (and the maximum as soon as a product overflows).
    std::uint64_t ceilingMilliseconds(int forAttempt) const noexcept;

    // A delay between ceiling · (1 − jitter) and the ceiling of the current attempt; advances the attempt.
    template <class Generator>
    std::chrono::milliseconds nextDelay(Generator& generator) {
        const auto [ceiling, spread] = nextSpread();
        std::uint64_t random = 0;
        if (spread > 0) random = std::uniform_int_distribution<std::uint64_t>(0, spread)(generator);
        return delay(ceiling, spread, random);
    }
    std::chrono::milliseconds nextDelay();

    void reset() noexcept { attempt_ = 0; }

    friend bool operator==(const ReconnectPolicy&, const ReconnectPolicy&) = default;

private:
    struct Spread {
        std::uint64_t ceiling;
        std::uint64_t spread;
    };
    Spread nextSpread() noexcept;
    static std::chrono::milliseconds delay(std::uint64_t ceiling, std::uint64_t spread, std::uint64_t random) noexcept;

    int attempt_ = 0;
};

}  // namespace velmor::transport
