/*
 * Turns a count of attempts into a randomised wait. nextSpread() finds the longest wait for the
 * current attempt and how much jitter may take off it, then moves the count on; the generator form
 * of nextDelay() draws a number within that spread and delay() combines them. The count rises
 * until reset().
 */
#include "kit/transport/session/reconnect_policy.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmor::transport {

ReconnectPolicy::ReconnectPolicy(std::uint64_t base, std::uint64_t maximum, std::uint64_t growth, double spread)
    : baseMilliseconds(base),
      maximumMilliseconds(std::max(maximum, base)),
      multiplier(growth == 0 ? 1 : growth),
      jitter(std::isnan(spread) || spread < 0 ? 0.0 : std::min(spread, 1.0)) {}

std::uint64_t ReconnectPolicy::ceilingMilliseconds(int forAttempt) const noexcept {
    std::uint64_t product = baseMilliseconds;
    if (forAttempt > 0) {
        // The constructor turns 0 into 1, but the field is public and can be set to 0 afterwards.
        if (multiplier == 0) {
            product = 0;
        } else if (multiplier > 1) {
            // At most 64 rounds before the product overflows or reaches the maximum.
            for (int i = 0; i < forAttempt; ++i) {
                // Dividing first catches an overflow before it happens; the unsigned product would
                // otherwise wrap round to a short wait.
                if (product > std::numeric_limits<std::uint64_t>::max() / multiplier) return maximumMilliseconds;
                product *= multiplier;
                if (product >= maximumMilliseconds) return maximumMilliseconds;
                if (product == 0) break;
            }
        }
    }
    return std::min(product, maximumMilliseconds);
}

ReconnectPolicy::Spread ReconnectPolicy::nextSpread() noexcept {
    const auto ceiling = ceilingMilliseconds(attempt_);
    if (attempt_ < std::numeric_limits<int>::max()) ++attempt_;
    // Jitter is checked again because it too can be changed after construction.
    const double wanted = static_cast<double>(ceiling) * std::clamp(std::isnan(jitter) ? 0.0 : jitter, 0.0, 1.0);
    // Beyond 2^53 the product may round above the ceiling; it never spreads further than the ceiling.
    const std::uint64_t spread =
        wanted >= static_cast<double>(ceiling) ? ceiling : static_cast<std::uint64_t>(wanted);
    return {ceiling, spread};
}

std::chrono::milliseconds ReconnectPolicy::delay(std::uint64_t ceiling, std::uint64_t spread,
                                                 std::uint64_t random) noexcept {
    // With ceiling 1000 and spread 200, random 0 gives 800 and random 200 gives 1000.
    const std::uint64_t value = ceiling - spread + std::min(random, spread);
    const auto cap = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(value, cap)));
}

std::chrono::milliseconds ReconnectPolicy::nextDelay() {
    std::random_device system;
    return nextDelay(system);
}

}  // namespace velmor::transport
