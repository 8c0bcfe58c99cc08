/*
 * Drives a host server inside one process, over in-memory links handed to adopt() or over real
 * QUIC on loopback where a listener is needed. The common path pairs a device in the store, runs
 * its handshake against the spawned adopt() and waits until the server publishes the connection;
 * tests then compare what the device heard with what the server lists. The device store, tokens,
 * wall clock, interface list and recording reach controller belong to the fixture and are shared
 * with the server, so a test can change them under it. The server has to be made before a device
 * attaches and must be stopped and drained before the loop goes away.
 */
#include "kit/wiring/host_server.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "kit/hostsupport/host_identity_generator.hpp"
#include "kit/transport/trust/paired_devices_file.hpp"
#include "kit/support/sleep.hpp"
#include "kit/transport/quic/quic_connector.hpp"
#include "kit/transport/quic/quic_engine.hpp"
#include "kit/transport/quic/quic_transport.hpp"
#include "kit/wiring/host_connection.hpp"
#include "tests/wiring/wiring_test_support.hpp"

namespace velmor::transport::wiring {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using protocol::DevicesConnected;
using protocol::Disconnect;
using protocol::Message;
using protocol::MessageType;
using protocol::VideoCodecSet;
using testing::Collected;
using testing::Device;
using testing::Runner;
using Change = DevicesConnected::Change;

// The text has to be a valid address: the parse result is dereferenced unchecked.
IPAddress ip(const char* text) { return *IPAddress::parse(text); }

// Records what the server tells the reach controller.
class RecordingReach final : public HostServerReach {
public:
    // Both lists keep the transport pointers themselves, so a test can check that the server
    // passed on the very link it was given.
    std::vector<std::shared_ptr<Transport>> arrived;
    std::vector<std::shared_ptr<Transport>> endedTransports;
    std::vector<DeviceID> revokedDevices;
    // Empty until the server hands over its callback, which the listening tests expect once
    // listen() has returned.
    std::function<asio::awaitable<std::vector<DeviceID>>()> source;
    // When set, each end is told and then held until the test pushes to it.
    std::optional<support::EventStream<int>> holdEnds;

    asio::awaitable<void> arrivedThroughFront(std::shared_ptr<Transport> t) override {
        arrived.push_back(std::move(t));
        co_return;
    }
    asio::awaitable<void> ended(std::shared_ptr<Transport> t) override {
        // Recorded before the wait, so a test can see that the end was told while the server is
        // still held here.
        endedTransports.push_back(std::move(t));
        // The local copy keeps the stream in this coroutine's frame while it is suspended; a push
        // on holdEnds reaches it.
        if (auto hold = holdEnds) co_await hold->next();
    }
    asio::awaitable<void> revoked(DeviceID d) override {
        revokedDevices.push_back(d);
        co_return;
    }
    asio::awaitable<void> setPairedDevices(std::function<asio::awaitable<std::vector<DeviceID>>()> s) override {
        source = std::move(s);
        co_return;
    }
    asio::awaitable<void> videoPort(std::optional<std::uint16_t> port, std::shared_ptr<Transport> t) override {
        videoPorts.emplace_back(port, std::move(t));
        co_return;
    }
    std::vector<std::pair<std::optional<std::uint16_t>, std::shared_ptr<Transport>>> videoPorts;
};

// A typed pairing window that only records which gates left.
class QuietPairingWindow final : public SessionPairingWindow {
public:
    // Gates whose peer went away while its session held them, in the order they were told.
    std::vector<GateKey> left;
    TypedPairingGate localGate() override { return TypedPairingGate{}; }
    // Answers no at once, so no typed pairing can succeed through this window.
    asio::awaitable<bool> confirm(GateKey, std::optional<PairingAdmissionID>, TypedPairingRoute, std::string) override {
        co_return false;
    }
    asio::awaitable<void> settled(GateKey, bool) override { co_return; }
    asio::awaitable<void> peerLeft(GateKey key) override {
        left.push_back(key);
        co_return;
    }
    asio::awaitable<void> recordWrongCode() override { co_return; }
    asio::awaitable<void> cancel() override { co_return; }
    protocol::PairResponse::Status declineStatus(const std::string&) const override {
        return protocol::PairResponse::Status::declinedByOwner;
    }
};

// Keeps the order in which the device received them, so reports(x)[0] is what it heard on its own
// arrival. ofType() has already picked the type, so the cast is not checked again.
std::vector<DevicesConnected> reports(const Device& device) {
    std::vector<DevicesConnected> out;
    for (const auto& m : device.ofType(MessageType::devicesConnected)) out.push_back(*m.as<DevicesConnected>());
    return out;
}

class HostServerTest : public ::testing::Test {
protected:
    HostServerTest() {
        devices = std::make_shared<InMemoryPairedDeviceStore>();
        // Elapsed time moves with this test's wall clock.
        tokens = std::make_shared<PairingTokenStore>(300s, [this] { return wallNow; }, [this] {
            // Both clocks read wallNow, so adding 301 s to it takes a token past its 300 s
            // lifetime without any waiting.
            return support::ContinuousClock::time_point(wallNow.time_since_epoch());
        });
    }

    HostServer::Configuration configuration() {
        HostConnectionConfiguration connection(testing::hostConfiguration());
        // These tests look at sessions, reports and addresses, so no connection needs a video
        // flow.
        connection.isVideoEnabled = false;
        HostServer::Configuration c("Studio Mac", connection);
        c.listener.localAddress = IPAddress::loopback;
        // Reads the member at each call, so a test that assigns a new interface list changes what
        // a running server finds.
        c.interfaces = [this] { return std::optional(interfaces); };
        c.reach = reach;
        return c;
    }

    // Replaces both server and published, and TearDown stops only the server kept here. A test
    // that needs a second one makes it by hand and stops it itself.
    std::shared_ptr<HostServer> makeServer(std::optional<HostServer::Configuration> c = std::nullopt) {
        server = HostServer::make(runner.io.get_executor(), c ? *c : configuration(), devices, tokens);
        // Collecting starts before any link is adopted, so published->items holds every connection
        // from the first on.
        published = testing::collect<std::shared_ptr<HostConnection>>(runner, server->connections());
        return server;
    }

    // Keeps both ends of the link at hand for the test. connection stays null when the device was
    // not expected to be admitted.
    struct Attached {
        InMemoryTransport::Pair pair;
        std::shared_ptr<HostConnection> connection;
    };

    // Adopts an in-memory link from the device's address and runs the device's handshake over it.
    Attached attach(Device& device, const char* from, bool expectAdmitted = true,
                    std::shared_ptr<Transport> host = nullptr) {
        // Stored before the handshake, because the host refuses paired credentials of a device it
        // does not know. A revoked device must therefore not come back through attach(), which
        // would pair it again.
        runner.await(devices->add(device.record()));
        Attached a;
        // The first address is the one the server sees for the device and shows in its status.
        a.pair = InMemoryTransport::makePair(ip(from), IPAddress::loopback);
        auto hostEnd = host ? host : std::static_pointer_cast<Transport>(a.pair.host);
        // adopt() runs as a task beside the handshake, since the host has to answer while the
        // device connects. Server and transport are parameters, not captures: the frame keeps them
        // alive after the temporary lambda is gone.
        runner.spawn([](std::shared_ptr<HostServer> s, std::shared_ptr<Transport> t) -> asio::awaitable<void> {
            co_await s->adopt(t, false);
        }(server, hostEnd));
        device.open(runner, a.pair.client);
        // A refusal is an expected result for some callers, which read the device's close reason
        // instead. If it was not expected, the wait for admission below fails the test.
        try {
            runner.await(device.session->connect(ClientCredentials::paired(device.id(), testing::fakeFingerprint())));
        } catch (const ClientSessionError&) {
        }
        if (expectAdmitted) {
            EXPECT_TRUE(runner.runUntil([&] {
                a.connection = runner.await(server->connection(device.id()));
                // Waiting for the publication as well as the lookup lets callers count
                // published->items right away.
                return a.connection && published->items.size() > 0 && published->items.back() == a.connection;
            }));
        }
        return a;
    }

