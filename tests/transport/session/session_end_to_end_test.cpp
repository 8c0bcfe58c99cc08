/*
 * Runs a real host session and a real device session against each other over an in-memory link,
 * from pairing or authentication through to messages, clock measurement, revocation and refusal.
 * The fixture owns one event loop, a fake clock, and the device and token stores behind a shared
 * host authority, so what one connection pairs or revokes is seen by the next. Work is spawned on
 * the loop and takes effect when the loop is settled, so each test spawns, settles and only then
 * checks. Every test is repeated for several ways of cutting the byte stream.
 */
#include <gtest/gtest.h>

#include "kit/transport/session/client_session.hpp"
#include "kit/transport/admission/host_authority.hpp"
#include "kit/transport/session/host_session.hpp"
#include "tests/transport/session/session_test_support.hpp"

namespace velmor::transport {
namespace {

using protocol::Disconnect;
using protocol::Message;
using testing::Collected;
using testing::FakeClock;
using testing::FakePairingWindow;
using testing::Loop;
using testing::kinds;
using ErrorKind = ClientSessionError::Kind;
using EventKind = ConnectionEvent::Kind;

const protocol::Capabilities endToEndCaps{
    protocol::VideoCodecSet::hevc | protocol::VideoCodecSet::h264 | protocol::VideoCodecSet::severalDevices, 60};

// The host's configuration and the device's credentials both take their fingerprint from here, so
// the two sides agree on it.
CertificateFingerprint endToEndFingerprint() { return *CertificateFingerprint::fromBytes(std::vector<std::uint8_t>(32, 0x5A)); }

// A host and a device session over one in-memory link, cut into chunks of the given size.
class EndToEnd : public ::testing::TestWithParam<std::optional<std::ptrdiff_t>> {
protected:
    // Shared between the fixture and the coroutine that connects the device. That coroutine fills
    // either established or error; while the handshake is still waiting, both are empty.
    struct Run {
        InMemoryTransport::Pair link;
        std::shared_ptr<HostSession> host;
        std::shared_ptr<ClientSession> device;
        std::shared_ptr<Collected<ConnectionEvent>> events;
        std::optional<ClientEstablished> established;
        std::optional<ClientSessionError> error;
    };

    EndToEnd() {
        hostConfiguration.sleep = clock.sleep();
        deviceConfiguration.sleep = clock.sleep();
        authority = std::make_shared<HostAuthority>(loop.io.get_executor(), store, tokens);
    }

    // Finishes the device side of every run, including those already closed or refused, then
    // settles so that the spawned work can end while the loop and stores still exist.
    void TearDown() override {
        for (const auto& r : runs_) loop.spawn(r->device->finish(ClientSessionError(ErrorKind::disconnectedLocally)));
        loop.settle();
    }

    // Makes both sessions, starts them and settles the loop, so the outcome can be read on return.
    // The configurations are handed over here, so a test must change them before calling. The
    // reference stays valid across later calls because runs_ holds shared pointers, not the runs
    // themselves.
    Run& connect(ClientCredentials credentials, const ClientIdentity& identity,
                 std::optional<TypedPairingGate> gate = std::nullopt) {
        auto run = std::make_shared<Run>();
        run->link = InMemoryTransport::makePair(IPAddress::v4(0xC0A80105), IPAddress::v4(0xC0A80101), GetParam());
        run->host = HostSession::make(loop.io.get_executor(), run->link.host, authority, hostConfiguration);
        run->device = ClientSession::make(loop.io.get_executor(), run->link.client, identity, deviceConfiguration);
        run->events = testing::collect(loop, run->host->events());
        // Spawned ahead of start() so that the gate is queued before the host begins to serve the
        // link.
        if (gate) loop.spawn(run->host->usePairingGate(*gate));
        loop.spawn(run->host->start());
        // The run and credentials are passed as parameters, which are kept in the coroutine frame.
        // Captures would live in the temporary lambda object and dangle after the first
        // suspension.
        loop.spawn([](std::shared_ptr<Run> r, ClientCredentials c) -> asio::awaitable<void> {
            try {
                r->established = co_await r->device->connect(std::move(c));
            } catch (const ClientSessionError& e) {
                r->error = e;
            }
        }(run, std::move(credentials)));
        loop.settle();
        runs_.push_back(run);
        return *run;
    }

