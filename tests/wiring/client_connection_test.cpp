/*
 * Tests a client connection from handshake to close, and the calls that dial or pair in one step.
 * In the first part a ConnectionHarness plays the host: a test completes or breaks the handshake,
 * exchanges messages, advances the harness's time, and then checks the message streams, the close
 * reason and what the host received. The second part runs ClientConnection::dial and pair on a
 * real io_context with loopback sockets and checks which error comes out. Failures are compared as
 * ClientConnectionError values, so the exact reason matters and not just that something failed.
 */
#include "kit/wiring/client_connection.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_future.hpp>

#include "tests/wiring/client_connection_test_support.hpp"

namespace velmor::transport::wiring {
namespace {

using namespace std::chrono_literals;
using testing::featuresWithoutHevc;
using testing::ConnectionHarness;
using testing::RecordingGate;
using SessionKind = ClientSessionError::Kind;
using protocol::Message;

// Takes what is ready now and stops at the first empty answer, without waiting. It cannot tell an
// idle stream from a finished one, which is why tests check isFinished() separately.
template <class T>
std::vector<T> drainAll(support::EventStream<T> stream) {
    std::vector<T> out;
    while (auto item = stream.tryNext()) out.push_back(std::move(*item));
    return out;
}

// Built with the same values on each call, so a list sent by the host can be compared with a fresh
// one. shownID has to name a display in the list, here 1.
protocol::DisplayList oneDisplay() {
    protocol::ListedDisplay display;
    display.id = 1;
    display.isMain = true;
    display.widthPoints = 1440;
    display.heightPoints = 900;
    display.key = std::vector<std::uint8_t>(16, 3);
    display.name = "Main";
    protocol::DisplayList list;
    list.displays = {display};
    list.shownID = 1;
    return list;
}

TEST(ClientConnection, PairedHandshakeEstablishesAndPassesMessagesOn) {
    ConnectionHarness h;
    h.connect();
    EXPECT_EQ(h.established->deviceID, h.identity.deviceID());
    EXPECT_EQ(h.connection->state(), ClientSessionState::ready);
    EXPECT_EQ(h.connection->closeReason(), std::nullopt);

    h.host.send(Message(protocol::ClipboardText{"one"}));
    h.host.send(Message(protocol::SoundStatus{true, false}));
    const auto messages = drainAll(h.connection->messages());
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], Message(protocol::ClipboardText{"one"}));
    EXPECT_EQ(messages[1], Message(protocol::SoundStatus{true, false}));
}

TEST(ClientConnection, MoveTokensReachTheHookAndTheMessages) {
    ConnectionHarness h;
    std::vector<protocol::MoveToken> handed;
    auto configuration = h.configuration();
    configuration.onMoveToken = [&](const protocol::MoveToken& token) { handed.push_back(token); };
    h.connect(testing::featuresWithoutHevc, "Mac 1.0 +reach1", std::move(configuration));
    const auto token = protocol::MoveToken::random();
    h.host.send(Message(token));
    // A message after the token shows that handing it to the hook neither removes it from the
    // stream nor holds up what follows.
    h.host.send(Message(protocol::ClipboardText{"after"}));
    const auto messages = drainAll(h.connection->messages());
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], Message(token));
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0], token);
}

// Pairing goes hello, challenge, pair request, response. The connection counts as established once
// the host accepts, and the fingerprint it reports is the one from the payload.
TEST(ClientConnection, PairingHandshakeEstablishesWithThePayloadsHost) {
    ConnectionHarness h;
    h.make(h.configuration());
    PairingPayload payload;
    payload.token = std::vector<std::uint8_t>(16, 9);
    payload.hostFingerprint = h.fingerprint;
    payload.hostName = "Mac";
    payload.addresses = {IPAddress::loopback};
    payload.port = 4000;
    h.startConnect(ClientCredentials::pairing(payload, "Phone"));
    h.sendHello();
    h.sendChallenge();
    const auto requests = h.received<protocol::PairRequest>();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].deviceName, "Phone");
    // The accepting response carries the client's own device ID, so it is taken from the harness
    // identity rather than made up.
    const auto id = h.identity.deviceID().bytes();
    h.host.send(Message(protocol::PairResponse{protocol::PairResponse::Status::accepted,
                                               std::vector<std::uint8_t>(id.begin(), id.end())}));
    ASSERT_TRUE(h.established);
    EXPECT_EQ(h.established->hostFingerprint, h.fingerprint);
    EXPECT_EQ(h.connection->state(), ClientSessionState::ready);
}

