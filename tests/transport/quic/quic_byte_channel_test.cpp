// One QUIC stream as a ByteChannel: chunks in order, the peer's end, the local abort, and sends that
// queue in the order they were made.

#include "kit/transport/quic/quic_byte_channel.hpp"

#include <gtest/gtest.h>

#include <asio/post.hpp>

#include "kit/transport/quic/quic_support.hpp"
#include "tests/transport/quic/quic_harness.hpp"

namespace velmor::transport::quic {
namespace {

using namespace testing;
using asio::ip::udp;

// Accepts whatever certificate is presented, so the handshake succeeds without either side knowing
// the other's identity.
struct Events : QuicConnectionHandler {
    bool handshake = false;
    std::vector<std::int64_t> opened;
    void handshakeCompleted() override { handshake = true; }
    void streamOpened(std::int64_t id) override { opened.push_back(id); }
    bool verifyPeerCertificate(std::span<const std::uint8_t>) override { return true; }
};

// A device connection with stream 0 open, and the host's channel over it.
struct Pair {
    // Declared first and so destroyed last: the endpoint, connections and channel below run on
    // this context's executor.
    asio::io_context io;
    std::shared_ptr<QuicEndpoint> server;
    std::shared_ptr<QuicConnection> host;
    std::shared_ptr<Events> hostEvents = std::make_shared<Events>();
    std::shared_ptr<QuicConnection> device;
    std::shared_ptr<Events> deviceEvents = std::make_shared<Events>();
    std::shared_ptr<QUICByteChannel> channel;
    // Raised through a captured `this`, as `host` is set, so a Pair has to stay where it was
    // built.
    int peerEnds = 0;

    explicit Pair(std::vector<std::uint8_t> firstBytes = {0x00}, bool finish = false) {
        server = QuicEndpoint::listen(io.get_executor(), udp::endpoint(asio::ip::address_v4::loopback(), 0),
                                      QUICSettings::server(), hostIdentity().makeTLSIdentity(),
                                      [this](const std::shared_ptr<QuicConnection>& c) {
                                          host = c;
                                          // Set inside the accept callback, so that the opening of
                                          // the stream, which the constructor waits for below, is
                                          // recorded.
                                          c->setHandler(hostEvents);
                                      });
        device = QuicEndpoint::dial(io.get_executor(), server->localEndpoint(), std::nullopt, QUICSettings::client(),
                                    deviceEvents);
        EXPECT_TRUE(pump(io, [&] { return deviceEvents->handshake; }));
        asio::post(device->executor(), [this, firstBytes, finish] {
            // The first bidirectional stream a QUIC client opens has ID 0, the number used for the
            // channel, `deviceWrites` and the tests' reads. The write after it is needed too: a
            // peer learns of a stream only when a frame for it arrives.
            auto id = device->openBidiStream();
            device->asyncWrite(*id, firstBytes, finish, [](std::error_code) {});
        });
        EXPECT_TRUE(pump(io, [&] { return !hostEvents->opened.empty(); }));
        channel = QUICByteChannel::make(host, 0, [this] { ++peerEnds; });
    }
    ~Pair() {
        channel->abort();
        // The tasks own what they close, and `drain` gets the context while the other members are
        // still alive.
        asio::post(device->executor(), [d = device] { d->abandon(); });
        asio::post(server->executor(), [s = server] { s->shutdown(); });
        drain(io);
    }

