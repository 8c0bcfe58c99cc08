#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "kit/support/block_on.hpp"

namespace velmor::support {
namespace {

// A loop on a thread of its own, as a program's system loop.
struct LoopThread {
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> busy = asio::make_work_guard(context);
    std::thread thread{[this] { context.run(); }};
    ~LoopThread() {
        busy.reset();
        thread.join();
    }
};

TEST(BlockOn, GivesWhatTheCoroutineReturnedOnTheLoopsThreadOrRethrowsWhatItThrew) {
    LoopThread loop;
    const auto ranOn = blockOn(loop.context.get_executor(), []() -> asio::awaitable<std::thread::id> {
        co_return std::this_thread::get_id();
    });
    EXPECT_EQ(ranOn, loop.thread.get_id());
    bool ended = false;
    blockOn(loop.context.get_executor(), [&]() -> asio::awaitable<void> {
        ended = true;
        co_return;
    });
    EXPECT_TRUE(ended);
    EXPECT_THROW(blockOn(loop.context.get_executor(),
                         []() -> asio::awaitable<int> { throw std::runtime_error("refused"); }),
                 std::runtime_error);
}

}  // namespace
}  // namespace velmor::support
