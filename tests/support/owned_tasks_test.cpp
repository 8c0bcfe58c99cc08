#include "kit/support/owned_tasks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tests/support/wait_until.hpp"

namespace velmor::support {
namespace {

// Waits an hour unless cancelled; counts how many such waits have ended.
asio::awaitable<void> waitAnHour(std::shared_ptr<int> ended) {
    struct Count {
        std::shared_ptr<int> ended;
        ~Count() { ++*ended; }
    } count{ended};
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
}

TEST(OwnedTasksTest, StopEndsEveryWaitAtOnceAndReturnsOnceAllHaveEnded) {
    asio::io_context io;
    OwnedTasks tasks;
    auto ended = std::make_shared<int>(0);
    bool stopped = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        co_await tasks.ended();  // nothing runs yet: at once
        tasks.spawn(io.get_executor(), waitAnHour(ended));
        tasks.spawn(io.get_executor(), waitAnHour(ended));
        co_await tasks.stop();
        EXPECT_EQ(*ended, 2) << "stop returned before its tasks had ended";
        EXPECT_EQ(tasks.running(), 0u);
        stopped = true;
    }, asio::detached);
    io.poll();
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(io.stopped()) << "something still waits";
}

// The owner may go first, from another thread: its tasks are cancelled on their own strand and end there,
// their cancellation signals living on until they have.
TEST(OwnedTasksTest, TasksOfAnOwnerThatWentEndAtOnceOnTheirStrand) {
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::thread loop([&] { io.run(); });
    auto strand = asio::make_strand(io);
    auto ended = std::make_shared<int>(0);
    std::optional<OwnedTasks> tasks(std::in_place);
    for (int i = 0; i < 3; ++i) tasks->spawn(strand, waitAnHour(ended));
    tasks.reset();
    guard.reset();
    EXPECT_TRUE(testing::waitUntil([&] { return io.stopped(); })) << "something still waits";
    io.stop();
    loop.join();
    EXPECT_EQ(*ended, 3);
}

}  // namespace
}  // namespace velmor::support
