// The QUIC engine on loopback: handshake, two client-opened streams with raw bytes both ways, the pin
// callback, flow-control credit and the end of a connection.

#include "kit/transport/quic/quic_engine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "kit/hostsupport/host_identity_generator.hpp"
#include "tests/transport/quic/quic_harness.hpp"
#include "tests/transport/quic/quic_memory_link.hpp"
#include "tests/support/case_names.hpp"
#include "tests/support/run_until.hpp"
#include "tests/support/wait_until.hpp"

namespace velmor::transport::quic {
namespace {

using asio::ip::udp;

// The identity is made once and shared, so the certificate a server presents is the same one a
// test later reads from here for comparison.
const HostIdentity& testIdentity() {
    static const HostIdentity identity = hostsupport::HostIdentityGenerator::make("Engine Test");
    return identity;
}

// Two bidirectional streams is exactly what the busiest test opens; a test needing a third must
// raise this limit first.
QuicEngineParameters serverParams() {
    QuicEngineParameters p;
    p.initialMaxStreamsBidi = 2;
    return p;
}

// Plain unsynchronised fields are enough because these tests run the io_context on their own
// thread, so a predicate never reads them while a callback is writing. The last test does run a
// second thread, but it never looks at its recorder.
struct Recorder : QuicConnectionHandler {
    bool handshake = false;
    std::vector<std::int64_t> opened;
    // Empty until the connection ends, so tests wait on has_value() before they read the reason.
    std::optional<QuicConnectionEnd> ended;
    bool acceptCertificate = true;
    std::vector<std::uint8_t> seenLeaf;
    void handshakeCompleted() override { handshake = true; }
    void streamOpened(std::int64_t id) override { opened.push_back(id); }
    void connectionEnded(QuicConnectionEnd why) override { ended = why; }
    bool verifyPeerCertificate(std::span<const std::uint8_t> leaf) override {
        // The span is only a view, so the bytes are copied, and this happens before the verdict,
        // so a refused certificate is recorded too.
        seenLeaf.assign(leaf.begin(), leaf.end());
        return acceptCertificate;
    }
};

udp::endpoint loopback(const char* address, unsigned short port) {
    return udp::endpoint(asio::ip::make_address(address), port);
}

// One server and its clients on a single io_context. The context is declared first and so
// destroyed last, after the endpoints and connections that use its executors. Nothing progresses
// unless runUntil, readAll or the destructor drives it.
struct Harness {
    asio::io_context io;
    std::shared_ptr<QuicEndpoint> server;
    std::vector<std::shared_ptr<QuicConnection>> accepted;
    std::vector<std::shared_ptr<Recorder>> serverRecorders;

    explicit Harness(const udp::endpoint& bindTo, QuicEngineParameters params = serverParams()) {
        // The accept callback keeps a pointer to this harness, so the harness has to stay where it
        // was built for as long as the server can accept.
        server = QuicEndpoint::listen(io.get_executor(), bindTo, params, testIdentity().makeTLSIdentity(),
                                      [this](const std::shared_ptr<QuicConnection>& c) {
                                          auto r = std::make_shared<Recorder>();
                                          // The handler is attached inside the accept callback,
                                          // before control returns to the loop, so the recorder is
                                          // in place for stream events that follow.
                                          c->setHandler(r);
                                          // Both vectors grow in the same callback, so index i
                                          // names a connection and its own recorder, and a
                                          // predicate that sees one entry can rely on the other.
                                          accepted.push_back(c);
                                          serverRecorders.push_back(r);
                                      });
    }

    std::vector<std::shared_ptr<QuicConnection>> clients;

    // Teardown is posted to each executor, clients ahead of the server, and takes effect only when
    // drain runs the loop. The lambdas hold their own shared pointers, so each object lives until
    // its call has been made.
    ~Harness() {
        for (auto& c : clients) asio::post(c->executor(), [c] { c->abandon(); });
        asio::post(server->executor(), [s = server] { s->shutdown(); });
        quic::testing::drain(io);
    }

