/*
 * Checks the stream from both ends: producers call push, finish and fail, consumers take items
 * through next, asyncNext or tryNext. Where a coroutine must already be waiting, poll() runs it up
 * to its wait, the push or the end follows, and a later poll() or run() lets it resume, so the
 * order is fixed without sleeping. Buffered items come out before an end or a failure does. One
 * case runs the context on a second thread with three producers to check the stream under real
 * concurrency.
 */
#include "kit/support/event_stream.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <string>
#include <thread>
#include <vector>

namespace velmor::support {
namespace {

// Drains the stream in a coroutine until its end and returns what it saw.
std::vector<int> drain(asio::io_context& io, EventStream<int> stream) {
    std::vector<int> seen;
    bool ended = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            while (auto item = co_await stream.next()) seen.push_back(*item);
            ended = true;
        },
        asio::detached);
    // The stream has to be finished before this call: a consumer still waiting for an item keeps
    // run() from returning.
    io.run();
    // A context that ran out of work counts as stopped, and restart() lets the caller run it
    // again.
    io.restart();
    EXPECT_TRUE(ended);
    return seen;
}

TEST(EventStream, DeliversInOrderAndEndsAfterBufferedItems) {
    asio::io_context io;
    EventStream<int> stream;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(stream.push(i), PushResult::enqueued);
    stream.finish();
    // A push after the end is refused, and 99 is missing from what the consumer receives below.
    EXPECT_EQ(stream.push(99), PushResult::terminated);
    EXPECT_EQ(drain(io, stream), (std::vector<int>{0, 1, 2, 3, 4}));
}

// One policy with the answers to five pushes made while nobody is reading, and the items left to
// read afterwards.
struct DropCase {
    const char* name;
    Buffering buffering;
    std::vector<PushResult> results;  // for pushes of 0, 1, 2, 3, 4
    std::vector<int> delivered;
};

class EventStreamDrop : public ::testing::TestWithParam<DropCase> {};

TEST_P(EventStreamDrop, AppliesPolicyWhenFull) {
    const auto& c = GetParam();
    asio::io_context io;
    EventStream<int> stream(c.buffering);
    std::vector<PushResult> results;
    for (int i = 0; i < 5; ++i) results.push_back(stream.push(i));
    stream.finish();
    EXPECT_EQ(results, c.results);
    EXPECT_EQ(drain(io, stream), c.delivered);
}

// Short names that keep each row of the table below on one line.
constexpr auto E = PushResult::enqueued;
constexpr auto D = PushResult::dropped;

// "dropped" says that an item was lost, not which one. With a bound of 3, pushes 0, 1 and 2 fill
// the buffer; then oldest(3) refuses 3 and 4 and leaves {0, 1, 2}, while newest(3) takes 3 in
// place of 0 and 4 in place of 1 and leaves {2, 3, 4}. Both report the same results, so only the
// delivered items tell the two policies apart.
INSTANTIATE_TEST_SUITE_P(
    Policies, EventStreamDrop,
    ::testing::Values(DropCase{"unbounded", Buffering::unbounded(), {E, E, E, E, E}, {0, 1, 2, 3, 4}},
                      DropCase{"oldest3", Buffering::oldest(3), {E, E, E, D, D}, {0, 1, 2}},
                      DropCase{"newest3", Buffering::newest(3), {E, E, E, D, D}, {2, 3, 4}},
                      DropCase{"oldest1", Buffering::oldest(1), {E, D, D, D, D}, {0}},
                      DropCase{"newest1", Buffering::newest(1), {E, D, D, D, D}, {4}},
                      DropCase{"oldest0", Buffering::oldest(0), {D, D, D, D, D}, {}},
                      DropCase{"newest0", Buffering::newest(0), {D, D, D, D, D}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EventStream, WaiterTakesItemEvenWhenBoundIsZero) {
    // A consumer already waiting receives the item directly; the bound only limits what is buffered.
    asio::io_context io;
    EventStream<int> stream(Buffering::newest(0));
    std::optional<int> got;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await stream.next(); }, asio::detached);
    // The consumer must reach its wait before the push; otherwise 7 would meet a buffer with no
    // room and be dropped, as in the newest0 row.
    io.poll();
    EXPECT_EQ(stream.push(7), PushResult::enqueued);
    io.run();
    EXPECT_EQ(got, 7);
}

TEST(EventStream, WaiterWokenByPushAndByFinish) {
    asio::io_context io;
    EventStream<std::string> stream(Buffering::oldest(4));
    std::vector<std::optional<std::string>> got;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            got.push_back(co_await stream.next());
            got.push_back(co_await stream.next());
        },
        asio::detached);
    io.poll();
    EXPECT_TRUE(got.empty());
    stream.push("frame");
    // One push answers one next(): the coroutine stores the frame and then waits again in its
    // second call, which finish() later ends with nullopt.
    io.poll();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "frame");
    stream.finish();
    io.run();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], std::nullopt);
    EXPECT_TRUE(stream.isFinished());
}

TEST(EventStream, WaiterResumesOnItsOwnStrand) {
    asio::io_context io;
    auto strand = asio::make_strand(io);
    EventStream<int> stream;
    bool onStrand = false;
    asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
            co_await stream.next();
            // The push comes from outside the strand, so a consumer resumed directly inside push()
            // would read false here.
            onStrand = strand.running_in_this_thread();
        },
        asio::detached);
    io.poll();
    stream.push(1);
    io.run();
    EXPECT_TRUE(onStrand);
}

