/*
 * Runs whole host sessions over an in-memory transport, from admission through authentication or
 * pairing to the closing event. HostSessionTest owns the loop, the clocks, the stores and one
 * shared authority. open() starts a session on a new link, the test then plays the device through
 * RawPeer, and the outcome is read from the collected events, the messages the host sent and the
 * close reason of the transport. Coroutines run when the loop is settled, so results are read
 * after that. Limits and configuration must be set before open(), which hands them on.
 */
#include "kit/transport/session/host_session.hpp"

#include <gtest/gtest.h>

#include "kit/transport/admission/host_authority.hpp"
#include "kit/transport/trust/paired_device_store.hpp"
#include "kit/transport/pairing/pairing_token_store.hpp"
#include "tests/transport/session/session_test_support.hpp"

namespace velmor::transport {
namespace {

using namespace std::chrono_literals;
using protocol::Disconnect;
using protocol::Message;
using protocol::MessageType;
using testing::Collected;
using testing::FakeClock;
using testing::FakeHostReach;
using testing::FakePairingWindow;
using testing::kinds;
using testing::Loop;
using testing::RawPeer;
using testing::types;
using EventKind = ConnectionEvent::Kind;
using StateKind = HostSession::State::Kind;

// Differs from soloCaps just by severalDevices. The limit tests depend on it: with three sharing
// sessions live, a sharing newcomer is told tooManyDevices and a solo one hostBusy.
const protocol::Capabilities sharingCaps{
    protocol::VideoCodecSet::hevc | protocol::VideoCodecSet::h264 | protocol::VideoCodecSet::severalDevices, 60};
const protocol::Capabilities soloCaps{protocol::VideoCodecSet::hevc | protocol::VideoCodecSet::h264, 60};

// Goes into the host's configuration and into every transcript the tests sign. Should the two
// differ, no signature would verify. The dereference relies on 32 bytes being an accepted length.
CertificateFingerprint hostFingerprint() {
    return *CertificateFingerprint::fromBytes(std::vector<std::uint8_t>(32, 0xAB));
}

// The defaults make a hello that the host accepts. Tests change the version to 2 to be refused as
// incompatible, and use the text of appVersion to announce reach support with "+reach1".
Message deviceHello(protocol::Capabilities caps = sharingCaps, std::string appVersion = "Pad 2.0",
                    std::uint16_t version = 1) {
    return Message(protocol::Hello{version, protocol::PeerRole::client, std::move(appVersion), caps});
}

Message disconnectMessage(Disconnect::Reason reason) { return Message(Disconnect{reason, {}}); }

// Keeps the order and returns copies, so it can be given the temporary result of drain(). It lets
// a test pick out one type when the host's hello or other replies are in the same batch.
std::vector<Message> ofType(const std::vector<Message>& messages, MessageType type) {
    std::vector<Message> out;
    for (const auto& m : messages) {
        if (m.type() == type) out.push_back(m);
    }
    return out;
}

class HostSessionTest : public ::testing::Test {
protected:
    // Both ends of one connection: the session on the host end and a hand-driven device on the
    // client end. Tests that need their own transport or authority build one by hand, so that
    // authenticate() and pair() work on it too.
    struct Link {
        InMemoryTransport::Pair pair;
        std::shared_ptr<HostSession> session;
        RawPeer device;
        std::shared_ptr<Collected<ConnectionEvent>> events;

        std::vector<ConnectionEvent> rejections() const {
            std::vector<ConnectionEvent> out;
            for (const auto& e : events->items) {
                if (e.kind() == EventKind::rejected) out.push_back(e);
            }
            return out;
        }
        std::optional<SessionCloseReason> closedWith() const {
            // Looks at the last event alone. An event emitted after closed would make this empty,
            // so comparing the reason also checks that closed came last.
            if (events->items.empty() || events->items.back().kind() != EventKind::closed) return std::nullopt;
            return events->items.back().closeReason();
        }
    };

    HostSessionTest() {
        // Time-outs and pong times follow the fake clock, while token expiry and pairing dates
        // follow wall. Advancing one leaves the other where it was, so a test can let a handshake
        // time out without expiring a token.
        configuration.sleep = clock.sleep();
        configuration.monotonicMicros = [this] { return clock.micros(); };
        configuration.now = [this] { return wall; };
    }

    // Built on first use, so a test can still change limits at its start. Later calls return the
    // same object, which is what makes the sessions of one test compete for the same places and
    // replace each other.
    std::shared_ptr<HostAuthority> authority() {
        if (!authority_) {
            authority_ = std::make_shared<HostAuthority>(loop.io.get_executor(), store, tokens, limits, [this] {
                // Reads the fake clock at each call and adds an hour, so advancing the clock also
                // ages the handshakes that the authority knows; the eviction test depends on this.
                return support::ContinuousClock::time_point(clock.now + std::chrono::hours(1));
            });
        }
        return authority_;
    }

    // The address is the one the host sees for its peer, and an empty one stands for a peer
    // without any. On return the loop has settled, so the session has either been admitted and
    // said hello or has already been refused.
    std::unique_ptr<Link> open(std::optional<IPAddress> address = IPAddress::v4(0x0A000005),
                               std::optional<std::ptrdiff_t> chunk = std::nullopt,
                               std::optional<TypedPairingGate> gate = std::nullopt) {
        auto pair = InMemoryTransport::makePair(address, std::nullopt, chunk);
        auto session = HostSession::make(loop.io.get_executor(), pair.host, authority(), configuration);
        // The events field is filled two lines below, since collecting needs the session that this
        // link already holds.
        auto link = std::unique_ptr<Link>(new Link{pair, session, RawPeer{loop, pair.client}, nullptr});
        // Kept so that TearDown can close the link even when the test has dropped it.
        opened_.push_back(pair.client);
        link->events = testing::collect(loop, session->events());
        // The gate is set and the events are being collected before start() is spawned, so the
        // session has both from its first step on.
        if (gate) loop.spawn(session->usePairingGate(*gate));
        loop.spawn(session->start());
        loop.settle();
        return link;
    }

    void storeDevice(const ClientIdentity& identity, std::string name = "Pad") {
        // Settled before returning, so a handshake begun right afterwards finds the device in the
        // store.
        loop.spawn(store->add(PairedDevice{identity.deviceID(), std::move(name), identity.publicKey(), wall}));
        loop.settle();
    }

    // Hello, challenge and a signed authentication response; answers what the host sent.
    std::vector<Message> authenticate(Link& link, const ClientIdentity& identity,
                                      protocol::Capabilities caps = sharingCaps, std::string appVersion = "Pad 2.0") {
        link.device.send(deviceHello(caps, std::move(appVersion)));
        // The host's own hello may be in the same batch because open() does not drain it, so the
        // challenge is picked out by type.
        const auto challenges = ofType(link.device.drain(), MessageType::authChallenge);
        // A session that did not challenge, for example one refused at admission, gives an empty
        // answer instead of a read past the end.
        if (challenges.empty()) return {};
        // Covers the version, the host's fingerprint, the claimed device and the nonce of this
        // session, so a response signed for one session does not fit another.
        const auto transcript = AuthTranscript::make(1, hostFingerprint(), identity.deviceID(),
                                                     challenges.front().as<protocol::AuthChallenge>()->nonce);
        const auto id = identity.deviceID().bytes();
        link.device.send(Message(protocol::AuthResponse{std::vector<std::uint8_t>(id.begin(), id.end()),
                                                        identity.signature(*transcript)}));
        return link.device.drain();
    }

    // The signature covers the version, the fingerprint, the token and the key, but not the name,
    // which is no input of the transcript.
    static Message pairRequest(const ClientIdentity& identity, std::vector<std::uint8_t> token,
                               std::string name = "Pad") {
        const auto transcript = PairingTranscript::make(1, hostFingerprint(), token, identity.publicKey());
        return Message(protocol::PairRequest{token, identity.publicKey(), std::move(name), identity.signature(*transcript)});
    }

    std::vector<Message> pair(Link& link, const ClientIdentity& identity, std::vector<std::uint8_t> token,
                              std::string name = "Pad", protocol::Capabilities caps = sharingCaps) {
        link.device.send(deviceHello(caps));
        // Throws away the hello and the challenge, so that the returned list holds just what the
        // pair request brought about. Tests compare that list whole.
        link.device.drain();
        link.device.send(pairRequest(identity, std::move(token), std::move(name)));
        return link.device.drain();
    }

