/*
 * Drives a VideoReceiverFlow on a private io_context and checks what reaches its two sides:
 * decoded frames on one, control messages on the other. Frames are cut, given a packet header and
 * sealed as a host would do it, then pushed into an EventStream that the flow reads through run().
 * A Recorder stands in for the control channel, and tests read its list back while the context is
 * running. Nothing moves until the context runs, so each test first spawns its coroutines and then
 * calls runUntil with the condition it waits for. A flow begun with start() has a ticker of its
 * own and has to be stopped or dropped before the context goes away.
 */
#include "kit/video/video_receiver_flow.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>

#include "tests/support/run_until.hpp"

namespace velmor::video {
namespace {

using std::chrono::milliseconds;
using Bytes = std::vector<std::uint8_t>;

// fromBytes gives an optional, dereferenced here unchecked because 32 bytes is a length it
// accepts. Offer and sealers take their key from here, which is what lets the flow open the
// datagrams made below.
protocol::VideoFlowKey flowKey() { return *protocol::VideoFlowKey::fromBytes(Bytes(32, 7)); }

protocol::VideoFlowOffer offer() { return protocol::VideoFlowOffer{41, 5000, flowKey()}; }

// Number, timestamp and fill byte all follow from the number, so comparing two frames for equality
// also tells which frame arrived. With 500 bytes of payload a frame fits into one fragment of at
// most 1,166 bytes, so in these tests one frame is one datagram.
EncodedFrame flowFrame(std::uint32_t number, bool keyframe) {
    return EncodedFrame{number, 1000ULL * number, keyframe, protocol::VideoCodec::hevc,
                        Bytes(500, static_cast<std::uint8_t>(number))};
}

// Builds datagrams in the layout the flow expects: packet header first, then the fragment, both
// inside the sealed plaintext. The sealer comes in by reference and one serves a whole test, so
// whatever state it keeps runs on from frame to frame.
std::vector<Bytes> sealed(protocol::VideoDatagramSealer& sealer, const EncodedFrame& f) {
    std::vector<Bytes> out;
    for (const auto& fragment : FramePacketizer::fragments(f, 1166)) {
        const auto header = protocol::VideoPacketHeader{f.isKeyframe, false, 0}.encoded();
        Bytes plaintext(header.size() + fragment.size());
        std::copy(header.begin(), header.end(), plaintext.begin());
        std::copy(fragment.begin(), fragment.end(), plaintext.begin() + static_cast<std::ptrdiff_t>(header.size()));
        out.push_back(sealer.seal(plaintext));
    }
    return out;
}

// Collects the control messages of a flow. The function from send() keeps a pointer to the
// recorder, so the recorder must stay in place for as long as the flow may still send.
struct Recorder {
    std::mutex mutex;
    std::vector<protocol::Message> messages;

