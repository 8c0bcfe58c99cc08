#include "kit/support/clocks.hpp"

#include <gtest/gtest.h>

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