    // Declared first and so destroyed last, after the authority, which holds its executor, and
    // after the transports.
    Loop loop;
    FakeClock clock;
    // A fixed starting time that stands still unless a test moves it, so the pairing date can be
    // compared exactly.
    std::chrono::system_clock::time_point wall{std::chrono::seconds(1'800'000'000)};
    std::shared_ptr<InMemoryPairedDeviceStore> store = std::make_shared<InMemoryPairedDeviceStore>();
    // Tokens last 300 seconds. Both clocks given to the store read wall, so moving wall by 301
    // seconds expires a token by either of them.
    std::shared_ptr<PairingTokenStore> tokens =
        std::make_shared<PairingTokenStore>(std::chrono::seconds(300), [this] { return wall; }, [this] {
            // Elapsed time moves with this test's wall clock.
            return support::ContinuousClock::time_point(wall.time_since_epoch());
        });
    // Passed on when authority() first runs, so a test has to change it before its first open().
    HostAuthority::Limits limits;
    HostConfiguration configuration{"Mac 3.1", sharingCaps, hostFingerprint()};

    // Every link ends, so that every session concludes and nothing is left waiting.
    void TearDown() override {
        for (const auto& t : opened_) loop.spawn(t->close(TransportCloseReason::normal));
        loop.settle();
    }

private:
    std::shared_ptr<HostAuthority> authority_;
    std::vector<std::shared_ptr<InMemoryTransport>> opened_;
};

TEST_F(HostSessionTest, PeerWithoutAllowedAddressIsRefusedWithoutAFarewell) {
    // Two ways to fail admission: no address at all, and a public one. The address that open()
    // uses by default lies in a private range.
    for (const auto& address : std::vector<std::optional<IPAddress>>{std::nullopt, IPAddress::v4(0x08080808)}) {
        auto link = open(address);
        EXPECT_EQ(kinds(link->events->items), (std::vector{EventKind::rejected, EventKind::closed}));
        EXPECT_EQ(link->closedWith(), SessionCloseReason::rejected(RejectionReason::Kind::addressNotAllowed));
        EXPECT_TRUE(link->events->ended);
        // Not even the hello goes out: the address is judged before the session says anything, so
        // a refused peer learns nothing but that the link closed.
        EXPECT_TRUE(link->device.drain().empty());
        EXPECT_EQ(link->pair.host->closeReason(), TransportCloseReason::addressRejected);
        // A second start on a used session does nothing.
        loop.spawn(link->session->start());
        loop.settle();
        EXPECT_EQ(link->events->items.size(), 2u);
    }
}

TEST_F(HostSessionTest, AdmittedSessionSaysHelloAndChallengesAfterTheDevicesHello) {
    auto link = open();
    // Connected is reported at admission, before the device has sent a byte.
    EXPECT_EQ(kinds(link->events->items), std::vector{EventKind::connected});
    EXPECT_EQ(link->events->items.front().address(), IPAddress::v4(0x0A000005));
    const auto first = link->device.drain();
    // The host speaks first, yet the challenge is held back until the device's hello has been
    // accepted, hence two separate drains.
    ASSERT_EQ(types(first), std::vector{MessageType::hello});
    EXPECT_EQ(first.front().as<protocol::Hello>()->role, protocol::PeerRole::host);
    EXPECT_EQ(link->session->state().kind, StateKind::awaitingHello);

    link->device.send(deviceHello());
    const auto second = link->device.drain();
    ASSERT_EQ(types(second), std::vector{MessageType::authChallenge});
    EXPECT_EQ(second.front().as<protocol::AuthChallenge>()->nonce.size(), 32u);
    EXPECT_EQ(link->session->state().kind, StateKind::awaitingCredentials);
    // Both hellos offered the same set, so the session's capabilities equal it.
    EXPECT_EQ(link->session->capabilities(), sharingCaps);
}

TEST_F(HostSessionTest, PairedDeviceAuthenticatesAndItsMessagesArriveInOrder) {
    const ClientIdentity identity;
    storeDevice(identity);
    auto link = open();
    const auto replies = authenticate(*link, identity);
    ASSERT_EQ(types(replies), std::vector{MessageType::authResult});
    EXPECT_EQ(replies.front().as<protocol::AuthResult>()->status, protocol::AuthResult::Status::accepted);
    EXPECT_EQ(link->session->state(), HostSession::State::authenticated(identity.deviceID()));
    EXPECT_EQ(kinds(link->events->items), (std::vector{EventKind::connected, EventKind::authenticated}));

    link->device.send(Message(protocol::ClipboardText{"one"}));
    link->device.send(Message(protocol::PointerMove{}));
    link->device.send(Message(protocol::ClipboardText{"two"}));
    auto messages = link->session->messages();
    std::vector<Message> got;
    // The lambda captures nothing and takes its inputs as parameters. The closure is a temporary
    // that is gone once spawn() returns, whereas parameters live in the coroutine's frame. The
    // pointers must stay valid until the loop has settled. The same pattern recurs in the tests
    // below.
    loop.spawn([](HostSessionMessages m, std::vector<Message>* out) -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) out->push_back(*co_await m.next());
    }(messages, &got));
    loop.settle();
    // The pointer move in the middle is checked through this count; the two texts around it prove
    // the order.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], Message(protocol::ClipboardText{"one"}));
    EXPECT_EQ(got[2], Message(protocol::ClipboardText{"two"}));
}

// What a rule before authentication does to a session that has said hello (or not).
struct PreAuthCase {
    std::string name;
    bool sayHello;
    // Plays the device once the opening messages are out of the way. It may hold checks of its own
    // for what happens before the breach.
    std::function<void(RawPeer&)> act;
    RejectionReason rejection;
    // Empty means that no disconnect may be sent. Otherwise this message must be the last one and
    // the sole one of its type.
    std::optional<Message> farewell;
    TransportCloseReason transportReason;
};

// Adds the parameter to the existing fixture. WithParamInterface is used because HostSessionTest
// already derives from ::testing::Test.
class HostSessionPreAuthentication : public HostSessionTest, public ::testing::WithParamInterface<PreAuthCase> {};

TEST_P(HostSessionPreAuthentication, EndsTheSessionWithItsRejectionAndFarewell) {
    const auto& c = GetParam();
    auto link = open();
    if (c.sayHello) link->device.send(deviceHello());
    // Clears the host's hello, and the challenge if the device said hello, so that the later drain
    // shows what the act provoked.
    link->device.drain();
    c.act(link->device);
    const auto sent = link->device.drain();
    EXPECT_EQ(kinds(link->events->items),
              (std::vector{EventKind::connected, EventKind::rejected, EventKind::closed}));
    // One breach gives one rejection, and the closed event repeats the same reason. An owner can
    // therefore rely on either event.
    ASSERT_EQ(link->rejections().size(), 1u);
    EXPECT_EQ(link->rejections().front().rejection(), c.rejection);
    EXPECT_EQ(link->closedWith(), SessionCloseReason::rejected(c.rejection));
    if (c.farewell) {
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back(), *c.farewell);
        // The farewell comes last and once, even though earlier replies, such as pongs, may stand
        // before it.
        EXPECT_EQ(ofType(sent, c.farewell->type()).size(), 1u);
    } else {
        EXPECT_TRUE(ofType(sent, MessageType::disconnect).empty());
    }
    EXPECT_EQ(link->pair.host->closeReason(), c.transportReason);
    EXPECT_TRUE(link->session->hasConcluded());
}

const Message ping1{protocol::Ping{1, 10}};
const auto protocolViolation = Message(Disconnect{Disconnect::Reason::protocolViolation, {}});

INSTANTIATE_TEST_SUITE_P(
    Rules, HostSessionPreAuthentication,
    ::testing::Values(
        PreAuthCase{"NinthPing", true,
                    [](RawPeer& d) {
                        // Eight pings are answered before authentication and the ninth ends the
                        // session. The pongs are drained first, so the check on eight does not mix
                        // with the farewell.
                        for (int i = 0; i < 8; ++i) d.send(ping1);
                        EXPECT_EQ(ofType(d.drain(), MessageType::pong).size(), 8u);
                        d.send(ping1);
                    },
                    RejectionReason::Kind::tooManyPings, protocolViolation, TransportCloseReason::protocolViolation},
        PreAuthCase{"ThirdMessageNeedingAuthentication", true,
                    [](RawPeer& d) {
                        // Three different kinds of message share one count: a text, a keyframe
                        // request and a pointer move. The first two vanish without a reply and the
                        // third ends the session.
                        d.send(Message(protocol::ClipboardText{"a"}));
                        d.send(Message::requestKeyframe());
                        EXPECT_TRUE(d.drain().empty());  // the first two are dropped silently
                        d.send(Message(protocol::PointerMove{}));
                    },
                    RejectionReason::Kind::unauthenticatedMessage,
                    Message(Disconnect{Disconnect::Reason::notAuthenticated, {}}),
                    TransportCloseReason::authenticationFailed},
        PreAuthCase{"SecondHello", true, [](RawPeer& d) { d.send(deviceHello()); },
                    RejectionReason::Kind::unexpectedMessage, protocolViolation, TransportCloseReason::protocolViolation},
        PreAuthCase{"PairRequestBeforeHello", false,
                    [](RawPeer& d) {
                        const ClientIdentity identity;
                        // Refused as unexpectedMessage, not as a bad signature: without a hello
                        // the request is out of order, and its contents do not come into it.
                        d.send(Message(protocol::PairRequest{std::vector<std::uint8_t>(16, 1), identity.publicKey(), "Pad", std::vector<std::uint8_t>(64, 0)}));
                    },
                    RejectionReason::Kind::unexpectedMessage, protocolViolation, TransportCloseReason::protocolViolation},
        PreAuthCase{"DevicesVersionReject", true,
                    [](RawPeer& d) {
                        // The device has already given the reason, so the host adds no farewell
                        // and passes the device's reason on in its rejection.
                        d.send(Message(protocol::VersionReject{protocol::VersionReject::Reason::clientTooOld, 1}));
                    },
                    RejectionReason::versionMismatch(protocol::VersionReject::Reason::clientTooOld), std::nullopt,
                    TransportCloseReason::versionMismatch},
        PreAuthCase{"HostOnlyMessage", true,
                    [](RawPeer& d) { d.send(Message(protocol::AuthChallenge{std::vector<std::uint8_t>(32, 1)})); },
                    RejectionReason::Kind::wrongDirection, protocolViolation, TransportCloseReason::protocolViolation},
        PreAuthCase{"UndecodableBytes", true,
                    [](RawPeer& d) { d.sendBytes(protocol::Channel::control, {0x7F, 0, 0, 0, 0}); },
                    RejectionReason::Kind::malformedFrame, protocolViolation, TransportCloseReason::protocolViolation},
        PreAuthCase{"UndecodableBytesOnInput", true,
                    [](RawPeer& d) { d.sendBytes(protocol::Channel::input, {0x15, 0, 0, 0, 12}); },
                    RejectionReason::Kind::malformedFrame, protocolViolation, TransportCloseReason::protocolViolation},
        PreAuthCase{"IncompatibleHello", false,
                    [](RawPeer& d) { d.send(deviceHello(sharingCaps, "Pad 9", 2)); },
                    RejectionReason::versionMismatch(protocol::VersionReject::Reason::hostTooOld),
                    Message(protocol::VersionReject{protocol::VersionReject::Reason::hostTooOld, 1}),
                    TransportCloseReason::versionMismatch}),
    [](const auto& info) { return info.param.name; });

TEST_F(HostSessionTest, PingsBeforeAuthenticationAreAnsweredWithTheHostsClock) {
    // Advanced before opening, so the pong must carry 4242 microseconds in its last two fields,
    // after the ping's own 9 and 100.
    clock.advance(std::chrono::microseconds(4242));
    auto link = open();
    link->device.drain();
    link->device.send(Message(protocol::Ping{9, 100}));
    const auto pongs = ofType(link->device.drain(), MessageType::pong);
    ASSERT_EQ(pongs.size(), 1u);
    EXPECT_EQ(*pongs.front().as<protocol::Pong>(), (protocol::Pong{9, 100, 4242, 4242}));
    // Answered pings are counted, because the limit of eight applies for as long as the session is
    // unauthenticated.
    EXPECT_EQ(link->session->unauthenticatedPingCount(), 1);
    // A pong from the device is ignored.
    link->device.send(Message(protocol::Pong{1, 2, 3, 4}));
    // An ignored pong neither moves the state nor ends the session. A session behind a pairing
    // gate is stricter and ends on it.
    EXPECT_EQ(link->session->state().kind, StateKind::awaitingHello);
}

TEST_F(HostSessionTest, DevicesDisconnectEndsWithoutFarewellAndKeepsBufferedMessagesReadable) {
    const ClientIdentity identity;
    storeDevice(identity);
    auto link = open();
    authenticate(*link, identity);
    // Left unread on purpose. An end that comes from the device keeps what was buffered, whereas a
    // close by the host discards it, as the next test shows.
    link->device.send(Message(protocol::ClipboardText{"kept"}));
    link->device.send(disconnectMessage(Disconnect::Reason::userRequested));
    EXPECT_TRUE(ofType(link->device.drain(), MessageType::disconnect).empty());
    EXPECT_EQ(link->closedWith(), SessionCloseReason::remoteDisconnect(Disconnect::Reason::userRequested));
    EXPECT_EQ(link->pair.host->closeReason(), TransportCloseReason::normal);
    std::vector<Message> got;
    bool ended = false;
    // Reads until the stream gives nothing. The flag proves that the stream really ended after the
    // last message and did not just leave the reader waiting.
    loop.spawn([](HostSessionMessages m, std::vector<Message>* out, bool* end) -> asio::awaitable<void> {
        while (auto message = co_await m.next()) out->push_back(std::move(*message));
        *end = true;
    }(link->session->messages(), &got, &ended));
    loop.settle();
    EXPECT_TRUE(ended);
    EXPECT_EQ(got, std::vector{Message(protocol::ClipboardText{"kept"})});
}

TEST_F(HostSessionTest, CloseRunsThePipelineInOrderAndDiscardsUnreadInput) {
    const ClientIdentity identity;
    storeDevice(identity);
    auto link = open();
    int shutCalls = 0;
    // Counts how often the session is shut. The count must stay at one after a second close().
    link->session->setOnShut([&] { ++shutCalls; });
    authenticate(*link, identity);
    link->device.send(Message(protocol::ClipboardText{"unread"}));
    loop.spawn(link->session->close(Disconnect::Reason::hostShuttingDown));
    loop.settle();
    const auto sent = link->device.drain();
    // Compared whole: the farewell is the one message the device gets.
    EXPECT_EQ(sent, std::vector{disconnectMessage(Disconnect::Reason::hostShuttingDown)});
    EXPECT_EQ(kinds(link->events->items),
              (std::vector{EventKind::connected, EventKind::authenticated, EventKind::closed}));
    EXPECT_EQ(link->closedWith(), SessionCloseReason::localClose(Disconnect::Reason::hostShuttingDown));
    EXPECT_TRUE(link->events->ended);
    // Both the backlog and the switch are marked discarded, since the owner asked for the end and
    // wants no more input from this device.
    EXPECT_TRUE(link->session->backlog().discarded());
    EXPECT_TRUE(link->session->shutSwitch().discarded());
    EXPECT_TRUE(link->session->hasConcluded());
    EXPECT_EQ(shutCalls, 1);
    EXPECT_EQ(link->pair.host->closeReason(), TransportCloseReason::normal);

    // Filled beforehand, so that an empty value at the end shows that the reader ran and was told
    // of the end.
    std::optional<Message> first{Message(protocol::ClipboardText{"x"})};
    loop.spawn([](HostSessionMessages m, std::optional<Message>* out) -> asio::awaitable<void> {
        *out = co_await m.next();
    }(link->session->messages(), &first));
    loop.settle();
    EXPECT_FALSE(first);  // ended at once although a message was buffered

    // A second close does nothing: no second farewell, no second closed event.
    loop.spawn(link->session->close(Disconnect::Reason::userRequested));
    loop.settle();
    EXPECT_EQ(link->events->items.size(), 3u);
    EXPECT_EQ(shutCalls, 1);
    // Starts at -1 so that a zero can come only from the coroutine. A concluded session must hold
    // neither a handshake place nor a live place in the authority.
    int handshakes = -1;
    int live = -1;
    loop.spawn([](std::shared_ptr<HostAuthority> a, int* h, int* l) -> asio::awaitable<void> {
        *h = co_await a->handshakeCount();
        *l = co_await a->liveCount();
    }(authority(), &handshakes, &live));
    loop.settle();
    EXPECT_EQ(handshakes, 0);
    EXPECT_EQ(live, 0);
}

TEST_F(HostSessionTest, FarewellWaitsAtMostTheFarewellTimeOut) {
    // A device that never reads: its channel takes nothing until the link closes.
    class StuckChannel final : public ByteChannel {
    public:
        explicit StuckChannel(std::shared_ptr<ByteChannel> inner) : inner_(std::move(inner)) {}
        asio::awaitable<void> send(std::vector<std::uint8_t> bytes) override {
            // Read at each send, so the handshake passes normally and the channel blocks from the
            // moment the test sets the flag.
            if (stuck) {
                // The copy refers to the same stream, so finishing gate_ in release() wakes a
                // sender waiting here.
                auto gate = gate_;
                co_await gate.next();
                // A sender woken by the closing link fails, since its bytes were not delivered.
                throw TransportError();
            }
            co_await inner_->send(std::move(bytes));
        }
        // Receiving is untouched: the stuck channel affects just what the host sends.
        ByteStream incoming() const override { return inner_->incoming(); }
        void release() { gate_.finish(); }
        bool stuck = false;

    private:
        std::shared_ptr<ByteChannel> inner_;
        support::EventStream<int> gate_;
    };
    class StuckTransport final : public Transport {
    public:
        explicit StuckTransport(std::shared_ptr<InMemoryTransport> inner)
            : inner_(std::move(inner)), control_(std::make_shared<StuckChannel>(inner_->control())) {}
        std::shared_ptr<ByteChannel> control() const override { return control_; }
        std::shared_ptr<ByteChannel> input() const override { return inner_->input(); }
        std::optional<IPAddress> remoteAddress() const override { return inner_->remoteAddress(); }
        asio::awaitable<void> close(TransportCloseReason reason) override {
            // Records the moment the session asks for the close, which the test compares with the
            // farewell's deadline. The clock is optional and is set after construction.
            closedAt = now ? now() : std::chrono::nanoseconds::zero();
            // Comes before the inner close so that a blocked sender ends; nothing else in this
            // class finishes the gate.
            control_->release();
            co_await inner_->close(reason);
        }
        std::shared_ptr<InMemoryTransport> inner_;
        std::shared_ptr<StuckChannel> control_;
        std::function<std::chrono::nanoseconds()> now;
        std::optional<std::chrono::nanoseconds> closedAt;
    };

    const ClientIdentity identity;
    storeDevice(identity);
    auto pair = InMemoryTransport::makePair(IPAddress::v4(0x0A000005));
    auto stuck = std::make_shared<StuckTransport>(pair.host);
    stuck->now = [this] { return clock.now; };
    auto session = HostSession::make(loop.io.get_executor(), stuck, authority(), configuration);
    auto events = testing::collect(loop, session->events());
    RawPeer device{loop, pair.client};
    loop.spawn(session->start());
    loop.settle();
    // Assembled by hand because open() would make its own transport. It lets authenticate() play
    // the device against the session behind the stuck transport.
    Link view{pair, session, RawPeer{loop, pair.client}, events};
    authenticate(view, identity);
    ASSERT_EQ(session->state().kind, StateKind::authenticated);

    // Set after authentication, since the host's hello, challenge and result all have to pass
    // through this channel first.
    stuck->control_->stuck = true;
    // The owner's send has the send deadline.
    std::optional<SessionError::Kind> sendError;
    loop.spawn([](std::shared_ptr<HostSession> s, std::optional<SessionError::Kind>* out) -> asio::awaitable<void> {
        try {
            Message status(protocol::SoundStatus{true, false});
            co_await s->send(std::move(status));
        } catch (const SessionError& e) {
            *out = e.kind();
        }
    }(session, &sendError));
    loop.settle();
    // Still waiting, with no error yet. The failure appears once the fake clock has moved by the
    // full send time-out.
    EXPECT_FALSE(sendError);
    clock.advance(configuration.sendTimeout);
    loop.settle();
    EXPECT_EQ(sendError, SessionError::Kind::transportFailed);
    EXPECT_EQ(session->state().kind, StateKind::authenticated);  // a failed send changes nothing

    // The farewell has its own, short deadline; closed comes after it and after the transport closed.
    const auto start = clock.now;
    loop.spawn(session->close(Disconnect::Reason::hostShuttingDown));
    loop.settle();
    EXPECT_FALSE(session->hasConcluded());
    // One millisecond short of the limit the session still waits for its farewell, and the next
    // millisecond ends the wait. This pins the limit itself, not just that the wait ends at some
    // point.
    clock.advance(configuration.farewellTimeout - std::chrono::milliseconds(1));
    loop.settle();
    EXPECT_FALSE(session->hasConcluded());
    clock.advance(std::chrono::milliseconds(1));
    loop.settle();
    EXPECT_TRUE(session->hasConcluded());
    // The transport was closed exactly when the farewell's time ran out, so it is held open for
    // the farewell but no longer.
    EXPECT_EQ(stuck->closedAt, start + configuration.farewellTimeout);
    EXPECT_EQ(events->items.back().kind(), EventKind::closed);
    EXPECT_TRUE(events->ended);
}

TEST_F(HostSessionTest, HandshakeTimeOutRejectsOnceTheInjectedClockRunsOut) {
    auto link = open();
    link->device.send(deviceHello());
    link->device.drain();
    // The same check at the edge: one millisecond before the limit the session still waits for
    // credentials.
    clock.advance(configuration.handshakeTimeout - std::chrono::milliseconds(1));
    loop.settle();
    EXPECT_EQ(link->session->state().kind, StateKind::awaitingCredentials);
    clock.advance(std::chrono::milliseconds(1));
    loop.settle();
    // The one message sent is the farewell notAuthenticated; the precise reason, handshakeTimeout,
    // goes to the owner through the closed event.
    EXPECT_EQ(link->device.drain(), std::vector{disconnectMessage(Disconnect::Reason::notAuthenticated)});
    EXPECT_EQ(link->closedWith(), SessionCloseReason::rejected(RejectionReason::Kind::handshakeTimeout));
    EXPECT_EQ(link->pair.host->closeReason(), TransportCloseReason::authenticationFailed);
}

TEST_F(HostSessionTest, HandshakeTimeOutNeverFiresOnceAuthenticated) {
    const ClientIdentity identity;
    storeDevice(identity);
    auto link = open();
    authenticate(*link, identity);
    clock.advance(std::chrono::minutes(5));
    loop.settle();
    EXPECT_EQ(link->session->state(), HostSession::State::authenticated(identity.deviceID()));
    // Nothing is sent either, so the time-out leaves no trace on an authenticated session.
    EXPECT_TRUE(link->device.drain().empty());
}

TEST_F(HostSessionTest, FifthHandshakeFromOneSourceIsRefusedThenEvictsAStaleOne) {
    std::vector<std::unique_ptr<Link>> links;
    // All four come from the same default address and stop before their hello, so they fill the
    // places that one source may hold in handshakes.
    for (int i = 0; i < 4; ++i) links.push_back(open());
    for (const auto& l : links) EXPECT_EQ(kinds(l->events->items), std::vector{EventKind::connected});

    auto fifth = open();
    // No time has passed since the four opened, so none of them can be pushed out and the newcomer
    // is refused instead.
    EXPECT_EQ(fifth->rejections().size(), 1u);
    EXPECT_EQ(fifth->closedWith(), SessionCloseReason::rejected(RejectionReason::Kind::tooManyHandshakes));
    EXPECT_EQ(fifth->device.drain(), std::vector{disconnectMessage(Disconnect::Reason::hostBusy)});
    EXPECT_EQ(fifth->pair.host->closeReason(), TransportCloseReason::failure);

    // Once the four are old enough, a newcomer pushes out the oldest handshake.
    clock.advance(std::chrono::milliseconds(250));
    auto sixth = open();
    EXPECT_EQ(kinds(sixth->events->items), std::vector{EventKind::connected});
    // The evicted session ends with the same rejection and farewell that the refused fifth one
    // got. Seen from outside, both lost their place to the same limit.
    EXPECT_EQ(links[0]->closedWith(), SessionCloseReason::rejected(RejectionReason::Kind::tooManyHandshakes));
    EXPECT_EQ(ofType(links[0]->device.drain(), MessageType::disconnect),
              std::vector{disconnectMessage(Disconnect::Reason::hostBusy)});
    // One newcomer costs one place: the three younger handshakes stay open.
    for (int i = 1; i < 4; ++i) EXPECT_FALSE(links[i]->closedWith());
}

TEST_F(HostSessionTest, VerifyingSessionIsNeverEvicted) {
    // Must come before the first open(), which builds the authority with these limits. With one
    // place per source, the second session below has to compete for it.
    limits.maxHandshakesPerSource = 1;
    auto window = std::make_shared<FakePairingWindow>();
    // With no answer set, the question to the owner stays open and the session stays in verifying
    // for as long as the test needs.
    window->ownerAnswer.reset();  // the owner takes his time
    const ClientIdentity identity;
    auto token = tokens->createTyped(std::vector<std::uint8_t>(16, 7), window);
    (void)token;
    auto first = open();
    pair(*first, identity, std::vector<std::uint8_t>(16, 7));
    EXPECT_EQ(first->session->state().kind, StateKind::verifying);
    // Longer than the 250 milliseconds after which the test above sees an eviction, so it is the
    // verifying state, not youth, that protects the first session.
    clock.advance(std::chrono::seconds(1));
    auto second = open();
    EXPECT_EQ(second->closedWith(), SessionCloseReason::rejected(RejectionReason::Kind::tooManyHandshakes));
    EXPECT_EQ(first->session->state().kind, StateKind::verifying);
}

TEST_F(HostSessionTest, NewerSessionOfADeviceReplacesTheOlder) {
    const ClientIdentity identity;
    storeDevice(identity);
    auto older = open();
    authenticate(*older, identity);
    // Left unread to show that the older session's input is dropped when it is replaced, so an
    // owner does not act on input from both.
    older->device.send(Message(protocol::ClipboardText{"old"}));
    // Another address for the same identity: the replacement goes by device, not by source.
    auto newer = open(IPAddress::v4(0x0A000006));
    authenticate(*newer, identity);
    loop.settle();
    EXPECT_EQ(newer->session->state(), HostSession::State::authenticated(identity.deviceID()));
    EXPECT_EQ(older->closedWith(), SessionCloseReason(SessionCloseReason::Kind::replacedByAnotherClient));
    EXPECT_EQ(ofType(older->device.drain(), MessageType::disconnect),
              std::vector{disconnectMessage(Disconnect::Reason::replacedByAnotherClient)});
    EXPECT_TRUE(older->session->backlog().discarded());
    EXPECT_EQ(kinds(older->events->items),
              (std::vector{EventKind::connected, EventKind::authenticated, EventKind::closed}));
}

TEST_F(HostSessionTest, LiveSessionLimitRefusesAFourthSharingDeviceAndASoloNewcomer) {
    // Three identities fill the live places, and the other two are the newcomers that find them
    // taken.
    std::vector<ClientIdentity> identities(5);
    std::vector<std::unique_ptr<Link>> links;
    for (int i = 0; i < 3; ++i) {
        storeDevice(identities[i]);
        links.push_back(open(IPAddress::v4(0x0A000010 + static_cast<std::uint32_t>(i))));
        authenticate(*links.back(), identities[i]);
        EXPECT_EQ(links.back()->session->state().kind, StateKind::authenticated);
    }
    // The rejection is the same for both newcomers; the farewell depends on whether the device can
    // share the host.
    struct Case {
        protocol::Capabilities caps;
        Disconnect::Reason farewell;
    };
    for (const auto& [index, c] : {std::pair{3, Case{sharingCaps, Disconnect::Reason::tooManyDevices}},
                                   std::pair{4, Case{soloCaps, Disconnect::Reason::hostBusy}}}) {
        // Stored first, so the lack of room is the sole reason for a refusal; otherwise the answer
        // would be unknownClient.
        storeDevice(identities[index]);
        auto late = open(IPAddress::v4(0x0A000020 + static_cast<std::uint32_t>(index)));
        authenticate(*late, identities[index], c.caps);
        EXPECT_EQ(late->closedWith(), SessionCloseReason::rejected(RejectionReason::Kind::tooManyDevices));
        // Read from all that was received, because authenticate() has already drained the
        // farewell.
        EXPECT_EQ(ofType(late->device.received, MessageType::disconnect), std::vector{disconnectMessage(c.farewell)});
        EXPECT_EQ(late->pair.host->closeReason(), TransportCloseReason::normal);
    }
    // A full host refuses the newcomer and does not displace a session that is already live.
    for (const auto& l : links) EXPECT_EQ(l->session->state().kind, StateKind::authenticated);
}

TEST_F(HostSessionTest, RevocationClosesTheLiveSessionAndRefusesTheDeviceAfterwards) {
    const ClientIdentity identity;
    storeDevice(identity);
    auto link = open();
    authenticate(*link, identity);
    // Starts from a value that differs from the expected one, so the check fails if the coroutine
    // has not finished.
    auto removed = DeviceRemoval::notPaired;
    loop.spawn([](std::shared_ptr<HostAuthority> a, DeviceID id, DeviceRemoval* out) -> asio::awaitable<void> {
        *out = co_await a->revoke(id);
    }(authority(), identity.deviceID(), &removed));
    loop.settle();
    EXPECT_EQ(removed, DeviceRemoval::removedAndSaved);
    // Revoking a device ends its live session at once, without a message from the device.
    EXPECT_EQ(link->closedWith(), SessionCloseReason(SessionCloseReason::Kind::revoked));
    EXPECT_EQ(ofType(link->device.drain(), MessageType::disconnect),
              std::vector{disconnectMessage(Disconnect::Reason::pairingRevoked)});
    EXPECT_EQ(link->pair.host->closeReason(), TransportCloseReason::revoked);

    auto again = open();
    const auto replies = authenticate(*again, identity);
    // The answer is revoked and not unknownClient: a removed device is remembered as such and told
    // so. The stranger further down shows the other case.
    EXPECT_EQ(replies, std::vector{Message(protocol::AuthResult{protocol::AuthResult::Status::revoked})});
    EXPECT_EQ(again->closedWith(), SessionCloseReason::rejected(RejectionReason::authenticationRefused(
                                       protocol::AuthResult::Status::revoked)));
    EXPECT_EQ(again->pair.host->closeReason(), TransportCloseReason::authenticationFailed);

    const ClientIdentity stranger;
    auto unknown = open();
    EXPECT_EQ(authenticate(*unknown, stranger),
              std::vector{Message(protocol::AuthResult{protocol::AuthResult::Status::unknownClient})});
}

TEST_F(HostSessionTest, SignatureByAnotherKeyIsRefused) {
    const ClientIdentity identity;
    const ClientIdentity impostor;
    storeDevice(identity);
    auto link = open();
    link->device.send(deviceHello());
    const auto challenge = ofType(link->device.drain(), MessageType::authChallenge).front();
    // The transcript names the stored device and this session's nonce correctly; just the key that
    // signs it is wrong. This isolates the signature check from the lookup.
    const auto transcript = AuthTranscript::make(1, hostFingerprint(), identity.deviceID(),
                                                 challenge.as<protocol::AuthChallenge>()->nonce);
    const auto id = identity.deviceID().bytes();
    link->device.send(Message(protocol::AuthResponse{std::vector<std::uint8_t>(id.begin(), id.end()),
                                                     impostor.signature(*transcript)}));
    EXPECT_EQ(link->device.drain(),
              std::vector{Message(protocol::AuthResult{protocol::AuthResult::Status::invalidSignature})});
}

// Once authenticated, the handshake's messages are out of place and a host-only type is refused.
TEST_F(HostSessionTest, AfterAuthenticationHandshakeMessagesAndHostOnlyTypesEndTheSession) {
    const ClientIdentity identity;
    storeDevice(identity);
    struct Case {
        const char* what;
        Message message;
        RejectionReason::Kind rejection;
    };
    const Case cases[] = {
        {"hello", deviceHello(), RejectionReason::Kind::unexpectedMessage},
        {"pairRequest", pairRequest(identity, std::vector<std::uint8_t>(16, 1)), RejectionReason::Kind::unexpectedMessage},
        {"host-only authChallenge", Message(protocol::AuthChallenge{std::vector<std::uint8_t>(32, 1)}),
         RejectionReason::Kind::wrongDirection},
    };
    // Each message ends its session, so each case gets a new one. The device stays stored and can
    // authenticate again.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto link = open();
        // Asserted first, so a later rejection can be put down to the message under test and not
        // to a failed handshake.
        ASSERT_EQ(types(authenticate(*link, identity)), std::vector{MessageType::authResult});
        link->device.send(c.message);
        const auto sent = link->device.drain();
        EXPECT_EQ(link->closedWith(), SessionCloseReason::rejected(c.rejection));
        ASSERT_FALSE(sent.empty());
        // The farewell is the same for both kinds of rejection: the device sees a protocol
        // violation, while the owner learns which rule was broken.
        EXPECT_EQ(sent.back(), protocolViolation);
        EXPECT_EQ(link->pair.host->closeReason(), TransportCloseReason::protocolViolation);
    }
}

