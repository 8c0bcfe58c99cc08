// A host server and device-end clients over real QUIC and UDP on loopback: pairing, reconnecting,
// live H.264 video and Opus sound, shared use and the host's stop.

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "kit/hostsupport/host_identity_generator.hpp"
#include "kit/wiring/client_connection.hpp"
#include "kit/wiring/host_server.hpp"
#include "tests/wiring/live_media.hpp"
#include "tests/wiring/wiring_test_support.hpp"

namespace velmor::transport::wiring {
namespace {

using namespace std::chrono_literals;
using protocol::DevicesConnected;
using protocol::Disconnect;
using protocol::Message;
using protocol::MessageType;
using testing::LiveMedia;
using testing::Runner;

// The codec set decides how the host treats the device: with the default it can share the host
// with others, while h264 alone gets it turned away once sharing devices are live.
ClientConnectionConfiguration deviceConfiguration(protocol::VideoCodecSet codecs = testing::allFeatures) {
    ClientConfiguration session(protocol::Hello::makeAppVersion("Pad 1.0", {protocol::PeerCapability::playing()}),
                                protocol::Capabilities{codecs, 60});
    ClientConnectionConfiguration c(session);
    c.pingInterval = 200ms;
    c.connector.closeLinger = 50ms;  // a closed link lets its connection go soon
    return c;
}

class HostServerLoopbackTest : public ::testing::Test {
protected:
    void SetUp() override {
        HostConnectionConfiguration connection(testing::hostConfiguration());
        // The video flow and the QUIC listener both stay on loopback, so the tests need no outside
        // network.
        connection.videoLocalAddress = IPAddress::loopback;
        HostServer::Configuration c("Loopback Mac", connection);
        c.listener.localAddress = IPAddress::loopback;
        server = HostServer::make(runner.io.get_executor(), c, devices, tokens);
        // The collector is in place before listen(), so no connection can be published ahead of
        // it.
        published = testing::collect<std::shared_ptr<HostConnection>>(runner, server->connections());
        runner.await(server->listen(identity));
        // SetUp names no fixed port, so the one in use can be read only once listen() has
        // returned; before that port() is empty.
        port = *runner.await(server->port());
    }

    void TearDown() override {
        // The server stops first, then every dialed client hangs up, also one that a test has
        // already closed. The last 300 ms outlast the 50 ms close linger, so connections are let
        // go while the loop still runs.
        runner.await(server->stop());
        for (const auto& d : dialed) runner.await(d->disconnect());
        runner.runUntil([&] { return runner.await(server->openConnections()).empty(); });
        runner.runFor(300ms);
    }

    // Connects as a device the host already knows, so its record must be in the store. When the
    // host refuses, the await throws before the connection is stored, which is what the
    // EXPECT_THROW checks rely on.
    std::shared_ptr<ClientConnection> dial(const ClientIdentity& id, ClientConnectionConfiguration c = deviceConfiguration()) {
        auto [connection, established] = runner.await(ClientConnection::dial(
            runner.io.get_executor(), IPAddress::loopback, port,
            ClientCredentials::paired(id.deviceID(), identity.fingerprint()), id, std::move(c)));
        EXPECT_EQ(established.deviceID, id.deviceID());
        dialed.push_back(connection);
        return connection;
    }

    // The client's dial may return before the server lists the connection, so the lookup is
    // repeated. On a timeout this records a failure and returns null, which the caller has to
    // check before use.
    std::shared_ptr<HostConnection> hostEnd(const DeviceID& device) {
        std::shared_ptr<HostConnection> found;
        EXPECT_TRUE(runner.runUntil([&] {
            found = runner.await(server->connection(device));
            return found != nullptr;
        }));
        return found;
    }