    // Every session ends before the loop goes away, so that no suspended task keeps its session.
    void TearDown() override {
        // There is no server when a test ends before making one. Stopping twice is allowed, so
        // tests may stop it themselves.
        if (server) {
            runner.await(server->stop());
            runner.runUntil([&] { return runner.await(server->openConnections()).empty(); });
        }
        // One more short run lets tasks that were just woken finish.
        runner.runFor(10ms);
    }

    // Destroyed last because it is declared first; the members below hold objects that live on its
    // loop.
    Runner runner;
    // Held by its base type so that a test can put a file-backed store here. It must do so before
    // makeServer(), which passes the current pointer on.
    std::shared_ptr<PairedDeviceStore> devices;
    std::shared_ptr<PairingTokenStore> tokens;
    std::chrono::system_clock::time_point wallNow = std::chrono::system_clock::now();
    // Only the en0 address is offered to devices; the loopback entry shows that such an address is
    // left out.
    std::vector<InterfaceAddress> interfaces{{"en0", true, ip("192.168.1.20"), std::nullopt},
                                             {"lo", true, IPAddress::loopback, std::nullopt}};
    std::shared_ptr<RecordingReach> reach = std::make_shared<RecordingReach>();
    std::shared_ptr<HostServer> server;
    std::shared_ptr<Collected<std::shared_ptr<HostConnection>>> published;
};

// ---- live connections and device reports ---------------------------------------------------------------------

TEST_F(HostServerTest, SharingDevicesAreToldHowManyShareTheHost) {
    makeServer();
    Device a, b;
    auto first = attach(a, "192.168.1.2");
    ASSERT_TRUE(runner.runUntil([&] { return reports(a).size() == 1; }));
    // A device that is alone still gets a report: a count of 1, and none because nobody else came
    // or went.
    EXPECT_EQ(reports(a)[0], DevicesConnected(1, Change::none));
    EXPECT_EQ(published->items.size(), 1u);

    auto second = attach(b, "192.168.1.3");
    ASSERT_TRUE(runner.runUntil([&] { return reports(a).size() == 2 && reports(b).size() == 1; }));
    EXPECT_EQ(reports(a)[1], DevicesConnected(2, Change::joined));
    EXPECT_EQ(reports(b)[0], DevicesConnected(2, Change::none));
    // With several devices live, the current connection is the one that joined first, and the live
    // list keeps the order of joining.
    EXPECT_EQ(runner.await(server->currentConnection()), first.connection);
    EXPECT_EQ(runner.await(server->liveConnections()),
              (std::vector<std::shared_ptr<HostConnection>>{first.connection, second.connection}));
    const auto status = runner.await(server->status());
    ASSERT_EQ(status.connectedDevices.size(), 2u);
    EXPECT_EQ(status.connectedDevices[0], (ConnectedDevice{a.id(), ip("192.168.1.2")}));
    // connected() gives the first entry of connectedDevices.
    EXPECT_EQ(status.connected()->id, a.id());
}

TEST_F(HostServerTest, ADeviceThatLeavesIsReportedToTheOthers) {
    makeServer();
    Device a, b, c;
    attach(a, "192.168.1.2");
    attach(b, "192.168.1.3");
    attach(c, "192.168.1.4");
    // Each device hears its own arrival and every later one, so the first has three reports, the
    // second two and the third one.
    ASSERT_TRUE(runner.runUntil([&] { return reports(a).size() == 3 && reports(b).size() == 2 && reports(c).size() == 1; }));
    EXPECT_EQ(reports(c)[0], DevicesConnected(3, Change::none));
    runner.await(b.session->disconnect());
    ASSERT_TRUE(runner.runUntil([&] { return reports(a).size() == 4 && reports(c).size() == 2; }));
    // The first device has heard 1, 2 and 3 by now; its fourth report, at index 3, brings the
    // count back to 2.
    EXPECT_EQ(reports(a)[3], DevicesConnected(2, Change::left));
    EXPECT_EQ(reports(c)[1], DevicesConnected(2, Change::left));
    EXPECT_EQ(runner.await(server->liveConnections()).size(), 2u);
}

TEST_F(HostServerTest, TheSameDeviceAgainReplacesItsOlderConnectionQuietly) {
    makeServer();
    Device a, b;
    auto older = attach(a, "192.168.1.2");
    attach(b, "192.168.1.3");
    ASSERT_TRUE(runner.runUntil([&] { return reports(a).size() == 2 && reports(b).size() == 1; }));

    Device again;
    // The same identity gives the same device ID, so the server takes this session for the first
    // device coming back.
    again.identity = a.identity;
    auto newer = attach(again, "192.168.1.5");
    ASSERT_TRUE(runner.runUntil([&] { return reports(again).size() == 1; }));
    // The count stays at 2: the older connection is replaced, not added to.
    EXPECT_EQ(reports(again)[0], DevicesConnected(2, Change::none));
    ASSERT_TRUE(runner.runUntil([&] { return a.session->closeReason().has_value(); }));
    EXPECT_EQ(a.session->closeReason()->disconnectReason(), Disconnect::Reason::replacedByAnotherClient);
    // Silence can only be checked after a wait, so a stray report to the other device gets 50 ms
    // to arrive.
    runner.runFor(50ms);
    EXPECT_EQ(reports(b).size(), 1u);  // the others hear nothing
    const auto live = runner.await(server->liveConnections());
    ASSERT_EQ(live.size(), 2u);
    // The newer connection joins at the end of the list instead of taking the older one's place.
    EXPECT_EQ(live.back(), newer.connection);
    EXPECT_TRUE(runner.await(older.connection->isReplaced(a.id())));
    EXPECT_EQ(runner.await(server->connection(a.id())), newer.connection);
    // Published once and only once, although it went through the replacement.
    EXPECT_EQ(std::count(published->items.begin(), published->items.end(), newer.connection), 1);
}

// The same device connects again over a link that holds back its authentication answer: its older
// connection is replaced at once, but the newer one joins only once the answer is out.
struct HeldReconnection {
    Device device;
    InMemoryTransport::Pair pair;
    // Kept so that the test decides when the held answer goes out, by calling release().
    std::shared_ptr<testing::StallingTransport> host;
};

// These tests need exactly two live devices before the reconnection: the helper waits until one is
// left, which is the state between the old connection's end and the new one's joining.
class HostServerReplacingTest : public HostServerTest {
protected:
    // original lends its identity; replaced is the device whose session has to close because of
    // it.
    std::unique_ptr<HeldReconnection> reconnectHeld(const Device& original, const Device& replaced, const char* from) {
        auto r = std::make_unique<HeldReconnection>();
        r->device.identity = original.identity;
        r->pair = InMemoryTransport::makePair(ip(from), IPAddress::loopback);
        r->host = std::make_shared<testing::StallingTransport>(r->pair.host);
        // Set before the link is adopted, so the first authentication answer is already caught.
        r->host->stallOn(MessageType::authResult);
        runner.spawn([](std::shared_ptr<HostServer> s, std::shared_ptr<Transport> t) -> asio::awaitable<void> {
            co_await s->adopt(t, false);
        }(server, r->host));
        r->device.open(runner, r->pair.client);
        // connect() cannot return while the answer is held, so it runs as a task; awaiting it here
        // would block the test. It may also fail later, when a test kills the link.
        runner.spawn([](std::shared_ptr<ClientSession> session, DeviceID id) -> asio::awaitable<void> {
            try {
                co_await session->connect(ClientCredentials::paired(id, testing::fakeFingerprint()));
            } catch (const ClientSessionError&) {
            }
        }(r->device.session, r->device.id()));
        EXPECT_TRUE(runner.runUntil([&] { return replaced.session->closeReason().has_value(); }));
        // Two were live. The older connection is out and the newer one not yet in, which leaves
        // the other device alone on the list.
        EXPECT_TRUE(runner.runUntil([&] { return runner.await(server->liveConnections()).size() == 1; }));
        return r;
    }
};

// While a device is being replaced it still counts: a device that joins meanwhile hears three.
TEST_F(HostServerReplacingTest, ADeviceBeingReplacedStillCounts) {
    makeServer();
    Device a, b, c;
    attach(a, "192.168.1.2");
    attach(b, "192.168.1.3");
    ASSERT_TRUE(runner.runUntil([&] { return reports(b).size() == 1; }));
    auto again = reconnectHeld(a, a, "192.168.1.5");

    attach(c, "192.168.1.4");
    ASSERT_TRUE(runner.runUntil([&] { return reports(c).size() == 1 && reports(b).size() == 2; }));
    // Three is the second device, this newcomer and the first device, whose replacement is still
    // waiting, although only two connections are live.
    EXPECT_EQ(reports(c)[0], DevicesConnected(3, Change::none));
    EXPECT_EQ(reports(b)[1], DevicesConnected(3, Change::joined));

    again->host->release();
    ASSERT_TRUE(runner.runUntil([&] { return reports(again->device).size() == 1; }));
    // The reconnecting device was counted all along, so its joining leaves the number at 3.
    EXPECT_EQ(reports(again->device)[0], DevicesConnected(3, Change::none));
    EXPECT_EQ(runner.await(server->liveConnections()).size(), 3u);
}

// A replacing connection that ends before it joined takes its device out of the count: the others hear
// that it left instead of counting it for good.
TEST_F(HostServerReplacingTest, AReplacementThatEndsBeforeJoiningLeaves) {
    makeServer();
    Device a, b;
    attach(a, "192.168.1.2");
    attach(b, "192.168.1.3");
    ASSERT_TRUE(runner.runUntil([&] { return reports(b).size() == 1; }));
    auto again = reconnectHeld(a, a, "192.168.1.5");
    runner.runFor(20ms);
    EXPECT_EQ(reports(b).size(), 1u);  // nothing yet: the newer connection may still join

    // The link dies under the held answer: the newer session ends without ever being announced.
    runner.await(again->pair.host->close(TransportCloseReason::failure));
    // Released only after the link is closed. The other way round the answer could still get out
    // and the newer connection would join.
    again->host->release();
    ASSERT_TRUE(runner.runUntil([&] { return again->device.session->closeReason().has_value(); }));
    ASSERT_TRUE(runner.runUntil([&] { return reports(b).size() == 2; }));
    // The place kept for the replacement is given up only now, so the count goes from 2 to 1.
    EXPECT_EQ(reports(b)[1], DevicesConnected(1, Change::left));

    // The device coming back later is a new device joining, heard by the others.
    Device third;
    third.identity = a.identity;
    attach(third, "192.168.1.6");
    ASSERT_TRUE(runner.runUntil([&] { return reports(b).size() == 3; }));
    // Unlike the quiet replacement, this return is announced: the device had already been reported
    // as gone, so 1 becomes 2 with joined.
    EXPECT_EQ(reports(b)[2], DevicesConnected(2, Change::joined));
}

TEST_F(HostServerTest, LiveSessionRulesForDevicesThatDoNotShare) {
    makeServer();
    Device solo;
    // This codec set lacks what makes a device share, so it is treated as one that needs the host
    // for itself.
    solo.capabilities.codecs = VideoCodecSet::h264 | VideoCodecSet::macSound;
    attach(solo, "192.168.1.2");
    // Gives a report that should not come 50 ms to show up.
    runner.runFor(50ms);
    EXPECT_TRUE(reports(solo).empty());  // never told about other devices

    // A sharing device takes over from a device that does not share.
    Device sharing;
    attach(sharing, "192.168.1.3");
    ASSERT_TRUE(runner.runUntil([&] { return solo.session->closeReason().has_value(); }));
    EXPECT_EQ(solo.session->closeReason()->disconnectReason(), Disconnect::Reason::replacedByAnotherClient);
    // Depending on which reaches the server first, the replaced device's end or the newcomer's arrival,
    // the newcomer briefly counts both; either way it ends up alone.
    ASSERT_TRUE(runner.runUntil([&] { return !reports(sharing).empty() && reports(sharing).back().count == 1; }));
    // The newcomer's first report is about its own arrival in either order, so its change is none
    // whatever the count.
    EXPECT_EQ(reports(sharing)[0].change(), Change::none);

    // A device that does not share is refused while a sharing device is live.
    Device late;
    late.capabilities.codecs = VideoCodecSet::h264;
    // Not expected to be admitted, so attach() returns without waiting for a connection.
    attach(late, "192.168.1.4", false);
    ASSERT_TRUE(runner.runUntil([&] { return late.session->closeReason().has_value(); }));
    EXPECT_EQ(late.session->closeReason()->disconnectReason(), Disconnect::Reason::hostBusy);
    EXPECT_EQ(runner.await(server->liveConnections()).size(), 1u);
}

// Three sharing devices are the limit. The next one gets its own reason, tooManyDevices, which
// differs from the hostBusy given to a device that does not share.
TEST_F(HostServerTest, AFourthSharingDeviceIsRefused) {
    makeServer();
    Device d[4];
    const char* from[] = {"192.168.1.2", "192.168.1.3", "192.168.1.4", "192.168.1.5"};
    for (int i = 0; i < 3; ++i) attach(d[i], from[i]);
    attach(d[3], from[3], false);
    ASSERT_TRUE(runner.runUntil([&] { return d[3].session->closeReason().has_value(); }));
    EXPECT_EQ(d[3].session->closeReason()->disconnectReason(), Disconnect::Reason::tooManyDevices);
    EXPECT_EQ(runner.await(server->liveConnections()).size(), 3u);
}

TEST_F(HostServerTest, ConnectionLookupSkipsAConnectionThatIsClosing) {
    makeServer();
    Device a;
    auto link = attach(a, "192.168.1.2");
    EXPECT_EQ(runner.await(server->connection(a.id())), link.connection);
    const auto reason = SessionCloseReason::localClose(Disconnect::Reason::userRequested);
    // shut() begins the close without ending the connection, the short state in which a lookup
    // must no longer return it. True means this call was the one that began it.
    ASSERT_TRUE(runner.await(link.connection->session()->shut(reason)));
    EXPECT_EQ(runner.await(server->connection(a.id())), nullptr);
    // Completes the close that shut() began, so TearDown does not meet a half-closed session.
    runner.await(link.connection->session()->conclude(reason, std::nullopt));
}

TEST_F(HostServerTest, EventsAndPairingsArePublished) {
    auto c = configuration();
    makeServer(c);
    // Both collectors start before the link is adopted, so the first event is caught too.
    auto events = testing::collect<ConnectionEvent>(runner, server->events());
    auto pairings = testing::collect<DeviceID>(runner, server->pairings());
    // A device that pairs with a link token.
    const auto token = tokens->createNumbered();
    Device fresh;
    auto pair = InMemoryTransport::makePair(ip("192.168.1.9"), IPAddress::loopback);
    runner.spawn([](std::shared_ptr<HostServer> s, std::shared_ptr<Transport> t) -> asio::awaitable<void> {
        co_await s->adopt(t, false);
    }(server, pair.host));
    fresh.open(runner, pair.client);
    // Put together by hand from a fresh token, because no listener runs here. Port 4000 is never
    // dialed: the link is already in memory.
    PairingPayload payload{token.token.bytes, testing::fakeFingerprint(), "Studio Mac", {IPAddress::loopback}, 4000};
    runner.await(fresh.session->connect(ClientCredentials::pairing(payload, "New Pad")));
    ASSERT_TRUE(runner.runUntil([&] { return pairings->items.size() == 1 && events->items.size() == 3; }));
    EXPECT_EQ(pairings->items[0], fresh.id());
    std::vector<ConnectionEvent::Kind> kinds;
    for (const auto& e : events->items) kinds.push_back(e.kind());
    // The order matters: the link is reported first, then the new pairing, then the session that
    // counts as authenticated.
    EXPECT_EQ(kinds, (std::vector{ConnectionEvent::Kind::connected, ConnectionEvent::Kind::paired,
                                  ConnectionEvent::Kind::authenticated}));
}

// ---- budgets ---------------------------------------------------------------------------------------------------

TEST_F(HostServerTest, AClipboardFloodEndsOnlyTheFloodingSession) {
    makeServer();
    Device flooder, other;
    auto flooding = attach(flooder, "192.168.1.2");
    auto calm = attach(other, "192.168.1.3");
    // Only the calm connection has a reader. Nobody reads the flooding one, so its messages pile
    // up against the budget.
    auto calmMessages = testing::collect<Message>(runner, calm.connection->messages());
    // 9 MiB of clipboard text that nobody reads, against the 8 MiB budget.
    const std::string chunk(512 * 1024, 'c');
    // 16 chunks of 512 KiB make 8 MiB, so 18 of them, 9 MiB, go past the budget.
    for (int i = 0; i < 18; ++i) {
        // Each send is its own task, because a send may wait or fail once the session closes. Such
        // failures are expected and dropped.
        runner.spawn([](std::shared_ptr<ClientSession> s, std::string text) -> asio::awaitable<void> {
            try {
                Message message(protocol::ClipboardText{std::move(text)});
                co_await s->send(std::move(message));
            } catch (...) {
            }
        }(flooder.session, chunk));
    }
    // The other device is served meanwhile.
    runner.await(other.session->send(Message(protocol::PasteText{"still here"})));
    ASSERT_TRUE(runner.runUntil([&] { return calmMessages->items.size() == 1; }));
    ASSERT_TRUE(runner.runUntil([&] { return flooder.session->closeReason().has_value(); }, 30s));
    EXPECT_EQ(flooder.session->closeReason()->disconnectReason(), Disconnect::Reason::internalError);
    // The answer coming back within 5 s shows that the other session is still served after the
    // flooding one was closed.
    const auto round = runner.await(other.session->measureRoundTrip(5s));
    EXPECT_GE(round.roundTripMicros, 0u);
    EXPECT_FALSE(calm.connection->isClosing());
    EXPECT_EQ(runner.await(server->liveConnections()), std::vector{calm.connection});
}

TEST_F(HostServerTest, AMessageFloodHitsTheBufferOfFourThousandAndNinetySix) {
    makeServer();
    Device flooder, other;
    auto flooding = attach(flooder, "192.168.1.2");
    attach(other, "192.168.1.3");
    // Fills the unread buffer to its exact limit; the single send further down is message 4,097.
    for (int i = 0; i < 4096; ++i) {
        runner.spawn([](std::shared_ptr<ClientSession> s) -> asio::awaitable<void> {
            try {
                Message message(protocol::ShowDisplay{1});
                co_await s->send(std::move(message));
            } catch (...) {
            }
        }(flooder.session));
    }
    ASSERT_TRUE(runner.runUntil([&] { return flooding.connection->session()->state().kind == HostSession::State::Kind::authenticated; }));
    // Time for the messages to arrive, so that the check below looks at a full buffer and not at
    // one still filling.
    runner.runFor(200ms);
    EXPECT_FALSE(flooding.connection->isClosing());  // 4,096 unread messages still fit
    runner.await(flooder.session->send(Message(protocol::ShowDisplay{2})));
    ASSERT_TRUE(runner.runUntil([&] { return flooder.session->closeReason().has_value(); }, 30s));
    EXPECT_EQ(flooder.session->closeReason()->disconnectReason(), Disconnect::Reason::internalError);
    // The other device stays live: the limit counts for one session, not for the server.
    EXPECT_EQ(runner.await(server->liveConnections()).size(), 1u);
}

// ---- revocation ------------------------------------------------------------------------------------------------

TEST_F(HostServerTest, RevokingClosesTheSessionAndKeepsTheDeviceOut) {
    makeServer();
    Device a, other;
    attach(a, "192.168.1.2");
    attach(other, "192.168.1.3");
    EXPECT_EQ(runner.await(server->revoke(a.id())), DeviceRemoval::removedAndSaved);
    ASSERT_TRUE(runner.runUntil([&] { return a.session->closeReason().has_value(); }));
    EXPECT_EQ(a.session->closeReason()->disconnectReason(), Disconnect::Reason::pairingRevoked);
    // The reach controller is told as well, so it can drop the device too.
    EXPECT_EQ(reach->revokedDevices, std::vector{a.id()});
    ASSERT_TRUE(runner.runUntil([&] { return reports(other).size() == 2; }));
    EXPECT_EQ(reports(other)[1], DevicesConnected(1, Change::left));

    // Its next attempt is refused.
    Device retry;
    retry.identity = a.identity;
    // The link is made by hand because attach() would add the record to the store again and so
    // undo the revocation.
    auto pair = InMemoryTransport::makePair(ip("192.168.1.2"), IPAddress::loopback);
    runner.spawn([](std::shared_ptr<HostServer> s, std::shared_ptr<Transport> t) -> asio::awaitable<void> {
        co_await s->adopt(t, false);
    }(server, pair.host));
    retry.open(runner, pair.client);
    EXPECT_THROW(runner.await(retry.session->connect(ClientCredentials::paired(retry.id(), testing::fakeFingerprint()))),
                 ClientSessionError);
    // The refusal happens in authentication, before the device could count as live, so the other
    // one is still alone on the list.
    EXPECT_EQ(retry.session->closeReason()->kind(), ClientSessionError::Kind::authenticationRefused);
    EXPECT_EQ(runner.await(server->liveConnections()).size(), 1u);
}

// An unpair whose removal cannot be written is not reported as done: the answer says it was removed but
// not stored (a restart would bring the device back), and the device's session still ends.
TEST_F(HostServerTest, RevokeWhoseRemovalCannotBeStoredSaysSoAndStillClosesTheSession) {
    // Removes leftovers before the test and the folder after it, also when an assertion ends the
    // test early. The process ID in the name keeps runs side by side apart.
    struct Folder {
        fs::path path = fs::temp_directory_path() / ("velmor-host-server-" + std::to_string(::getpid()));
        Folder() { fs::remove_all(path); }
        ~Folder() { fs::remove_all(path); }
    } folder;
    auto file = std::make_shared<FilePairedDeviceStore>(folder.path / "Velmor" / "paired-devices.json", std::nullopt);
    // Assigned before makeServer() so that the server uses this store; file keeps the concrete
    // type for hasUnsavedChanges().
    devices = file;
    makeServer();
    Device a;
    attach(a, "192.168.1.2");
    // The data folder becomes a file: nothing can be written there any more.
    fs::rename(folder.path / "Velmor", folder.path / "moved");
    // The folder had to be renamed first, since a file cannot take a name that a folder holds.
    // With a file there, the store's path no longer leads anywhere.
    std::ofstream(folder.path / "Velmor") << "not a folder";

    EXPECT_EQ(runner.await(server->revoke(a.id())), DeviceRemoval::removedNotSaved);
    ASSERT_TRUE(runner.runUntil([&] { return a.session->closeReason().has_value(); }));
    EXPECT_EQ(a.session->closeReason()->disconnectReason(), Disconnect::Reason::pairingRevoked);
    // The removal holds in memory only, and the store remembers that it still has to be written.
    EXPECT_TRUE(file->hasUnsavedChanges());
    EXPECT_EQ(reach->revokedDevices, std::vector{a.id()});
}

TEST_F(HostServerTest, RevokingAnUnknownDeviceAnswersFalseAndStillTellsReach) {
    makeServer();
    Device stranger;
    // Even with nothing to remove the reach controller hears of it.
    EXPECT_EQ(runner.await(server->revoke(stranger.id())), DeviceRemoval::notPaired);
    EXPECT_EQ(reach->revokedDevices, std::vector{stranger.id()});
}

// ---- stopping --------------------------------------------------------------------------------------------------

TEST_F(HostServerTest, StopSaysGoodbyeToEverySessionAtOnceAndFinishesTheStreams) {
    // The sessions' waits follow this fake clock, so the farewell period passes only when the test
    // advances it.
    testing::FakeSleep fake;
    auto c = configuration();
    c.connection.session.sleep = fake.sleep();
    makeServer(c);
    auto events = testing::collect<ConnectionEvent>(runner, server->events());
    auto pairings = testing::collect<DeviceID>(runner, server->pairings());
    // Two authenticated devices that have stopped reading, one device still in its handshake.
    Device a, b;
    std::vector<std::shared_ptr<testing::StallingTransport>> hosts;
    std::vector<Attached> links;
    for (auto* d : {&a, &b}) {
        runner.await(devices->add(d->record()));
        auto pair = InMemoryTransport::makePair(ip(d == &a ? "192.168.1.2" : "192.168.1.3"), IPAddress::loopback);
        // Wrapped so that sending can be held back later, after the handshake has gone through.
        auto host = std::make_shared<testing::StallingTransport>(pair.host);
        hosts.push_back(host);
        runner.spawn([](std::shared_ptr<HostServer> s, std::shared_ptr<Transport> t) -> asio::awaitable<void> {
            co_await s->adopt(t, false);
        }(server, host));
        d->open(runner, pair.client);
        runner.await(d->session->connect(ClientCredentials::paired(d->id(), testing::fakeFingerprint())));
        // Only the link ends are looked at afterwards, so the connection is left null.
        links.push_back({pair, nullptr});
    }
    ASSERT_TRUE(runner.runUntil([&] { return published->items.size() == 2; }));
    // No device opens the other end, so this connection stays in its handshake: it is open but
    // never published.
    auto waiting = InMemoryTransport::makePair(ip("192.168.1.4"), IPAddress::loopback);
    runner.spawn([](std::shared_ptr<HostServer> s, std::shared_ptr<Transport> t) -> asio::awaitable<void> {
        co_await s->adopt(t, false);
    }(server, waiting.host));
    ASSERT_TRUE(runner.runUntil([&] { return runner.await(server->openConnections()).size() == 3; }));
    // Stalled only now, because both handshakes needed these links. From here on the two farewells
    // cannot get out.
    for (auto& h : hosts) h->stall();

    bool stopped = false;
    // Runs as a task, because the test has to look at stop() while it is still waiting.
    runner.spawn([](std::shared_ptr<HostServer> s, bool* done) -> asio::awaitable<void> {
        co_await s->stop();
        *done = true;
    }(server, &stopped));
    runner.runFor(50ms);
    EXPECT_FALSE(stopped);
    // One farewell period is enough for all of them: the farewells run side by side.
    fake.advance(250ms);
    // The clock is advanced only once. Farewells sent one after the other would need a period for
    // each stalled session, and this wait would then time out.
    ASSERT_TRUE(runner.runUntil([&] { return stopped; }));
    // All three streams end, so whoever reads connections, events or pairings leaves its loop.
    ASSERT_TRUE(runner.runUntil([&] { return published->ended && events->ended && pairings->ended; }));
    // The device whose link still reads got the farewell.
    EXPECT_TRUE(runner.runUntil([&] { return waiting.client->isClosed(); }));
    for (const auto& l : links) EXPECT_TRUE(l.pair.client->isClosed());
    runner.await(server->stop(), 1s);  // a second stop returns at once
    // A stopped server does not start again, not even one that never listened.
    EXPECT_THROW(runner.await(server->listen(hostsupport::HostIdentityGenerator::make("Test Host"))), HostServerError);
}

// Stop returns only once nothing the server started runs any more: here a connection's watch, still telling
// the reach controller that its transport ended when the session has already said goodbye.
TEST_F(HostServerTest, StopReturnsOnlyOnceWhatTheServerStartedHasEnded) {
    makeServer();
    // Unbounded, so a push is kept even if the server's call is not waiting for it yet.
    reach->holdEnds.emplace(support::Buffering::unbounded());
    Device a;
    attach(a, "192.168.1.2");
    bool stopped = false;
    runner.spawn([](std::shared_ptr<HostServer> s, bool* done) -> asio::awaitable<void> {
        co_await s->stop();
        *done = true;
    }(server, &stopped));
    ASSERT_TRUE(runner.runUntil([&] { return reach->endedTransports.size() == 1; }));
    runner.runFor(20ms);
    // The session is over, but the call into the reach controller is still held, and stop() has to
    // wait for it.
    EXPECT_FALSE(stopped);
    reach->holdEnds->push(1);
    ASSERT_TRUE(runner.runUntil([&] { return stopped; }));
    EXPECT_TRUE(runner.await(server->openConnections()).empty());
}

TEST_F(HostServerTest, StopSendsTheShuttingDownFarewell) {
    makeServer();
    Device a;
    attach(a, "192.168.1.2");
    runner.await(server->stop());
    ASSERT_TRUE(runner.runUntil([&] { return a.session->closeReason().has_value(); }));
    EXPECT_EQ(a.session->closeReason()->disconnectReason(), Disconnect::Reason::hostShuttingDown);
    EXPECT_FALSE(tokens->hasActiveToken());
}

TEST_F(HostServerTest, ATransportArrivingAfterStopIsClosedAndItsEndStillRuns) {
    makeServer();
    runner.await(server->stop());
    auto pair = InMemoryTransport::makePair(ip("192.168.1.2"), IPAddress::loopback);
    int ends = 0;
    // Awaited directly, since a stopped server runs no session on the link: it closes it, runs the
    // end callback and returns.
    auto connection = runner.await(server->adopt(pair.host, true, std::nullopt, [&ends]() -> asio::awaitable<void> {
        ++ends;
        co_return;
    }));
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(pair.host->closeReason(), TransportCloseReason::normal);
    // Idle means that the session was never started.
    EXPECT_EQ(runner.await(connection->state()).kind, HostSession::State::Kind::idle);
    EXPECT_TRUE(runner.await(server->openConnections()).empty());
}

TEST_F(HostServerTest, AConnectionThatEndsTellsReachAndRunsItsEndOnce) {
    makeServer();
    Device a;
    runner.await(devices->add(a.record()));
    auto pair = InMemoryTransport::makePair(ip("192.168.1.2"), IPAddress::loopback);
    int ends = 0;
    bool adopted = false;
    runner.spawn([](std::shared_ptr<HostServer> s, std::shared_ptr<Transport> t, int* e, bool* done) -> asio::awaitable<void> {
        // The second argument marks the link as one that came through the front, which is why the
        // reach controller hears of its arrival.
        co_await s->adopt(t, true, std::nullopt, [e]() -> asio::awaitable<void> {
            ++*e;
            co_return;
        });
        *done = true;
    }(server, pair.host, &ends, &adopted));
    a.open(runner, pair.client);
    runner.await(a.session->connect(ClientCredentials::paired(a.id(), testing::fakeFingerprint())));
    ASSERT_EQ(reach->arrived.size(), 1u);
    EXPECT_EQ(reach->arrived[0], pair.host);
    runner.await(a.session->disconnect());
    ASSERT_TRUE(runner.runUntil([&] { return ends == 1 && adopted; }));
    EXPECT_EQ(reach->endedTransports, (std::vector<std::shared_ptr<Transport>>{pair.host}));
    // A second run of the callback would have 20 ms to show up.
    runner.runFor(20ms);
    EXPECT_EQ(ends, 1);
}

// ---- listening and control operations ----------------------------------------------------------------------------

class HostServerListeningTest : public HostServerTest {
protected:
    // Clients pin this identity's fingerprint when they dial, so the server must listen with the
    // same one.
    quic::HostIdentity identity = hostsupport::HostIdentityGenerator::make("Test Host");
};

TEST_F(HostServerListeningTest, ListenTwiceOrAfterStopIsAlreadyListening) {
    makeServer();
    EXPECT_FALSE(runner.await(server->port()).has_value());
    runner.await(server->listen(identity));
    EXPECT_TRUE(runner.await(server->port()).has_value());
    EXPECT_EQ(runner.await(server->hostFingerprint()), identity.fingerprint());
    try {
        runner.await(server->listen(identity));
        // Reached only when listen() did not throw, and then it ends the test as failed.
        FAIL();
    } catch (const HostServerError& e) {
        EXPECT_EQ(e.kind(), HostServerError::Kind::alreadyListening);
    }
    ASSERT_TRUE(reach->source);
    runner.await(server->stop());
    EXPECT_FALSE(runner.await(server->port()).has_value());
    // A stopped server answers with the same error as one that is listening, although its port is
    // already gone.
    try {
        runner.await(server->listen(identity));
        FAIL();
    } catch (const HostServerError& e) {
        EXPECT_EQ(e.kind(), HostServerError::Kind::alreadyListening);
    }
}

TEST_F(HostServerListeningTest, TwoRacingListensKeepOneListener) {
    makeServer();
    // An empty entry stands for a listen() that succeeded.
    std::vector<std::optional<HostServerError::Kind>> outcomes;
    int done = 0;
    for (int i = 0; i < 2; ++i) {
        // Both tasks are started before the test waits, so the second call can come while the
        // first is still under way.
        runner.spawn([](std::shared_ptr<HostServer> s, quic::HostIdentity id, int* d,
                        std::vector<std::optional<HostServerError::Kind>>* o) -> asio::awaitable<void> {
            try {
                co_await s->listen(id);
                o->push_back(std::nullopt);
            } catch (const HostServerError& e) {
                o->push_back(e.kind());
            }
            ++*d;
        }(server, identity, &done, &outcomes));
    }
    ASSERT_TRUE(runner.runUntil([&] { return done == 2; }));
    // Exactly one success and one refusal: neither two listeners nor two failures.
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), std::nullopt), 1);
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), HostServerError::Kind::alreadyListening), 1);
    runner.await(server->stop());
}