    VideoReceiverFlow::SendControl send() {
        // The message is stored when the flow awaits the returned coroutine, not when it makes the
        // call. The body has no suspension point, so the mutex is not held across one.
        return [this](protocol::Message m) -> asio::awaitable<void> {
            std::lock_guard lock(mutex);
            messages.push_back(std::move(m));
            co_return;
        };
    }
    // Returns a copy and leaves the list as it is, so front() on the result is the first message
    // since the start of the test, however often this was called before.
    std::vector<protocol::Message> taken() {
        std::lock_guard lock(mutex);
        return messages;
    }
};

// Runs the context until `done` holds; the bound is only there so that a broken flow fails instead of hanging.
template <class Predicate>
void runUntil(asio::io_context& io, Predicate done) {
    velmor::testing::runUntil(io, std::move(done), std::chrono::seconds(30), milliseconds(5));
}

// Stops the flow and runs the context until the stop has returned. A test that ended with the stop still on
// its way would destroy the context while the flow's ticker waits, and leave the flow unfreed.
void stopAndWait(asio::io_context& io, const std::shared_ptr<VideoReceiverFlow>& flow) {
    bool stopped = false;
    // The handler runs when stop() finishes, also when it finishes by an exception, which is
    // dropped here. It writes to a local variable by reference, so this function has to keep
    // running the context until the handler has been called.
    asio::co_spawn(io, flow->stop(), [&](std::exception_ptr) { stopped = true; });
    runUntil(io, [&] { return stopped; });
    ASSERT_TRUE(stopped);
}

// Covers the plain course of a run: two frames in, both out in order, the ready message in front,
// and both output streams finished once the input has ended.
TEST(VideoReceiverFlowTest, RunAnnouncesTheFlowFirstDeliversFramesAndStopsAtTheEnd) {
    asio::io_context io;
    Recorder recorder;
    // The 8 is the number of undelivered frames the flow holds before it overflows; two frames
    // stay well below it.
    auto flow = VideoReceiverFlow::create(io.get_executor(), offer(), VideoReceiverConfiguration{}, 8, false,
                                          recorder.send());
    support::EventStream<Bytes> datagrams;
    // Key, flow number 41 and direction must agree with the offer and with the receiving side, or
    // the flow could not open what is sealed here.
    protocol::VideoDatagramSealer sealer(flowKey().bytes(), 41, protocol::VideoFlowDirection::hostToClient);
    // Datagrams wait before anything runs.
    for (const auto& f : {flowFrame(1, true), flowFrame(2, false)}) {
        for (auto& d : sealed(sealer, f)) datagrams.push(std::move(d));
    }
    // Datagrams pushed before finish() can still be read. The end of the stream comes after them
    // and is what lets run() return.
    datagrams.finish();
    bool ran = false;
    // The lambda itself is handed to co_spawn, not the coroutine it returns: co_spawn keeps the
    // function object alive while the coroutine runs, so the captures stay valid.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto running = flow->run(datagrams);
        co_await std::move(running);
        ran = true;
    }, asio::detached);
    std::vector<EncodedFrame> frames;
    // The frame stream is fetched while spawning, before the context has run, and moved into the
    // lambda. The lambda is mutable because next() is called on that captured stream.
    asio::co_spawn(io, [&, stream = flow->frames()]() mutable -> asio::awaitable<void> {
        while (auto f = co_await stream.next()) frames.push_back(std::move(*f));
    }, asio::detached);
    // Run, consumer and control messages progress in separate coroutines, so the wait names all
    // three instead of taking the end of one for the end of the others.
    runUntil(io, [&] { return ran && frames.size() == 2 && !recorder.taken().empty(); });
    ASSERT_TRUE(ran);
    EXPECT_EQ(frames, (std::vector{flowFrame(1, true), flowFrame(2, false)}));
    const auto messages = recorder.taken();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), protocol::Message(protocol::VideoFlowReady{41}));
    EXPECT_TRUE(flow->frames().isFinished());
    EXPECT_TRUE(flow->sound().isFinished());
}

// With room for two frames and nobody reading, the third frame has no place. The flow must end by
// itself then, and keep what it already holds.
TEST(VideoReceiverFlowTest, AConsumerThatFallsBehindStopsTheFlowByOverflow) {
    asio::io_context io;
    Recorder recorder;
    auto flow = VideoReceiverFlow::create(io.get_executor(), offer(), VideoReceiverConfiguration{}, 2, false,
                                          recorder.send());
    support::EventStream<Bytes> datagrams;
    protocol::VideoDatagramSealer sealer(flowKey().bytes(), 41, protocol::VideoFlowDirection::hostToClient);
    for (std::uint32_t n = 1; n <= 4; ++n) {
        for (auto& d : sealed(sealer, flowFrame(n, n == 1))) datagrams.push(std::move(d));
    }
    bool ran = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto running = flow->run(datagrams);  // the datagram stream never ends: the overflow ends the run
        co_await std::move(running);
        ran = true;
    }, asio::detached);
    runUntil(io, [&] { return ran; });
    ASSERT_TRUE(ran);
    bool overflowed = false;
    bool read = false;
    VideoReceiverStats stats;
    // didOverflow() and stats() are awaitable, so they need a coroutine of their own and another
    // turn of the context. Both still answer after the run has ended.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        overflowed = co_await flow->didOverflow();
        stats = co_await flow->stats();
        read = true;
    }, asio::detached);
    runUntil(io, [&] { return read; });
    ASSERT_TRUE(read);
    EXPECT_TRUE(overflowed);
    EXPECT_EQ(stats.datagramsAccepted, 3);  // the third frame overflowed; the fourth was never read
    // The two frames that fit are still delivered, then the stream ends.
    auto frames = flow->frames();
    EXPECT_EQ(frames.tryNext(), flowFrame(1, true));
    EXPECT_EQ(frames.tryNext(), flowFrame(2, false));
    EXPECT_FALSE(frames.tryNext());
    EXPECT_TRUE(frames.isFinished());
}

