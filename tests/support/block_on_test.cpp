/*
 * Checks blockOn against a one-thread pool: the coroutine runs on that thread while the caller
 * waits, and its value, its plain end or its exception reaches the caller.
 */
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "kit/support/block_on.hpp"

namespace velmor::support {
namespace {

TEST(BlockOn, GivesWhatTheCoroutineReturnedOnTheLoopOrRethrowsWhatItThrew) {
    asio::thread_pool loop(1);  // a loop on a thread of its own, as a program's system loop
    const auto ranOn = blockOn(loop.get_executor(), []() -> asio::awaitable<std::thread::id> {
        co_return std::this_thread::get_id();
    });
    EXPECT_NE(ranOn, std::this_thread::get_id());
    // A plain bool is enough because it is read after blockOn has returned, when the coroutine has
    // ended.
    bool ended = false;
    blockOn(loop.get_executor(), [&]() -> asio::awaitable<void> {
        ended = true;
        co_return;
    });
    EXPECT_TRUE(ended);
    EXPECT_THROW(
        blockOn(loop.get_executor(), []() -> asio::awaitable<int> { throw std::runtime_error("refused"); }),
        std::runtime_error);
}

}  // namespace
}  // namespace velmor::support