TEST_F(HostServerListeningTest, ABusyPortIsListenerFailedAndTheServerMayListenAgain) {
    auto c = configuration();
    makeServer(c);
    runner.await(server->listen(identity));
    const auto taken = *runner.await(server->port());
    // Made by hand, because makeServer() would replace the server that holds the port.
    auto other = HostServer::make(runner.io.get_executor(), [&] {
        auto oc = configuration();
        oc.listener.port = taken;
        return oc;
    }(), devices, tokens);
    try {
        runner.await(other->listen(identity));
        FAIL();
    } catch (const HostServerError& e) {
        EXPECT_EQ(e.kind(), HostServerError::Kind::listenerFailed);
    }
    // The first server has to give up the port before the second can take it.
    runner.await(server->stop());
    runner.await(other->listen(identity));  // a failed listen leaves the server as it was
    // TearDown knows only the fixture's server, so this one is stopped here.
    runner.await(other->stop());
}

TEST_F(HostServerListeningTest, PairingPayloadCarriesTheListenerAndTheOfferedName) {
    makeServer();
    try {
        runner.await(server->makePairingPayload());
        FAIL();
    } catch (const HostServerError& e) {
        EXPECT_EQ(e.kind(), HostServerError::Kind::notListening);
    }
    // The refused request must leave no token behind: a code that no listener stands for could not
    // be used.
    EXPECT_FALSE(tokens->hasActiveToken());
    runner.await(server->listen(identity));
    const auto code = runner.await(server->makePairingPayload());
    EXPECT_EQ(code.payload.port, *runner.await(server->port()));
    EXPECT_EQ(code.payload.hostFingerprint, identity.fingerprint());
    EXPECT_EQ(code.payload.hostName, "Studio Mac");
    // The loopback interface is left out, which leaves the en0 address alone.
    EXPECT_EQ(code.payload.addresses, std::vector{ip("192.168.1.20")});
    EXPECT_EQ(code.payload.token.size(), 16u);
    // The wall clock stands still here, so the expiry is exactly the 300 s lifetime away.
    EXPECT_EQ(code.expiresAt, wallNow + 300s);
    EXPECT_EQ(tokens->activeSerial(), code.serial);
    // The payload has to survive the way through its link, which read() checks by parsing what
    // url() wrote.
    EXPECT_NO_THROW(PairingLink::read(PairingLink::url(code.payload)));

    const auto next = runner.await(server->makePairingPayload());
    EXPECT_EQ(next.serial, code.serial + 1);
    // Only the newest code counts: making the second one put the first token out of use, long
    // before it expired.
    EXPECT_EQ(tokens->validate(code.payload.token), PairingTokenStore::Outcome::mismatch);
    EXPECT_EQ(tokens->validate(next.payload.token), PairingTokenStore::Outcome::accepted);
    runner.await(server->stop());
}