TEST_F(HostSessionTest, TextBacklogAcceptsExactlyItsLimitAndOverflowsBeyond) {
    // Set before open(), which passes the configuration to the session.
    configuration.maxBufferedTextBytes = 10;
    const ClientIdentity identity;
    storeDevice(identity);
    auto link = open();
    authenticate(*link, identity);
    // Ten bytes fill the limit of ten exactly and are still accepted.
    link->device.send(Message(protocol::ClipboardText{"0123456789"}));
    EXPECT_EQ(link->session->state().kind, StateKind::authenticated);
    // One more byte makes eleven. It comes in another type of text message, so clipboard and paste
    // texts draw on one budget.
    link->device.send(Message(protocol::PasteText{"x"}));
    EXPECT_EQ(link->closedWith(), SessionCloseReason(SessionCloseReason::Kind::receiveBufferOverflow));
    EXPECT_EQ(ofType(link->device.drain(), MessageType::disconnect),
              std::vector{disconnectMessage(Disconnect::Reason::internalError)});
    // An overflow counts as a failure of the host: the device is told internalError and the owner
    // receiveBufferOverflow.
    EXPECT_EQ(link->pair.host->closeReason(), TransportCloseReason::failure);
}

TEST_F(HostSessionTest, FullMessageBufferOverflowsAndReadingFreesTextBytes) {
    // Two limits at once: two messages and four bytes of text. The first text uses up the four
    // bytes, so a second text fits only after the first has been read.
    configuration.maxBufferedMessages = 2;
    configuration.maxBufferedTextBytes = 4;
    const ClientIdentity identity;
    storeDevice(identity);
    auto link = open();
    authenticate(*link, identity);
    link->device.send(Message(protocol::ClipboardText{"abcd"}));
    std::optional<Message> read;
    loop.spawn([](HostSessionMessages m, std::optional<Message>* out) -> asio::awaitable<void> {
        *out = co_await m.next();
    }(link->session->messages(), &read));
    loop.settle();
    ASSERT_TRUE(read);
    link->device.send(Message(protocol::ClipboardText{"efgh"}));  // fits again once the first was read
    // The second buffered message. It carries no text, so it counts against the number of messages
    // alone.
    link->device.send(Message::requestKeyframe());
    EXPECT_EQ(link->session->state().kind, StateKind::authenticated);
    // The third unread message exceeds the limit of two and ends the session, although the text
    // budget has not grown since "efgh".
    link->device.send(Message::requestKeyframe());
    EXPECT_EQ(link->closedWith(), SessionCloseReason(SessionCloseReason::Kind::receiveBufferOverflow));
}

