#include "kit/transport/session/bounded_send.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace velmor::transport {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A channel whose sends finish when the test says so.
class ScriptedChannel final : public ByteChannel {
public:
    enum class Mode { returnAtOnce, throwAtOnce, waitForRelease };
    explicit ScriptedChannel(Mode mode) : mode_(mode) {}

    asio::awaitable<void> send(Bytes bytes) override {
        if (mode_ == Mode::throwAtOnce) throw TransportError();
        if (mode_ == Mode::waitForRelease) co_await release_.next();
        taken.push_back(std::move(bytes));
    }
    ByteStream incoming() const override { return ByteStream(); }

    void release() { release_.push(0); }
    std::vector<Bytes> taken;

private:
    Mode mode_;
    support::EventStream<int> release_;
};

// A sleep that ends only when the test lets the time run out (and ends early when cancelled).
struct ManualSleep {
    support::EventStream<int> expiry;
    std::vector<std::chrono::nanoseconds> asked;
    support::Sleep function() {
        return [this](std::chrono::nanoseconds d) -> asio::awaitable<void> {
            asked.push_back(d);
            auto e = expiry;
            co_await e.next();
        };
    }
};

struct SendRun {
    asio::io_context io;
    std::optional<bool> result;
    void start(Bytes bytes, std::shared_ptr<ByteChannel> channel, support::Sleep sleep) {
        asio::co_spawn(io, BoundedSend::send(std::move(bytes), std::move(channel), std::chrono::seconds(5), std::move(sleep)),
                       [this](std::exception_ptr e, bool ok) {
                           EXPECT_FALSE(e);
                           result = ok;
                       });
    }
};

TEST(BoundedSend, TrueWhenTheChannelTakesTheBytes) {
    SendRun run;
    ManualSleep clock;
    auto channel = std::make_shared<ScriptedChannel>(ScriptedChannel::Mode::returnAtOnce);
    run.start(Bytes{1, 2}, channel, clock.function());
    run.io.run();  // the timer was cancelled, so nothing is left pending
    EXPECT_EQ(run.result, true);
    EXPECT_EQ(channel->taken, std::vector<Bytes>{(Bytes{1, 2})});
    EXPECT_EQ(clock.asked, std::vector<std::chrono::nanoseconds>{std::chrono::seconds(5)});
}

TEST(BoundedSend, FalseAtOnceWhenTheSendThrows) {
    SendRun run;
    ManualSleep clock;
    run.start(Bytes{1}, std::make_shared<ScriptedChannel>(ScriptedChannel::Mode::throwAtOnce), clock.function());
    run.io.run();
    EXPECT_EQ(run.result, false);
}

TEST(BoundedSend, FalseAfterTheLimitAndALateSendIsIgnored) {
    SendRun run;
    ManualSleep clock;
    auto channel = std::make_shared<ScriptedChannel>(ScriptedChannel::Mode::waitForRelease);
    run.start(Bytes{7}, channel, clock.function());
    run.io.poll();
    EXPECT_FALSE(run.result);  // still within the limit
    clock.expiry.push(0);      // the limit runs out
    run.io.poll();
    EXPECT_EQ(run.result, false);
    // The send was not cancelled: it still completes, and its outcome changes nothing.
    channel->release();
    run.io.run();
    EXPECT_EQ(channel->taken.size(), 1u);
    EXPECT_EQ(run.result, false);
}

TEST(BoundedSend, SendFinishingBeforeTheLimitWins) {
    SendRun run;
    ManualSleep clock;
    auto channel = std::make_shared<ScriptedChannel>(ScriptedChannel::Mode::waitForRelease);
    run.start(Bytes{7}, channel, clock.function());
    run.io.poll();
    channel->release();
    run.io.poll();
    EXPECT_EQ(run.result, true);
    clock.expiry.push(0);  // a late expiry changes nothing
    run.io.run();
    EXPECT_EQ(run.result, true);
}

TEST(BoundedSend, RealTimerWithAZeroLimitOnAStuckChannel) {
    SendRun run;
    auto channel = std::make_shared<ScriptedChannel>(ScriptedChannel::Mode::waitForRelease);
    asio::co_spawn(run.io, BoundedSend::send(Bytes{1}, channel, std::chrono::nanoseconds(0)),
                   [&](std::exception_ptr, bool ok) { run.result = ok; });
    while (!run.result) run.io.run_one();
    EXPECT_EQ(run.result, false);
    channel->release();  // let the abandoned send finish so that nothing is left waiting
    run.io.run();
}

}  // namespace
}  // namespace velmor::transport