TEST_F(HostServerListeningTest, PairingPayloadAddressRules) {
    makeServer();
    runner.await(server->listen(identity));
    std::vector<IPAddress> twenty;
    for (std::uint32_t i = 0; i < 20; ++i) twenty.push_back(IPAddress::v4(0x0A000001 + i));
    const auto code = runner.await(server->makePairingPayload(twenty));
    EXPECT_EQ(code.payload.addresses, std::vector(twenty.begin(), twenty.begin() + 16));

    // An empty list and no list at all must end the same way when no interface can help.
    for (auto given : std::vector<std::optional<std::vector<IPAddress>>>{std::vector<IPAddress>{}, std::nullopt}) {
        // Neither entry can be offered: one is loopback, the other has its flag off. The running
        // server sees the change because its callback reads this member.
        interfaces = {{"lo", true, IPAddress::loopback, std::nullopt}, {"en0", false, ip("192.168.1.20"), std::nullopt}};
        const auto before = tokens->activeSerial();
        try {
            runner.await(server->makePairingPayload(given));
            FAIL();
        } catch (const HostServerError& e) {
            EXPECT_EQ(e.kind(), HostServerError::Kind::noUsableAddress);
        }
        // The address is settled before a token is made, so the failure does not put the earlier
        // code out of use.
        EXPECT_EQ(tokens->activeSerial(), before);  // no token was made
    }
    runner.await(server->stop());
}

