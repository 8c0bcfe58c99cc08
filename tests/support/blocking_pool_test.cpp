#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include "kit/support/blocking_pool.hpp"

namespace velmor::support {
namespace {

TEST(BlockingPoolTest, RunsWorkOffTheCallersThreadAndResumesOnIt) {
    asio::io_context context;
    BlockingPool pool(2);
    const auto caller = std::this_thread::get_id();
    std::thread::id worker, resumed;
    int result = 0;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            result = co_await pool.run([&] {
                worker = std::this_thread::get_id();
                return 42;
            });
            resumed = std::this_thread::get_id();
        },
        asio::detached);
    context.run();
    EXPECT_EQ(result, 42);
    EXPECT_NE(worker, caller);
    EXPECT_EQ(resumed, caller);
}

TEST(BlockingPoolTest, CarriesTheWorksExceptionBack) {
    asio::io_context context;
    BlockingPool pool(1);
    std::string message;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            try {
                co_await pool.run([] { throw std::runtime_error("disk full"); });
            } catch (const std::runtime_error& error) {
                message = error.what();
            }
        },
        asio::detached);
    context.run();
    EXPECT_EQ(message, "disk full");
}

TEST(BlockingPoolTest, AStrandStaysFreeWhileItsWorkBlocks) {
    asio::io_context context;
    auto strand = asio::make_strand(context);
    BlockingPool pool(1);
    std::promise<void> release;
    auto released = release.get_future().share();
    bool otherRan = false;
    asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
            auto wait = [released] { released.wait(); };  // named: see run()
            co_await pool.run(wait);
        },
        asio::detached);
    asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
            otherRan = true;  // runs on the same strand while the first call is blocked in the pool
            release.set_value();
            co_return;
        },
        asio::detached);
    context.run();
    EXPECT_TRUE(otherRan);
}

// Nothing of a piece of work outlives its caller's resumption on the pool's side: the work's captures are
// gone, and a caller may end its context as soon as it resumes (the pool held that context's work count
// and must not release it on its own thread afterwards).
TEST(BlockingPoolTest, NothingOfTheWorkOutlivesTheCallersResumption) {
    BlockingPool pool(2);
    for (int round = 0; round < 200; ++round) {
        auto context = std::make_unique<asio::io_context>();
        auto captured = std::make_shared<int>(round);
        long usesWhenResumed = 0;
        bool resumed = false;
        auto work = [captured] { return *captured; };
        asio::co_spawn(
            *context,
            [&]() -> asio::awaitable<void> {
                co_await pool.run(std::move(work));
                usesWhenResumed = captured.use_count();
                resumed = true;
            },
            asio::detached);
        while (!resumed) context->run_one();
        context.reset();  // at once, while the pool's thread may still be finishing its side
        ASSERT_EQ(usesWhenResumed, 1) << "round " << round;
    }
}

// A context destroyed while a piece of its work is still on the pool: its destruction waits until the pool
// has posted the result and is done with the context (before, the pool's thread posted into freed memory).
// The marker service, added after the work began, is shut down first: it lets the work end only once the
// context's destruction has begun.
struct DestructionBegins final : asio::execution_context::service {
    inline static asio::execution_context::id id;
    explicit DestructionBegins(asio::execution_context& context) : service(context) {}
    void shutdown() override { begun->count_down(); }
    std::latch* begun = nullptr;
};

TEST(BlockingPoolTest, AContextDestroyedWhileItsWorkRunsWaitsForTheResultsPost) {
    BlockingPool pool(1);
    auto context = std::make_unique<asio::io_context>();
    std::latch begun(1);
    std::atomic<bool> started = false;
    auto work = [&] {
        started = true;
        begun.wait();
        return 7;
    };
    asio::co_spawn(*context, [&]() -> asio::awaitable<void> { co_await pool.run(work); }, asio::detached);
    while (!started) context->poll();
    asio::use_service<DestructionBegins>(*context).begun = &begun;
    context.reset();
    EXPECT_EQ(pool.inFlight(), 0u);
}

}  // namespace
}  // namespace velmor::support
