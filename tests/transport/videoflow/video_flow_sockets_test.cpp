/*
 * Drives the host and client ends of a UDP video flow against each other, or against a plain
 * socket, over loopback. The sockets run on the fixture's io_context thread while the test body
 * blocks on streams or polls counters from its own thread. A flow starts with the client's sealed
 * hello: a hello from the session's address is adopted at once, one from elsewhere must first
 * answer a sealed challenge, and only then does video go out. Tests of hello timing swap the real
 * pause for one they release by hand, which makes the number of hellos on the wire exact.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_future.hpp>

#include "kit/protocol/video_packet_header.hpp"
#include "kit/transport/videoflow/video_flow_client_socket.hpp"
#include "kit/transport/videoflow/video_flow_host_socket.hpp"
#include "tests/support/slow_cancelled_sleep.hpp"
#include "tests/support/wait_until.hpp"

namespace velmor::transport::videoflow {
namespace {

using velmor::testing::waitUntil;

using namespace std::chrono_literals;
using asio::ip::udp;
using protocol::VideoPathValidation;

const IPAddress loopback = IPAddress::loopback;
const IPAddress loopback2 = IPAddress::v4(0x7F000002);

// An io_context on its own thread for the sockets under test.
struct Runner {
    // Members are built in this order and the thread must stay last: it calls run() at once, which
    // needs the context and the work guard to exist. Without the guard, run() would return as soon
    // as it found nothing to do, and sockets opened later would never be served.
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::thread thread{[this] { io.run(); }};
    // Dropping the guard alone would leave run() waiting for operations still pending, such as a
    // receive, so stop() makes it return regardless. The join must come last, because a
    // std::thread destroyed while joinable ends the process.
    ~Runner() {
        work.reset();
        io.stop();
        thread.join();
    }
};

// Waits on the test's thread for one event while the coroutine runs on the io thread. Never call
// it from the io thread, which would then block the very work it waits for. An empty result means
// either that five seconds passed or that next() itself gave nothing, as it does on an ended
// stream.
template <class T>
std::optional<T> nextOf(support::EventStream<T> stream, asio::io_context& io) {
    auto future = asio::co_spawn(io, stream.next(), asio::use_future);
    if (future.wait_for(5s) != std::future_status::ready) return std::nullopt;
    return future.get();
}

// A plain UDP socket standing in for the other end.
struct RawPeer {
    // This context is never run. It exists because a socket needs one, and only synchronous calls
    // are made on it.
    asio::io_context io;
    udp::socket socket{io};
    // Port 0 lets the kernel pick a free port, which port() then reads back; a given port lets a
    // test take over one that was used before.
    explicit RawPeer(const IPAddress& address, std::uint16_t port = 0) {
        socket.open(udp::v4());
        socket.bind(udp::endpoint(asio::ip::address_v4(address.v4Value()), port));
        socket.non_blocking(false);
        timeval tv{5, 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    std::uint16_t port() const { return socket.local_endpoint().port(); }
    std::optional<std::pair<std::vector<std::uint8_t>, udp::endpoint>> receive() {
        // Larger than any datagram these tests exchange, so nothing is cut off. The buffer is
        // shrunk to the received length below, which lets tests compare whole vectors; an empty
        // datagram gives an empty vector, not nullopt.
        std::vector<std::uint8_t> buffer(4096);
        udp::endpoint from;
        std::error_code ec;
        const auto n = socket.receive_from(asio::buffer(buffer), from, 0, ec);
        if (ec) return std::nullopt;
        buffer.resize(n);
        return std::make_pair(buffer, from);
    }
    void sendTo(const std::vector<std::uint8_t>& bytes, const udp::endpoint& to) { socket.send_to(asio::buffer(bytes), to); }
};

// The flow ID and key are the same on each call and only the port varies. A test can therefore
// call it again with any port to get the keys for opening what the client sealed.
protocol::VideoFlowOffer offerFor(std::uint16_t port) {
    std::vector<std::uint8_t> bytes(32, 0x5A);
    return protocol::VideoFlowOffer{0x11223344, port, *protocol::VideoFlowKey::fromBytes(bytes)};
}

// A sleep that records each pause and waits until the test lets it go. Declare it before the socket
// that uses it: ending it lets a waiting hello loop find its socket gone.
struct SteppedSleep {
    SteppedSleep() = default;
    SteppedSleep(const SteppedSleep&) = delete;
    ~SteppedSleep() { steps->finish(); }

    // The state is shared, not owned outright, because the function from sleep() keeps its own
    // references and may still be running on the io thread after this object is gone.
    std::shared_ptr<support::EventStream<int>> steps = std::make_shared<support::EventStream<int>>();
    std::shared_ptr<std::vector<std::chrono::nanoseconds>> pauses = std::make_shared<std::vector<std::chrono::nanoseconds>>();
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();

    // The asked duration is recorded but never slept. Recording comes before the wait, so once
    // recorded() holds n entries the loop has reached its nth pause and stays there until step()
    // or the destructor.
    support::Sleep sleep() {
        return [steps = steps, pauses = pauses, mutex = mutex](std::chrono::nanoseconds d) -> asio::awaitable<void> {
            {
                // The inner block releases the lock before the co_await. Held across the
                // suspension, it would block recorded() on the test's thread, and the step that
                // ends the pause would never come.
                std::lock_guard lock(*mutex);
                pauses->push_back(d);
            }
            co_await steps->next();
        };
    }
    std::vector<std::chrono::nanoseconds> recorded() const {
        std::lock_guard lock(*mutex);
        return *pauses;
    }
    void step() { steps->push(1); }
};

struct SocketsTest : ::testing::Test {
    Runner runner;
    asio::any_io_executor executor() { return runner.io.get_executor(); }

    // Port 0 gives each test its own free port, read back through offer(). The trusted function
    // supplies the session address whose hellos need no challenge. An empty isAllowed falls back
    // to the default AddressPolicy.
    std::shared_ptr<VideoFlowHostSocket> openHost(std::function<std::optional<IPAddress>()> trusted,
                                                  VideoFlowHostSocket::IsAllowed isAllowed = {}) {
        return VideoFlowHostSocket::open(executor(), 0, loopback, VideoFlowHostLimits{}, std::move(trusted),
                                         isAllowed ? isAllowed : [](const IPAddress& a) { return AddressPolicy{}.allows(a); });
    }
    // The first nullopt is the port override, so the client sends to the port in the offer. A
    // local port pins the client's own end, and 250ms is the steady pause between hellos.
    std::shared_ptr<VideoFlowClientSocket> client(const protocol::VideoFlowOffer& offer,
                                                  std::optional<std::uint16_t> localPort = std::nullopt,
                                                  support::Sleep sleep = {}) {
        return VideoFlowClientSocket::make(executor(), offer, loopback, std::nullopt, localPort, std::nullopt,
                                           AddressPolicy{}, 250ms, std::move(sleep));
    }
};

TEST_F(SocketsTest, HelloFromTheSessionAddressIsAdoptedAndVideoFlows) {
    auto host = openHost([] { return loopback; });
    const auto offer = host->offer();
    EXPECT_NE(offer.port, 0);
    EXPECT_EQ(host->peerAddress(), std::nullopt);
    // With no peer yet there is nowhere to send, so send() returns false and counts the datagram
    // as not sent instead of queueing it.
    EXPECT_FALSE(host->send(std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(host->stats().datagramsNotSent, 1);

    auto device = client(offer);
    device->start();
    EXPECT_EQ(nextOf(host->peerChanges(), runner.io), loopback);
    EXPECT_EQ(host->peerAddress(), loopback);
    // The hello came from the address the trusted function returned, so adoption took no
    // challenge; both ends confirm that none was sent or answered.
    EXPECT_EQ(host->stats().challengesSent, 0);
    EXPECT_EQ(device->challengesAnswered(), 0);

    const std::vector<std::uint8_t> video(1200, 0x42);
    EXPECT_TRUE(host->send(video));
    EXPECT_EQ(nextOf(device->datagrams(), runner.io), video);
    EXPECT_EQ(host->stats().datagramsSent, 1);
    device->close();
    host->close();
}

TEST_F(SocketsTest, UntrustedSourceIsAdoptedThroughTheChallenge) {
    // The session's control connection is at another address than the flow's source.
    auto host = openHost([] { return loopback2; });
    auto device = client(host->offer());
    device->start();
    EXPECT_EQ(nextOf(host->peerChanges(), runner.io), loopback);
    EXPECT_GE(device->challengesAnswered(), 1);
    EXPECT_EQ(host->stats().pathsValidated, 1);
    // A lower bound, because the client keeps sending hellos while the exchange runs and a later
    // one may draw another challenge. The validated path above is counted exactly once.
    EXPECT_GE(host->stats().challengesSent, 1);
    EXPECT_TRUE(host->send(std::vector<std::uint8_t>{9}));
    EXPECT_EQ(nextOf(device->datagrams(), runner.io), std::vector<std::uint8_t>{9});
}

TEST_F(SocketsTest, DeviceMovingToANewAddressIsAdoptedAfterItsChallenge) {
    auto host = openHost([] { return loopback; });
    const auto offer = host->offer();
    auto device = client(offer);
    device->start();
    ASSERT_EQ(nextOf(host->peerChanges(), runner.io), loopback);
    device->close();
    const auto sent = device->hellosSent();

    // The same device, its counters going on, now sends from 127.0.0.2.
    protocol::VideoDatagramSealer sealer(offer.key, offer.flowID, protocol::VideoFlowDirection::clientToHost);
    // Sealing uses up one counter, starting at 0. If the closed device sent 3 hellos, this loop
    // burns 0 to 1002 and the next hello carries 1003, well past every counter that device used,
    // so it cannot pass for a replay.
    for (std::int64_t i = 0; i < sent + 1000; ++i) sealer.seal(VideoPathValidation::helloPlaintext);
    // Challenges are sealed under their own direction value, so opening one needs a separate
    // opener from the one that client traffic would use.
    protocol::VideoDatagramOpener challenges(offer.key, offer.flowID, protocol::VideoFlowDirection::hostPathChallenge, 64);
    RawPeer moved(loopback2);
    const udp::endpoint hostEndpoint(asio::ip::address_v4::loopback(), offer.port);
    moved.sendTo(sealer.seal(VideoPathValidation::helloPlaintext), hostEndpoint);
    const auto challenge = moved.receive();
    ASSERT_TRUE(challenge);
    ASSERT_EQ(challenge->first.size(), VideoPathValidation::challengeDatagramLength);
    // Until the answer the old peer stays the peer.
    EXPECT_EQ(host->peerAddress(), loopback);
    const auto opened = challenges.open(challenge->first);
    // The answer carries the counter read from the opened challenge. Only someone who holds the
    // key and receives at the new address can produce it, which is what lets the host move the
    // flow there.
    moved.sendTo(sealer.seal(VideoPathValidation::responsePlaintext(opened.counter)), hostEndpoint);
    EXPECT_EQ(nextOf(host->peerChanges(), runner.io), loopback2);
    EXPECT_EQ(host->peerAddress(), loopback2);

    // The bytes arrive at the raw socket just as given: send() adds no header or sealing of its
    // own.
    EXPECT_TRUE(host->send(std::vector<std::uint8_t>{7, 7}));
    const auto video = moved.receive();
    ASSERT_TRUE(video);
    EXPECT_EQ(video->first, (std::vector<std::uint8_t>{7, 7}));
}

TEST_F(SocketsTest, RefusedSourcesAreNeverRead) {
    auto host = openHost([] { return loopback; }, [](const IPAddress&) { return false; });
    auto device = client(host->offer());
    device->start();
    // The source is refused although it is the trusted address, so the allow check comes before
    // trust. Waiting for a second refusal shows that the first did not stop the host from
    // receiving.
    ASSERT_TRUE(waitUntil([&] { return host->stats().sourcesRefused >= 2; }));
    EXPECT_EQ(host->stats().hellosAccepted, 0);
    EXPECT_EQ(host->peerAddress(), std::nullopt);
}

TEST_F(SocketsTest, CloseStopsHandlingAndEndsPeerChanges) {
    auto host = openHost([] { return loopback; });
    auto device = client(host->offer());
    device->start();
    auto changes = host->peerChanges();
    ASSERT_EQ(nextOf(changes, runner.io), loopback);
    host->close();
    // Closing twice must be harmless.
    host->close();
    EXPECT_EQ(host->peerAddress(), std::nullopt);
    EXPECT_EQ(nextOf(changes, runner.io), std::optional<IPAddress>());
    // Taken after the close and compared at the end. Unlike a send without a peer, a send on a
    // closed socket returns false without raising datagramsNotSent, and hellos that arrive later
    // change no counter either.
    const auto stats = host->stats();
    EXPECT_FALSE(host->send(std::vector<std::uint8_t>{1}));
    const auto before = device->hellosSent();
    // Waits for at least two more hellos, so traffic has really been aimed at the closed port
    // before the counters are compared.
    ASSERT_TRUE(waitUntil([&] { return device->hellosSent() > before + 1; }));
    EXPECT_EQ(host->stats(), stats);
}

TEST_F(SocketsTest, HostBindsTheGivenLocalAddressAndPort) {
    // Borrows a free port from the kernel and gives it back, so the host can be asked for a
    // specific number that is likely still unused.
    RawPeer probe(loopback);
    const auto port = probe.port();
    probe.socket.close();
    auto host = VideoFlowHostSocket::open(executor(), port, loopback, AddressPolicy{}, 2s, {});
    EXPECT_EQ(host->offer().port, port);
    try {
        VideoFlowHostSocket::open(executor(), port, loopback, AddressPolicy{}, 2s, {});
        FAIL() << "bound twice";
    } catch (const VideoFlowSocketError& e) {
        EXPECT_EQ(e.kind(), VideoFlowSocketError::Kind::bindFailed);
    }
    // On 127.0.0.1 only: a datagram to 127.0.0.2 at that port is not taken.
    RawPeer sender(loopback);
    protocol::VideoDatagramSealer sealer(host->offer().key, host->offer().flowID, protocol::VideoFlowDirection::clientToHost);
    // The datagram for the other address goes first. Had the host bound every address, it would
    // have counted this one before the second, and the exact count of 1 below would fail.
    sender.sendTo(sealer.seal(VideoPathValidation::helloPlaintext), udp::endpoint(asio::ip::make_address("127.0.0.2"), port));
    sender.sendTo(sealer.seal(VideoPathValidation::helloPlaintext), udp::endpoint(asio::ip::address_v4::loopback(), port));
    ASSERT_TRUE(waitUntil([&] { return host->stats().hellosAccepted >= 1; }));
    EXPECT_EQ(host->stats().hellosAccepted, 1);
}

TEST_F(SocketsTest, ClientPassesOnDatagramsOfOneTo1200BytesOnly) {
    RawPeer hostEnd(loopback);
    auto device = client(offerFor(hostEnd.port()));
    device->start();
    const auto hello = hostEnd.receive();
    ASSERT_TRUE(hello);
    const auto to = hello->second;
    // The two unacceptable sizes, 1201 and 0, go first. Reading the 1200-byte datagram as the
    // first event therefore proves that both were dropped, with no need to wait for something that
    // never comes.
    hostEnd.sendTo(std::vector<std::uint8_t>(1201, 1), to);
    hostEnd.sendTo({}, to);
    hostEnd.sendTo(std::vector<std::uint8_t>(1200, 2), to);
    hostEnd.sendTo({3}, to);
    EXPECT_EQ(nextOf(device->datagrams(), runner.io), std::vector<std::uint8_t>(1200, 2));
    EXPECT_EQ(nextOf(device->datagrams(), runner.io), std::vector<std::uint8_t>{3});
}

TEST_F(SocketsTest, ClientRaisesItsReceiveBufferAboveTheKernelDefault) {
    // A full-screen change arrives as a burst about the size of the kernel's default buffer.
    RawPeer hostEnd(loopback);
    auto device = client(offerFor(hostEnd.port()));
    // Zero until start(), which is when the buffer is asked for and the granted size becomes
    // known.
    EXPECT_EQ(device->grantedReceiveBuffer(), 0);
    device->start();
    // The raw peer's socket never had its buffer changed, so it shows this machine's own default
    // and the test needs no fixed number.
    asio::socket_base::receive_buffer_size standard;
    hostEnd.socket.get_option(standard);
    EXPECT_GT(device->grantedReceiveBuffer(), standard.value());
}

TEST_F(SocketsTest, ClientAnswersEachValidChallengeOnceAndPassesOnTheRest) {
    RawPeer hostEnd(loopback);
    const auto offer = offerFor(hostEnd.port());
    // Never stepped, so the client stays in its first pause and the answer is the next datagram
    // the peer receives.
    SteppedSleep sleep;  // no further hellos get in the way
    auto device = client(offer, std::nullopt, sleep.sleep());
    device->start();
    const auto hello = hostEnd.receive();
    ASSERT_TRUE(hello);
    const auto to = hello->second;

    protocol::VideoDatagramSealer challenger(offer.key, offer.flowID, protocol::VideoFlowDirection::hostPathChallenge);
    protocol::VideoDatagramSealer wrongFlow(offer.key, offer.flowID + 1, protocol::VideoFlowDirection::hostPathChallenge);
    const auto challenge = challenger.seal(VideoPathValidation::challengePlaintext);
    const auto notAChallenge = challenger.seal(std::vector<std::uint8_t>{0x07});
    const auto otherFlow = wrongFlow.seal(VideoPathValidation::challengePlaintext);
    // One byte of plaintext became 29, so sealing adds 28. The datagram opens correctly under the
    // challenge direction but its content is not a challenge, so the client cannot go by direction
    // and key alone.
    ASSERT_EQ(notAChallenge.size(), 29u);

    hostEnd.sendTo(challenge, to);
    const auto answer = hostEnd.receive();
    ASSERT_TRUE(answer);
    protocol::VideoDatagramOpener opener(offer.key, offer.flowID, protocol::VideoFlowDirection::clientToHost, 64);
    const auto opened = opener.open(answer->first);
    // The challenge was the first thing this sealer sealed, so its counter is 0 and the answer
    // must name 0.
    EXPECT_EQ(VideoPathValidation::challengeCounter(opened.plaintext), std::optional<std::uint64_t>(0));

    // A replay, a 29-byte datagram that is no challenge and another flow's challenge are passed on.
    for (const auto& datagram : {challenge, notAChallenge, otherFlow}) {
        hostEnd.sendTo(datagram, to);
        // What the client does not answer comes out still sealed, byte for byte as it arrived. The
        // replay fails because counter 0 was already used, the last one because it was sealed for
        // another flow ID.
        EXPECT_EQ(nextOf(device->datagrams(), runner.io), datagram);
    }
    EXPECT_EQ(device->challengesAnswered(), 1);
}

TEST_F(SocketsTest, HellosLeaveOnTheOpeningScheduleThenEveryInterval) {
    RawPeer hostEnd(loopback);
    SteppedSleep sleep;
    auto device = client(offerFor(hostEnd.port()), std::nullopt, sleep.sleep());
    device->start();
    // The port plays no part in sealing, so an offer for port 0 yields the same key and flow ID
    // the client was given.
    protocol::VideoDatagramOpener opener(offerFor(0).key, offerFor(0).flowID, protocol::VideoFlowDirection::clientToHost, 64);
    for (int i = 0; i < 5; ++i) {
        const auto hello = hostEnd.receive();
        ASSERT_TRUE(hello);
        const auto opened = opener.open(hello->first);
        EXPECT_EQ(opened.counter, static_cast<std::uint64_t>(i));
        EXPECT_TRUE(std::ranges::equal(opened.plaintext, VideoPathValidation::helloPlaintext));
        // The pause is entered after the hello has left, so waiting for its record makes the hello
        // count below settled rather than a race with the io thread.
        ASSERT_TRUE(waitUntil([&] { return sleep.recorded().size() == static_cast<std::size_t>(i + 1); }));
        EXPECT_EQ(device->hellosSent(), i + 1);
        sleep.step();
    }
    ASSERT_TRUE(waitUntil([&] { return sleep.recorded().size() == 6; }));
    // Counted from the first hello, these pauses would put the six hellos at 0, 20, 80, 330, 580
    // and 830 ms. The early ones are close together, then the configured interval of 250ms takes
    // over.
    const std::vector<std::chrono::nanoseconds> expected = {20ms, 60ms, 250ms, 250ms, 250ms, 250ms};
    EXPECT_EQ(sleep.recorded(), expected);
    // Takes the sixth hello off the socket; left there, it would make the final check for waiting
    // data fail.
    ASSERT_TRUE(hostEnd.receive());
    // A closed socket sends no further hello.
    device->close();
    sleep.step();
    EXPECT_EQ(device->hellosSent(), 6);
    EXPECT_FALSE(hostEnd.socket.available());
}

TEST_F(SocketsTest, ClientCreationRefusesUnusableAddressesAndPorts) {
    using Kind = VideoFlowSocketError::Kind;
    struct Case {
        const char* name;
        IPAddress host;
        std::optional<std::uint16_t> port;
        std::optional<std::uint16_t> localPort;
        // Empty means that creation must succeed. A case that should throw but does not is caught
        // by the check after make(), which expects this to be empty.
        std::optional<Kind> error;
    };
    const Case cases[] = {
        {"public host", IPAddress::v4(0x08080808), std::nullopt, std::nullopt, Kind::addressNotAllowed},
        {"link-local host without interface", *IPAddress::parse("fe80::1"), std::nullopt, std::nullopt,
         Kind::addressNotAllowed},
        {"port override 0", loopback, 0, std::nullopt, Kind::addressNotAllowed},
        {"local port 0", loopback, std::nullopt, 0, Kind::bindFailed},
        {"usable", loopback, std::nullopt, 40000, std::nullopt},
    };
    // The sockets are never started, so these errors come from make() itself. That differs from a
    // pinned port that is already taken, which shows only once start() tries to bind.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            VideoFlowClientSocket::make(executor(), offerFor(5000), c.host, c.port, c.localPort, std::nullopt,
                                        AddressPolicy{}, 250ms);
            EXPECT_FALSE(c.error);
        } catch (const VideoFlowSocketError& e) {
            EXPECT_EQ(std::optional<Kind>(e.kind()), c.error);
        }
    }
}

TEST_F(SocketsTest, PortOverrideReplacesTheOfferedPort) {
    RawPeer hostEnd(loopback);
    // The offer names port 1, where the test has no listener; a hello reaching the peer proves the
    // override was used.
    auto device = VideoFlowClientSocket::make(executor(), offerFor(1), loopback, hostEnd.port(), std::nullopt,
                                              std::nullopt, AddressPolicy{}, 250ms);
    device->start();
    EXPECT_TRUE(hostEnd.receive());
}

TEST_F(SocketsTest, PinnedClientBindsLoopbackAndFailsWhenThePortIsTaken) {
    RawPeer hostEnd(loopback);
    RawPeer taken(loopback);
    auto blocked = client(offerFor(hostEnd.port()), taken.port());
    blocked->start();
    // A failed bind does not throw from start(). The socket closes itself and keeps the reason in
    // failure(), and the later close() must not overwrite that reason.
    EXPECT_TRUE(blocked->isClosed());
    EXPECT_EQ(blocked->failure(), VideoFlowSocketError::Kind::bindFailed);
    EXPECT_TRUE(blocked->isPinned());
    blocked->close();
    EXPECT_EQ(blocked->failure(), VideoFlowSocketError::Kind::bindFailed);

    // Read before the close, since a closed socket has no local endpoint to ask.
    const auto freePort = taken.port();
    taken.socket.close();
    auto pinned = client(offerFor(hostEnd.port()), freePort);
    pinned->start();
    const auto hello = hostEnd.receive();
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->second, udp::endpoint(asio::ip::address_v4::loopback(), freePort));
}

// During setup each error closes the socket: the two address errors report bindFailed, the rest
// report closed. While receiving, unreachable and refused errors are passed over because they may
// be temporary, and others close without a failure kind. Success changes nothing in either phase.
TEST_F(SocketsTest, SetupAndReceiveErrorsMapToOutcomes) {
    using Outcome = VideoFlowClientSocket::StateOutcome;
    using Kind = VideoFlowSocketError::Kind;
    const auto sys = [](int e) { return std::error_code(e, asio::error::get_system_category()); };
    struct Case {
        std::error_code error;
        Outcome setup;
        Outcome receive;
    };
    const Outcome none{};
    // Closes without recording a failure, unlike the setup outcomes, which name one.
    const Outcome closeQuietly{Outcome::Kind::close, std::nullopt};
    const Case cases[] = {
        {sys(EADDRINUSE), {Outcome::Kind::close, Kind::bindFailed}, closeQuietly},
        {sys(EADDRNOTAVAIL), {Outcome::Kind::close, Kind::bindFailed}, closeQuietly},
        {sys(ENETUNREACH), {Outcome::Kind::close, Kind::closed}, none},
        {sys(ECONNREFUSED), {Outcome::Kind::close, Kind::closed}, none},
        {sys(EHOSTUNREACH), {Outcome::Kind::close, Kind::closed}, none},
        {sys(EBADMSG), {Outcome::Kind::close, Kind::closed}, closeQuietly},
        {std::error_code(EADDRINUSE, std::system_category()), {Outcome::Kind::close, Kind::bindFailed}, closeQuietly},
        {std::error_code(), none, none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.message());
        EXPECT_EQ(VideoFlowClientSocket::setupOutcome(c.error), c.setup);
        EXPECT_EQ(VideoFlowClientSocket::receiveOutcome(c.error), c.receive);
    }
}

TEST_F(SocketsTest, StrayPortUnreachableDoesNotEndTheFlow) {
    // Binding and closing again yields a port with no listener, so the kernel answers hellos sent
    // there with an error.
    RawPeer gone(loopback);
    const auto port = gone.port();
    gone.socket.close();
    SteppedSleep sleep;
    auto device = client(offerFor(port), std::nullopt, sleep.sleep());
    device->start();
    // Each hello to the closed port comes back as ICMP port-unreachable.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(waitUntil([&] { return sleep.recorded().size() == static_cast<std::size_t>(i + 1); }));
        // The step waits until this hello's error has been received. Releasing the next hello
        // earlier could let two errors merge or surface on the send, and the count would no longer
        // match the hellos.
        ASSERT_TRUE(waitUntil([&] { return device->receiveErrorsPassed() == i + 1; }))
            << "the ICMP error of hello " << i + 1 << " never reached the socket";
        sleep.step();
    }
    EXPECT_FALSE(device->isClosed());
    RawPeer back(loopback, port);
    // The third step released a fourth hello, which may leave before or after the new peer is
    // bound. Waiting for its pause and stepping once more guarantees a fifth that finds the peer
    // listening.
    ASSERT_TRUE(waitUntil([&] { return sleep.recorded().size() == 4; }));
    sleep.step();
    const auto hello = back.receive();
    ASSERT_TRUE(hello);
    back.sendTo({5, 5, 5}, hello->second);
    EXPECT_EQ(nextOf(device->datagrams(), runner.io), (std::vector<std::uint8_t>{5, 5, 5}));
    EXPECT_EQ(device->failure(), std::nullopt);
}

TEST_F(SocketsTest, DroppedSocketsStopWithoutClose) {
    auto host = openHost([] { return loopback; });
    auto device = client(host->offer());
    device->start();
    ASSERT_EQ(nextOf(host->peerChanges(), runner.io), loopback);
    // Both streams are held past the sockets on purpose: holding one must not keep its socket
    // alive, and a reader waiting on it must see the end.
    auto datagrams = device->datagrams();
    auto changes = host->peerChanges();
    std::weak_ptr<VideoFlowClientSocket> weakDevice = device;
    std::weak_ptr<VideoFlowHostSocket> weakHost = host;
    device.reset();
    host.reset();
    // Polled rather than checked once, since work on the io thread may hold a reference for a
    // moment after the test drops its own.
    ASSERT_TRUE(waitUntil([&] { return weakDevice.expired() && weakHost.expired(); }));
    EXPECT_EQ(nextOf(datagrams, runner.io), std::optional<std::vector<std::uint8_t>>());
    EXPECT_EQ(nextOf(changes, runner.io), std::optional<IPAddress>());
}

TEST_F(SocketsTest, ADroppedSocketsHelloLoopEndsAtOnce) {
    velmor::testing::SlowCancelledSleep pause;
    auto host = openHost([] { return loopback; });
    auto device = client(host->offer(), std::nullopt, pause.sleep());
    device->start();
    // Makes sure the hello loop is inside its pause before the socket is dropped; otherwise the
    // test could pass without ever interrupting one.
    ASSERT_TRUE(waitUntil([&] { return pause.started.load(); }));
    // No close() is called, so dropping the last owner must itself end the pause.
    device.reset();
    EXPECT_TRUE(waitUntil([&] { return pause.ended.load(); }));
}

}  // namespace
}  // namespace velmor::transport::videoflow