TEST_F(HostServerListeningTest, OfferedHostNames) {
    struct Case {
        std::string configured;
        std::string offered;
    };
    const std::string e = "\xC3\xA9";  // é, two bytes
    // 70 characters of two bytes each, 12 bytes over the limit of 128.
    std::string longName;
    for (int i = 0; i < 70; ++i) longName += e;  // 140 bytes
    std::string cut;
    for (int i = 0; i < 64; ++i) cut += e;  // 128 bytes
    // Control characters and outer spaces go, and a name with nothing visible left becomes
    // Computer. The limit never splits a character: 127 letters and a two-byte one make 129 bytes,
    // and a cut at 128 would halve the last, so all of it goes.
    for (const auto& c : std::vector<Case>{{"Studio Mac", "Studio Mac"},
                                           {"  Studio\u0007 Mac \n", "Studio Mac"},
                                           {"\u200B\n\t ", "Computer"},
                                           {"", "Computer"},
                                           {longName, cut},
                                           {std::string(127, 'a') + e, std::string(127, 'a')}}) {
        EXPECT_EQ(HostServer::offeredHostName(c.configured), c.offered) << c.configured;
    }
    auto conf = configuration();
    conf.hostName = longName;
    makeServer(conf);
    runner.await(server->listen(identity));
    // The payload and the status both show the shortened name, not the configured one.
    EXPECT_EQ(runner.await(server->makePairingPayload()).payload.hostName, cut);
    EXPECT_EQ(runner.await(server->status()).hostName, cut);
    runner.await(server->stop());
}