    // Everything the channel yields until it ends.
    std::vector<std::uint8_t> readToEnd() {
        return run(io, [](ByteStream stream) -> asio::awaitable<std::vector<std::uint8_t>> {
            std::vector<std::uint8_t> all;
            while (auto chunk = co_await stream.next()) all.insert(all.end(), chunk->begin(), chunk->end());
            co_return all;
        }(channel->incoming()));
    }
    void deviceWrites(std::vector<std::uint8_t> bytes, bool finish) {
        // Only queues the write, with its own copy of the bytes; it goes out when the test next
        // drives `io`.
        asio::post(device->executor(), [this, bytes, finish] { device->asyncWrite(0, bytes, finish, [](std::error_code) {}); });
    }
};

TEST(QUICByteChannel, PeerEndGivesTheBytesThenANormalEndAndOneCallback) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
    };
    // The second case ends the stream without further data, so the end alone has to reach the
    // reader: the result is then {0}, against {0, 1, 2, 3} for the first.
    for (const Case& c : {Case{"three bytes", {1, 2, 3}}, Case{"no bytes", {}}}) {
        Pair p;
        p.deviceWrites(c.bytes, true);
        auto all = p.readToEnd();
        std::vector<std::uint8_t> expected{0x00};
        expected.insert(expected.end(), c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(all, expected) << c.what;  // the marker was not taken off here
        EXPECT_EQ(p.peerEnds, 1) << c.what;
    }
}

TEST(QUICByteChannel, EmptySendWritesNothingAndLaterBytesStillGo) {
    Pair p;
    run(p.io, p.channel->send({}));
    run(p.io, p.channel->send({42}));
    std::vector<std::uint8_t> got;
    bool done = false;
    asio::post(p.device->executor(), [&] {
        // One read is enough: had the empty send ended the stream, this read would report no 42.
        p.device->asyncRead(0, 100, [&](std::error_code, std::vector<std::uint8_t> b, bool) {
            got = b;
            done = true;
        });
    });
    ASSERT_TRUE(pump(p.io, [&] { return done; }));
    EXPECT_EQ(got, (std::vector<std::uint8_t>{42}));
}

TEST(QUICByteChannel, SendsFromSeveralTasksKeepTheirOrder) {
    Pair p;
    std::vector<int> finished;
    // All three sends are started before the context runs again, so they compete for the stream.
    for (int i = 0; i < 3; ++i) {
        asio::co_spawn(p.io, p.channel->send(std::vector<std::uint8_t>(100000, static_cast<std::uint8_t>(i))),
                       [&, i](std::exception_ptr e) {
                           // A send that throws is left out, so the wait for three entries fails
                           // instead of passing on an error.
                           if (!e) finished.push_back(i);
                       });
    }
    // The device has not read yet: a send finishes without waiting for the peer's application to
    // take its bytes.
    ASSERT_TRUE(pump(p.io, [&] { return finished.size() == 3; }));
    EXPECT_EQ(finished, (std::vector<int>{0, 1, 2}));
    std::vector<std::uint8_t> got;
    // A std::function, because the read's callback has to call it again for the next piece.
    std::function<void()> next = [&] {
        p.device->asyncRead(0, 65536, [&](std::error_code ec, std::vector<std::uint8_t> b, bool) {
            if (ec) return;
            got.insert(got.end(), b.begin(), b.end());
            // No read is left pending after the last byte, as its callback refers to locals that
            // go before `p` does.
            if (got.size() < 300000) next();
        });
    };
    asio::post(p.device->executor(), next);
    ASSERT_TRUE(pump(p.io, [&] { return got.size() >= 300000; }));
    // Byte 99,999 must be 0, byte 100,000 must be 1 and byte 299,999 must be 2. A surplus byte
    // fails as well, since 300,000 / 100,000 gives 3, which no send wrote.
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], i / 100000) << i;
}

TEST(QUICByteChannel, AbortEndsTheReaderAndFailsTheSenderAtOnce) {
    Pair p;
    // The device never reads, so a large send cannot be taken whole; a reader waits for more bytes.
    auto incoming = p.channel->incoming();
    // Taken first, so that the next read finds nothing buffered and really waits.
    run(p.io, incoming.next());  // the marker
    std::optional<bool> readerEnded;
    asio::co_spawn(p.io, incoming.next(), [&](std::exception_ptr e, std::optional<std::vector<std::uint8_t>> v) {
        // Unset while the reader waits, true for a normal end, false if it got a chunk or an
        // exception.
        readerEnded = !e && !v;
    });
    std::exception_ptr sendError;
    bool sendDone = false;
    // 8 MiB, far above the 300,000 bytes that the ordering test sends without a reader.
    asio::co_spawn(p.io, p.channel->send(std::vector<std::uint8_t>(8 << 20, 1)), [&](std::exception_ptr e) {
        sendError = e;
        sendDone = true;
    });
    // Gives the send time to finish if it could; without this, the check below would hold merely
    // because nothing had run.
    settle(p.io, std::chrono::milliseconds(50));
    EXPECT_FALSE(sendDone);
    p.channel->abort();
    ASSERT_TRUE(pump(p.io, [&] { return sendDone && readerEnded.has_value(); }));
    EXPECT_TRUE(*readerEnded);
    EXPECT_THROW(std::rethrow_exception(sendError), TransportError);
    // The abort lasts: a send begun afterwards fails too, even with a single byte.
    EXPECT_THROW(run(p.io, p.channel->send({1})), TransportError);
    // The callback reports the peer's end only, so a local abort must not raise it.
    EXPECT_EQ(p.peerEnds, 0);
}

// A reader that fell behind leaves the stream's reading waiting for it; aborting ends that wait at once, so
// the reading has let go of the channel before any timer of it comes due.
TEST(QUICByteChannel, AbortEndsAReadingThatWaitsForTheReaderAtOnce) {
    Pair p;
    p.deviceWrites(std::vector<std::uint8_t>(1 << 20, 7), false);
    // Nobody calls `next()`, so the chunks of this 1 MiB pile up to the limit, where the reading
    // has to wait.
    ASSERT_TRUE(pump(p.io, [&] {
        return p.channel->incoming().bufferedCount() >= QUICByteChannel::maxWaitingChunks;
    }));
    p.channel->abort();
    // A stopped context would make `poll` return 0 at once, and the loop would run nothing.
    p.io.restart();
    // `poll` runs what is ready and never sleeps until a timer is due, so a reading that relied on
    // its timer would still be waiting afterwards. The cap on turns keeps the test from looping
    // forever.
    for (int turns = 0; turns < 1000 && p.io.poll() > 0; ++turns) {
    }
    // Only the Pair's own pointer is left; a reading still suspended with a share of the channel
    // would make this 2.
    EXPECT_EQ(p.channel.use_count(), 1);
}

}  // namespace
}  // namespace velmor::transport::quic