TEST(ClientConnection, RefusingGateEndsTheConnectBeforeTheHello) {
    ConnectionHarness h;
    auto gate = std::make_shared<RecordingGate>();
    gate->answer = false;
    auto c = h.configuration();
    c.gate = gate;
    h.make(std::move(c));
    h.startConnect(h.paired());
    ASSERT_TRUE(h.failure);
    EXPECT_EQ(*h.failure, ClientConnectionError::session(SessionKind::disconnectedLocally));
    EXPECT_EQ(h.connection->closeReason(), h.failure);
    // The gate is asked before anything is sent, so a refusal leaves the host without even a
    // hello.
    EXPECT_TRUE(h.host.drain().empty());
    EXPECT_EQ(h.pair.client->closeReason(), TransportCloseReason::normal);
    EXPECT_EQ(gate->admitted, 1);
    // A refused admission granted nothing, so there is nothing to give back.
    EXPECT_EQ(gate->released, 0);
    // A failed connect must also finish the three streams, or a reader waiting on one of them
    // would not learn that the connection is over.
    EXPECT_TRUE(h.connection->messages().isFinished());
    EXPECT_TRUE(h.connection->frames().isFinished());
    EXPECT_TRUE(h.connection->sound().isFinished());
}

// What matters is whether the host may have accepted the proof. Before the proof, or after an
// explicit refusal, the grant is free and is released once. If time runs out or the transport goes
// after the proof, no verdict has arrived, so the grant stays held and the count is 0.
TEST(ClientConnection, FailedHandshakeReleasesTheGateOnlyWhenTheGrantIsFree) {
    struct Case {
        const char* name;
        bool sendChallenge;
        std::function<void(ConnectionHarness&)> fail;
        ClientConnectionError expected;
        int released;
    };
    const Case cases[] = {
        {"time-out after the proof", true, [](ConnectionHarness& h) { h.advance(11s); },
         ClientConnectionError::session(SessionKind::timeout), 0},
        {"refused after the proof", true,
         [](ConnectionHarness& h) { h.sendVerdict(protocol::AuthResult::Status::unknownClient); },
         ClientConnectionError::session(ClientSessionError::authenticationRefused(protocol::AuthResult::Status::unknownClient)),
         1},
        {"time-out before the proof", false, [](ConnectionHarness& h) { h.advance(11s); },
         ClientConnectionError::session(SessionKind::timeout), 1},
        {"transport gone after the proof", true, [](ConnectionHarness& h) {
             // Closes from the host's side, then lets the loop settle so that the client has
             // noticed before the checks run.
             h.loop.spawn(h.pair.host->close(TransportCloseReason::failure));
             h.loop.settle();
         },
         ClientConnectionError::session(SessionKind::connectionClosed), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionHarness h;
        auto gate = std::make_shared<RecordingGate>();
        auto config = h.configuration();
        config.gate = gate;
        h.make(std::move(config));
        h.startConnect(h.paired());
        h.sendHello();
        // The challenge is what draws the proof from the client; leaving it out stops the
        // handshake before that point.
        if (c.sendChallenge) h.sendChallenge();
        c.fail(h);
        ASSERT_TRUE(h.failure);
        EXPECT_EQ(*h.failure, c.expected) << h.failure->what();
        EXPECT_EQ(h.connection->closeReason(), h.failure);
        EXPECT_EQ(gate->released, c.released);
    }
}

// Displays and devices depend on flags in the codec set, the password mark and key characters on
// suffixes of the app version. Displays and devices are filtered on receipt, the others on
// sending. A display request the host cannot handle is dropped whole, whereas text and key events
// still go out with just the unsupported part removed.
TEST(ClientConnection, CapabilitiesTheHostLacksFilterWhatGoesBothWays) {
    const protocol::KeyEvent keyWithCharacter{12, true, {}, std::string("q")};
    const protocol::KeyEvent keyWithout{12, true, {}, std::nullopt};
    struct Case {
        const char* name;
        protocol::VideoCodecSet codecs;
        std::string appVersion;
        bool displaysPass;
        bool devicesPass;
        bool passwordKept;
        bool characterKept;
    };
    const protocol::VideoCodecSet bare = protocol::VideoCodecSet::h264;
    // The last two rows pair one flag with one suffix each, crosswise, so a filter wired to the
    // wrong capability would fail one of them.
    const Case cases[] = {
        {"everything", featuresWithoutHevc, "Mac 1.0 +keys1 +password1", true, true, true, true},
        {"nothing", bare, "Mac 1.0", false, false, false, false},
        {"displays only", bare | protocol::VideoCodecSet::multipleDisplays, "Mac 1.0 +keys1", true, false, false, true},
        {"devices only", bare | protocol::VideoCodecSet::severalDevices, "Mac 1.0 +password1", false, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionHarness h;
        h.connect(c.codecs, c.appVersion);

        h.host.send(Message(oneDisplay()));
        h.host.send(Message(protocol::DevicesConnected(2, protocol::DevicesConnected::Change::joined)));
        // Passes in each case, which shows that a filtered message is skipped without ending the
        // session or blocking later ones.
        h.host.send(Message(protocol::ClipboardText{"marker"}));
        const auto messages = drainAll(h.connection->messages());
        std::vector<Message> expected;
        if (c.displaysPass) expected.push_back(Message(oneDisplay()));
        if (c.devicesPass) expected.push_back(Message(protocol::DevicesConnected(2, protocol::DevicesConnected::Change::joined)));
        expected.push_back(Message(protocol::ClipboardText{"marker"}));
        EXPECT_EQ(messages, expected);

        h.send(Message(protocol::ShowDisplay{3}));
        h.send(Message(protocol::TextInput{"secret", true}));
        h.send(Message(keyWithCharacter));
        std::vector<Message> sent;
        for (auto& m : h.host.drain()) {
            // The connection sends pings of its own accord; they are left out so the rest can be
            // compared exactly and in order.
            if (!m.as<protocol::Ping>()) sent.push_back(std::move(m));
        }
        std::vector<Message> expectedSent;
        if (c.displaysPass) expectedSent.push_back(Message(protocol::ShowDisplay{3}));
        // The text itself is sent in each case; without the password suffix just its flag is
        // cleared to false.
        expectedSent.push_back(Message(protocol::TextInput{"secret", c.passwordKept}));
        expectedSent.push_back(Message(c.characterKept ? keyWithCharacter : keyWithout));
        EXPECT_EQ(sent, expectedSent);
    }
}

// A short interval does not shorten the time allowed for an answer: 500 ms still gives 1,000 ms,
// while 3,000 ms gives 3,000 ms.
TEST(ClientConnection, PingTimeOutIsTheIntervalButAtLeastOneSecond) {
    struct Case {
        std::chrono::milliseconds interval;
        std::chrono::milliseconds timeout;
    };
    for (const auto& c : {Case{500ms, 1000ms}, Case{1000ms, 1000ms}, Case{3000ms, 3000ms}}) {
        EXPECT_EQ(ClientConnection::pingTimeout(c.interval), c.timeout);
    }
}

TEST(ClientConnection, PingsFollowTheIntervalAndFeedLinkStats) {
    ConnectionHarness h;
    auto config = h.configuration();
    config.pingInterval = 500ms;
    h.connect(featuresWithoutHevc, "Mac 1.0 +keys1 +password1", config);
    // The first ping is already out, but the figures stay at their defaults until an answer
    // arrives.
    EXPECT_EQ(h.stats(), ClientLinkStats{});

    std::vector<protocol::Ping> pings;
    for (const auto& m : h.host.received) {
        if (const auto* p = m.as<protocol::Ping>()) pings.push_back(*p);
    }
    ASSERT_EQ(pings.size(), 1u);
    h.advance(40ms);
    // The host's clock runs 5 s ahead and took 10 ms to answer: a round trip of 30 ms.
    const auto hostNow = pings[0].sentAtMicros + 5'000'000 + 10'000;
    h.host.send(Message(protocol::Pong::replyingTo(pings[0], hostNow, hostNow + 10'000)));
    auto stats = h.stats();
    EXPECT_EQ(stats.roundTripSamples, 1);
    EXPECT_EQ(stats.roundTrip, std::optional<std::chrono::microseconds>(30ms));
    // By the host's clock the ping arrived 5,010,000 us after it was sent, and the answer left
    // 4,980,000 us ahead of its arrival by the client's clock. The mean is 4,995,000 us. It misses
    // the true 5 s by 5 ms because the legs took 10 ms and 20 ms, and half their difference goes
    // into the estimate.
    EXPECT_EQ(stats.clockOffsetMicros, 5'000'000 - 5'000);
    EXPECT_FALSE(stats.isVideoRunning);

    // The next ping leaves one interval after the answer.
    h.advance(499ms);
    EXPECT_TRUE(h.received<protocol::Ping>().empty());
    h.advance(1ms);
    pings = h.received<protocol::Ping>();
    ASSERT_EQ(pings.size(), 1u);
    // Host times equal to the ping's own are enough here, since just the number of samples is
    // checked.
    h.host.send(Message(protocol::Pong::replyingTo(pings[0], pings[0].sentAtMicros, pings[0].sentAtMicros)));
    EXPECT_EQ(h.stats().roundTripSamples, 2);
}

TEST(ClientConnection, UnreadMessagesOverflowEndTheSession) {
    ConnectionHarness h;
    auto config = h.configuration();
    config.session.maxBufferedMessages = 2;
    h.connect(featuresWithoutHevc, "Mac 1.0 +keys1 +password1", config);
    // With room for two, "a" and "b" are buffered, "c" overflows and ends the session, and "d"
    // comes too late. Nothing may be read in between, because a read would free a slot.
    for (const char* text : {"a", "b", "c", "d"}) h.host.send(Message(protocol::ClipboardText{text}));
    EXPECT_EQ(h.connection->closeReason(), ClientConnectionError::session(SessionKind::receiveBufferOverflow));
    // The host is told internalError, while the local close reason names the overflow itself.
    const auto farewells = h.received<protocol::Disconnect>();
    ASSERT_EQ(farewells.size(), 1u);
    EXPECT_EQ(farewells[0].reason, protocol::Disconnect::Reason::internalError);
    // What fitted is still delivered, then the stream ends.
    const auto messages = drainAll(h.connection->messages());
    EXPECT_EQ(messages, (std::vector<Message>{Message(protocol::ClipboardText{"a"}), Message(protocol::ClipboardText{"b"})}));
    EXPECT_TRUE(h.connection->messages().isFinished());
}

TEST(ClientConnection, DisconnectSaysGoodbyeOnceAndKeepsItsReason) {
    ConnectionHarness h;
    h.connect();
    h.disconnect();
    // The second call must change nothing: one farewell on the wire and the first close reason
    // kept.
    h.disconnect();
    const auto reason = ClientConnectionError::session(SessionKind::disconnectedLocally);
    EXPECT_EQ(h.connection->closeReason(), reason);
    const auto farewells = h.received<protocol::Disconnect>();
    ASSERT_EQ(farewells.size(), 1u);
    EXPECT_EQ(farewells[0].reason, protocol::Disconnect::Reason::userRequested);
    EXPECT_EQ(h.connection->state(), ClientSessionState::closed);
    EXPECT_TRUE(h.connection->messages().isFinished());
}

TEST(ClientConnection, HostLeavingEndsTheConnectionWithTheSessionsReason) {
    ConnectionHarness h;
    h.connect();
    // The host's reason has to survive into closeReason(), so a caller can tell a shutdown from a
    // lost connection. The frame stream ends along with the session.
    h.host.send(Message(protocol::Disconnect{protocol::Disconnect::Reason::hostShuttingDown, ""}));
    EXPECT_EQ(h.connection->closeReason(),
              ClientConnectionError::session(ClientSessionError::remoteDisconnected(protocol::Disconnect::Reason::hostShuttingDown)));
    EXPECT_TRUE(h.connection->frames().isFinished());
}

// ---- one-call dial and pair, on loopback -------------------------------------------------------------------

struct DialRunner {
    asio::io_context io;
    template <class T>
    T run(asio::awaitable<T> body) {
        auto future = asio::co_spawn(io, std::move(body), asio::use_future);
        // Must come before get(): this thread drives the context, so waiting on the future first
        // would block for good. It returns when no work is left, so a call that leaves a timer or
        // socket operation waiting would hold it here.
        io.run();
        // Rethrows an exception that left the coroutine, so an unexpected type surfaces in the
        // test.
        return future.get();
    }
};

// Turns a failed call into a value and a successful one into nullopt. Other exception types pass
// through. body is taken by value, so it lives in the coroutine frame for as long as its call is
// awaited.
asio::awaitable<std::optional<ClientConnectionError>> dialError(
    asio::any_io_executor ex, std::function<asio::awaitable<std::pair<std::shared_ptr<ClientConnection>, ClientEstablished>>()> body) {
    try {
        co_await body();
    } catch (const ClientConnectionError& e) {
        co_return e;
    }
    (void)ex;
    co_return std::nullopt;
}

TEST(ClientConnectionDial, RefusesAddressesAndPortsAndReportsUnreachableHosts) {
    using QKind = quic::QUICTransportError::Kind;
    // A loopback port nobody listens on.
    std::uint16_t closedPort = 0;
    {
        asio::io_context io;
        // Binding to port 0 lets the system choose a free port. The socket closes at the end of
        // this block, leaving a port number with no listener behind it.
        asio::ip::udp::socket probe(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
        closedPort = probe.local_endpoint().port();
    }
    const auto configuration = [] {
        ClientConnectionConfiguration c(
            ClientConfiguration("Phone 1.0", protocol::Capabilities{featuresWithoutHevc, 60}));
        // Keeps the cases short in which loopback does not answer, since they may have to wait for
        // this limit to pass.
        c.connector.timeout = 300ms;
        return c;
    };
    ClientIdentity identity;
    const auto fingerprint = *CertificateFingerprint::fromBytes(std::vector<std::uint8_t>(32, 1));
    const auto credentials = ClientCredentials::paired(identity.deviceID(), fingerprint);
    // The address list is left empty here; each pairing case works on a copy and fills in its own.
    PairingPayload payload;
    payload.token = std::vector<std::uint8_t>(16, 2);
    payload.hostFingerprint = fingerprint;
    payload.hostName = "Mac";
    payload.port = closedPort;

    struct Case {
        const char* name;
        std::function<asio::awaitable<std::pair<std::shared_ptr<ClientConnection>, ClientEstablished>>(asio::any_io_executor)> call;
        std::function<bool(const ClientConnectionError&)> expected;
    };
    const Case cases[] = {
        {"dial a public address",
         [&](asio::any_io_executor ex) {
             // The address is public and so not allowed, and the call fails with a session error
             // rather than a transport one.
             return ClientConnection::dial(ex, IPAddress::v4(0x08080808), 5000, credentials, identity, configuration());
         },
         [](const ClientConnectionError& e) { return e == ClientConnectionError::session(SessionKind::noAllowedAddress); }},
        {"dial port 0",
         [&](asio::any_io_executor ex) {
             return ClientConnection::dial(ex, IPAddress::loopback, 0, credentials, identity, configuration());
         },
         [](const ClientConnectionError& e) { return e == ClientConnectionError::transport(QKind::invalidEndpoint); }},
        {"dial a closed port",
         [&](asio::any_io_executor ex) {
             // Just the error kind is checked, which leaves open how the transport reports a port
             // without a listener.
             return ClientConnection::dial(ex, IPAddress::loopback, closedPort, credentials, identity, configuration());
         },
         [](const ClientConnectionError& e) { return e.kind() == ClientConnectionError::Kind::transport; }},
        {"pair without an allowed address",
         [&](asio::any_io_executor ex) {
             auto p = payload;
             p.addresses = {IPAddress::v4(0x08080808)};
             return ClientConnection::pair(ex, p, "Phone", identity, configuration());
         },
         [](const ClientConnectionError& e) { return e == ClientConnectionError::session(SessionKind::noAllowedAddress); }},
        {"pair whose only address refuses QUIC",
         [&](asio::any_io_executor ex) {
             auto p = payload;
             // The public address is passed over, so loopback is the one candidate left to try.
             // Its failure is reported as unreachable, with the transport error kept inside, where
             // a direct dial reports the transport error itself.
             p.addresses = {IPAddress::v4(0x08080808), IPAddress::loopback};
             return ClientConnection::pair(ex, p, "Phone", identity, configuration());
         },
         [](const ClientConnectionError& e) { return e.kind() == ClientConnectionError::Kind::unreachable && e.transportError(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DialRunner runner;
        auto ex = runner.io.get_executor();
        const auto error = runner.run(dialError(ex, [&] { return c.call(ex); }));
        // An empty result means the call connected, which none of these cases may do.
        ASSERT_TRUE(error);
        EXPECT_TRUE(c.expected(*error)) << error->what();
    }
}

}  // namespace
}  // namespace velmor::transport::wiring