    std::shared_ptr<QuicConnection> dial(const char* address, const std::shared_ptr<Recorder>& recorder,
                                         QuicEngineParameters params = {}) {
        // Tests bind to port 0 and let the system choose, so the real port has to be read back
        // from the server.
        auto c = QuicEndpoint::dial(io.get_executor(), loopback(address, server->localEndpoint().port()),
                                    std::nullopt, params, recorder);
        clients.push_back(c);
        return c;
    }

    // Returns whether the predicate came true within the limit. A predicate that is always false
    // turns this into a way of running the loop for a fixed time.
    template <class Pred>
    bool runUntil(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        return velmor::testing::runUntil(io, std::move(pred), limit, std::chrono::milliseconds(5));
    }

    // Collects bytes until at least `want` have arrived, the stream finishes, a read fails or
    // runUntil gives up. `want` is a threshold and not a cap: each read may take up to 65536
    // bytes, so the result can be longer. On an error or timeout the caller gets what came so far,
    // and its comparison fails.
    std::vector<std::uint8_t> readAll(const std::shared_ptr<QuicConnection>& c, std::int64_t id, std::size_t want) {
        std::vector<std::uint8_t> got;
        bool done = false;
        // Each completion starts the next read, so only one is outstanding at a time and the
        // pieces are appended in stream order.
        std::function<void()> next = [&] {
            c->asyncRead(id, 65536, [&](std::error_code ec, std::vector<std::uint8_t> bytes, bool fin) {
                if (ec) {
                    done = true;
                    return;
                }
                got.insert(got.end(), bytes.begin(), bytes.end());
                if (fin || got.size() >= want) {
                    done = true;
                    return;
                }
                next();
            });
        };
        // Only the first read needs posting to the connection's executor; later ones are issued
        // from inside a completion.
        asio::post(c->executor(), next);
        runUntil([&] { return done; });
        return got;
    }
};

// The pair holds the address the server binds to, then the address the client dials.
class EngineLoopback : public ::testing::TestWithParam<std::pair<const char*, const char*>> {};

// Binding (a specific loopback address, or all addresses dual-stack) and dialing each family.
INSTANTIATE_TEST_SUITE_P(Addresses, EngineLoopback,
                         ::testing::Values(std::pair{"127.0.0.1", "127.0.0.1"}, std::pair{"::1", "::1"},
                                           std::pair{"::", "127.0.0.1"}, std::pair{"::", "::1"}),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, while
                             // text such as "bound ::1 dialled ::1" has colons and spaces, so it
                             // goes through caseName.
                             return velmor::testing::caseName(std::string("bound ") + info.param.first + " dialled " +
                                                          info.param.second,
                                                      info.index);
                         });

TEST_P(EngineLoopback, TwoStreamsCarryBytesBothWaysAndAnswersComeFromTheDialledAddress) {
    const auto [bindAddress, dialAddress] = GetParam();
    Harness h(loopback(bindAddress, 0));
    auto client = std::make_shared<Recorder>();
    auto conn = h.dial(dialAddress, client);
    ASSERT_TRUE(h.runUntil([&] { return client->handshake; }));
    EXPECT_EQ(conn->selectedAlpn(), "velmor/1");
    EXPECT_EQ(client->seenLeaf, testIdentity().certificateDER());
    EXPECT_EQ(conn->remoteEndpoint().address(), asio::ip::make_address(dialAddress));

    std::optional<std::int64_t> s0, s4;
    std::vector<std::error_code> writes;
    asio::post(conn->executor(), [&] {
        // Client-opened bidirectional streams are numbered in steps of four, because the two low
        // bits of an id carry the initiator and the direction. The first two are therefore 0 and
        // 4.
        s0 = conn->openBidiStream();
        s4 = conn->openBidiStream();
        // The later stream is written first, so the server must cope with stream 4's data being
        // queued ahead of stream 0's.
        conn->asyncWrite(*s4, {0x01, 9, 9}, false, [&](std::error_code ec) { writes.push_back(ec); });
        conn->asyncWrite(*s0, {0x00, 1, 2, 3}, false, [&](std::error_code ec) { writes.push_back(ec); });
    });
    ASSERT_TRUE(h.runUntil([&] { return writes.size() == 2 && !h.serverRecorders.empty() &&
                                        h.serverRecorders[0]->opened.size() == 2; }));
    EXPECT_EQ(*s0, 0);
    EXPECT_EQ(*s4, 4);
    for (auto ec : writes) EXPECT_FALSE(ec);
    auto server = h.accepted.at(0);
    EXPECT_EQ(server->remoteEndpoint().address(), asio::ip::make_address(dialAddress));
    EXPECT_EQ(server->localEndpoint().address(), asio::ip::make_address(dialAddress));

    // The marker arrives together with what follows it; a one-byte read leaves the rest in place.
    EXPECT_EQ(h.readAll(server, 0, 4), (std::vector<std::uint8_t>{0, 1, 2, 3}));
    bool replied = false;
    // The posted write runs only once the next readAll drives the loop, so the reply and its
    // completion both happen inside that call.
    asio::post(server->executor(), [&] {
        server->asyncWrite(4, {7, 7, 7}, false, [&](std::error_code ec) { replied = !ec; });
    });
    EXPECT_EQ(h.readAll(conn, 4, 3), (std::vector<std::uint8_t>{7, 7, 7}));
    EXPECT_TRUE(replied);
    // These bytes have waited unread since the start; reading stream 0 and replying on stream 4
    // must not have consumed or dropped them.
    EXPECT_EQ(h.readAll(server, 4, 3), (std::vector<std::uint8_t>{1, 9, 9}));
}

TEST(Engine, OneByteReadTakesOnlyTheMarker) {
    Harness h(loopback("127.0.0.1", 0));
    auto client = std::make_shared<Recorder>();
    auto conn = h.dial("127.0.0.1", client);
    ASSERT_TRUE(h.runUntil([&] { return client->handshake; }));
    asio::post(conn->executor(), [&] {
        auto id = conn->openBidiStream();
        conn->asyncWrite(*id, {0x00, 'a', 'b', 'c'}, false, [](std::error_code) {});
    });
    ASSERT_TRUE(h.runUntil([&] { return !h.serverRecorders.empty() && !h.serverRecorders[0]->opened.empty(); }));
    auto server = h.accepted.at(0);
    std::vector<std::uint8_t> marker, rest;
    bool done = false;
    asio::post(server->executor(), [&] {
        server->asyncRead(0, 1, [&](std::error_code, std::vector<std::uint8_t> b, bool) {
            marker = b;
            // The second read starts inside the first one's completion. With 00 61 62 63 sent, the
            // limit of 1 yields 00, and the larger read must then return the remaining three bytes
            // in one piece, as it is not repeated.
            server->asyncRead(0, 65536, [&](std::error_code, std::vector<std::uint8_t> b2, bool) {
                rest = b2;
                done = true;
            });
        });
    });
    ASSERT_TRUE(h.runUntil([&] { return done; }));
    EXPECT_EQ(marker, (std::vector<std::uint8_t>{0x00}));
    EXPECT_EQ(rest, (std::vector<std::uint8_t>{'a', 'b', 'c'}));
}

TEST(Engine, RefusedCertificateFailsTheHandshake) {
    Harness h(loopback("127.0.0.1", 0));
    auto client = std::make_shared<Recorder>();
    // The handshake is otherwise the ordinary one, so the callback's refusal is the only
    // difference from the passing tests.
    client->acceptCertificate = false;
    auto conn = h.dial("127.0.0.1", client);
    ASSERT_TRUE(h.runUntil([&] { return client->ended.has_value(); }));
    EXPECT_EQ(*client->ended, QuicConnectionEnd::handshakeFailed);
    EXPECT_FALSE(client->handshake);
}

TEST(Engine, ServerWithAnotherProtocolIsRefused) {
    auto params = serverParams();
    // Only the server's protocol changes; the client keeps its default, so the two have nothing in
    // common to agree on.
    params.alpn = "other/9";
    Harness h(loopback("127.0.0.1", 0), params);
    auto client = std::make_shared<Recorder>();
    auto conn = h.dial("127.0.0.1", client);
    ASSERT_TRUE(h.runUntil([&] { return client->ended.has_value(); }));
    EXPECT_FALSE(client->handshake);
}

TEST(Engine, PeerCloseEndsBothSidesAndFailsPendingReads) {
    Harness h(loopback("127.0.0.1", 0));
    auto client = std::make_shared<Recorder>();
    auto conn = h.dial("127.0.0.1", client);
    // The client can finish its handshake in a loop pass where the test has not yet seen the
    // server side, so both are awaited before the server's connection is used.
    ASSERT_TRUE(h.runUntil([&] { return client->handshake && !h.accepted.empty(); }));
    std::optional<std::error_code> readResult;
    asio::post(conn->executor(), [&] {
        auto id = conn->openBidiStream();
        // Nobody writes to this stream, so the read can complete only through the end of the
        // connection.
        conn->asyncRead(*id, 100, [&](std::error_code ec, std::vector<std::uint8_t>, bool) { readResult = ec; });
    });
    // Twenty milliseconds of running lets the posted read become pending before the close is
    // posted, which is the case under test.
    h.runUntil([] { return false; }, std::chrono::milliseconds(20));
    asio::post(h.accepted[0]->executor(), [&] { h.accepted[0]->close(); });
    ASSERT_TRUE(h.runUntil([&] { return client->ended.has_value() && readResult.has_value(); }));
    EXPECT_EQ(*client->ended, QuicConnectionEnd::closedByPeer);
    EXPECT_EQ(*readResult, quic_errors::connectionGone());
    EXPECT_EQ(*h.serverRecorders[0]->ended, QuicConnectionEnd::closedLocally);
}

TEST(Engine, IdleConnectionsEndAfterTheIdleTimeout) {
    // Both sides get the same short timeout, since QUIC applies the smaller of the two advertised
    // values. The test sends nothing after the handshake, and the default five-second wait leaves
    // ample room for 500 ms to pass.
    auto params = serverParams();
    params.idleTimeout = std::chrono::milliseconds(500);
    Harness h(loopback("127.0.0.1", 0), params);
    auto client = std::make_shared<Recorder>();
    auto clientParams = QuicEngineParameters{};
    clientParams.idleTimeout = std::chrono::milliseconds(500);
    auto conn = h.dial("127.0.0.1", client, clientParams);
    ASSERT_TRUE(h.runUntil([&] { return client->handshake; }));
    ASSERT_TRUE(h.runUntil([&] { return client->ended && !h.serverRecorders.empty() && h.serverRecorders[0]->ended; }));
    EXPECT_EQ(*client->ended, QuicConnectionEnd::idleTimeout);
    EXPECT_EQ(*h.serverRecorders[0]->ended, QuicConnectionEnd::idleTimeout);
}

// A reader that stops taking bytes stops the sender at the credit: writes stay pending, nothing grows.
TEST(Engine, UnreadStreamStallsTheSenderAtTheCredit) {
    auto params = serverParams();
    // This is the credit for streams the other side opens: 64 * 1024 = 65536 bytes, or four writes
    // of 16384.
    params.initialMaxStreamDataBidiRemote = 64 * 1024;
    Harness h(loopback("127.0.0.1", 0), params);
    auto client = std::make_shared<Recorder>();
    auto conn = h.dial("127.0.0.1", client);
    ASSERT_TRUE(h.runUntil([&] { return client->handshake; }));
    int taken = 0;
    asio::post(conn->executor(), [&] {
        auto id = conn->openBidiStream();
        // Eight writes make 128 KiB, twice the credit, so four can complete and four must wait.
        for (int i = 0; i < 8; ++i) {
            conn->asyncWrite(*id, std::vector<std::uint8_t>(16 * 1024, 1), false, [&](std::error_code ec) {
                if (!ec) ++taken;
            });
        }
    });
    // Waiting for at least four, then running on for 100 ms, gives a wrongly accepted fifth write
    // the chance to show up in the exact check that follows.
    ASSERT_TRUE(h.runUntil([&] { return taken >= 4; }));
    h.runUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(taken, 4);  // 64 KiB of credit, and no more while nobody reads
    // Reading gives credit back and the rest goes out.
    auto got = h.readAll(h.accepted.at(0), 0, 8 * 16 * 1024);
    EXPECT_EQ(got.size(), 8u * 16 * 1024);
    // The last write completions may trail the server's final read, so they are awaited
    // separately.
    EXPECT_TRUE(h.runUntil([&] { return taken == 8; }));
}

TEST(Engine, MegabyteCrossesIntactInOrder) {
    Harness h(loopback("127.0.0.1", 0));
    auto client = std::make_shared<Recorder>();
    auto conn = h.dial("127.0.0.1", client);
    ASSERT_TRUE(h.runUntil([&] { return client->handshake; }));
    std::vector<std::uint8_t> payload(1 << 20);
    // The i * 7 part repeats every 256 bytes, and i >> 11 shifts it by one for each 2048-byte
    // block: byte 0 is 0, byte 256 is 0 again, but byte 2048 is 1. Swapped blocks therefore show
    // up as a mismatch.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + (i >> 11));
    asio::post(conn->executor(), [&] {
        auto id = conn->openBidiStream();
        conn->asyncWrite(*id, payload, true, [](std::error_code) {});
    });
    ASSERT_TRUE(h.runUntil([&] { return !h.accepted.empty() && !h.serverRecorders[0]->opened.empty(); }));
    // Asking for one byte more than was sent means the count is never reached, so the read ends at
    // the finish flag and any surplus bytes would be caught.
    EXPECT_EQ(h.readAll(h.accepted[0], 0, payload.size() + 1), payload);
}


// A dial's users may let its connection go on any thread, while the connection's strand is busy on another
// (its wake list being walked, say). The connection is freed on its strand once the strand is free, never
// on the user's thread alongside it: a dial's port is closed by the connection's end, so it shows when that
// ran.
TEST(Engine, ADialLetGoOffItsStrandIsFreedOnTheStrand) {
    asio::io_context io;
    auto port = std::make_shared<quic::testing::RecordingPort>();
    auto connection = QuicEndpoint::dialOver(io.get_executor(), loopback("127.0.0.2", 5000), loopback("127.0.0.1", 9),
                                             QUICSettings::client(), std::make_shared<Recorder>(), port);
    io.poll();
    // If poll ran out of work it leaves the context stopped, and a later run() would then return
    // at once.
    io.restart();
    ASSERT_FALSE(port->sent.empty());  // its first Initial is out and its resend is due later

    std::promise<void> release;
    std::atomic<bool> holding{false};
    // This handler occupies the connection's strand until the promise is fulfilled. The flag is
    // atomic because it is set on the strand's thread and polled on this one.
    asio::post(connection->executor(), [&holding, strandFree = release.get_future()] {
        holding = true;
        strandFree.wait();
    });
    std::thread strandThread([&io] { io.run(); });
    // The owner must not be dropped before the strand is known to be busy, or the release would
    // not overlap with running strand work.
    ASSERT_TRUE(velmor::testing::waitUntil([&] { return holding.load(); }));
    connection.reset();  // the last owner, on this thread
    // Sampled while the strand is still blocked, so a closed port here could only mean that the
    // connection was freed on this thread.
    const bool freedHere = port->closed;
    release.set_value();
    // run() returns once no work is left, so the join waits for the freeing handed to the strand,
    // and the port's state is final when it is checked.
    strandThread.join();
    EXPECT_FALSE(freedHere);
    EXPECT_TRUE(port->closed);
}

}  // namespace
}  // namespace velmor::transport::quic