TEST_F(HostSessionTest, InputChannelEndKeepsAnAuthenticatedSessionOpenButControlEndCloses) {
    const ClientIdentity identity;
    storeDevice(identity);
    auto link = open();
    authenticate(*link, identity);
    // End only the device-to-host input stream.
    link->pair.host->input()->incoming().finish();
    loop.settle();
    // Losing the input stream is tolerated after authentication. A session behind a pairing gate
    // that has not authenticated closes in the same situation.
    EXPECT_EQ(link->session->state().kind, StateKind::authenticated);
    link->pair.host->control()->incoming().finish();
    loop.settle();
    EXPECT_EQ(link->closedWith(), SessionCloseReason(SessionCloseReason::Kind::transportEnded));
}

TEST_F(HostSessionTest, SendChecksStateTypeAndDirection) {
    const ClientIdentity identity;
    storeDevice(identity);
    auto link = open();
    // Sends one message as the owner would and returns the kind of error, or nothing on success.
    // The done flag tells a success from a send that is still waiting.
    auto attempt = [&](Message m) {
        std::optional<SessionError::Kind> error;
        bool done = false;
        loop.spawn([](std::shared_ptr<HostSession> s, Message msg, std::optional<SessionError::Kind>* out,
                      bool* finished) -> asio::awaitable<void> {
            try {
                co_await s->send(std::move(msg));
            } catch (const SessionError& e) {
                *out = e.kind();
            }
            *finished = true;
        }(link->session, std::move(m), &error, &done));
        loop.settle();
        EXPECT_TRUE(done);
        return error;
    };
    // The type and direction are right, but the session is not authenticated yet, so the state
    // alone refuses it.
    EXPECT_EQ(attempt(Message(protocol::SoundStatus{})), SessionError::Kind::notReady);
    authenticate(*link, identity);
    // Pings and disconnects belong to the session itself, so the owner cannot send them even when
    // authenticated.
    EXPECT_EQ(attempt(Message(protocol::Ping{1, 2})), SessionError::Kind::reservedMessage);
    EXPECT_EQ(attempt(disconnectMessage(Disconnect::Reason::userRequested)), SessionError::Kind::reservedMessage);
    // A pointer move travels from device to host, so the host's owner may not send one.
    EXPECT_EQ(attempt(Message(protocol::PointerMove{})), SessionError::Kind::wrongDirection);
    EXPECT_EQ(attempt(Message(protocol::SoundStatus{true, true})), std::nullopt);
    // Compared whole, which also shows that the refused attempts put nothing on the wire.
    EXPECT_EQ(link->device.drain(), std::vector{Message(protocol::SoundStatus{true, true})});
}

