#include "kit/support/clocks.hpp"

#include <gtest/gtest.h>

#include <ctime>

#include <asio/basic_waitable_timer.hpp>
#include <asio/io_context.hpp>

namespace velmor::support {
namespace {

TEST(Clocks, NeverGoBackwards) {
    const auto c1 = ContinuousClock::now();
    const auto u1 = UptimeClock::now();
    const auto m1 = uptimeMicros();
    EXPECT_LE(c1, ContinuousClock::now());
    EXPECT_LE(u1, UptimeClock::now());
    EXPECT_LE(m1, uptimeMicros());
}

// Each clock's reading lies between two readings of its own system clock. Once the machine has been
// suspended, CLOCK_BOOTTIME runs ahead of CLOCK_MONOTONIC by the time asleep and a clock reading the other
// one falls outside; on a machine never suspended the two agree, and so does any test of them.
TEST(Clocks, EachReadsItsOwnSystemClock) {
    const auto raw = [](clockid_t id) {
        timespec ts{};
        ::clock_gettime(id, &ts);
        return std::chrono::nanoseconds(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
    };
    const auto bootBefore = raw(CLOCK_BOOTTIME);
    const auto continuous = ContinuousClock::now().time_since_epoch();
    const auto bootAfter = raw(CLOCK_BOOTTIME);
    EXPECT_LE(bootBefore, continuous);
    EXPECT_LE(continuous, bootAfter);

    const auto monotonicBefore = raw(CLOCK_MONOTONIC);
    const auto uptime = UptimeClock::now().time_since_epoch();
    const auto micros = uptimeMicros();
    const auto monotonicAfter = raw(CLOCK_MONOTONIC);
    EXPECT_LE(monotonicBefore, uptime);
    EXPECT_LE(uptime, monotonicAfter);
    EXPECT_LE(std::chrono::duration_cast<std::chrono::microseconds>(monotonicBefore).count(),
              static_cast<std::int64_t>(micros));
    EXPECT_LE(static_cast<std::int64_t>(micros),
              std::chrono::duration_cast<std::chrono::microseconds>(monotonicAfter).count());
}

TEST(Clocks, ContinuousIsNeverBehindUptime) {
    // Boot time includes every suspended interval that uptime leaves out.
    const auto uptime = UptimeClock::now().time_since_epoch();
    const auto continuous = ContinuousClock::now().time_since_epoch();
    EXPECT_GE(continuous, uptime);
}

TEST(Clocks, ContinuousClockDrivesAnAsioTimer) {
    asio::io_context io;
    asio::basic_waitable_timer<ContinuousClock> timer(io);
    timer.expires_at(ContinuousClock::now());  // already due: completes without waiting
    bool fired = false;
    timer.async_wait([&](std::error_code ec) { fired = !ec; });
    io.run();
    EXPECT_TRUE(fired);
}

}  // namespace
}  // namespace velmor::support

#include "kit/support/sleep.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>

namespace velmor::support {
namespace {

TEST(Sleep, ZeroReturnsAndCancellationThrows) {
    asio::io_context io;
    bool zeroDone = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        co_await sleepContinuous(std::chrono::nanoseconds(0));
        zeroDone = true;
    }, [](std::exception_ptr e) { EXPECT_FALSE(e); });
    io.run();
    EXPECT_TRUE(zeroDone);

    io.restart();
    asio::cancellation_signal cancel;
    bool aborted = false;
    asio::co_spawn(io, sleepContinuous(std::chrono::hours(1)),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { aborted = e != nullptr; }));
    io.poll();
    cancel.emit(asio::cancellation_type::terminal);
    io.run();
    EXPECT_TRUE(aborted);
}

}  // namespace
}  // namespace velmor::support