TEST(EventStream, PushFromOtherThreadsArrivesCompleteAndInPerThreadOrder) {
    asio::io_context io;
    EventStream<int> stream;
    constexpr int perThread = 2000;
    std::vector<int> seen;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            while (auto item = co_await stream.next()) seen.push_back(*item);
        },
        asio::detached);
    // The consumer runs while the producers push, so items may be taken directly by a waiter or
    // pass through the buffer.
    std::thread consumer([&] { io.run(); });  // the pending waiter keeps run() going
    std::vector<std::thread> producers;
    for (int t = 0; t < 3; ++t) {
        producers.emplace_back([&stream, t] {
            // Thread t pushes the values from t * 2000 to t * 2000 + 1999, so dividing by 2000
            // gives the producer back: 4001 is item 1 of thread 2.
            for (int i = 0; i < perThread; ++i) stream.push(t * perThread + i);
        });
    }
    for (auto& p : producers) p.join();
    // Finishing waits for the producers to be joined, because a push after the end is refused and
    // its item would be missing from the count.
    stream.finish();
    consumer.join();
    ASSERT_EQ(seen.size(), 3u * perThread);
    int last[3] = {-1, -1, -1};
    for (int v : seen) {
        const int t = v / perThread;
        // Items of different threads may interleave in whatever way, but those of one thread must
        // rise strictly. Together with the total of 6000 this also rules out an item delivered
        // twice in place of a lost one.
        EXPECT_GT(v, last[t]);
        last[t] = v;
    }
}

TEST(EventStream, CancelledWaiterFailsAndLeavesItemForNextWaiter) {
    asio::io_context io;
    EventStream<int> stream;
    asio::cancellation_signal cancel;
    std::exception_ptr firstError;
    // The wait is registered by the time asyncNext returns, so the cancellation can follow at once
    // with no poll() between.
    stream.asyncNext(asio::bind_cancellation_slot(
        cancel.slot(), asio::bind_executor(io, [&](std::exception_ptr e, std::optional<int>) { firstError = e; })));
    cancel.emit(asio::cancellation_type::terminal);
    io.run();
    io.restart();
    // rethrow_exception needs a non-null pointer, hence an assertion that leaves the test rather
    // than an expectation.
    ASSERT_TRUE(firstError);
    try {
        std::rethrow_exception(firstError);
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }

    // The cancelled waiter must no longer be registered: if it were, it would take the 5 and the
    // next call would find nothing.
    stream.push(5);
    std::optional<int> got;
    stream.asyncNext(asio::bind_executor(io, [&](std::exception_ptr e, std::optional<int> item) {
        EXPECT_FALSE(e);
        got = item;
    }));
    io.run();
    EXPECT_EQ(got, 5);
}

TEST(EventStream, LastHandleGoneEndsWaiter) {
    asio::io_context io;
    bool ended = false;
    {
        // This is the only handle, and it goes at the closing brace with a waiter still pending.
        // The waiter then gets an ordinary end, with neither an error nor an item.
        EventStream<int> stream;
        stream.asyncNext(
            asio::bind_executor(io, [&](std::exception_ptr e, std::optional<int> item) { ended = !e && !item; }));
    }
    io.run();
    EXPECT_TRUE(ended);
}

TEST(EventStream, FailureArrivesAfterBufferedItems) {
    asio::io_context io;
    EventStream<int> stream;
    stream.push(1);
    stream.push(2);
    // The failure queues behind 1 and 2, so the loop stores both before next() throws. The
    // finish() that follows does not turn it into a plain end.
    stream.fail(std::make_exception_ptr(std::runtime_error("link failed")));
    stream.finish();  // the first end holds
    EXPECT_EQ(stream.push(3), PushResult::terminated);
    std::vector<int> seen;
    std::string error;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            try {
                while (auto item = co_await stream.next()) seen.push_back(*item);
            } catch (const std::runtime_error& e) {
                error = e.what();
            }
        },
        asio::detached);
    io.run();
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
    EXPECT_EQ(error, "link failed");
}

TEST(EventStream, WaiterWokenByFailure) {
    asio::io_context io;
    EventStream<int> stream;
    bool threw = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            try {
                co_await stream.next();
            } catch (const std::runtime_error&) {
                threw = true;
            }
        },
        asio::detached);
    // With the consumer parked here, the failure has to wake it; the case above covers a failure
    // set before the first call.
    io.poll();
    stream.fail(std::make_exception_ptr(std::runtime_error("reset")));
    io.run();
    EXPECT_TRUE(threw);
}

TEST(EventStream, TryNextDoesNotWait) {
    EventStream<int> stream(Buffering::newest(2));
    // Here nullopt means only that nothing is buffered, since the stream has not ended.
    EXPECT_EQ(stream.tryNext(), std::nullopt);
    stream.push(1);
    stream.push(2);
    stream.push(3);
    // The push of 3 pushed out 1, because the bound is 2 and the newest items are kept.
    EXPECT_EQ(stream.bufferedCount(), 2u);
    EXPECT_EQ(stream.tryNext(), 2);
    EXPECT_EQ(stream.tryNext(), 3);
    EXPECT_EQ(stream.tryNext(), std::nullopt);
}

// A unique_ptr cannot be copied, so this compiles only while push, the buffer and next() move an
// item all the way through. The double dereference below goes through the optional and then the
// pointer.
TEST(EventStream, MoveOnlyItems) {
    asio::io_context io;
    EventStream<std::unique_ptr<int>> stream;
    stream.push(std::make_unique<int>(3));
    stream.finish();
    int sum = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            while (auto item = co_await stream.next()) sum += **item;
        },
        asio::detached);
    io.run();
    EXPECT_EQ(sum, 3);
}

}  // namespace
}  // namespace velmor::support