TEST_F(HostSessionTest, EvictionAnswersByState) {
    const ClientIdentity identity;
    storeDevice(identity);
    auto evict = [&](const std::shared_ptr<HostSession>& s) {
        // Empty until the coroutine has answered, so a session that does not reply differs from
        // one that answers false.
        std::optional<bool> answer;
        loop.spawn([](std::shared_ptr<HostSession> session, std::optional<bool>* out) -> asio::awaitable<void> {
            *out = co_await session->evictIfStillWaiting();
        }(s, &answer));
        loop.settle();
        return answer;
    };
    auto pair = InMemoryTransport::makePair(IPAddress::v4(0x0A000005));
    // Made but not started: it answers true although it has no handshake to give up.
    auto idle = HostSession::make(loop.io.get_executor(), pair.host, authority(), configuration);
    EXPECT_EQ(evict(idle), true);

    auto live = open();
    authenticate(*live, identity);
    // False means that the session has authenticated and keeps its place, so the caller must not
    // count on it being freed.
    EXPECT_EQ(evict(live->session), false);

    auto waiting = open();
    // True here has an effect: the waiting session is closed with tooManyHandshakes. Asking again
    // once it is closed gives true as well, so a repeated eviction does no harm.
    EXPECT_EQ(evict(waiting->session), true);
    EXPECT_EQ(waiting->closedWith(), SessionCloseReason::rejected(RejectionReason::Kind::tooManyHandshakes));
    EXPECT_EQ(evict(waiting->session), true);  // closed
}

TEST_F(HostSessionTest, NoSessionOutlivesItsEnd) {
    // The count is shared by the whole process, so the test compares with the value at its start
    // instead of expecting zero.
    const auto before = HostSession::liveSessionCount();
    {
        const ClientIdentity identity;
        storeDevice(identity);
        auto link = open();
        authenticate(*link, identity);
        auto other = open(IPAddress::v4(0x0A000009));
        other->device.send(deviceHello());
        // Refused at admission for want of an address, but its link still holds it, so it is one
        // of the three counted next.
        auto third = open(std::nullopt);
        EXPECT_EQ(HostSession::liveSessionCount(), before + 3);
        // Three ways to end meet here: closed by the owner, timed out in the handshake and refused
        // at the start. After the block the links are gone too, and with them the test's own
        // references.
        loop.spawn(link->session->close(Disconnect::Reason::hostShuttingDown));
        clock.advance(configuration.handshakeTimeout);  // the second times out
        loop.settle();
    }
    loop.settle();
    EXPECT_EQ(HostSession::liveSessionCount(), before);
    // Nothing is left waiting: the loop runs dry.
    loop.io.restart();
    loop.io.run();
}

// ---- pairing ---------------------------------------------------------------------------------------------------

struct PairRefusalCase {
    std::string name;
    // Prepares the token store and returns the token for the request. It also gets the wall clock,
    // so a case can let time pass between making a token and using it.
    std::function<std::vector<std::uint8_t>(PairingTokenStore&, std::chrono::system_clock::time_point&)> token;
    // Builds the request from that token, with or without a valid signature. A function such as
    // signedRequest fits as well as a lambda.
    std::function<Message(const ClientIdentity&, std::vector<std::uint8_t>)> request;
    protocol::PairResponse::Status status;
};