// After an overflow the device can go on with the same offer: a fresh flow on the same datagrams waits
// for a keyframe, asks for one and delivers from it on.
TEST(VideoReceiverFlowTest, AFreshFlowForTheSameOfferPicksUpAfterAnOverflow) {
    asio::io_context io;
    Recorder first;
    Recorder second;
    auto overflowed = VideoReceiverFlow::create(io.get_executor(), offer(), VideoReceiverConfiguration{}, 2, false,
                                                first.send());
    support::EventStream<Bytes> datagrams;
    protocol::VideoDatagramSealer sealer(flowKey().bytes(), 41, protocol::VideoFlowDirection::hostToClient);
    for (std::uint32_t n = 1; n <= 4; ++n) {
        for (auto& d : sealed(sealer, flowFrame(n, n == 1))) datagrams.push(std::move(d));
    }
    bool firstEnded = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto running = overflowed->run(datagrams);
        co_await std::move(running);
        firstEnded = true;
    }, asio::detached);
    runUntil(io, [&] { return firstEnded; });
    ASSERT_TRUE(firstEnded);

    auto fresh = VideoReceiverFlow::create(io.get_executor(), offer(), VideoReceiverConfiguration{}, 2, false,
                                           second.send());
    std::vector<EncodedFrame> frames;
    // This flow also has room for just two frames, but here a consumer takes them as they come.
    asio::co_spawn(io, [&, stream = fresh->frames()]() mutable -> asio::awaitable<void> {
        while (auto f = co_await stream.next()) frames.push_back(std::move(*f));
    }, asio::detached);
    bool freshEnded = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto running = fresh->run(datagrams);
        co_await std::move(running);
        freshEnded = true;
    }, asio::detached);
    // Frame 4 (a delta frame) is held; the fresh flow asks for a keyframe.
    runUntil(io, [&] {
        const auto messages = second.taken();
        return std::any_of(messages.begin(), messages.end(),
                           [](const protocol::Message& m) { return m.type() == protocol::MessageType::requestKeyframe; });
    });
    // Frames 5 and 6 are pushed after the request has been seen, which proves that it came from
    // the undecodable frame 4 and not from anything later. Frame 4 must be missing from the
    // delivered frames.
    for (std::uint32_t n = 5; n <= 6; ++n) {
        for (auto& d : sealed(sealer, flowFrame(n, n == 5))) datagrams.push(std::move(d));
    }
    runUntil(io, [&] { return frames.size() == 2; });
    EXPECT_EQ(frames, (std::vector{flowFrame(5, true), flowFrame(6, false)}));
    EXPECT_EQ(second.taken().front(), protocol::Message(protocol::VideoFlowReady{41}));
    // The first flow ended by overflow, this one ends by its input: without finish() its run would
    // go on waiting for datagrams.
    datagrams.finish();
    runUntil(io, [&] { return freshEnded; });
    EXPECT_TRUE(freshEnded);
    EXPECT_TRUE(fresh->frames().isFinished());
}

TEST(VideoReceiverFlowTest, AFailedSendDoesNotStopTheControlPump) {
    asio::io_context io;
    std::vector<protocol::MessageType> sent;
    int calls = 0;
    auto flow = VideoReceiverFlow::create(
        io.get_executor(), offer(), VideoReceiverConfiguration{}, 8, false,
        [&](protocol::Message m) -> asio::awaitable<void> {
            // The counter goes up before the throw, so exactly the first call fails. The exception
            // surfaces where the flow awaits the send.
            if (++calls == 1) throw std::runtime_error("session gone for a moment");
            sent.push_back(m.type());
            co_return;
        });
    asio::co_spawn(io, flow->start(), asio::detached);
    // The ready message fails; the keyframe requests of the idle ticker still go out.
    runUntil(io, [&] { return !sent.empty(); });
    ASSERT_FALSE(sent.empty());
    // The front element shows two things: the pump went on after the exception, and the lost ready
    // message was not sent again ahead of the request.
    EXPECT_EQ(sent.front(), protocol::MessageType::requestKeyframe);
    stopAndWait(io, flow);
}

