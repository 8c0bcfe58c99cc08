/*
 * Drives a client session from connect to its end over an in-memory link, with the test playing
 * the host message by message. make() builds a fresh link and session, connect() runs the
 * handshake in a coroutine that records its result in an Outcome, and the host then sends hello,
 * challenge and verdict, in that order, to reach the ready state. Changes to `configuration` must
 * come before make(), which hands it to the session. Time is moved by hand through the fake clock,
 * except for round-trip measurements and pinging, which wait on the real one. Many tests drain the
 * host first, so that later comparisons see only new messages.
 */
#include "kit/transport/session/client_session.hpp"

#include <deque>
#include <new>
#include <system_error>

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>

#include "tests/support/run_until.hpp"
#include "tests/transport/session/session_test_support.hpp"

namespace velmor::transport {
namespace {

using namespace std::chrono_literals;
using protocol::Disconnect;
using protocol::Message;
using protocol::MessageType;
using testing::FakeClock;
using testing::Loop;
using testing::RawPeer;
using testing::types;
using ErrorKind = ClientSessionError::Kind;

// Wider than what hostHello() offers, so an established session that reports HEVC and 60 cannot
// just be repeating the device's own values.
const protocol::Capabilities deviceCaps{
    protocol::VideoCodecSet::hevc | protocol::VideoCodecSet::h264 | protocol::VideoCodecSet::severalDevices, 120};

// Both kinds of credentials carry this fingerprint. The signed transcripts are made with it, and
// it comes back as hostFingerprint once the session is established.
CertificateFingerprint clientFingerprint() { return *CertificateFingerprint::fromBytes(std::vector<std::uint8_t>(32, 0xCD)); }

// The defaults make a hello the session accepts. Tests change one argument at a time to provoke a
// version, role or capability outcome.
Message hostHello(std::string appVersion = "Mac 3.1", std::uint16_t version = 1,
                  protocol::PeerRole role = protocol::PeerRole::host) {
    return Message(protocol::Hello{version, role, std::move(appVersion),
                                   protocol::Capabilities{protocol::VideoCodecSet::hevc, 60}});
}

// The farewell of an orderly end: a local disconnect, a cancelled caller or a handshake time-out.
// Breaches of the protocol use the one below, and tests compare the whole message.
Message leave() { return Message(Disconnect{Disconnect::Reason::userRequested, {}}); }
Message violationFarewell() { return Message(Disconnect{Disconnect::Reason::protocolViolation, {}}); }

// The device end of a link whose input channel, once broken, fails every send with the given exception.
class BreakableTransport final : public Transport {
public:
    // Only the input channel is wrapped. Control passes straight through, so the handshake still
    // works and a failure can be confined to messages sent as input.
    explicit BreakableTransport(std::shared_ptr<Transport> inner)
        : inner_(std::move(inner)), input_(std::make_shared<Input>(inner_->input())) {}
    std::shared_ptr<ByteChannel> control() const override { return inner_->control(); }
    std::shared_ptr<ByteChannel> input() const override { return input_; }
    std::optional<IPAddress> remoteAddress() const override { return inner_->remoteAddress(); }
    asio::awaitable<void> close(TransportCloseReason reason) override { co_await inner_->close(reason); }
    void breakInput(std::exception_ptr failure) { input_->failure = std::move(failure); }

private:
    struct Input final : ByteChannel {
        explicit Input(std::shared_ptr<ByteChannel> inner) : inner(std::move(inner)) {}
        asio::awaitable<void> send(std::vector<std::uint8_t> bytes) override {
            // Looked up on every send, so a failure set in the middle of a session hits the next
            // send. The exception reaches whoever awaits the send, and incoming() goes on working.
            if (failure) std::rethrow_exception(failure);
            co_await inner->send(std::move(bytes));
        }
        ByteStream incoming() const override { return inner->incoming(); }
        std::shared_ptr<ByteChannel> inner;
        std::exception_ptr failure;
    };
    std::shared_ptr<Transport> inner_;
    std::shared_ptr<Input> input_;
};

// Shared by the test and the coroutine that awaits connect(). `done` is set after either result,
// so a false value means that connect() has not returned yet.
struct Outcome {
    std::optional<ClientEstablished> established;
    std::optional<ClientSessionError> error;
    bool done = false;
};

// Owns everything a session needs, so that tests can rebuild link and session several times within
// one test while loop, clock and identity stay the same.
class ClientSessionTest : public ::testing::Test {
protected:
    ClientSessionTest() {
        configuration.sleep = clock.sleep();
        // Readings queued in `micros` are handed out first, one per call, and then the fake clock
        // takes over. A test can thus fix exactly what each successive reading returns, and also
        // notice an extra one.
        configuration.monotonicMicros = [this] {
            if (micros.empty()) return clock.micros();
            const auto v = micros.front();
            micros.pop_front();
            return v;
        };
    }