class HostSessionPairRefusal : public HostSessionTest, public ::testing::WithParamInterface<PairRefusalCase> {};

TEST_P(HostSessionPairRefusal, AnswersTheStatusWithAZeroClientID) {
    const auto& c = GetParam();
    const ClientIdentity identity;
    const auto token = c.token(*tokens, wall);
    auto link = open();
    link->device.send(deviceHello());
    link->device.drain();
    link->device.send(c.request(identity, token));
    const auto sent = link->device.drain();
    // A refusal names no device, so the ID is sixteen zero bytes. Nothing follows the answer, not
    // even a disconnect.
    EXPECT_EQ(sent, std::vector{Message(protocol::PairResponse{c.status, std::vector<std::uint8_t>(16, 0)})});
    EXPECT_EQ(link->closedWith(), SessionCloseReason::rejected(RejectionReason::pairingRefused(c.status)));
    EXPECT_EQ(link->pair.host->closeReason(), TransportCloseReason::authenticationFailed);
    // Filled beforehand, so an empty value proves that the lookup ran and found nothing: a refused
    // pairing leaves no device behind.
    std::optional<PairedDevice> stored{PairedDevice{}};
    loop.spawn([](std::shared_ptr<InMemoryPairedDeviceStore> st, DeviceID id, std::optional<PairedDevice>* out)
                   -> asio::awaitable<void> { *out = co_await st->device(id); }(store, identity.deviceID(), &stored));
    loop.settle();
    EXPECT_FALSE(stored);
}

std::vector<std::uint8_t> activeToken(PairingTokenStore& store, std::chrono::system_clock::time_point&) {
    return store.create().bytes;
}

// Signs as the fixture's pairRequest does, but as a free function, because the table of cases
// stands outside the fixture and cannot reach its protected members.
Message signedRequest(const ClientIdentity& identity, std::vector<std::uint8_t> token) {
    const auto transcript = PairingTranscript::make(1, hostFingerprint(), token, identity.publicKey());
    return Message(protocol::PairRequest{token, identity.publicKey(), "Pad", identity.signature(*transcript)});
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, HostSessionPairRefusal,
    ::testing::Values(
        PairRefusalCase{"KeyOf64Bytes", activeToken,
                        [](const ClientIdentity& id, std::vector<std::uint8_t> token) {
                            auto key = id.publicKey();
                            // One byte short. The status is invalidPublicKey although the
                            // signature would not fit either, so the key is checked first.
                            key.pop_back();
                            return Message(protocol::PairRequest{token, key, "Pad", std::vector<std::uint8_t>(64, 0)});
                        },
                        protocol::PairResponse::Status::invalidPublicKey},
        PairRefusalCase{"SignatureOverAnotherToken", activeToken,
                        [](const ClientIdentity& id, std::vector<std::uint8_t> token) {
                            // Signed for a token of nines and then given the active token, so the
                            // token is right but the signature covers another one.
                            auto request = *signedRequest(id, std::vector<std::uint8_t>(16, 9)).as<protocol::PairRequest>();
                            request.token = token;
                            return Message(request);
                        },
                        protocol::PairResponse::Status::invalidSignature},
        PairRefusalCase{"TokenThatIsNotTheActiveOne",
                        [](PairingTokenStore& store, std::chrono::system_clock::time_point&) {
                            // A token has to be active here; without one the answer would be
                            // pairingNotActive, as in the last case.
                            store.create();
                            return std::vector<std::uint8_t>(16, 3);
                        },
                        signedRequest, protocol::PairResponse::Status::invalidToken},
        PairRefusalCase{"ExpiredToken",
                        [](PairingTokenStore& store, std::chrono::system_clock::time_point& wall) {
                            auto bytes = store.create().bytes;
                            // One second past the lifetime of 300. The request is signed
                            // correctly, so expiry alone refuses it.
                            wall += std::chrono::seconds(301);
                            return bytes;
                        },
                        signedRequest, protocol::PairResponse::Status::expiredToken},
        PairRefusalCase{"NoTokenActive",
                        [](PairingTokenStore&, std::chrono::system_clock::time_point&) {
                            return std::vector<std::uint8_t>(16, 3);
                        },
                        signedRequest, protocol::PairResponse::Status::pairingNotActive}),
    [](const auto& info) { return info.param.name; });

TEST_F(HostSessionTest, PairingWithTheLinkTokenStoresTheDeviceAndEmitsPairedBeforeAuthenticated) {
    const ClientIdentity identity;
    const auto token = tokens->create().bytes;
    auto link = open();
    // The name holds a line separator, a control character and outer spaces. It is stored as "Pad
    // of Ann", so the host cleans the name a device sends before keeping it.
    const auto replies = pair(*link, identity, token, "  Pad\u2028 of Ann\x07 ");
    const auto id = identity.deviceID().bytes();
    EXPECT_EQ(replies, std::vector{Message(protocol::PairResponse{protocol::PairResponse::Status::accepted,
                                                                  std::vector<std::uint8_t>(id.begin(), id.end())})});
    EXPECT_EQ(kinds(link->events->items),
              (std::vector{EventKind::connected, EventKind::paired, EventKind::authenticated}));
    // The paired event comes before authenticated and already names the device, so an owner knows
    // of the new pairing before the session goes live.
    EXPECT_EQ(link->events->items[1].deviceID(), identity.deviceID());
    std::optional<PairedDevice> stored;
    loop.spawn([](std::shared_ptr<InMemoryPairedDeviceStore> st, DeviceID d, std::optional<PairedDevice>* out)
                   -> asio::awaitable<void> { *out = co_await st->device(d); }(store, identity.deviceID(), &stored));
    loop.settle();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->name, "Pad of Ann");
    EXPECT_EQ(stored->publicKey, identity.publicKey());
    // The date comes from the configuration's wall clock, not from the fake monotonic one.
    EXPECT_EQ(stored->pairedAt, wall);
    // The token was used up.
    EXPECT_EQ(tokens->validate(token), PairingTokenStore::Outcome::notActive);
}

TEST_F(HostSessionTest, PairingWithoutRoomIsRefusedAndKeepsTheToken) {
    std::vector<ClientIdentity> live(3);
    std::vector<std::unique_ptr<Link>> links;
    // Fills the three live places, each from its own address.
    for (int i = 0; i < 3; ++i) {
        storeDevice(live[i]);
        links.push_back(open(IPAddress::v4(0x0A000030 + static_cast<std::uint32_t>(i))));
        authenticate(*links.back(), live[i]);
    }
    // Made once for both passes: the second newcomer can use it just because the first refusal did
    // not spend it.
    const auto token = tokens->create().bytes;
    for (const auto& [caps, reason] : {std::pair{sharingCaps, Disconnect::Reason::tooManyDevices},
                                       std::pair{soloCaps, Disconnect::Reason::hostBusy}}) {
        const ClientIdentity newcomer;
        auto link = open(IPAddress::v4(0x0A000040));
        const auto sent = pair(*link, newcomer, token, "Pad", caps);
        // The device gets a disconnect and no pair response, with the same two reasons as an
        // authenticating newcomer when the host is full.
        EXPECT_EQ(sent, std::vector{disconnectMessage(reason)});
        EXPECT_EQ(link->closedWith(), SessionCloseReason::rejected(RejectionReason::Kind::tooManyDevices));
        EXPECT_EQ(tokens->validate(token), PairingTokenStore::Outcome::accepted);
    }
}

TEST_F(HostSessionTest, StoreThatFailsEndsWithStoreFailure) {
    class FailingStore final : public PairedDeviceStore {
    public:
        asio::awaitable<std::vector<PairedDevice>> allDevices() override { co_return std::vector<PairedDevice>{}; }
        asio::awaitable<void> add(PairedDevice) override {
            throw std::system_error(ENOSPC, std::generic_category(), "disk full");
            // Not reached, but it makes this function a coroutine. The exception then appears
            // where the result is awaited, as with a real store, and not at the call.
            co_return;
        }
        asio::awaitable<DeviceRemoval> remove(DeviceID) override { co_return DeviceRemoval::notPaired; }
        asio::awaitable<std::optional<PairedDevice>> device(DeviceID) override { co_return std::nullopt; }
        asio::awaitable<bool> wasRevoked(DeviceID) override { co_return false; }
    };
    auto failing = std::make_shared<FailingStore>();
    // A separate authority, because the fixture's one is tied to its own store. The token store is
    // shared, so tokens made by the fixture still count.
    auto authorityWithFailingStore = std::make_shared<HostAuthority>(loop.io.get_executor(), failing, tokens);
    const auto token = tokens->create().bytes;
    auto pairLink = InMemoryTransport::makePair(IPAddress::v4(0x0A000005));
    auto session = HostSession::make(loop.io.get_executor(), pairLink.host, authorityWithFailingStore, configuration);
    auto events = testing::collect(loop, session->events());
    loop.spawn(session->start());
    loop.settle();
    Link link{pairLink, session, RawPeer{loop, pairLink.client}, events};
    const ClientIdentity identity;
    // The device learns of an internal error, with no pair response and no detail of the store's
    // failure.
    EXPECT_EQ(pair(link, identity, token), std::vector{disconnectMessage(Disconnect::Reason::internalError)});
    EXPECT_EQ(link.closedWith(), SessionCloseReason::rejected(RejectionReason::Kind::storeFailure));
    // There is no paired event, since the device was not saved.
    EXPECT_EQ(kinds(events->items), (std::vector{EventKind::connected, EventKind::rejected, EventKind::closed}));
}