TEST_F(HostServerListeningTest, StatusReportsPortAddressesPairingAndDevices) {
    makeServer();
    Device a;
    runner.await(devices->add(a.record()));
    auto status = runner.await(server->status());
    EXPECT_FALSE(status.port.has_value());
    // The addresses are known without a listener; only the port is missing.
    EXPECT_EQ(status.addresses, std::vector{ip("192.168.1.20")});
    EXPECT_FALSE(status.isPairingActive);
    EXPECT_EQ(status.paired.size(), 1u);
    // The device is paired but has no connection, so the first list has an entry and connected()
    // is null.
    EXPECT_EQ(status.connected(), nullptr);

    runner.await(server->listen(identity));
    const auto code = runner.await(server->makePairingPayload());
    status = runner.await(server->status());
    EXPECT_EQ(status.port, runner.await(server->port()));
    EXPECT_TRUE(status.isPairingActive);
    EXPECT_EQ(status.pairingSerial, code.serial);
    // One second past the token's lifetime, so the same code now counts as expired.
    wallNow += 301s;
    status = runner.await(server->status());
    EXPECT_FALSE(status.isPairingActive);
    runner.await(server->stop());
}

TEST_F(HostServerListeningTest, ReachReadsPairedDevicesNewestFirst) {
    makeServer();
    Device older, newer;
    auto first = older.record();
    auto second = newer.record();
    // Set apart by 10 s, because two records made one right after the other might not differ
    // enough to order them.
    second.pairedAt = first.pairedAt + 10s;
    runner.await(devices->add(first));
    runner.await(devices->add(second));
    runner.await(server->listen(identity));
    ASSERT_TRUE(reach->source);
    // The newer device comes first although it was added last, so the order comes from pairedAt.
    EXPECT_EQ(runner.await(reach->source()), (std::vector{newer.id(), older.id()}));
    runner.await(server->stop());
}

