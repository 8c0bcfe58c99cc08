// The QUIC layer on an io_context run by several threads: listener, dial, both channels, close and stop,
// each awaited from a coroutine of its own.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "kit/protocol/control_messages.hpp"
#include "kit/protocol/frame_decoder.hpp"
#include "kit/transport/quic/quic_connector.hpp"
#include "kit/transport/quic/quic_listener.hpp"
#include "tests/transport/quic/quic_harness.hpp"

namespace velmor::transport::quic {
namespace {

// Counts decoded messages rather than chunks, as a chunk need not hold exactly one frame. It
// returns early with a smaller number if the stream ends first, and the caller's comparison with
// `pings` then fails.
asio::awaitable<std::size_t> countPings(std::shared_ptr<ByteChannel> channel, std::size_t want) {
    protocol::FrameDecoder decoder(protocol::Channel::control);
    auto stream = channel->incoming();
    std::size_t got = 0;
    while (got < want) {
        auto chunk = co_await stream.next();
        if (!chunk) break;
        got += decoder.consume(*chunk).size();
    }
    co_return got;
}

asio::awaitable<void> sendPings(std::shared_ptr<ByteChannel> channel, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) co_await channel->send(protocol::Message(protocol::Ping{i, i}).encodedFrame());
}

TEST(QUICThreadPool, SessionsRunWhileSeveralThreadsServeTheContext) {
    asio::io_context io;
    // Without this guard run() would find no work and return on all three threads before the first
    // coroutine is spawned.
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });
    // Declared after `io`, `work` and `threads`, so it is destroyed before them. Stopping and
    // joining here also covers leaving the test by an exception; destroying a thread that is still
    // joinable would end the process.
    struct Join {
        asio::io_context& io;
        std::vector<std::thread>& threads;
        ~Join() {
            io.stop();
            for (auto& t : threads) t.join();
        }
    } join{io, threads};
    // Blocks the test's own thread, which is not one of those running `io`, so the coroutine can
    // go on meanwhile. get() rethrows whatever the coroutine threw.
    const auto wait = [](auto future) {
        EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        return future.get();
    };

    auto listener = wait(asio::co_spawn(io, QUICListener::start(testing::hostIdentity(), {}), asio::use_future));
    constexpr int devices = 4;
    constexpr std::uint32_t pings = 50;
    std::vector<std::shared_ptr<QUICTransport>> dialed, accepted;
    for (int i = 0; i < devices; ++i) {
        dialed.push_back(wait(asio::co_spawn(
            io,
            QUICConnector::connect(asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), listener->port()),
                                   testing::hostIdentity().fingerprint()),
            asio::use_future)));
        // Each dial is followed by its accept before the next one starts, so dialed[i] and
        // accepted[i] are the two ends of one connection.
        auto stream = listener->connections();
        accepted.push_back(*wait(asio::co_spawn(io, stream.next(), asio::use_future)));
    }
    std::vector<std::future<std::size_t>> received;
    std::vector<std::future<void>> sent;
    // Four coroutines per device, sixteen in all, run at once: each end reads 50 pings while it
    // sends 50.
    for (int i = 0; i < devices; ++i) {
        received.push_back(asio::co_spawn(io, countPings(accepted[i]->control(), pings), asio::use_future));
        received.push_back(asio::co_spawn(io, countPings(dialed[i]->control(), pings), asio::use_future));
        sent.push_back(asio::co_spawn(io, sendPings(dialed[i]->control(), pings), asio::use_future));
        sent.push_back(asio::co_spawn(io, sendPings(accepted[i]->control(), pings), asio::use_future));
    }
    for (auto& f : sent) wait(std::move(f));
    for (auto& f : received) EXPECT_EQ(wait(std::move(f)), pings);
    EXPECT_EQ(listener->statistics().accepted, devices);

    wait(asio::co_spawn(io, listener->stop(), asio::use_future));
    for (auto& t : accepted) EXPECT_EQ(t->closeReason(), TransportCloseReason::normal);
    // The transports and the listener are let go while the threads still serve `io`; Join stops it
    // only when the test's scope ends.
    dialed.clear();
    accepted.clear();
    listener.reset();
    work.reset();
}

}  // namespace
}  // namespace velmor::transport::quic
