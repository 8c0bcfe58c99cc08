/*
 * Runs both ends of an in-process transport pair against each other. Bytes sent on a channel are
 * cut to the pair's chunk limit and queued for the same channel of the other end, where incoming()
 * yields them until a close ends the stream. Most cases send, close and then read in one
 * coroutine; this works because queued chunks outlive the close, and the close has to come before
 * the drain or the read would wait forever. The last case reads from a second thread instead, so
 * that a waiting reader is woken from outside its own context.
 */
#include "kit/transport/core/in_memory_transport.hpp"

#include "kit/protocol/frame_decoder.hpp"
#include "tests/support/await.hpp"
#include "tests/support/case_names.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <numeric>
#include <thread>

namespace velmor::transport {
namespace {

using Bytes = std::vector<std::uint8_t>;
using velmor::testing::await;

// Every chunk queued on the stream until its end.
asio::awaitable<std::vector<Bytes>> chunks(ByteStream stream) {
    // next() gives an empty optional at the end of the stream. An empty chunk is still a value, so
    // it is collected and does not stop the loop.
    std::vector<Bytes> out;
    while (auto chunk = co_await stream.next()) out.push_back(std::move(*chunk));
    co_return out;
}

// Values wrap after 255, so byte 256 is 0 again; order is still checked across longer sends.
Bytes countingBytes(std::size_t n) {
    Bytes b(n);
    std::iota(b.begin(), b.end(), std::uint8_t{0});
    return b;
}

struct ChunkCase {
    // Empty means sends are not cut at all; zero and negative limits behave as 1.
    std::optional<std::ptrdiff_t> maxChunk;
    std::size_t sent;
    // Expected chunk lengths in order of arrival.
    std::vector<std::size_t> sizes;
};

class InMemoryChunking : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(InMemoryChunking, CutsSendsAndKeepsTheByteOrder) {
    const auto& c = GetParam();
    auto pair = InMemoryTransport::makePair(std::nullopt, std::nullopt, c.maxChunk);
    const auto received = await([&]() -> asio::awaitable<std::vector<Bytes>> {
        // Nobody is reading yet, so the send has to complete by queueing its chunks and not by
        // waiting for a reader.
        co_await pair.client->control()->send(countingBytes(c.sent));
        // Closing ends the host's stream after the queued chunks; without it chunks() would never
        // return.
        co_await pair.client->close(TransportCloseReason::normal);
        co_return co_await chunks(pair.host->control()->incoming());
    }());
    std::vector<std::size_t> sizes;
    Bytes joined;
    for (const auto& chunk : received) {
        sizes.push_back(chunk.size());
        joined.insert(joined.end(), chunk.begin(), chunk.end());
    }
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(joined, countingBytes(c.sent));
}

// With a limit of 3, 7 bytes arrive as 3, 3 and 1, while 6 bytes arrive as 3 and 3 with no empty
// chunk after them. An empty send still arrives as one chunk of length 0, with or without a limit.
INSTANTIATE_TEST_SUITE_P(Sizes, InMemoryChunking,
                         ::testing::Values(ChunkCase{3, 7, {3, 3, 1}}, ChunkCase{3, 3, {3}}, ChunkCase{3, 6, {3, 3}},
                                           ChunkCase{0, 3, {1, 1, 1}}, ChunkCase{-4, 2, {1, 1}},
                                           ChunkCase{1, 4, {1, 1, 1, 1}}, ChunkCase{{}, 5000, {5000}},
                                           ChunkCase{{}, 0, {0}}, ChunkCase{3, 0, {0}}),
                         [](const auto& info) {
                             const auto& c = info.param;
                             const auto chunk = c.maxChunk ? std::to_string(*c.maxChunk) : std::string("unlimited");
                             return velmor::testing::caseName("chunk " + chunk + " sent " + std::to_string(c.sent),
                                                      info.index);
                         });

TEST(InMemoryTransport, EveryChunkSizeDeliversTheSameStream) {
    // Several sends of varied sizes read back as one continuous byte sequence whatever the cut.
    const std::vector<Bytes> sends{countingBytes(1), countingBytes(17), countingBytes(0), countingBytes(64), countingBytes(5)};
    Bytes expected;
    for (const auto& s : sends) expected.insert(expected.end(), s.begin(), s.end());
    // The limits run past 17 so that the 17-byte send is both cut and delivered whole, while the
    // 64-byte send is cut at every size. This direction is host to client on the input channel,
    // the reverse of the chunking cases.
    for (std::ptrdiff_t size = 1; size <= 20; ++size) {
        auto pair = InMemoryTransport::makePair(std::nullopt, std::nullopt, size);
        const auto received = await([&]() -> asio::awaitable<std::vector<Bytes>> {
            for (const auto& s : sends) co_await pair.host->input()->send(s);
            co_await pair.host->close(TransportCloseReason::normal);
            co_return co_await chunks(pair.client->input()->incoming());
        }());
        Bytes joined;
        for (const auto& chunk : received) {
            // The limit is an upper bound, since the tail of a send may be shorter.
            EXPECT_LE(chunk.size(), static_cast<std::size_t>(size));
            joined.insert(joined.end(), chunk.begin(), chunk.end());
        }
        EXPECT_EQ(joined, expected) << "chunk size " << size;
    }
}

TEST(InMemoryTransport, FramesSurviveEveryCut) {
    using protocol::Message;
    // The 300-character text makes one frame longer than a 64-byte chunk, so cuts fall inside its
    // payload as well as near frame starts.
    const std::vector<Message> sent{Message(protocol::Ping{7, 123456789}),
                                    Message(protocol::ClipboardText{std::string(300, 'c')}),
                                    Message(protocol::Disconnect{protocol::Disconnect::Reason::hostBusy, "busy"}),
                                    Message::requestKeyframe()};
    for (std::ptrdiff_t size : {1, 2, 3, 4, 5, 6, 7, 64, 1000}) {
        auto pair = InMemoryTransport::makePair(std::nullopt, std::nullopt, size);
        std::vector<Message> received;
        await([&]() -> asio::awaitable<void> {
            for (const auto& m : sent) co_await pair.client->control()->send(m.encodedFrame());
            co_await pair.client->close(TransportCloseReason::normal);
            // One decoder serves the whole stream because it must hold a partial frame from one
            // chunk to the next. A single consume() call may return no message or several.
            protocol::FrameDecoder decoder(protocol::Channel::control);
            auto stream = pair.host->control()->incoming();
            while (auto chunk = co_await stream.next()) {
                for (auto& m : decoder.consume(*chunk)) received.push_back(std::move(m));
            }
        }());
        EXPECT_EQ(received, sent) << "chunk size " << size;
    }
}

TEST(InMemoryTransport, ChannelsAreCrossedAndSeparate) {
    const auto device = *IPAddress::parse("192.168.1.20");
    const auto mac = *IPAddress::parse("192.168.1.2");
    // An empty implementation is enough, since the test compares the pointer alone: both ends must
    // hand back the very object passed in.
    struct Marker : VideoTransport {};
    auto video = std::make_shared<Marker>();
    auto pair = InMemoryTransport::makePair(device, mac, std::nullopt, video);
    EXPECT_EQ(pair.client->remoteAddress(), mac);
    EXPECT_EQ(pair.host->remoteAddress(), device);
    EXPECT_EQ(pair.client->video(), video);
    EXPECT_EQ(pair.host->video(), video);
    EXPECT_FALSE(pair.host->remoteInterface());

    std::vector<std::vector<Bytes>> seen;
    await([&]() -> asio::awaitable<void> {
        // (No braced temporaries inside co_await: g++ 12 rejects their backing arrays in coroutines.)
        Bytes one(1, 1), two(1, 2);
        co_await pair.host->control()->send(one);
        co_await pair.client->input()->send(two);
        // One close ends the streams of both ends, which lets all four reads below finish.
        co_await pair.host->close(TransportCloseReason::normal);
        seen.push_back(co_await chunks(pair.client->control()->incoming()));
        seen.push_back(co_await chunks(pair.host->input()->incoming()));
        seen.push_back(co_await chunks(pair.client->input()->incoming()));
        seen.push_back(co_await chunks(pair.host->control()->incoming()));
    }());
    // In reading order: the client's control channel gets the host's byte 1 and the host's input
    // channel gets the client's byte 2. The two sending sides get nothing, so a send does not echo
    // back or cross into the other channel.
    const std::vector<std::vector<Bytes>> want{{Bytes{1}}, {Bytes{2}}, {}, {}};
    EXPECT_EQ(seen, want);
}

TEST(InMemoryTransport, CloseReasonsStayWithTheirEndAndTheFirstWins) {
    auto pair = InMemoryTransport::makePair();
    EXPECT_FALSE(pair.client->isClosed());
    await([&]() -> asio::awaitable<void> {
        co_await pair.client->close(TransportCloseReason::authenticationFailed);
        EXPECT_TRUE(pair.host->isClosed());
        EXPECT_EQ(pair.host->closeReason(), std::nullopt);  // the other end's close does not set it
        // The client already has a reason, so this second close must leave authenticationFailed in
        // place.
        co_await pair.client->close(TransportCloseReason::revoked);
        // The host counts as closed by now but has no reason yet, so its own first close still
        // records one.
        co_await pair.host->close(TransportCloseReason::normal);
    }());
    EXPECT_EQ(pair.client->closeReason(), TransportCloseReason::authenticationFailed);
    EXPECT_EQ(pair.host->closeReason(), TransportCloseReason::normal);
    EXPECT_TRUE(pair.client->isClosed());
    EXPECT_TRUE(pair.host->isClosed());
}

TEST(InMemoryTransport, CloseDeliversQueuedBytesThenEndsAndRefusesSends) {
    // Both closers are tried, because the host must be able to drain its queue even when it closed
    // the transport itself.
    for (bool closeFromHost : {false, true}) {
        auto pair = InMemoryTransport::makePair();
        auto closer = closeFromHost ? pair.host : pair.client;
        std::vector<Bytes> queued;
        int refused = 0;
        await([&]() -> asio::awaitable<void> {
            Bytes nines(2, 9), single(1, 1);
            co_await pair.client->control()->send(nines);
            co_await closer->close(TransportCloseReason::protocolViolation);
            queued = co_await chunks(pair.host->control()->incoming());
            const std::vector<std::shared_ptr<ByteChannel>> channels{pair.client->control(), pair.client->input(),
                                                                     pair.host->control(), pair.host->input()};
            // Both channels of both ends are tried, so the end that did not close must refuse
            // sends as well.
            for (const auto& channel : channels) {
                {
                    // Catching inside the loop lets the remaining channels be tried after a throw.
                    // A send that succeeds, or fails with another kind of TransportError, leaves
                    // the count short of 4.
                    try {
                        co_await channel->send(single);
                    } catch (const TransportError& e) {
                        if (e.kind() == TransportError::Kind::closed) ++refused;
                    }
                }
            }
        }());
        // Queued bytes still arrive, then the stream ends normally; every later send throws.
        EXPECT_EQ(queued, std::vector<Bytes>{(Bytes{9, 9})});
        EXPECT_EQ(refused, 4);
    }
}

TEST(InMemoryTransport, ReaderWaitingOnAnotherThreadSeesBytesAndTheEnd) {
    // A limit of 2 turns each 7-byte send into four chunks (2, 2, 2, 1), so 100 sends give the
    // reader 400 chunks to collect across the thread boundary.
    auto pair = InMemoryTransport::makePair(std::nullopt, std::nullopt, 2);
    asio::io_context readerContext;
    Bytes joined;
    bool ended = false;
    asio::co_spawn(
        readerContext,
        [&]() -> asio::awaitable<void> {
            auto stream = pair.host->control()->incoming();
            while (auto chunk = co_await stream.next()) joined.insert(joined.end(), chunk->begin(), chunk->end());
            // asio::detached discards an exception from the coroutine, so this flag is what shows
            // that the loop reached a normal end.
            ended = true;
        },
        asio::detached);
    std::thread reader([&] { readerContext.run(); });
    await([&]() -> asio::awaitable<void> {
        for (int i = 0; i < 100; ++i) co_await pair.client->control()->send(countingBytes(7));
        co_await pair.client->close(TransportCloseReason::normal);
    }());
    // Joining comes before the checks because joined and ended are written on the reader thread
    // without a lock. The close above must have happened first, or the reader would keep waiting
    // and this join would hang.
    reader.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(joined.size(), 700u);
}

}  // namespace
}  // namespace velmor::transport