// ---- the front listener ------------------------------------------------------------------------------------------

TEST_F(HostServerListeningTest, FrontListenerRunsOnlyBesideAListeningServer) {
    makeServer();
    try {
        runner.await(server->startFrontListener());
        FAIL();
    } catch (const HostServerError& e) {
        EXPECT_EQ(e.kind(), HostServerError::Kind::notListening);
    }
    runner.await(server->listen(identity));
    const auto port = runner.await(server->startFrontListener());
    // Starting again is no error: the running listener's port is returned.
    EXPECT_EQ(runner.await(server->startFrontListener()), port);
    EXPECT_EQ(runner.await(server->frontQUICPort()), port);
    runner.await(server->stopFrontListener());
    EXPECT_FALSE(runner.await(server->frontQUICPort()).has_value());

    // Two concurrent starts agree on one listener.
    std::vector<std::uint16_t> ports;
    for (int i = 0; i < 2; ++i) {
        runner.spawn([](std::shared_ptr<HostServer> s, std::vector<std::uint16_t>* p) -> asio::awaitable<void> {
            p->push_back(co_await s->startFrontListener());
        }(server, &ports));
    }
    ASSERT_TRUE(runner.runUntil([&] { return ports.size() == 2; }));
    EXPECT_EQ(ports[0], ports[1]);
    EXPECT_EQ(runner.await(server->frontQUICPort()), ports[0]);
    // Stopping the server takes the front listener down with it.
    runner.await(server->stop());
    EXPECT_FALSE(runner.await(server->frontQUICPort()).has_value());
}

TEST_F(HostServerListeningTest, AFrontStartRacingStopLeavesNoListener) {
    makeServer();
    runner.await(server->listen(identity));
    // Stays empty when the start came through before the stop.
    std::optional<HostServerError::Kind> failure;
    bool done = false;
    runner.spawn([](std::shared_ptr<HostServer> s, std::optional<HostServerError::Kind>* f, bool* d) -> asio::awaitable<void> {
        try {
            co_await s->startFrontListener();
        } catch (const HostServerError& e) {
            *f = e.kind();
        }
        *d = true;
    }(server, &failure, &done));
    bool stopped = false;
    // Started right after the front start and before the loop runs on, so the two overlap.
    runner.spawn([](std::shared_ptr<HostServer> s, bool* d) -> asio::awaitable<void> {
        co_await s->stop();
        *d = true;
    }(server, &stopped));
    // Both have returned before the listener is looked for: a stop still on its way proves nothing.
    ASSERT_TRUE(runner.runUntil([&] { return done && stopped; }));
    EXPECT_FALSE(runner.await(server->frontQUICPort()).has_value());
    // Either the start ran first and the stop took its listener down, or it came after and was refused.
    if (failure) {
        EXPECT_EQ(*failure, HostServerError::Kind::notListening);
    }
}

TEST_F(HostServerListeningTest, RelayedPeersAreAdmittedAsTheClassifierSays) {
    auto c = configuration();
    makeServer(c);
    runner.await(server->listen(identity));
    const auto port = runner.await(server->startFrontListener());
    const auto dial = [&]() -> std::shared_ptr<quic::QUICTransport> {
        return runner.await(quic::QUICConnector::connect(IPAddress::loopback, port, AddressPolicy{}, identity.fingerprint()));
    };
    // No classifier yet: refused.
    auto refused = dial();
    // The dial succeeds even for a peer that is then refused. The refusal shows only when the
    // control stream ends.
    auto refusedControl = refused->control()->incoming();
    ASSERT_TRUE(runner.runUntil([&] { return refusedControl.isFinished(); }));
    // A refused peer is never passed on to the reach controller.
    EXPECT_TRUE(reach->arrived.empty());

    std::vector<std::uint16_t> askedPorts;
    int ends = 0;
    auto window = std::make_shared<QuietPairingWindow>();
    TypedPairingGate gate;
    gate.window = window;
    // The first peer asked about is a device, each later one a pairing peer with its own end
    // callback. The lambda refers to locals of this test, so the server is stopped below before
    // they go.
    runner.await(server->setFrontPeerKind([&](std::uint16_t p) -> asio::awaitable<FrontPeerKind> {
        askedPorts.push_back(p);
        if (askedPorts.size() == 1) co_return FrontPeerKind::device();
        co_return FrontPeerKind::pairing(gate, [&ends]() -> asio::awaitable<void> {
            ++ends;
            co_return;
        });
    }));
    Device a;
    runner.await(devices->add(a.record()));
    auto transport = dial();
    a.open(runner, transport);
    runner.await(a.session->connect(ClientCredentials::paired(a.id(), identity.fingerprint())));
    // The refused dial came before there was a classifier, so this is the first question asked.
    ASSERT_EQ(askedPorts.size(), 1u);
    ASSERT_EQ(reach->arrived.size(), 1u);
    ASSERT_TRUE(runner.runUntil([&] { return runner.await(server->connection(a.id())) != nullptr; }));

    auto pairingPeer = dial();
    ASSERT_TRUE(runner.runUntil([&] { return reach->arrived.size() == 2; }));
    runner.await(pairingPeer->close(TransportCloseReason::normal));
    ASSERT_TRUE(runner.runUntil([&] { return ends == 1; }, 15s));
    // A peer that goes away must be reported under the key of the gate it held.
    EXPECT_EQ(window->left, std::vector{gate.key});  // the session held the gate
    runner.await(server->stop());
    for (const auto& t : {refused, transport}) runner.await(t->close(TransportCloseReason::normal));
    // Waits until each QUIC connection has been released, so none outlives the loop.
    ASSERT_TRUE(runner.runUntil([&] {
        return refused->released()->hasFired() && transport->released()->hasFired() && pairingPeer->released()->hasFired();
    }));
    // Stopping the server must not run the pairing peer's end a second time.
    EXPECT_EQ(ends, 1);
}


