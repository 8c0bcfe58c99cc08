/*
 * Runs a ClientFront between real loopback sockets: one plays the local QUIC client, the others
 * play host targets or a rendezvous service. A race reserves the client's port, copies the
 * client's packets to the targets and picks a winner from their answers; after that, traffic flows
 * between the client and that winner alone. The front's handlers run on a second thread, so the
 * tests keep step by receiving datagrams, and a marker sent last shows that nothing else came
 * before it. Uptime moves only when a test adds to it, and the move schedule advances when a test
 * calls `tick`.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kit/away/client_front.hpp"
#include "kit/protocol/move_message.hpp"
#include "kit/protocol/punch.hpp"
#include "tests/away/away_test_support.hpp"
#include "tests/support/wait_until.hpp"

namespace velmor::away {
namespace {

using Kind = KnockCandidate::Kind;
using protocol::MoveMessage;

// A plain loopback UDP socket with a receive time-out, standing for a host target or the local client.
class Udp {
public:
    // Port 0 lets the kernel choose, and `port()` reads the choice back; the client passes the
    // port that the race reserved. The bind is checked with EXPECT because ASSERT returns from its
    // function, which a constructor does not allow.
    explicit Udp(std::uint16_t port = 0) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // Five seconds bound each receive, so a datagram that never comes fails the test instead
        // of hanging it.
        timeval tv{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Udp() { ::close(fd_); }
    std::uint16_t port() const {
        sockaddr_in a{};
        socklen_t n = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        return ntohs(a.sin_port);
    }
    ReachEndpoint endpoint() const { return testing::endpoint({127, 0, 0, 1}, port()); }
    void sendTo(std::uint16_t port, const Bytes& bytes) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // The next datagram, or nothing after the time-out.
    std::optional<Bytes> receive() const {
        // Larger than any UDP payload, so a datagram is never cut short and whole-datagram
        // comparisons hold.
        Bytes buffer(65536);
        const auto got = ::recv(fd_, buffer.data(), buffer.size(), 0);
        // A time-out ends here as well. An empty datagram does not: it gives 0 and comes back as
        // empty bytes.
        if (got < 0) return std::nullopt;
        buffer.resize(static_cast<std::size_t>(got));
        return buffer;
    }

private:
    int fd_;
};

// A datagram that can choose a target: 0xC3 has the long header bit 0x80 and the fixed bit 0x40
// set. The tag fills the remaining bytes, so a test can tell who sent it. `size` must be at least
// 1, because the first byte is written unconditionally.
Bytes longHeader(std::uint8_t tag, std::size_t size = 40) {
    Bytes b(size, tag);
    b[0] = 0xC3;
    return b;
}
// Its first byte, 0x45, has the long header bit clear, so it cannot choose a target. The tests
// send it once a winner stands, when it passes like other traffic.
Bytes marker() { return Bytes{'E', 'N', 'D'}; }

struct FrontFixture : ::testing::Test {
    asio::io_context context;
    // Keeps `run()` from returning while no handler is pending, which would leave the front
    // without a thread.
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
    std::thread runner;
    // Atomic because the front may read its clock on the runner thread while a test adds to it.
    // The wall time stays at noon throughout.
    std::atomic<std::uint64_t> uptime{5'000'000};
    std::shared_ptr<ClientFront> front;

    void SetUp() override {
        ClientFront::Configuration configuration;
        configuration.loopbackOnly = true;
        configuration.now = [this] { return reach::ReachNow{testing::noon, uptime.load()}; };
        configuration.tickInterval = std::chrono::hours(1);  // the tests run the tick themselves
        front = ClientFront::open(context.get_executor(), configuration);
        runner = std::thread([this] { context.run(); });
    }
    void TearDown() override {
        // The order matters: `run()` returns only after the guard is released and the remaining
        // work has ended, so joining before the reset would wait forever.
        front->stop();
        work.reset();
        runner.join();
    }
    // The local QUIC client, bound to the port the race reserved.
    std::unique_ptr<Udp> raceWith(const std::vector<RemoteTarget>& targets) {
        const auto port = front->race(targets);
        EXPECT_TRUE(port);
        return std::make_unique<Udp>(*port);
    }
    // The datagrams a target received up to the marker the front sends next.
    std::vector<Bytes> drain(const Udp& target, Kind kind) {
        // Sent from the front to the same socket, so what the front sent earlier is read first.
        // The loop ends at the marker, which is not returned, or at the receive time-out.
        front->send(marker(), kind, target.endpoint());
        std::vector<Bytes> got;
        while (auto d = target.receive()) {
            if (*d == marker()) break;
            got.push_back(*d);
        }
        return got;
    }
};

RemoteTarget targetAt(const Udp& socket, RemotePath path = RemotePath::punched) {
    return RemoteTarget(path, socket.endpoint());
}

TEST_F(FrontFixture, LoopbackOnlyHasNoIPv6) {
    EXPECT_FALSE(front->supportsIPv6());
    EXPECT_NE(front->localPort(Kind::quic), 0);
    EXPECT_NE(front->quicLoopbackPort(), front->videoLoopbackPort());
}

// A target's place in the list is its rank, with 0 the best. Rank 2 answers first and is only
// held; rank 1 answers within the hold and takes its place. Rank 0 stays silent, so the choice has
// to wait for the hold to end.
TEST_F(FrontFixture, BetterRankWithinTheHoldWinsAndTheWorseIsNeverDelivered) {
    Udp t0, t1, t2;
    auto client = raceWith({targetAt(t0), targetAt(t1), targetAt(t2)});
    // The client's first packet goes to every raced target.
    client->sendTo(front->quicLoopbackPort(), longHeader(1));
    for (const Udp* t : {&t0, &t1, &t2}) EXPECT_EQ(t->receive(), longHeader(1));

    t2.sendTo(front->localPort(Kind::quic), longHeader(0x22));
    t1.sendTo(front->localPort(Kind::quic), longHeader(0x11));
    EXPECT_EQ(client->receive(), longHeader(0x11));  // delivered when the first hold settles
    EXPECT_EQ(front->current(), targetAt(t1));
    client->sendTo(front->quicLoopbackPort(), marker());
    EXPECT_EQ(t1.receive(), marker());  // now only to the winner
    t1.sendTo(front->localPort(Kind::quic), marker());
    EXPECT_EQ(client->receive(), marker());  // and rank 2's datagram came never
}

TEST_F(FrontFixture, BestRankWinsAtOnce) {
    Udp t0, t1;
    auto client = raceWith({targetAt(t0), targetAt(t1)});
    t1.sendTo(front->localPort(Kind::quic), longHeader(0x11));
    // Nothing can beat rank 0, so its answer wins without waiting and the datagram held for rank 1
    // is dropped: the client sees tag 0x10 first.
    t0.sendTo(front->localPort(Kind::quic), longHeader(0x10));
    EXPECT_EQ(client->receive(), longHeader(0x10));
    EXPECT_EQ(front->current(), targetAt(t0));
    // The dropped hold's timer runs out and changes nothing.
    ASSERT_TRUE(velmor::testing::waitUntil([&] { return front->holdTimersRunOut() == 1; }));
    EXPECT_EQ(front->current(), targetAt(t0));
    t0.sendTo(front->localPort(Kind::quic), marker());
    EXPECT_EQ(client->receive(), marker());
}

TEST_F(FrontFixture, AHoldKeeps32Datagrams) {
    Udp t0, t1;
    auto client = raceWith({targetAt(t0), targetAt(t1)});
    // Tags 0 to 31 fill the hold and tag 32 is one too many. The client gets the first 32 in
    // order, and the marker right after them shows that the last one was dropped, not delayed.
    for (int i = 0; i < 33; ++i) t1.sendTo(front->localPort(Kind::quic), longHeader(static_cast<std::uint8_t>(i)));
    for (int i = 0; i < 32; ++i) EXPECT_EQ(client->receive(), longHeader(static_cast<std::uint8_t>(i)));
    t1.sendTo(front->localPort(Kind::quic), marker());
    EXPECT_EQ(client->receive(), marker());
}

TEST_F(FrontFixture, ShortHeadersAndTinyDatagramsNeverChoose) {
    Udp t0, t1;
    auto client = raceWith({targetAt(t0), targetAt(t1)});
    Bytes shortHeader = longHeader(0x10);
    // 0x40 clears the long header bit. The next datagram has a proper long header byte but is only
    // six bytes long. Had either one counted, rank 0 would have won at once.
    shortHeader[0] = 0x40;
    t0.sendTo(front->localPort(Kind::quic), shortHeader);
    t0.sendTo(front->localPort(Kind::quic), Bytes{0xC3, 1, 2, 3, 4, 5});
    t1.sendTo(front->localPort(Kind::quic), longHeader(0x11));
    EXPECT_EQ(client->receive(), longHeader(0x11));  // rank 1 after its hold: rank 0 was never chosen
    EXPECT_EQ(front->current(), targetAt(t1));
}

TEST_F(FrontFixture, ALongHeaderWithAGreasedFixedBitChooses) {
    Udp t0;
    auto client = raceWith({targetAt(t0)});
    Bytes greased = longHeader(0x12);
    // QUIC peers may agree to vary the fixed bit, so the choice must rest on the top bit alone.
    greased[0] = 0x83;  // long header, fixed bit clear
    t0.sendTo(front->localPort(Kind::quic), greased);
    EXPECT_EQ(client->receive(), greased);
    EXPECT_EQ(front->current(), targetAt(t0));
}

TEST_F(FrontFixture, RendezvousDatagramsGoToTheReceiverEvenAfterChoosing) {
    Udp voru, t0;
    std::mutex m;
    std::vector<RemoteDatagram> got;
    std::condition_variable cv;
    // The call can come on the runner thread, so the list is guarded by the mutex and the test
    // thread is woken through the condition variable.
    front->setReceiver([&](RemoteDatagram d) {
        std::lock_guard lock(m);
        got.push_back(std::move(d));
        cv.notify_all();
    });
    front->setVoruEndpoints({voru.endpoint()});
    auto client = raceWith({targetAt(t0)});
    t0.sendTo(front->localPort(Kind::quic), longHeader(1));
    EXPECT_EQ(client->receive(), longHeader(1));
    // The source endpoint decides the route: two bytes are no QUIC packet, and a winner already
    // stands. Using the video port also shows that the receiver learns which port a datagram came
    // in on.
    voru.sendTo(front->localPort(Kind::video), Bytes{9, 9});
    std::unique_lock lock(m);
    // The predicate is checked before waiting, so a datagram that arrived earlier is not missed.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !got.empty(); }));
    EXPECT_EQ(got[0].port, Kind::video);
    EXPECT_EQ(got[0].source, voru.endpoint());
    EXPECT_EQ(got[0].bytes, (Bytes{9, 9}));
}

TEST_F(FrontFixture, AfterStopNoPort) {
    // `TearDown` stops the front again, so a second stop has to be harmless.
    front->stop();
    EXPECT_FALSE(front->race({}));
    EXPECT_FALSE(front->reserveVideoPort());
}

protocol::MoveToken moveToken() {
    return *protocol::MoveToken::make(Bytes(16, 1), Bytes(16, 2));
}

// Counts only datagrams that verify under the shared token and are moves; forwarded traffic and
// challenge answers add nothing.
std::size_t movesIn(const std::vector<Bytes>& datagrams) {
    std::size_t n = 0;
    for (const auto& d : datagrams) {
        const auto m = MoveMessage::verify(d, moveToken().token());
        if (m && m->kind == MoveMessage::Kind::move) ++n;
    }
    return n;
}

TEST_F(FrontFixture, MovesEverySecondWhenSilentAndEvery15SecondsWhenBusy) {
    Udp t0;
    auto client = raceWith({targetAt(t0)});
    t0.sendTo(front->localPort(Kind::quic), longHeader(1));
    EXPECT_EQ(client->receive(), longHeader(1));
    front->setMoveToken(moveToken());
    EXPECT_EQ(movesIn(drain(t0, Kind::quic)), 2u);  // one per channel, both to the one target endpoint

    // Silent: a move per channel each second.
    uptime += 999;
    // At 999 ms since the last moves none is due; one more millisecond makes both due, so the
    // interval includes its end.
    front->tick();
    EXPECT_EQ(movesIn(drain(t0, Kind::quic)), 0u);
    uptime += 1;
    front->tick();
    EXPECT_EQ(movesIn(drain(t0, Kind::quic)), 2u);

    // Busy QUIC: traffic every half second; only the silent video channel moves each second.
    std::size_t moves = 0;
    // Thirty steps of 500 ms make 15 s. The video channel is due on each even step, which gives 14
    // moves by step 29 and the fifteenth at step 30. QUIC last moved just before the loop, so its
    // refresh also falls on step 30.
    for (int step = 1; step <= 30; ++step) {
        uptime += 500;
        t0.sendTo(front->localPort(Kind::quic), longHeader(2));
        // Waiting for the client's copy makes sure the front has handled the QUIC traffic before
        // the tick judges whether that channel is silent.
        EXPECT_EQ(client->receive(), longHeader(2));
        front->tick();
        moves += movesIn(drain(t0, Kind::quic));
        if (step == 29) {
            EXPECT_EQ(moves, 14u) << "video only";
        }
    }
    EXPECT_EQ(moves, 15u + 1u);  // 15 video moves and the QUIC refresh 15 s after its last move
}

TEST_F(FrontFixture, ChallengesAreAnsweredAndOther77ByteDatagramsPassThrough) {
    Udp t0;
    auto client = raceWith({targetAt(t0)});
    t0.sendTo(front->localPort(Kind::quic), longHeader(1));
    EXPECT_EQ(client->receive(), longHeader(1));
    front->setMoveToken(moveToken());
    ASSERT_EQ(movesIn(drain(t0, Kind::quic)), 2u);

    MoveMessage challenge;
    challenge.kind = MoveMessage::Kind::challenge;
    challenge.sessionID.fill(1);
    challenge.channel = MoveMessage::Channel::quic;
    challenge.counter = 1;
    challenge.cookie.fill(0xAB);
    const auto signedChallenge = challenge.signedBytes(moveToken().token());
    t0.sendTo(front->localPort(Kind::quic), Bytes(signedChallenge.begin(), signedChallenge.end()));
    // The drain above emptied the socket of moves and marker, so the next datagram is the answer.
    // It returns the challenge's cookie, with counter 2 against the challenge's 1.
    const auto answer = t0.receive();
    ASSERT_TRUE(answer);
    const auto verified = MoveMessage::verify(*answer, moveToken().token());
    ASSERT_TRUE(verified);
    EXPECT_EQ(verified->cookie, challenge.cookie);
    EXPECT_EQ(verified->counter, 2u);

    // Length alone must not take a datagram away from the client: one that does not verify passes
    // through unchanged.
    Bytes other(77, 0x5C);
    t0.sendTo(front->localPort(Kind::quic), other);
    EXPECT_EQ(client->receive(), other);
    t0.sendTo(front->localPort(Kind::quic), Bytes(signedChallenge.begin(), signedChallenge.end()));  // answered once
    EXPECT_EQ(client->receive(), Bytes(signedChallenge.begin(), signedChallenge.end()));
}

TEST_F(FrontFixture, PunchesAreAbsorbed) {
    Udp t0;
    auto client = raceWith({targetAt(t0)});
    t0.sendTo(front->localPort(Kind::quic), longHeader(1));
    EXPECT_EQ(client->receive(), longHeader(1));
    const auto punch = protocol::Punch::make({});
    t0.sendTo(front->localPort(Kind::quic), Bytes(punch.begin(), punch.end()));
    // Follows the punch over the same pair of sockets, so if the punch were forwarded the client
    // would receive it before the marker.
    t0.sendTo(front->localPort(Kind::quic), marker());
    EXPECT_EQ(client->receive(), marker());
}

}  // namespace
}  // namespace velmor::away