TEST_F(HostSessionTest, TimerThatFiresDuringTheStoreNeverReportsPairedAfterTheRejection) {
    // A store that answers only when the test lets it.
    class SlowStore final : public PairedDeviceStore {
    public:
        asio::awaitable<std::vector<PairedDevice>> allDevices() override { co_return std::vector<PairedDevice>{}; }
        asio::awaitable<void> add(PairedDevice device) override {
            // Waits on a copy that refers to the same stream, so the test's push() on the original
            // lets the store go on.
            auto g = gate;
            co_await g.next();
            // The device is written after the wait, so the test decides on which side of the
            // time-out the write falls.
            co_await inner.add(std::move(device));
        }
        asio::awaitable<DeviceRemoval> remove(DeviceID id) override { co_return co_await inner.remove(id); }
        // The other calls pass straight through, which keeps the delay to the one step under test.
        asio::awaitable<std::optional<PairedDevice>> device(DeviceID id) override { co_return co_await inner.device(id); }
        asio::awaitable<bool> wasRevoked(DeviceID id) override { co_return co_await inner.wasRevoked(id); }
        support::EventStream<int> gate;
        InMemoryPairedDeviceStore inner;
    };
    auto slow = std::make_shared<SlowStore>();
    auto slowAuthority = std::make_shared<HostAuthority>(loop.io.get_executor(), slow, tokens);
    const auto token = tokens->create().bytes;
    auto pairLink = InMemoryTransport::makePair(IPAddress::v4(0x0A000005));
    auto session = HostSession::make(loop.io.get_executor(), pairLink.host, slowAuthority, configuration);
    auto events = testing::collect(loop, session->events());
    loop.spawn(session->start());
    loop.settle();
    Link link{pairLink, session, RawPeer{loop, pairLink.client}, events};
    const ClientIdentity identity;
    pair(link, identity, token);
    // Falls due while add() is suspended. The session is rejected, but the write has already
    // begun.
    clock.advance(configuration.handshakeTimeout);
    loop.settle();
    EXPECT_FALSE(session->hasConcluded());  // the store in progress is waited for
    slow->gate.push(0);
    loop.settle();
    EXPECT_TRUE(session->hasConcluded());
    // The write succeeds after the rejection, yet no paired event follows: once rejected, closed
    // is the one event left.
    EXPECT_EQ(kinds(events->items), (std::vector{EventKind::connected, EventKind::rejected, EventKind::closed}));
    std::optional<PairedDevice> stored;
    loop.spawn([](std::shared_ptr<SlowStore> st, DeviceID d, std::optional<PairedDevice>* out) -> asio::awaitable<void> {
        *out = co_await st->device(d);
    }(slow, identity.deviceID(), &stored));
    loop.settle();
    EXPECT_TRUE(stored);  // the device stays paired
}

// ---- typed pairing ---------------------------------------------------------------------------------------------

TEST_F(HostSessionTest, WrongCodeThroughAGateCountsAgainstTheWindow) {
    auto window = std::make_shared<FakePairingWindow>();
    tokens->createTyped(std::vector<std::uint8_t>(16, 7), window);
    // Two attempts, each with a new device and a new link, since a refused request ends its
    // session. The window's count carries over between them.
    for (int i = 1; i <= 2; ++i) {
        const ClientIdentity identity;
        auto link = open(IPAddress::v4(0x0A000005), std::nullopt,
                         TypedPairingGate{window, PairingAdmissionID{3, 1}, TypedPairingRoute::internet});
        const auto sent = pair(*link, identity, std::vector<std::uint8_t>(16, 8));
        EXPECT_EQ(sent, std::vector{Message(protocol::PairResponse{protocol::PairResponse::Status::invalidToken,
                                                                   std::vector<std::uint8_t>(16, 0)})});
        // The count goes up by one for each attempt: 1 after the first and 2 after the second.
        EXPECT_EQ(window->wrongCodes, i);
    }
    // Without a gate a wrong code is not the window's business.
    auto plain = open();
    const ClientIdentity identity;
    pair(*plain, identity, std::vector<std::uint8_t>(16, 8));
    EXPECT_EQ(window->wrongCodes, 2);
}

TEST_F(HostSessionTest, TypedCodeOnTheLocalNetworkAsksTheOwnerThroughALocalGate) {
    auto window = std::make_shared<FakePairingWindow>();
    tokens->createTyped(std::vector<std::uint8_t>(16, 7), window);
    const ClientIdentity identity;
    auto link = open();
    // The name goes to the owner without its tab, zero-width space and trailing space, so the
    // question shows "Ann's Pad".
    const auto replies = pair(*link, identity, std::vector<std::uint8_t>(16, 7), "\tAnn's Pad\u200B ");
    ASSERT_EQ(types(replies), std::vector{MessageType::pairResponse});
    EXPECT_EQ(replies.front().as<protocol::PairResponse>()->status, protocol::PairResponse::Status::accepted);
    // No gate was passed to open(), so the session gets one from the window itself when it sees
    // that the token was typed.
    ASSERT_EQ(window->localGates.size(), 1u);
    EXPECT_EQ(window->askedRoutes, std::vector{TypedPairingRoute::localNetwork});
    // A local gate has no admission to refer to, hence the empty entry.
    EXPECT_EQ(window->askedAdmissions, std::vector<std::optional<PairingAdmissionID>>{std::nullopt});
    EXPECT_EQ(window->askedNames, std::vector<std::string>{"Ann's Pad"});
    // The gate is settled once, under the same key, and true stands for a pairing that went
    // through.
    EXPECT_EQ(window->settledCalls, (std::vector<std::pair<GateKey, bool>>{{window->localGates.front(), true}}));
    EXPECT_EQ(kinds(link->events->items),
              (std::vector{EventKind::connected, EventKind::paired, EventKind::authenticated}));
}

TEST_F(HostSessionTest, LinkTokenNeverAsksTheOwner) {
    auto window = std::make_shared<FakePairingWindow>();
    tokens->createTyped(std::vector<std::uint8_t>(16, 7), window);
    // A typed token and a link token are active together here. The device uses the link token, so
    // the window must stay out of it although it has a code open.
    const auto token = tokens->create().bytes;
    const ClientIdentity identity;
    auto link = open();
    pair(*link, identity, token);
    EXPECT_EQ(link->session->state().kind, StateKind::authenticated);
    EXPECT_TRUE(window->askedNames.empty());
    EXPECT_TRUE(window->localGates.empty());
}

TEST_F(HostSessionTest, OwnerWhoDeclinesGetsTheWindowsDeclineStatus) {
    // The window chooses which status a refusal carries, and the session passes it on unchanged to
    // the device and the owner.
    for (const auto status : {protocol::PairResponse::Status::declinedByOwner,
                              protocol::PairResponse::Status::pairingNotActive}) {
        auto window = std::make_shared<FakePairingWindow>();
        window->ownerAnswer = false;
        window->decline = status;
        // Made anew in each pass, so that the code belongs to the window of that pass.
        tokens->createTyped(std::vector<std::uint8_t>(16, 7), window);
        const ClientIdentity identity;
        auto link = open();
        const auto sent = pair(*link, identity, std::vector<std::uint8_t>(16, 7));
        EXPECT_EQ(sent, std::vector{Message(protocol::PairResponse{status, std::vector<std::uint8_t>(16, 0)})});
        EXPECT_EQ(link->closedWith(), SessionCloseReason::rejected(RejectionReason::pairingRefused(status)));
    }
}

TEST_F(HostSessionTest, HandshakeTimeOutWaitsWhileTheOwnerIsAsked) {
    auto window = std::make_shared<FakePairingWindow>();
    window->ownerAnswer.reset();
    tokens->createTyped(std::vector<std::uint8_t>(16, 7), window);
    const ClientIdentity identity;
    auto link = open();
    pair(*link, identity, std::vector<std::uint8_t>(16, 7));
    // Three times the limit passes without an end, because the time-out is suspended while a
    // person has to answer.
    clock.advance(configuration.handshakeTimeout * 3);
    loop.settle();
    EXPECT_EQ(link->session->state().kind, StateKind::verifying);
    window->answer(true);
    loop.settle();
    // Authenticates in spite of the time that has passed, so the missed time-out is not made up
    // for once the answer is in.
    EXPECT_EQ(link->session->state(), HostSession::State::authenticated(identity.deviceID()));
}

TEST_F(HostSessionTest, DeviceThatLeavesWhileTheOwnerIsAskedIsNotStored) {
    auto window = std::make_shared<FakePairingWindow>();
    window->ownerAnswer.reset();
    tokens->createTyped(std::vector<std::uint8_t>(16, 7), window);
    const ClientIdentity identity;
    // Named, because the test later looks for its key in the window's records.
    const TypedPairingGate gate{window, PairingAdmissionID{5, 2}, TypedPairingRoute::internet};
    auto link = open(IPAddress::v4(0x0A000005), std::nullopt, gate);
    pair(*link, identity, std::vector<std::uint8_t>(16, 7));
    EXPECT_EQ(window->askedRoutes, std::vector{TypedPairingRoute::internet});
    // The admission given with the gate reaches the question to the owner, so the window can tell
    // which one it concerns.
    EXPECT_EQ(window->askedAdmissions, (std::vector<std::optional<PairingAdmissionID>>{PairingAdmissionID{5, 2}}));
    // The device drops its link while the question is still open, so the session has to end
    // without an answer.
    loop.spawn(link->pair.client->close(TransportCloseReason::normal));
    loop.settle();
    EXPECT_EQ(link->closedWith(), SessionCloseReason(SessionCloseReason::Kind::transportEnded));
    // The window is told that the device left and that the gate settled without a pairing. Without
    // this its question would stay open for a device that is gone.
    EXPECT_EQ(window->left, std::vector{gate.key});
    EXPECT_EQ(window->settledCalls, (std::vector<std::pair<GateKey, bool>>{{gate.key, false}}));
    std::optional<PairedDevice> stored;
    loop.spawn([](std::shared_ptr<InMemoryPairedDeviceStore> st, DeviceID d, std::optional<PairedDevice>* out)
                   -> asio::awaitable<void> { *out = co_await st->device(d); }(store, identity.deviceID(), &stored));
    loop.settle();
    EXPECT_FALSE(stored);
}