TEST_F(HostServerListeningTest, ARelayedPeerIsAdmittedAndShownByItsOwnAddressNotTheRelays) {
    makeServer();
    runner.await(server->listen(identity));
    const auto port = runner.await(server->startFrontListener());
    const auto events = testing::collect<ConnectionEvent>(runner, server->events());
    struct Case {
        std::optional<IPAddress> source;
        IPAddress seen;
    };
    // Without a source the relay's own loopback address is all there is.
    const Case cases[] = {{IPAddress::parse("198.51.100.7"), *IPAddress::parse("198.51.100.7")},
                          {IPAddress::parse("2001:db8::5"), *IPAddress::parse("2001:db8::5")},
                          {std::nullopt, IPAddress::loopback}};
    std::vector<std::shared_ptr<quic::QUICTransport>> dialed;
    for (const auto& c : cases) {
        // Emptied for each round, so the search further down finds this case's connected event and
        // not an earlier one.
        events->items.clear();
        // Replaces the previous classifier. The source is copied into the lambda, which the server
        // keeps beyond this statement.
        runner.await(server->setFrontPeerKind([source = c.source](std::uint16_t) -> asio::awaitable<FrontPeerKind> {
            co_return FrontPeerKind::device(source);
        }));
        Device a;
        runner.await(devices->add(a.record()));
        auto transport = runner.await(quic::QUICConnector::connect(IPAddress::loopback, port, AddressPolicy{}, identity.fingerprint()));
        dialed.push_back(transport);
        a.open(runner, transport);
        runner.await(a.session->connect(ClientCredentials::paired(a.id(), identity.fingerprint())));
        ASSERT_TRUE(runner.runUntil([&] { return runner.await(server->connection(a.id())) != nullptr; }));

        const auto status = runner.await(server->status());
        const auto shown = std::find_if(status.connectedDevices.begin(), status.connectedDevices.end(),
                                        [&](const ConnectedDevice& d) { return d.id == a.id(); });
        ASSERT_NE(shown, status.connectedDevices.end());
        EXPECT_EQ(shown->address, c.seen);
        // The address alone would not tell a relayed device from a direct one, so the flag has to
        // be set in every case, also without a source.
        EXPECT_TRUE(shown->throughFront);
        const auto connected = std::find_if(events->items.begin(), events->items.end(), [](const ConnectionEvent& e) {
            return e.kind() == ConnectionEvent::Kind::connected;
        });
        ASSERT_NE(connected, events->items.end());
        EXPECT_EQ(connected->address(), c.seen);

        runner.await(a.session->disconnect());
        // The device must be off the server before the next round, so that each case has it to
        // itself.
        ASSERT_TRUE(runner.runUntil([&] { return runner.await(server->connection(a.id())) == nullptr; }));
    }
    runner.await(server->stop());
    for (const auto& t : dialed) runner.await(t->close(TransportCloseReason::normal));
    ASSERT_TRUE(runner.runUntil([&] {
        return std::all_of(dialed.begin(), dialed.end(), [](const auto& t) { return t->released()->hasFired(); });
    }));
}

// Every relayed peer reaches the front listener from the relay's loopback address. Its set-ups are counted
// under the address the lane relays, so one device away cannot use up the set-up places of the others.
TEST_F(HostServerListeningTest, TheFrontListenerCountsSetUpsByTheRelayedPeersOwnAddress) {
    // A clock that stands still: no set-up times out or grows old enough to be evicted.
    auto c = configuration();
    c.listener.now = [] { return support::ContinuousClock::time_point{}; };
    // Ignores the time asked for and waits an hour, so no deadline of the listener falls within
    // the test.
    c.listener.sleep = [](std::chrono::nanoseconds) { return support::sleepContinuous(std::chrono::hours(1)); };
    makeServer(c);
    runner.await(server->listen(identity));
    const auto port = runner.await(server->startFrontListener());
    std::map<std::uint16_t, IPAddress> relayed;  // by the dialing socket's port
    // Asked with the port a connection came from. A port not in the map gets no address.
    runner.await(server->setFrontSource([&relayed](std::uint16_t p) -> asio::awaitable<std::optional<IPAddress>> {
        const auto found = relayed.find(p);
        if (found == relayed.end()) co_return std::nullopt;
        co_return found->second;
    }));
    // Lists the ports that got as far as being classified, so a connection stuck in its set-up
    // does not appear.
    std::vector<std::uint16_t> classified;
    runner.await(server->setFrontPeerKind([&classified](std::uint16_t p) -> asio::awaitable<FrontPeerKind> {
        classified.push_back(p);
        co_return FrontPeerKind::refused();
    }));

    // A bare QUIC peer that completes its handshake and then says nothing, which keeps its set-up
    // place taken. It accepts the certificate unseen, because only the handshake matters here.
    struct Quiet : quic::QuicConnectionHandler {
        bool handshake = false;
        bool ended = false;
        void handshakeCompleted() override { handshake = true; }
        void connectionEnded(quic::QuicConnectionEnd) override { ended = true; }
        bool verifyPeerCertificate(std::span<const std::uint8_t>) override { return true; }
    };
    struct Dialed {
        std::shared_ptr<quic::QuicConnection> connection;
        std::shared_ptr<Quiet> handler;
    };
    std::vector<Dialed> dialed;
    const auto dial = [&](const IPAddress& source) {
        auto handler = std::make_shared<Quiet>();
        // The local port 0 lets the system choose, so each connection has a port of its own to be
        // looked up by.
        auto connection = quic::QuicEndpoint::dial(
            runner.io.get_executor(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port),
            asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), quic::QUICSettings::client(), handler);
        // Entered before the wait below lets the handshake go on, so the listener finds the source
        // when it asks.
        relayed.insert_or_assign(connection->localEndpoint().port(), source);
        dialed.push_back({connection, handler});
        // Ends on a refusal too, since the connection over the limit may never finish its
        // handshake.
        EXPECT_TRUE(runner.runUntil([&] { return handler->handshake || handler->ended; }));
        return dialed.back();
    };
    // With the clock standing still, the set-up limit is the only thing that ends a connection here.
    const auto refused = [](const Dialed& d) { return d.handler->ended; };

    // One device away takes every set-up place of its own address; one more from it is refused.
    const auto phone = ip("198.51.100.7");
    // 16 places and one more: after 17 dials exactly one has been refused.
    for (int i = 0; i < 17; ++i) dial(phone);
    ASSERT_TRUE(runner.runUntil([&] { return std::any_of(dialed.begin(), dialed.end(), refused); }));

    // Another device away still sets up its session through the same relay.
    auto tablet = dial(ip("203.0.113.9"));
    auto device = tablet.connection;
    // Posted to the connection's own executor, where its streams have to be opened. The two
    // streams with a byte each carry the set-up on to the classifier, which the silent connections
    // never reach.
    asio::post(device->executor(), [device] {
        for (std::uint8_t marker : {0x00, 0x01}) {
            if (auto id = device->openBidiStream()) device->asyncWrite(*id, {marker}, false, [](std::error_code) {});
        }
    });
    ASSERT_TRUE(runner.runUntil([&] { return !classified.empty(); }));
    // Only the second device's port is there, so it got through while the first one's 16
    // connections were still waiting.
    EXPECT_EQ(classified, std::vector<std::uint16_t>{device->localEndpoint().port()});
    // The last entry is the second device, so it is left out of the count.
    EXPECT_EQ(std::count_if(dialed.begin(), dialed.end() - 1, refused), 1);  // the phone's places stayed taken

    runner.await(server->stop());
    // Each task keeps its connection alive until it has been abandoned, and the short run below
    // lets these tasks happen before the loop goes away.
    for (auto& d : dialed) asio::post(d.connection->executor(), [c = d.connection] { c->abandon(); });
    runner.runFor(50ms);
}

}  // namespace
}  // namespace velmor::transport::wiring