    // Declared first and so destroyed last: the server, the collector and the connections below
    // were made on its executor.
    Runner runner;
    quic::HostIdentity identity = hostsupport::HostIdentityGenerator::make("Loopback Host");
    std::shared_ptr<InMemoryPairedDeviceStore> devices = std::make_shared<InMemoryPairedDeviceStore>();
    std::shared_ptr<PairingTokenStore> tokens = std::make_shared<PairingTokenStore>();
    std::shared_ptr<HostServer> server;
    std::shared_ptr<testing::Collected<std::shared_ptr<HostConnection>>> published;
    std::uint16_t port = 0;
    std::vector<std::shared_ptr<ClientConnection>> dialed;
};

TEST_F(HostServerLoopbackTest, ADevicePairsReconnectsAndReceivesLiveVideoAndSound) {
    // Pairing with the code the host makes.
    const auto code = runner.await(server->makePairingPayload(std::vector{IPAddress::loopback}));
    ClientIdentity device;
    auto [pairing, pairedAs] = runner.await(
        ClientConnection::pair(runner.io.get_executor(), code.payload, "Loopback Pad", device, deviceConfiguration()));
    EXPECT_EQ(pairedAs.deviceID, device.deviceID());
    EXPECT_EQ(pairedAs.hostFingerprint, identity.fingerprint());
    dialed.push_back(pairing);
    // The pairing connection must be gone from the live list before the same device dials again,
    // or hostEnd() could return this old connection instead of the new one.
    runner.await(pairing->disconnect());
    ASSERT_TRUE(runner.runUntil([&] { return runner.await(server->liveConnections()).empty(); }));

    // Back again with the stored pairing.
    auto client = dial(device);
    auto host = hostEnd(device.deviceID());
    ASSERT_TRUE(host);
    runner.await(client->send(Message(protocol::SoundSettings{true, false, protocol::AudioCodecSet::opus})));
    // The settings travel as a message, so the host is asked until it has taken them in; only then
    // is the tone sent.
    ASSERT_TRUE(runner.runUntil([&] { return runner.await(host->wantsSound()); }));
    runner.await(host->setVideoPicture(LiveMedia::width, LiveMedia::height, 60));

    // Device end: decode every frame and every sound packet; host end: the encoder's frames and a tone go
    // through the host connection.
    auto media = testing::DecodedMedia::start(runner.io.get_executor(), *client);
    // Half of the frames is enough, 20 of 40 pictures and 20 sound packets, because media over UDP
    // may lose some. The other checks look only at what did arrive.
    constexpr int frameCount = 40;
    const int framesSent = runner.await(testing::sendMovingBlockAndTone(host, frameCount), 20s);
    ASSERT_TRUE(runner.runUntil([&] { return media->pictureCount() >= frameCount / 2 && media->soundPackets() >= frameCount / 2; }, 20s));
    runner.runFor(200ms);

    // Every decoded picture has the size sent and its block where that frame had it.
    EXPECT_EQ(media->decodeFailures(), 0);
    EXPECT_GT(framesSent, frameCount / 2);
    testing::expectMovingBlock(media->pictures());

    // The tone heard is the tone sent.
    ASSERT_GT(media->heard().size(), 48'000u / 5);
    EXPECT_NEAR(testing::measuredPitch(media->heard()), LiveMedia::toneHz, 15.0);

    // The host stops: the device hears why.
    runner.await(server->stop());
    ASSERT_TRUE(runner.runUntil([&] { return client->closeReason().has_value(); }));
    const auto reason = client->closeReason()->sessionError();
    ASSERT_TRUE(reason.has_value());
    EXPECT_EQ(reason->disconnectReason(), Disconnect::Reason::hostShuttingDown);
}

// A device that hangs up may stop its own event loop as soon as disconnect() returns: its connection, its
// session and the QUIC connection under them are gone with the loop (the leak check sees the rest).
TEST_F(HostServerLoopbackTest, ADeviceThatHangsUpMayStopItsLoopAtOnce) {
    ClientIdentity device;
    // The record goes straight into the store, which saves this test a pairing exchange.
    runner.await(devices->add(
        PairedDevice{device.deviceID(), "Pad", device.publicKey(), std::chrono::system_clock::now()}));
    std::weak_ptr<ClientConnection> connection;
    std::weak_ptr<ClientSession> session;
    // Atomic because this thread sets it while the host's thread polls it.
    std::atomic<bool> deviceIsDone{false};
    // The two ends need loops that run at the same time, so the host's loop moves to a thread of
    // its own. Until join() returns, this thread must leave runner alone.
    std::thread hostSide([&] { runner.runUntil([&] { return deviceIsDone.load(); }, 60s); });
    {
        // The device's loop lives only in this block. client, declared later, is released before
        // it, so whatever still held the connection or session afterwards would show in the weak
        // pointers.
        testing::Runner own;
        auto [client, established] = own.await(
            ClientConnection::dial(own.io.get_executor(), IPAddress::loopback, port,
                                   ClientCredentials::paired(device.deviceID(), identity.fingerprint()),
                                   device, deviceConfiguration()),
            20s);
        connection = client;
        session = client->session();
        own.await(client->disconnect());
        EXPECT_EQ(client->closeReason(),
                  ClientConnectionError::session(ClientSessionError::Kind::disconnectedLocally));
    }
    // Set before join(), which would otherwise wait for the host loop's 60 s limit.
    deviceIsDone = true;
    hostSide.join();
    EXPECT_TRUE(connection.expired());
    EXPECT_TRUE(session.expired());
    EXPECT_TRUE(runner.runUntil([&] { return runner.await(server->openConnections()).empty(); }));
}

TEST_F(HostServerLoopbackTest, TwoSharingDevicesEachGetTheirOwnFlowAndTheCount) {
    ClientIdentity first, second, third;
    for (const auto* id : {&first, &second, &third}) {
        // All three are paired, so the third can only be turned away for not sharing, never for
        // being unknown.
        runner.await(devices->add(PairedDevice{id->deviceID(), "Pad", id->publicKey(), std::chrono::system_clock::now()}));
    }
    auto a = dial(first);
    auto b = dial(second);
    auto hostA = hostEnd(first.deviceID());
    auto hostB = hostEnd(second.deviceID());
    // Each host end opens its video flow on its own time, so the ports are compared only when both
    // are ready.
    ASSERT_TRUE(runner.runUntil([&] { return runner.await(hostA->isVideoReady()) && runner.await(hostB->isVideoReady()); }));
    EXPECT_NE(hostA->videoPort(), hostB->videoPort());

    std::vector<Message> toA, toB;
    // The coroutine lambda captures nothing: its frame keeps parameters alive, but not the
    // captures of a lambda object that is gone after this statement.
    runner.spawn([](support::EventStream<Message> m, std::vector<Message>* out) -> asio::awaitable<void> {
        while (auto x = co_await m.next()) out->push_back(std::move(*x));
    }(a->messages(), &toA));
    runner.spawn([](support::EventStream<Message> m, std::vector<Message>* out) -> asio::awaitable<void> {
        while (auto x = co_await m.next()) out->push_back(std::move(*x));
    }(b->messages(), &toB));
    const auto counts = [](const std::vector<Message>& ms) {
        std::vector<std::pair<int, DevicesConnected::Change>> out;
        for (const auto& m : ms) {
            if (const auto* d = m.as<DevicesConnected>()) out.emplace_back(d->count, d->change());
        }
        return out;
    };
    // The first device hears its own arrival and then the second's; the second hears only its own.
    // A device's own arrival carries the change none.
    ASSERT_TRUE(runner.runUntil([&] { return counts(toA).size() == 2 && counts(toB).size() == 1; }));
    EXPECT_EQ(counts(toA)[1], std::pair(2, DevicesConnected::Change::joined));
    EXPECT_EQ(counts(toB)[0], std::pair(2, DevicesConnected::Change::none));

    // A device that does not share is turned away while they are live.
    EXPECT_THROW(dial(third, deviceConfiguration(protocol::VideoCodecSet::h264)), ClientConnectionError);
    EXPECT_EQ(runner.await(server->liveConnections()).size(), 2u);

    // Each flow carries its own frames.
    video::EncodedFrame frame;
    frame.isKeyframe = true;
    frame.payload = {0, 0, 0, 1, 0x65, 1, 2, 3};
    // Only the arrival of this frame is checked; nothing decodes its payload.
    EXPECT_TRUE(runner.await(hostA->sendFrame(frame)));
    auto framesB = b->frames();
    auto framesA = a->frames();
    ASSERT_TRUE(runner.runUntil([&] { return framesA.bufferedCount() > 0; }));
    // A frame sent to the wrong flow gets 50 ms to turn up before the zero is trusted.
    runner.runFor(50ms);
    EXPECT_EQ(framesB.bufferedCount(), 0u);

    // Revoking one device closes it with its farewell and keeps it out.
    EXPECT_EQ(runner.await(server->revoke(first.deviceID())), DeviceRemoval::removedAndSaved);
    ASSERT_TRUE(runner.runUntil([&] { return a->closeReason().has_value(); }));
    EXPECT_EQ(a->closeReason()->sessionError()->disconnectReason(), Disconnect::Reason::pairingRevoked);
    ASSERT_TRUE(runner.runUntil([&] { return counts(toB).size() == 2; }));
    EXPECT_EQ(counts(toB)[1], std::pair(1, DevicesConnected::Change::left));
    EXPECT_THROW(dial(first), ClientConnectionError);
}

}  // namespace
}  // namespace velmor::transport::wiring