    void TearDown() override {
        // Ends a session the test left running, so that its coroutines finish while the loop still
        // exists. On a session that has already ended this changes nothing, because the first
        // reason stays.
        if (session_) loop.spawn(session_->finish(ClientSessionError(ErrorKind::disconnectedLocally)));
        loop.settle();
    }

    std::shared_ptr<ClientSession> make(std::optional<std::ptrdiff_t> chunk = std::nullopt) {
        // A session connects only once, so looping tests call make() for each case. The previous
        // session is ended and settled before its link and peer are replaced.
        if (session_) loop.spawn(session_->finish(ClientSessionError(ErrorKind::disconnectedLocally)));
        loop.settle();
        link = InMemoryTransport::makePair(IPAddress::v4(0x0A000005), IPAddress::v4(0x0A000001), chunk);
        host.emplace(RawPeer{loop, link.host});
        breakable = std::make_shared<BreakableTransport>(link.client);
        session_ = ClientSession::make(loop.io.get_executor(), breakable, identity, configuration);
        return session_;
    }

    std::shared_ptr<Outcome> connect(ClientCredentials credentials,
                                     std::shared_ptr<asio::cancellation_signal> cancel = nullptr) {
        auto out = std::make_shared<Outcome>();
        // The lambda captures nothing and takes its data as parameters, because the coroutine
        // keeps copies of parameters but not of captures. The lambda itself is gone after this
        // statement, while the coroutine may wait much longer.
        auto body = [](std::shared_ptr<ClientSession> s, ClientCredentials c,
                       std::shared_ptr<Outcome> o) -> asio::awaitable<void> {
            try {
                o->established = co_await s->connect(std::move(c));
            } catch (const ClientSessionError& e) {
                o->error = e;
            }
            o->done = true;
        }(session_, std::move(credentials), out);
        if (cancel) {
            asio::co_spawn(loop.io, std::move(body), asio::bind_cancellation_slot(cancel->slot(), asio::detached));
        } else {
            loop.spawn(std::move(body));
        }
        // On return the session has gone as far as it can without the host: normally the hello is
        // sent and it waits for the answer.
        loop.settle();
        return out;
    }

    ClientCredentials paired() const { return ClientCredentials::paired(identity.deviceID(), clientFingerprint()); }
    // The default address lies in a private range and passes the address policy. The token is
    // sixteen bytes of 4, which the pairing test expects back in the request.
    ClientCredentials pairing(std::string name = "Pad", std::vector<IPAddress> addresses = {IPAddress::v4(0x0A000001)}) {
        return ClientCredentials::pairing(
            PairingPayload{std::vector<std::uint8_t>(16, 4), clientFingerprint(), "Mac", std::move(addresses), 7000},
            std::move(name));
    }

    // Host hello and challenge; answers the device's proof.
    Message challengeAndProof(std::vector<std::uint8_t> nonce = std::vector<std::uint8_t>(32, 6)) {
        host->send(hostHello());
        host->send(Message(protocol::AuthChallenge{std::move(nonce)}));
        // The drain may also hold the device's hello, sent on connect, so the proof is the last
        // message. It is an AuthResponse or a PairRequest, depending on the credentials.
        const auto sent = host->drain();
        EXPECT_FALSE(sent.empty());
        return sent.empty() ? Message(protocol::Ping{}) : sent.back();
    }

    // Takes only what is already buffered and never waits. Calls share one buffer, so a second
    // drain returns just the messages that came after the first.
    std::vector<Message> drainMessages() {
        std::vector<Message> out;
        auto stream = session_->messages();
        while (auto m = stream.tryNext()) out.push_back(std::move(*m));
        return out;
    }