TEST_F(HostSessionTest, GatedSessionTakesOnlyHelloPairRequestPingAndDisconnect) {
    auto window = std::make_shared<FakePairingWindow>();
    // A pong is ignored by an ordinary session and an authentication response is normal there.
    // Behind a gate, either one ends the session.
    for (const auto& message : {Message(protocol::Pong{1, 2, 3, 4}),
                                Message(protocol::AuthResponse{std::vector<std::uint8_t>(16, 1), {1}})}) {
        auto link = open(IPAddress::v4(0x0A000005), std::nullopt,
                         TypedPairingGate{window, std::nullopt, TypedPairingRoute::internet});
        link->device.send(deviceHello());
        link->device.send(message);
        EXPECT_EQ(link->closedWith(), SessionCloseReason::rejected(RejectionReason::Kind::unexpectedMessage));
        EXPECT_EQ(ofType(link->device.drain(), MessageType::disconnect),
                  std::vector{disconnectMessage(Disconnect::Reason::protocolViolation)});
    }
    // The end of the input channel closes a gated session before authentication.
    auto link = open(IPAddress::v4(0x0A000005), std::nullopt,
                     TypedPairingGate{window, std::nullopt, TypedPairingRoute::internet});
    link->pair.host->input()->incoming().finish();
    loop.settle();
    // The opposite of the ungated, authenticated session above, which outlives the end of its
    // input channel.
    EXPECT_EQ(link->closedWith(), SessionCloseReason(SessionCloseReason::Kind::transportEnded));
}

// ---- reach push ------------------------------------------------------------------------------------------------

protocol::ReachInfo reachInfo(std::uint16_t port) {
    protocol::ReachInfo info;
    info.isOn = true;
    info.port = port;
    return info;
}

TEST_F(HostSessionTest, ReachCapableDeviceGetsItsReachMaterialAndLaterChanges) {
    auto reach = std::make_shared<FakeHostReach>();
    reach->pushed = {Message(protocol::ReachKey::random()), Message(reachInfo(4000))};
    // Matches the info that is pushed first, so the later watch starts from a value the device
    // already has.
    reach->current = reachInfo(4000);
    configuration.reach = reach;
    const ClientIdentity identity;
    storeDevice(identity);
    auto link = open();
    const auto replies = authenticate(*link, identity, sharingCaps, "Pad 2.0 +reach1");
    // The material follows the authentication result, so a device gets it only after it has been
    // accepted.
    EXPECT_EQ(types(replies), (std::vector{MessageType::authResult, MessageType::reachKey, MessageType::reachInfo}));
    // The watch is registered under the session's host transport, compared here by pointer.
    EXPECT_EQ(reach->watched, std::vector<const Transport*>{link->pair.host.get()});
    EXPECT_EQ(link->events->items.back().kind(), EventKind::authenticated);

    reach->change(reachInfo(4001));
    loop.settle();
    EXPECT_EQ(link->device.drain(), std::vector{Message(reachInfo(4001))});
    // Two changes while nothing is read: the latest one arrives, once; going back to what was sent sends nothing.
    reach->change(reachInfo(4002));
    // The loop does not run between the two changes, so 4002 is overtaken before it can be sent
    // and the device sees 4003 alone.
    reach->change(reachInfo(4003));
    loop.settle();
    EXPECT_EQ(link->device.drain(), std::vector{Message(reachInfo(4003))});
    // Equal to what was sent last, so nothing goes out: the session compares values and does not
    // count notifications.
    reach->change(reachInfo(4003));
    loop.settle();
    EXPECT_TRUE(link->device.drain().empty());
}

TEST_F(HostSessionTest, ReachMaterialOnlyForReachCapableDevicesAndOnlyWatchedWithInfo) {
    struct Case {
        std::string appVersion;
        std::vector<Message> pushed;
        std::vector<MessageType> expected;
        bool watched;
    };
    // The first device does not announce support and gets nothing although info is at hand. The
    // second announces it, but gets a key without info, and then there is nothing to watch.
    for (const auto& c : {Case{"Pad 2.0", {Message(reachInfo(1))}, {MessageType::authResult}, false},
                          Case{"Pad 2.0 +reach1", {Message(protocol::ReachKey::random())},
                               {MessageType::authResult, MessageType::reachKey}, false}}) {
        auto reach = std::make_shared<FakeHostReach>();
        reach->pushed = c.pushed;
        // Replaced in each pass before open(), so each session works with its own fake.
        configuration.reach = reach;
        const ClientIdentity identity;
        storeDevice(identity);
        auto link = open();
        EXPECT_EQ(types(authenticate(*link, identity, sharingCaps, c.appVersion)), c.expected);
        EXPECT_EQ(!reach->watched.empty(), c.watched);
    }
}

TEST_F(HostSessionTest, SessionClosedWhileRegistrationWaitsSendsNoReplyAndIsForgotten) {
    // A store whose second lookup (the authority's) answers only when the test lets it.
    class GatedStore final : public PairedDeviceStore {
    public:
        asio::awaitable<std::vector<PairedDevice>> allDevices() override { co_return co_await inner.allDevices(); }
        asio::awaitable<void> add(PairedDevice device) override { co_await inner.add(std::move(device)); }
        asio::awaitable<DeviceRemoval> remove(DeviceID id) override { co_return co_await inner.remove(id); }
        asio::awaitable<std::optional<PairedDevice>> device(DeviceID id) override {
            // The first lookup passes so that the proof can be checked; the second one holds the
            // registration open. The count depends on the session making exactly one lookup before
            // the authority's.
            if (++lookups == 2) {
                auto g = gate;
                co_await g.next();
            }
            co_return co_await inner.device(id);
        }
        asio::awaitable<bool> wasRevoked(DeviceID id) override { co_return co_await inner.wasRevoked(id); }
        int lookups = 0;
        support::EventStream<int> gate;
        InMemoryPairedDeviceStore inner;
    };
    auto gated = std::make_shared<GatedStore>();
    auto gatedAuthority = std::make_shared<HostAuthority>(loop.io.get_executor(), gated, tokens);
    const ClientIdentity identity;
    // The loop is not settled here; it runs when the session is started below, before the device
    // authenticates.
    loop.spawn(gated->add(PairedDevice{identity.deviceID(), "Pad", identity.publicKey(), wall}));
    auto pairLink = InMemoryTransport::makePair(IPAddress::v4(0x0A000005));
    auto session = HostSession::make(loop.io.get_executor(), pairLink.host, gatedAuthority, configuration);
    auto events = testing::collect(loop, session->events());
    loop.spawn(session->start());
    loop.settle();
    Link link{pairLink, session, RawPeer{loop, pairLink.client}, events};
    EXPECT_TRUE(authenticate(link, identity).empty());  // registration is waiting
    // Closes the session between a proof that held and a registration that has not finished.
    loop.spawn(session->close(Disconnect::Reason::hostShuttingDown));
    loop.settle();
    gated->gate.push(0);
    loop.settle();
    link.device.drain();
    // The late registration adds nothing after the farewell, and in particular no authentication
    // result for a session that has ended.
    EXPECT_EQ(link.device.received.back(), disconnectMessage(Disconnect::Reason::hostShuttingDown));
    EXPECT_TRUE(ofType(link.device.received, MessageType::authResult).empty());
    EXPECT_EQ(kinds(events->items), (std::vector{EventKind::connected, EventKind::closed}));
    int live = -1;
    loop.spawn([](std::shared_ptr<HostAuthority> a, int* out) -> asio::awaitable<void> {
        *out = co_await a->liveCount();
    }(gatedAuthority, &live));
    loop.settle();
    // The authority must drop a session whose registration completes after its end, or the session
    // would hold a live place for good.
    EXPECT_EQ(live, 0);
}

TEST_F(HostSessionTest, OwnerEndsTheSessionThroughShutAndConcludeOrForOverflow) {
    const ClientIdentity identity;
    storeDevice(identity);
    auto link = open();
    authenticate(*link, identity);
    link->device.send(Message(protocol::ClipboardText{"still readable"}));
    // Two calls in a row: the first one shuts the session and gets true, the second finds it shut
    // and gets false, so one caller alone has the duty to conclude.
    std::optional<bool> first, second;
    loop.spawn([](std::shared_ptr<HostSession> s, std::optional<bool>* a, std::optional<bool>* b) -> asio::awaitable<void> {
        *a = co_await s->shut(SessionCloseReason::Kind::transportFailed);
        *b = co_await s->shut(SessionCloseReason::Kind::transportEnded);
    }(link->session, &first, &second));
    loop.settle();
    EXPECT_EQ(first, true);
    EXPECT_EQ(second, false);
    EXPECT_TRUE(link->session->shutSwitch().discarded());
    EXPECT_FALSE(link->session->backlog().discarded());  // a failure keeps buffered input readable
    // Shutting stops the session but does not finish it. The farewell, the closing of the
    // transport and the closed event come with conclude().
    EXPECT_FALSE(link->session->hasConcluded());
    std::optional<Message> farewell = disconnectMessage(Disconnect::Reason::internalError);
    // Takes the farewell from the caller, who won the shut and so knows why the session ends.
    loop.spawn(link->session->conclude(SessionCloseReason::Kind::transportFailed, farewell));
    loop.settle();
    EXPECT_TRUE(link->session->hasConcluded());
    EXPECT_EQ(link->closedWith(), SessionCloseReason(SessionCloseReason::Kind::transportFailed));
    EXPECT_EQ(ofType(link->device.drain(), MessageType::disconnect), std::vector{*farewell});
    EXPECT_EQ(link->pair.host->closeReason(), TransportCloseReason::failure);
    std::optional<Message> read;
    loop.spawn([](HostSessionMessages m, std::optional<Message>* out) -> asio::awaitable<void> {
        *out = co_await m.next();
    }(link->session->messages(), &read));
    loop.settle();
    // Still delivered after the conclusion, since the reason was a failure and not the owner's own
    // close.
    EXPECT_EQ(read, Message(protocol::ClipboardText{"still readable"}));

    auto other = open(IPAddress::v4(0x0A000007));
    const ClientIdentity second_;
    storeDevice(second_);
    authenticate(*other, second_);
    // Does both steps in one call, with its own reason and farewell, so the caller supplies
    // neither.
    loop.spawn(other->session->closeForOverflow());
    loop.settle();
    EXPECT_EQ(other->closedWith(), SessionCloseReason(SessionCloseReason::Kind::receiveBufferOverflow));
    EXPECT_EQ(ofType(other->device.drain(), MessageType::disconnect),
              std::vector{disconnectMessage(Disconnect::Reason::internalError)});
}

}  // namespace
}  // namespace velmor::transport
