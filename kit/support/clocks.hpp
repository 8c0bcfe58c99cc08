#pragma once
// The two system clocks of the code base as std::chrono clocks. Continuous time counts through sleep
// (admission ages, token-like deadlines measured in elapsed time); uptime stops while the machine sleeps
// (media and ping stamps). Both work with asio::basic_waitable_timer.

#include <chrono>
#include <cstdint>
#include <ctime>

namespace velmor::support {

namespace detail {
inline std::chrono::nanoseconds readClock(clockid_t id) noexcept {
    timespec ts{};
    ::clock_gettime(id, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}
}  // namespace detail

// CLOCK_BOOTTIME: monotonic and counting through suspend.
struct ContinuousClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<ContinuousClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept { return time_point(detail::readClock(CLOCK_BOOTTIME)); }
};

// CLOCK_MONOTONIC: monotonic, stopping in suspend.
struct UptimeClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<UptimeClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept { return time_point(detail::readClock(CLOCK_MONOTONIC)); }
};

// Uptime in whole microseconds, the unit of media and ping stamps.
inline std::uint64_t uptimeMicros() noexcept {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(UptimeClock::now().time_since_epoch()).count());
}

}  // namespace velmor::support