    // Members are destroyed in reverse order: `session_`, declared last, goes first, while the
    // loop, the clock and the queue its functions refer to still exist.
    Loop loop;
    FakeClock clock;
    std::deque<std::uint64_t> micros;
    ClientConfiguration configuration{"Pad 2.0", deviceCaps};
    ClientIdentity identity;
    InMemoryTransport::Pair link;
    std::shared_ptr<BreakableTransport> breakable;  // the session's end of `link`
    std::optional<RawPeer> host;
    // Cancellation signals live as long as the calls bound to them.
    std::vector<std::shared_ptr<asio::cancellation_signal>> signals;

private:
    std::shared_ptr<ClientSession> session_;
};

TEST_F(ClientSessionTest, AuthenticatesWithASignedProofAndDeliversWhatFollowsTheVerdict) {
    auto session = make();
    auto outcome = connect(paired());
    EXPECT_EQ(types(host->drain()), std::vector{MessageType::hello});
    EXPECT_EQ(session->state(), ClientSessionState::awaitingHello);
    const auto proof = challengeAndProof();
    const auto* response = proof.as<protocol::AuthResponse>();
    ASSERT_TRUE(response);
    const auto id = identity.deviceID().bytes();
    EXPECT_EQ(response->clientID, std::vector<std::uint8_t>(id.begin(), id.end()));
    // Rebuilt from the test's own values, including the challenge's 32 bytes of 6. The signature
    // verifies only if the device signed the same version, fingerprint, identifier and nonce.
    const auto transcript = AuthTranscript::make(1, clientFingerprint(), identity.deviceID(), std::vector<std::uint8_t>(32, 6));
    EXPECT_TRUE(transcript->isSigned(identity.publicKey(), response->signature));
    EXPECT_TRUE(session->hasSentProof());
    // Sending the proof is not enough: connect() stays pending until the host's verdict arrives.
    EXPECT_FALSE(outcome->done);

    // The verdict and a message after it in one chunk.
    auto bytes = Message(protocol::AuthResult{protocol::AuthResult::Status::accepted}).encodedFrame();
    const auto status = Message(protocol::SoundStatus{true, false}).encodedFrame();
    bytes.insert(bytes.end(), status.begin(), status.end());
    // One write carries two frames, so the sound status is read together with the verdict that
    // makes the session ready. It must be kept for messages(), neither lost nor judged as a
    // handshake message.
    host->sendBytes(protocol::Channel::control, bytes);
    ASSERT_TRUE(outcome->established);
    EXPECT_EQ(outcome->established->deviceID, identity.deviceID());
    EXPECT_EQ(outcome->established->hostFingerprint, clientFingerprint());
    EXPECT_EQ(outcome->established->capabilities, (protocol::Capabilities{protocol::VideoCodecSet::hevc, 60}));
    EXPECT_EQ(session->state(), ClientSessionState::ready);
    EXPECT_EQ(drainMessages(), std::vector{Message(protocol::SoundStatus{true, false})});
    // The input stream is read once ready.
    host->send(Message(protocol::CursorPosition{}));
    EXPECT_EQ(types(drainMessages()), std::vector{MessageType::cursorPosition});
}

TEST_F(ClientSessionTest, PairsWithATruncatedNameAndChecksTheGrantedIdentifier) {
    const std::string longName(200, 'n');
    auto session = make();
    auto outcome = connect(pairing(longName));
    const auto proof = challengeAndProof();
    const auto* request = proof.as<protocol::PairRequest>();
    ASSERT_TRUE(request);
    // The name is cut from 200 bytes to 128 before the request is signed and sent.
    EXPECT_EQ(request->deviceName, std::string(128, 'n'));
    EXPECT_EQ(request->token, std::vector<std::uint8_t>(16, 4));
    EXPECT_EQ(request->publicKey, identity.publicKey());
    EXPECT_TRUE(PairingTranscript::make(1, clientFingerprint(), request->token, request->publicKey)->isSigned(request->signature));

    // A granted identifier that belongs to another key is a violation.
    host->send(Message(protocol::PairResponse{protocol::PairResponse::Status::accepted, std::vector<std::uint8_t>(16, 1)}));
    // The status says accepted, yet connect() fails: the sixteen bytes of 1 are not the identifier
    // of this device's key, so the host's word alone does not establish the session.
    ASSERT_TRUE(outcome->error);
    EXPECT_EQ(*outcome->error, ClientSessionError(ErrorKind::protocolViolation));
    EXPECT_EQ(host->drain(), std::vector{violationFarewell()});
    EXPECT_EQ(link.client->closeReason(), TransportCloseReason::failure);
}

TEST_F(ClientSessionTest, NameCutNeverSplitsACharacter) {
    auto session = make();
    // 127 letters and a two-byte character make 129 bytes. A plain cut at 128 would keep the lone
    // first byte, which is invalid UTF-8, so the cut moves back to 127.
    const std::string name = std::string(127, 'a') + "\xC3\xA9";  // é's first byte is the 128th
    auto outcome = connect(pairing(name));
    const auto proof = challengeAndProof();
    EXPECT_EQ(proof.as<protocol::PairRequest>()->deviceName, std::string(127, 'a'));
}

TEST_F(ClientSessionTest, VerdictsEndTheHandshake) {
    struct Case {
        bool pairingCredentials;
        Message verdict;
        ClientSessionError error;
        std::vector<Message> farewell;
    };
    // The first two verdicts answer the credentials in kind and refuse them: the error carries the
    // status and no farewell is sent. The last two are of the wrong kind for the credentials, so
    // even "accepted" is a violation and gets a farewell.
    const std::vector<Case> cases{
        {true, Message(protocol::PairResponse{protocol::PairResponse::Status::declinedByOwner, std::vector<std::uint8_t>(16, 0)}),
         ClientSessionError::pairingRefused(protocol::PairResponse::Status::declinedByOwner), {}},
        {false, Message(protocol::AuthResult{protocol::AuthResult::Status::revoked}),
         ClientSessionError::authenticationRefused(protocol::AuthResult::Status::revoked), {}},
        {false, Message(protocol::PairResponse{protocol::PairResponse::Status::accepted, std::vector<std::uint8_t>(16, 0)}),
         ClientSessionError(ErrorKind::protocolViolation), {violationFarewell()}},
        {true, Message(protocol::AuthResult{protocol::AuthResult::Status::accepted}),
         ClientSessionError(ErrorKind::protocolViolation), {violationFarewell()}},
    };
    for (const auto& c : cases) {
        auto session = make();
        auto outcome = connect(c.pairingCredentials ? pairing() : paired());
        challengeAndProof();
        host->send(c.verdict);
        ASSERT_TRUE(outcome->error);
        EXPECT_EQ(*outcome->error, c.error);
        // The reason kept by the session must match the error thrown to the caller of connect().
        EXPECT_EQ(session->closeReason(), c.error);
        EXPECT_EQ(host->drain(), c.farewell);
        EXPECT_EQ(link.client->closeReason(), TransportCloseReason::failure);
    }
}

// A refusal can come from the host as a VersionReject or be reached by the device from the host's
// hello. Against the device's version 1, a hello with 0 means the host must update and one with 2
// means the client must, the same errors as the matching reject reasons.
TEST_F(ClientSessionTest, VersionRefusalsMapToTheirErrors) {
    using R = protocol::VersionReject::Reason;
    struct Case {
        Message fromHost;
        ErrorKind error;
    };
    for (const auto& c : std::vector<Case>{{Message(protocol::VersionReject{R::hostTooOld, 1}), ErrorKind::updateHostApp},
                                           {Message(protocol::VersionReject{R::clientTooOld, 1}), ErrorKind::updateClientApp},
                                           {Message(protocol::VersionReject{R::noCommonCodec, 1}), ErrorKind::noCommonCodec},
                                           {Message(protocol::VersionReject{R::invalidHello, 1}), ErrorKind::invalidPeer},
                                           {hostHello("Mac", 0), ErrorKind::updateHostApp},
                                           {hostHello("Mac", 2), ErrorKind::updateClientApp},
                                           {hostHello("Mac", 1, protocol::PeerRole::client), ErrorKind::invalidPeer}}) {
        auto session = make();
        auto outcome = connect(paired());
        host->drain();
        host->send(c.fromHost);
        ASSERT_TRUE(outcome->error);
        EXPECT_EQ(*outcome->error, ClientSessionError(c.error));
        EXPECT_TRUE(host->drain().empty());  // no farewell
    }
}

// Each message is well formed, but the session is still waiting for the host's hello. Even a
// challenge, the very next step, is refused when it comes first.
TEST_F(ClientSessionTest, OutOfTurnMessagesAreViolations) {
    for (const auto& wrong : {Message(protocol::AuthChallenge{std::vector<std::uint8_t>(32, 1)}),
                              Message(protocol::StatsReport{}), Message(protocol::SoundStatus{})}) {
        auto session = make();
        auto outcome = connect(paired());
        host->drain();
        host->send(wrong);
        ASSERT_TRUE(outcome->error);
        EXPECT_EQ(*outcome->error, ClientSessionError(ErrorKind::protocolViolation));
        EXPECT_EQ(host->drain(), std::vector{violationFarewell()});
    }
}

TEST_F(ClientSessionTest, PayloadWithoutAllowedAddressEndsBeforeAnythingIsSent) {
    auto session = make();
    // The only address is a public one, which the policy does not allow. The check comes before
    // the hello, so the host receives nothing at all, though the link is still closed.
    auto outcome = connect(pairing("Pad", {IPAddress::v4(0x08080808)}));
    ASSERT_TRUE(outcome->error);
    EXPECT_EQ(*outcome->error, ClientSessionError(ErrorKind::noAllowedAddress));
    EXPECT_EQ(session->closeReason(), ClientSessionError(ErrorKind::noAllowedAddress));
    EXPECT_TRUE(host->drain().empty());
    EXPECT_EQ(link.client->closeReason(), TransportCloseReason::failure);
}

// The refusal goes to the second caller alone; it must not end the session, or the first handshake
// would fail with it.
TEST_F(ClientSessionTest, SecondConnectIsRefusedAndLeavesTheFirstAlone) {
    auto session = make();
    auto first = connect(paired());
    auto second = connect(paired());
    ASSERT_TRUE(second->error);
    EXPECT_EQ(*second->error, ClientSessionError(ErrorKind::invalidState));
    EXPECT_FALSE(first->done);
    EXPECT_EQ(session->state(), ClientSessionState::awaitingHello);
}

TEST_F(ClientSessionTest, HostPingIsAnsweredWithEqualReceiveAndSendTimes) {
    auto session = make();
    // A single reading is queued, before connect(). The pong shows 777 twice only if the handshake
    // took no reading and the answer took just one; a second would come from the fake clock.
    micros = {777};
    connect(paired());
    host->drain();
    host->send(Message(protocol::Ping{5, 11}));
    EXPECT_EQ(host->drain(), std::vector{Message(protocol::Pong{5, 11, 777, 777})});
}

TEST_F(ClientSessionTest, RoundTripAndOffsetFollowThePongTimes) {
    struct Case {
        std::uint64_t now;
        std::uint64_t roundTrip;
        std::int64_t offset;
    };
    // The ping leaves at 100 and the host reports 5000 and 5300. At 900 the round trip is 800
    // elapsed minus 300 held by the host, so 500, and the offset is (4900 + 4400) / 2 = 4650. At
    // 300 the difference would be 200 - 300 = -100, which is held at 0, while the offset is (4900
    // + 5000) / 2 = 4950.
    for (const auto& c : {Case{900, 500, 4650}, Case{300, 0, 4950}}) {
        auto session = make();
        connect(paired());
        host->send(hostHello());
        host->drain();
        // Queued after the hello exchange: the first reading stamps the ping, the second the
        // matching pong.
        micros = {100, c.now};
        std::optional<protocol::ClockEstimate> estimate;
        loop.spawn([](std::shared_ptr<ClientSession> s, std::optional<protocol::ClockEstimate>* out) -> asio::awaitable<void> {
            *out = co_await s->measureRoundTrip(std::chrono::seconds(5));
        }(session, &estimate));
        loop.settle();
        const auto pings = host->drain();
        ASSERT_EQ(types(pings), std::vector{MessageType::ping});
        const auto* ping = pings.front().as<protocol::Ping>();
        EXPECT_EQ(ping->sentAtMicros, 100u);
        // A pong for a sequence nobody waits for changes nothing.
        host->send(Message(protocol::Pong{ping->sequence + 1, 100, 5000, 5300}));
        // The stray pong must also leave the second queued reading unused, or the numbers checked
        // below would not come out.
        EXPECT_EQ(session->link().sampleCount(), 0);
        host->send(Message(protocol::Pong{ping->sequence, 100, 5000, 5300}));
        ASSERT_TRUE(estimate);
        EXPECT_EQ(estimate->roundTripMicros, c.roundTrip);
        EXPECT_EQ(estimate->offsetMicros, c.offset);
        EXPECT_EQ(session->link().sampleCount(), 1);
        EXPECT_EQ(session->link().latest(), estimate);
    }
}

// Pinging measures the link again every interval, each ping with a new sequence, for as long as the session
// lasts; the interval runs on the real clock, so the test waits for the measurements, not for a time.
TEST_F(ClientSessionTest, PingingMeasuresTheLinkEveryInterval) {
    auto session = make();
    connect(paired());
    host->send(hostHello());
    host->drain();
    loop.spawn(session->startPinging(5ms));
    std::vector<std::uint64_t> sequences;
    // An upper bound for a slow machine, not an expected duration; the loop normally ends at the
    // third sample.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (session->link().sampleCount() < 3 && std::chrono::steady_clock::now() < deadline) {
        // The context counts as stopped whenever it runs out of work, and a stopped one would
        // return at once without running handlers.
        loop.io.restart();
        loop.io.run_one_for(5ms);
        for (const auto& message : host->drain()) {
            if (const auto* ping = message.as<protocol::Ping>()) {
                sequences.push_back(ping->sequence);
                // The answer repeats the ping's own sequence, without which the session would not
                // match it and no sample would be added.
                host->send(Message(protocol::Pong{ping->sequence, ping->sentAtMicros, 5000, 5300}));
            }
        }
    }
    EXPECT_GE(session->link().sampleCount(), 3);
    ASSERT_GE(sequences.size(), 3u);
    for (std::size_t i = 1; i < sequences.size(); ++i) EXPECT_GT(sequences[i], sequences[i - 1]);
    // Ends the repeated pinging together with the session before the test is torn down.
    loop.spawn(session->disconnect());
    loop.settle();
}

TEST_F(ClientSessionTest, MeasurementFailsByStateTimeOutAndSessionEnd) {
    auto session = make();
    // Starts a measurement and returns at once with a shared slot for its error. The slot is
    // shared because the coroutine may fill it long after this call has returned, as two of the
    // cases below need.
    auto measure = [&](std::chrono::nanoseconds timeout) {
        auto error = std::make_shared<std::optional<ClientSessionError>>();
        loop.spawn([](std::shared_ptr<ClientSession> s, std::chrono::nanoseconds t,
                      std::shared_ptr<std::optional<ClientSessionError>> out) -> asio::awaitable<void> {
            try {
                co_await s->measureRoundTrip(t);
            } catch (const ClientSessionError& e) {
                *out = e;
            }
        }(session, timeout, error));
        loop.settle();
        return error;
    };
    // Before connect() there is no one to ping, so the call fails without waiting.
    EXPECT_EQ(*measure(1s), ClientSessionError(ErrorKind::invalidState));
    connect(paired());
    // The measurement's own time-out runs on the real clock: a millisecond is enough to see it.
    auto timedOut = measure(1ms);
    ASSERT_TRUE(velmor::testing::runUntil(loop.io, [&] { return timedOut->has_value(); }, 10s, 10ms));
    EXPECT_EQ(*timedOut, ClientSessionError(ErrorKind::timeout));
    // With an hour to wait, only the end of the session can finish this measurement, and it fails
    // with the session's own reason rather than a time-out.
    auto pending = measure(1h);
    loop.spawn(session->disconnect());
    loop.settle();
    EXPECT_EQ(*pending, ClientSessionError(ErrorKind::disconnectedLocally));
}

TEST_F(ClientSessionTest, ReachMessagesNeedTheHostsReachCapability) {
    for (const bool capable : {false, true}) {
        auto session = make();
        auto outcome = connect(paired());
        // The capability is read from the app version text in the host's hello, so the two runs
        // differ only in the "+reach1" suffix.
        host->send(hostHello(capable ? "Mac 3.1 +reach1" : "Mac 3.1"));
        host->send(Message(protocol::AuthChallenge{std::vector<std::uint8_t>(32, 6)}));
        host->send(Message(protocol::AuthResult{protocol::AuthResult::Status::accepted}));
        ASSERT_TRUE(outcome->established);
        // Clears the hello and the proof, so that the farewell is the only message left to
        // compare.
        host->drain();
        host->send(Message(protocol::ReachKey::random()));
        if (capable) {
            EXPECT_EQ(types(drainMessages()), std::vector{MessageType::reachKey});
            EXPECT_EQ(session->state(), ClientSessionState::ready);
        } else {
            // Being ready does not help: from a host that did not announce the capability, the
            // same message ends the session.
            EXPECT_EQ(session->closeReason(), ClientSessionError(ErrorKind::protocolViolation));
            EXPECT_EQ(host->drain(), std::vector{violationFarewell()});
        }
    }
}

TEST_F(ClientSessionTest, FullMessageBufferEndsTheSessionAndKeepsWhatWasBuffered) {
    configuration.maxBufferedMessages = 2;
    auto session = make();
    auto outcome = connect(paired());
    challengeAndProof();
    host->send(Message(protocol::AuthResult{protocol::AuthResult::Status::accepted}));
    // Nobody reads messages() here, so two statuses fill the buffer and the third finds no room.
    for (int i = 0; i < 3; ++i) host->send(Message(protocol::SoundStatus{i == 0, false}));
    EXPECT_EQ(session->closeReason(), ClientSessionError(ErrorKind::receiveBufferOverflow));
    // The farewell names an internal error, not a violation, since the host did nothing wrong. The
    // two messages buffered earlier can still be read after the end.
    EXPECT_EQ(host->drain(), std::vector{Message(Disconnect{Disconnect::Reason::internalError, {}})});
    EXPECT_EQ(drainMessages().size(), 2u);
}

TEST_F(ClientSessionTest, SendChecksStateTypeAndDirection) {
    auto session = make();
    // Returns the kind of error the send threw, or nothing if it went through. The settle inside
    // runs the send to its end before the result is read.
    auto attempt = [&](Message m) {
        auto error = std::make_shared<std::optional<SessionError::Kind>>();
        loop.spawn([](std::shared_ptr<ClientSession> s, Message msg,
                      std::shared_ptr<std::optional<SessionError::Kind>> out) -> asio::awaitable<void> {
            try {
                co_await s->send(std::move(msg));
            } catch (const SessionError& e) {
                *out = e.kind();
            }
        }(session, std::move(m), error));
        loop.settle();
        return *error;
    };
    EXPECT_EQ(attempt(Message(protocol::PointerMove{})), SessionError::Kind::notReady);
    auto outcome = connect(paired());
    challengeAndProof();
    host->send(Message(protocol::AuthResult{protocol::AuthResult::Status::accepted}));
    ASSERT_TRUE(outcome->established);
    // Once ready, two checks remain: a hello belongs to the session's own handshake, and a display
    // list travels only from host to device. A pointer move passes both and is the only message
    // the host sees.
    EXPECT_EQ(attempt(hostHello()), SessionError::Kind::reservedMessage);
    EXPECT_EQ(attempt(Message(protocol::DisplayList{})), SessionError::Kind::wrongDirection);
    EXPECT_EQ(attempt(Message(protocol::PointerMove{1, 2})), std::nullopt);
    EXPECT_EQ(host->drain(), std::vector{Message(protocol::PointerMove{1, 2})});
}

// A send the link cannot take is a transport failure; an exception that says nothing about the link (out of
// memory) reaches the caller as it is.
TEST_F(ClientSessionTest, SendFailsAsTheTransportOnlyWhenTheLinkFailed) {
    struct Case {
        const char* name;
        std::exception_ptr failure;
        bool isTransportFailure;
    };
    const Case cases[] = {
        {"closed channel", std::make_exception_ptr(TransportError()), true},
        {"system error", std::make_exception_ptr(std::system_error(ECONNRESET, std::generic_category())), true},
        {"out of memory", std::make_exception_ptr(std::bad_alloc()), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = make();
        auto outcome = connect(paired());
        challengeAndProof();
        host->send(Message(protocol::AuthResult{protocol::AuthResult::Status::accepted}));
        ASSERT_TRUE(outcome->established);
        // Broken only after the handshake, and only for input, the channel a pointer move is sent
        // on.
        breakable->breakInput(c.failure);

        // Separate fields show which type of exception arrived, so a memory failure wrapped as a
        // transport failure would be noticed.
        struct Caught {
            std::optional<SessionError::Kind> sessionError;
            bool outOfMemory = false;
        };
        auto caught = std::make_shared<Caught>();
        loop.spawn([](std::shared_ptr<ClientSession> s, std::shared_ptr<Caught> out) -> asio::awaitable<void> {
            try {
                co_await s->send(Message(protocol::PointerMove{1, 2}));
            } catch (const SessionError& e) {
                out->sessionError = e.kind();
            } catch (const std::bad_alloc&) {
                out->outOfMemory = true;
            }
        }(session, caught));
        loop.settle();
        if (c.isTransportFailure) {
            EXPECT_EQ(caught->sessionError, SessionError::Kind::transportFailed);
            EXPECT_FALSE(caught->outOfMemory);
        } else {
            EXPECT_EQ(caught->sessionError, std::nullopt);
            EXPECT_TRUE(caught->outOfMemory);
        }
        // No farewell either: a failed send is reported to its caller, and the host hears nothing
        // of it.
        EXPECT_TRUE(host->drain().empty());
    }
}

TEST_F(ClientSessionTest, FinishTwiceSendsOneFarewellAndClosesOnce) {
    auto session = make();
    connect(paired());
    host->drain();
    loop.spawn(session->finish(ClientSessionError(ErrorKind::timeout), leave()));
    // Spawned before the first finish has been settled, so the two overlap. The first one decides
    // both the reason and the farewell, and the second adds nothing.
    loop.spawn(session->finish(ClientSessionError(ErrorKind::protocolViolation), violationFarewell()));
    loop.settle();
    EXPECT_EQ(host->drain(), std::vector{leave()});
    EXPECT_EQ(session->closeReason(), ClientSessionError(ErrorKind::timeout));
    // No coroutine of the session is left running once it has finished.
    EXPECT_EQ(session->trackedTaskCount(), 0u);
}

TEST_F(ClientSessionTest, LinkEndsDuringTheHandshakeAndInputEndAfterReady) {
    auto session = make();
    auto outcome = connect(paired());
    // The whole link closes before any verdict, so the waiting connect() fails instead of hanging
    // until the time-out.
    loop.spawn(link.host->close(TransportCloseReason::normal));
    loop.settle();
    ASSERT_TRUE(outcome->error);
    EXPECT_EQ(*outcome->error, ClientSessionError(ErrorKind::connectionClosed));

    session = make();
    outcome = connect(paired());
    challengeAndProof();
    host->send(Message(protocol::AuthResult{protocol::AuthResult::Status::accepted}));
    // Here only the input stream ends, and after the verdict. Control is still open, so the
    // session stays ready.
    link.client->input()->incoming().finish();
    loop.settle();
    EXPECT_EQ(session->state(), ClientSessionState::ready);
}

TEST_F(ClientSessionTest, DisconnectDuringTheHandshakeLeavesWithTheFarewell) {
    auto session = make();
    auto outcome = connect(paired());
    host->drain();
    loop.spawn(session->disconnect());
    loop.settle();
    ASSERT_TRUE(outcome->error);
    EXPECT_EQ(*outcome->error, ClientSessionError(ErrorKind::disconnectedLocally));
    EXPECT_EQ(host->drain(), std::vector{leave()});
    // Leaving on request closes the link as normal, unlike refusals and violations, which close it
    // as a failure.
    EXPECT_EQ(link.client->closeReason(), TransportCloseReason::normal);
}

TEST_F(ClientSessionTest, HandshakeTimeOutLeavesWithTheFarewell) {
    auto session = make();
    auto outcome = connect(paired());
    host->drain();
    // Moves the fake clock by exactly the limit; the host has sent nothing, so the time-out is all
    // that can end the handshake.
    clock.advance(configuration.handshakeTimeout);
    loop.settle();
    ASSERT_TRUE(outcome->error);
    EXPECT_EQ(*outcome->error, ClientSessionError(ErrorKind::timeout));
    EXPECT_EQ(host->drain(), std::vector{leave()});
}

TEST_F(ClientSessionTest, WaitingForTheOwnerSendsKeepalivesUntilTheLongTimeOut) {
    configuration = configuration.waitingForOwner();
    auto session = make();
    auto outcome = connect(pairing());
    challengeAndProof();
    // Nine seconds stay just short of the ten-second keepalive interval, so no ping may be sent
    // yet.
    clock.advance(9s);
    loop.settle();
    EXPECT_TRUE(host->drain().empty());
    clock.advance(1s);
    loop.settle();
    EXPECT_EQ(types(host->drain()), std::vector{MessageType::ping});
    // One interval at a time, settling after each, so the session can begin its next sleep before
    // time moves on. The first ping at 10 s and six more up to 70 s make seven.
    for (int i = 0; i < 6; ++i) {
        clock.advance(10s);
        loop.settle();
    }
    EXPECT_EQ(session->keepalivesSent(), 7u);
    EXPECT_FALSE(outcome->done);
    clock.advance(5s);  // 75 s after connect
    loop.settle();
    ASSERT_TRUE(outcome->error);
    EXPECT_EQ(*outcome->error, ClientSessionError(ErrorKind::timeout));
    // The last keepalive pings are still undrained, so only the final message is compared.
    EXPECT_EQ(host->drain().back(), leave());
}

TEST_F(ClientSessionTest, CancelledCallerLeavesWhileAwaitingTheVerdict) {
    configuration = configuration.waitingForOwner();
    // After the farewell the link stays open for a while. The session ends when the host closes
    // its side or, failing that, when the grace period runs out; both ways give the same error and
    // a normal close.
    for (const bool hostCloses : {true, false}) {
        auto session = make();
        auto cancel = signals.emplace_back(std::make_shared<asio::cancellation_signal>());
        auto outcome = connect(pairing(), cancel);
        challengeAndProof();
        cancel->emit(asio::cancellation_type::terminal);
        loop.settle();
        EXPECT_EQ(host->drain(), std::vector{leave()});  // at once
        // The cancelled call has not returned yet: it waits for the host's close or the end of the
        // grace period.
        EXPECT_FALSE(outcome->done);
        if (hostCloses) {
            loop.spawn(link.host->close(TransportCloseReason::normal));
            loop.settle();
        } else {
            clock.advance(ClientConfiguration::ownerWaitCancelGrace);
            loop.settle();
        }
        ASSERT_TRUE(outcome->error);
        EXPECT_EQ(*outcome->error, ClientSessionError(ErrorKind::disconnectedLocally));
        EXPECT_EQ(link.client->closeReason(), TransportCloseReason::normal);
    }
}

TEST_F(ClientSessionTest, CancelledCallerBeforeTheVerdict) {
    for (const bool closes : {true, false}) {
        // Set before make(), which passes the configuration on. No grace period is configured
        // here, so the closing case ends without the clock being moved.
        configuration.cancelClosesHandshake = closes;
        auto session = make();
        auto cancel = signals.emplace_back(std::make_shared<asio::cancellation_signal>());
        auto outcome = connect(paired(), cancel);
        host->drain();
        cancel->emit(asio::cancellation_type::terminal);
        loop.settle();
        if (closes) {
            ASSERT_TRUE(outcome->error);
            EXPECT_EQ(*outcome->error, ClientSessionError(ErrorKind::disconnectedLocally));
            EXPECT_EQ(host->drain(), std::vector{leave()});
        } else {
            // With the setting off, cancelling has no effect on the handshake: the call stays
            // pending and the session goes on waiting for the host's hello.
            EXPECT_FALSE(outcome->done);
            EXPECT_EQ(session->state(), ClientSessionState::awaitingHello);
        }
    }
}

}  // namespace
}  // namespace velmor::transport