    ClientCredentials pairing(std::vector<std::uint8_t> token) const {
        return ClientCredentials::pairing(
            PairingPayload{std::move(token), endToEndFingerprint(), "Mac", {IPAddress::v4(0xC0A80101)}, 7000}, "Pad");
    }

    // Declared first and so destroyed last: the authority and the sessions are built on its
    // executor.
    Loop loop;
    FakeClock clock;
    std::shared_ptr<InMemoryPairedDeviceStore> store = std::make_shared<InMemoryPairedDeviceStore>();
    std::shared_ptr<PairingTokenStore> tokens = std::make_shared<PairingTokenStore>();
    std::shared_ptr<HostAuthority> authority;
    HostConfiguration hostConfiguration{"Mac 3.1", endToEndCaps, endToEndFingerprint()};
    ClientConfiguration deviceConfiguration{"Pad 2.0", endToEndCaps};

private:
    std::vector<std::shared_ptr<Run>> runs_;
};

TEST_P(EndToEnd, NewDevicePairsWithALinkTokenThenAuthenticatesAndTalks) {
    const ClientIdentity identity;
    auto& first = connect(pairing(tokens->create().bytes), identity);
    ASSERT_TRUE(first.established) << (first.error ? first.error->what() : "pending");
    EXPECT_EQ(first.established->deviceID, identity.deviceID());
    // The first connection pairs and authenticates in one go; the second, with stored credentials,
    // must show no paired event.
    EXPECT_EQ(kinds(first.events->items), (std::vector{EventKind::connected, EventKind::paired, EventKind::authenticated}));
    loop.spawn(first.device->disconnect());
    loop.settle();
    EXPECT_EQ(first.events->items.back().closeReason(),
              SessionCloseReason::remoteDisconnect(Disconnect::Reason::userRequested));

    auto& second = connect(ClientCredentials::paired(identity.deviceID(), endToEndFingerprint()), identity);
    ASSERT_TRUE(second.established);
    EXPECT_EQ(kinds(second.events->items), (std::vector{EventKind::connected, EventKind::authenticated}));

    // Messages both ways, on both channels.
    loop.spawn(second.device->send(Message(protocol::ClipboardText{std::string(3000, 'c')})));
    loop.spawn(second.device->send(Message(protocol::PointerMove{3, 4})));
    loop.spawn(second.host->send(Message(protocol::CursorPosition{})));
    loop.settle();
    std::vector<Message> atHost;
    // Waits for exactly two messages, in the order the device sent them; the 3000-character text
    // must come out whole however the link was cut.
    loop.spawn([](HostSessionMessages m, std::vector<Message>* out) -> asio::awaitable<void> {
        for (int i = 0; i < 2; ++i) out->push_back(*co_await m.next());
    }(second.host->messages(), &atHost));
    loop.settle();
    ASSERT_EQ(atHost.size(), 2u);
    EXPECT_EQ(atHost[0].as<protocol::ClipboardText>()->text.size(), 3000u);
    EXPECT_EQ(atHost[1], Message(protocol::PointerMove{3, 4}));
    // tryNext does not wait, so the cursor message must already be queued by the settle above.
    EXPECT_EQ(second.device->messages().tryNext(), Message(protocol::CursorPosition{}));
}

TEST_P(EndToEnd, RoundTripAndOffsetFromARealPingAndPong) {
    std::uint64_t hostMicros = 1'000'000;
    std::uint64_t deviceMicros = 50;
    hostConfiguration.monotonicMicros = [&] { return hostMicros; };
    // Each reading advances the clock, so a ping and its pong are 20 apart without real time
    // passing.
    deviceConfiguration.monotonicMicros = [&] { return deviceMicros += 20; };  // 20 µs per reading
    const ClientIdentity identity;
    auto& run = connect(pairing(tokens->create().bytes), identity);
    ASSERT_TRUE(run.established);
    std::optional<protocol::ClockEstimate> estimate;
    loop.spawn([](std::shared_ptr<ClientSession> s, std::optional<protocol::ClockEstimate>* out) -> asio::awaitable<void> {
        *out = co_await s->measureRoundTrip(std::chrono::seconds(5));
    }(run.device, &estimate));
    loop.settle();
    ASSERT_TRUE(estimate);
    // Sent at d, received back at d + 20; the host stamped one instant h for both of its times.
    const std::int64_t sent = static_cast<std::int64_t>(deviceMicros) - 20;
    EXPECT_EQ(estimate->roundTripMicros, 20u);
    // The offset is the host's time minus the midpoint of the two device readings. With readings
    // 70 and 90 it is 499965 + 499955 = 999920, which is 1000000 - 80.
    EXPECT_EQ(estimate->offsetMicros, (1'000'000 - sent) / 2 + (1'000'000 - (sent + 20)) / 2);
    EXPECT_EQ(run.device->link().roundTripMicros(), 20u);
}

TEST_P(EndToEnd, RevokedDeviceIsRefused) {
    const ClientIdentity identity;
    auto& first = connect(pairing(tokens->create().bytes), identity);
    ASSERT_TRUE(first.established);
    loop.spawn([](std::shared_ptr<HostAuthority> a, DeviceID d) -> asio::awaitable<void> {
        co_await a->revoke(d);
    }(authority, identity.deviceID()));
    loop.settle();
    // Revoking reaches the live session too: it is closed with the reason, not merely barred from
    // returning.
    EXPECT_EQ(first.device->closeReason(), ClientSessionError::remoteDisconnected(Disconnect::Reason::pairingRevoked));

    auto& again = connect(ClientCredentials::paired(identity.deviceID(), endToEndFingerprint()), identity);
    ASSERT_TRUE(again.error);
    // The authority tells a revoked device from other failures, so the device learns why its
    // stored pairing no longer works.
    EXPECT_EQ(*again.error, ClientSessionError::authenticationRefused(protocol::AuthResult::Status::revoked));
    EXPECT_EQ(again.link.host->closeReason(), TransportCloseReason::authenticationFailed);
}

TEST_P(EndToEnd, WrongTypedCodeCountsAgainstTheWindow) {
    auto window = std::make_shared<FakePairingWindow>();
    // The window's code is sixteen bytes of 1; the first attempt offers sixteen bytes of 2.
    tokens->createTyped(std::vector<std::uint8_t>(16, 1), window);
    const ClientIdentity identity;
    auto& run = connect(pairing(std::vector<std::uint8_t>(16, 2)), identity,
                        TypedPairingGate{window, PairingAdmissionID{1, 1}, TypedPairingRoute::internet});
    ASSERT_TRUE(run.error);
    EXPECT_EQ(*run.error, ClientSessionError::pairingRefused(protocol::PairResponse::Status::invalidToken));
    EXPECT_EQ(window->wrongCodes, 1);

    // The right code through a gate asks the owner and pairs.
    auto& right = connect(pairing(std::vector<std::uint8_t>(16, 1)), identity,
                          TypedPairingGate{window, PairingAdmissionID{1, 1}, TypedPairingRoute::internet});
    ASSERT_TRUE(right.established);
    // Exactly one name after two attempts shows that the wrong code never led to a question for
    // the owner, and that it did not use up the right one.
    EXPECT_EQ(window->askedNames, std::vector<std::string>{"Pad"});
}

TEST_P(EndToEnd, MismatchedVersionsAreRefused) {
    // Only the device's version is changed, and it must be set before connect() builds the
    // session. The resulting error names the host as the side to update.
    deviceConfiguration.protocolVersion = 2;
    const ClientIdentity identity;
    auto& run = connect(pairing(tokens->create().bytes), identity);
    ASSERT_TRUE(run.error);
    EXPECT_EQ(*run.error, ClientSessionError(ErrorKind::updateHostApp));
    EXPECT_FALSE(run.events->items.empty());
    EXPECT_EQ(run.events->items.back().kind(), EventKind::closed);
}

INSTANTIATE_TEST_SUITE_P(ChunkSizes, EndToEnd,
                         ::testing::Values(std::nullopt, std::optional<std::ptrdiff_t>(1),
                                           std::optional<std::ptrdiff_t>(7)),
                         [](const auto& info) {
                             // Test name suffixes must be unique and made of letters, digits or
                             // underscores, hence "chunk7" for a size and "whole" for the uncut
                             // link.
                             return info.param ? "chunk" + std::to_string(*info.param) : std::string("whole");
                         });

}  // namespace
}  // namespace velmor::transport
