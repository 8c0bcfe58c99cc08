#include "kit/support/one_shot.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace velmor::support {
namespace {

TEST(OneShotTest, ResultBeforeWaitIsDeliveredLaterResultsIgnoredAndASecondWaitRefused) {
    asio::io_context io;
    OneShot<int> once;
    EXPECT_TRUE(once.resolveValue(7));
    EXPECT_FALSE(once.resolveValue(8));
    EXPECT_FALSE(once.resolveError(std::make_exception_ptr(std::runtime_error("late"))));
    EXPECT_TRUE(once.isSettled());
    auto first = asio::co_spawn(io, once.value(), asio::use_future);
    io.run();
    EXPECT_EQ(first.get(), 7);
    io.restart();
    auto second = asio::co_spawn(io, once.value(), asio::use_future);
    io.run();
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
    io.run();
    EXPECT_THROW(future.get(), std::out_of_range);
}

}  // namespace
}  // namespace velmor::support
