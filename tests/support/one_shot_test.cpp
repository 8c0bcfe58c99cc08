/*
 * Checks a result that is settled once and taken once. The first resolve call decides the outcome,
 * value() hands it to a single waiter, and cancelling a parked waiter runs a handler that can
 * supply the result itself. poll() parks the waiter where a test needs that, and run() delivers
 * the outcome.
 */
#include "kit/support/one_shot.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <optional>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace velmor::support {
namespace {

TEST(OneShotTest, ResultBeforeWaitIsDeliveredLaterResultsIgnoredAndASecondWaitRefused) {
    asio::io_context io;
    OneShot<int> once;
    EXPECT_TRUE(once.resolveValue(7));
    // The return value tells whether this call settled the result; 8 and the late error change
    // nothing, so the first wait gives 7.
    EXPECT_FALSE(once.resolveValue(8));
    EXPECT_FALSE(once.resolveError(std::make_exception_ptr(std::runtime_error("late"))));
    EXPECT_TRUE(once.isSettled());
    auto first = asio::co_spawn(io, once.value(), asio::use_future);
    io.run();
    EXPECT_EQ(first.get(), 7);
    io.restart();
    auto second = asio::co_spawn(io, once.value(), asio::use_future);
    io.run();
    // The 7 has been taken, so a second wait fails with an error instead of waiting for ever.
    EXPECT_THROW(second.get(), std::system_error);
}

TEST(OneShotTest, ErrorFromAnotherThreadIsThrownToTheParkedWaiter) {
    asio::io_context io;
    OneShot<int> once;
    auto future = asio::co_spawn(io, once.value(), asio::use_future);
    io.poll();  // the waiter is parked
    EXPECT_FALSE(once.isSettled());
    std::thread other([&] { once.resolveError(std::make_exception_ptr(std::out_of_range("gone"))); });
    other.join();
    // The other thread has already finished; the waiter resumes here, on the thread that runs the
    // context, and the exception keeps its type.
    io.run();
    EXPECT_THROW(future.get(), std::out_of_range);
}

TEST(OneShotTest, CancellingAParkedWaiterRunsItsCancelHandlerWhoseResultEndsTheWait) {
    asio::io_context io;
    OneShot<int> once;
    int handlerRuns = 0;
    std::optional<int> got;
    asio::cancellation_signal signal;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            once.setCancelHandler([&] {
                ++handlerRuns;
                once.resolveValue(-1);
            });
            got = co_await once.value();
        },
        asio::bind_cancellation_slot(signal.slot(), asio::detached));
    io.poll();
    EXPECT_FALSE(got);
    // Cancelling runs the handler, which resolves with -1, so the wait ends with a value rather
    // than an exception. That also settles the result, and the 5 offered afterwards is refused.
    signal.emit(asio::cancellation_type::terminal);
    io.run();
    EXPECT_EQ(handlerRuns, 1);
    EXPECT_EQ(got, -1);
    EXPECT_FALSE(once.resolveValue(5));
}

TEST(OneShotTest, AResultBeforeCancellationLeavesTheCancelHandlerUnused) {
    asio::io_context io;
    OneShot<int> once;
    bool handlerRan = false;
    std::optional<int> got;
    asio::cancellation_signal signal;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            once.setCancelHandler([&] { handlerRan = true; });
            got = co_await once.value();
        },
        asio::bind_cancellation_slot(signal.slot(), asio::detached));
    io.poll();
    // The result reaches the parked waiter in the ordinary way with no signal emitted, so the
    // handler stays unused.
    once.resolveValue(3);
    io.run();
    EXPECT_EQ(got, 3);
    EXPECT_FALSE(handlerRan);
}

}  // namespace
}  // namespace velmor::support