// The calls are awaited in turn: a second stop() must return like the first, and the later start()
// must not even send the ready message.
TEST(VideoReceiverFlowTest, StopIsFinalAndStartAfterItDoesNothing) {
    asio::io_context io;
    Recorder recorder;
    auto flow = VideoReceiverFlow::create(io.get_executor(), offer(), VideoReceiverConfiguration{}, 8, false,
                                          recorder.send());
    bool done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        co_await flow->stop();
        co_await flow->stop();
        co_await flow->start();
        done = true;
    }, asio::detached);
    runUntil(io, [&] { return done; });
    io.run_for(milliseconds(30));
    EXPECT_TRUE(done);
    EXPECT_TRUE(recorder.taken().empty());
    EXPECT_TRUE(flow->frames().isFinished());
}

TEST(VideoReceiverFlowTest, TheTickerRunsWhileNothingArrives) {
    asio::io_context io;
    Recorder recorder;
    // Every reading of the clock moves it 50 ms on, so a few real ticks cover seconds.
    auto fake = std::make_shared<std::atomic<std::int64_t>>(0);
    // The counter is shared through a pointer because the flow keeps its own copy of the clock.
    // fetch_add returns the old value, so the first reading is 1,000 s, the second 1,000.05 s, and
    // 40 readings cover two seconds.
    VideoReceiverFlow::Clock clock = [fake] {
        return Instant{std::chrono::seconds(1000)} + milliseconds(fake->fetch_add(50));
    };
    auto flow = VideoReceiverFlow::create(io.get_executor(), offer(), VideoReceiverConfiguration{}, 8, false,
                                          recorder.send(), clock);
    asio::co_spawn(io, flow->start(), asio::detached);
    // Counts in a fresh copy of the messages on every call, so it can serve as a wait condition
    // while the flow is still sending.
    const auto count = [&](protocol::MessageType type) {
        int n = 0;
        for (const auto& m : recorder.taken()) n += m.type() == type;
        return n;
    };
    runUntil(io, [&] { return count(protocol::MessageType::statsReport) >= 2; });
    EXPECT_GE(count(protocol::MessageType::statsReport), 2);
    EXPECT_GE(count(protocol::MessageType::requestKeyframe), 2);
    EXPECT_EQ(recorder.taken().front().type(), protocol::MessageType::videoFlowReady);
    stopAndWait(io, flow);
}

// Whichever way the device lets go of a running flow, its ticker does not wait for its next tick: once the
// stop has returned, or the last handle is gone, the context has nothing left to run without time passing.
TEST(VideoReceiverFlowTest, TheTickerEndsAtOnceWhenTheFlowIsStoppedOrDropped) {
    for (const bool stopped : {true, false}) {
        SCOPED_TRACE(stopped ? "stopped" : "dropped");
        asio::io_context io;
        Recorder recorder;
        auto flow = VideoReceiverFlow::create(io.get_executor(), offer(), VideoReceiverConfiguration{}, 8, false,
                                              recorder.send());
        asio::co_spawn(io, flow->start(), asio::detached);
        // The first message shows that start() has really run; stopping or dropping earlier would
        // test a flow that was not yet going.
        runUntil(io, [&] { return !recorder.taken().empty(); });
        ASSERT_FALSE(recorder.taken().empty());
        bool stopReturned = false;
        if (stopped) {
            asio::co_spawn(io, flow->stop(), [&](std::exception_ptr) { stopReturned = true; });
        } else {
            // This was the test's only handle, so the flow has to be released although its ticker
            // was started on the context.
            flow.reset();
        }
        // A context that has run out of work or was stopped returns from poll() at once until it
        // is restarted. poll() runs what is ready without waiting for timers, so a ticker still
        // waiting would remain as outstanding work and stopped() would be false.
        io.restart();
        io.poll();
        EXPECT_EQ(stopReturned, stopped);
        EXPECT_TRUE(io.stopped());
    }
}

}  // namespace
}  // namespace velmor::video
