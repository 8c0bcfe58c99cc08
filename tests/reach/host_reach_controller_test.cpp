/*
 * Drives a HostReachController through whole sessions, with UDP sockets on loopback playing the
 * service, the phone and the listener behind the front door. A ReachRig starts with just a key
 * store and a controller; openFront adds the front door and its port mapping, and laneFromPhone
 * then takes a knock and a first packet through to the inner socket. The source port seen there
 * goes into a LaneTransport, and that number is what links a session to its lane. A session
 * through the door runs arrivedThroughFront, messages, then ended, and the tests read the outcome
 * from the returned messages, the door's counters and the mapping's session count.
 */
#include "kit/reach/host_reach_controller.hpp"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>

#include "kit/protocol/punch.hpp"
#include "kit/protocol/reach_crypto.hpp"
#include "tests/reach/front_door_support.hpp"
#include "tests/reach/reach_actor_support.hpp"

using namespace velmor::reach;
using namespace velmor::reach::testing;
using velmor::protocol::Message;
using velmor::protocol::MessageType;
using velmor::protocol::MoveMessage;
using velmor::protocol::ReachInfo;
using velmor::protocol::ReachKey;
using velmor::transport::DeviceID;

namespace {

// A transport relayed by a front door lane, known by the lane's inner port.
class LaneTransport final : public velmor::transport::Transport, public velmor::transport::RemotePortReporting {
public:
    // With nullopt the transport reports no port, so no lane can be found for it.
    explicit LaneTransport(std::optional<std::uint16_t> port) : port_(port) {}
    // Null channels are enough here because the controller returns its messages to the caller, and
    // the tests inspect that list instead of bytes on a wire.
    std::shared_ptr<velmor::transport::ByteChannel> control() const override { return nullptr; }
    std::shared_ptr<velmor::transport::ByteChannel> input() const override { return nullptr; }
    std::optional<velmor::transport::IPAddress> remoteAddress() const override { return std::nullopt; }
    asio::awaitable<void> close(velmor::transport::TransportCloseReason) override { co_return; }
    std::optional<std::uint16_t> remotePort() const override { return port_; }

private:
    std::optional<std::uint16_t> port_;
};

// Keeps the order of the messages, so comparing the result checks their sequence as well as their
// kinds.
std::vector<MessageType> typesOf(const std::vector<Message>& messages) {
    std::vector<MessageType> types;
    for (const auto& m : messages) types.push_back(m.type());
    return types;
}

// Fields other than these two keep their defaults, which matters because the tests compare whole
// ReachInfo values.
ReachInfo onInfo(std::uint16_t port) {
    ReachInfo info;
    info.isOn = true;
    info.port = port;
    return info;
}

// Sleeps on a real timer: the tests never wait for a renewal, and the loop's end cancels it.
velmor::support::Sleep timerSleep() {
    // The lambda captures nothing, so the coroutine does not depend on the closure staying alive;
    // the duration and the timer live in the coroutine's own frame until the wait ends.
    return [](std::chrono::nanoseconds d) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, d);
        co_await timer.async_wait(asio::use_awaitable);
    };
}

// A keeper over an in-memory key store, with a real front door on loopback whose knock gate lets any
// address in, a stand-in rendezvous endpoint, a phone with a QUIC and a video endpoint, and the inner
// listener and a session's video socket as plain sockets.
struct ReachRig {
    // Declared first and so destroyed last: the store, the controller, the mapping and the front
    // door are all made on its executor.
    Loop loop;
    Peer service;
    Peer phone{"127.0.0.2"};
    Peer phoneVideo{"127.0.0.2"};
    Peer inner;
    Peer videoSocket;
    TestDevice device{1};
    // Holds the blobs passed to the save callback, refused ones too, since a blob is added before
    // the callback answers.
    std::vector<Bytes> saves;
    // Read at the moment of a save, so a test can turn saving off halfway through.
    bool saveSucceeds = true;
    std::shared_ptr<BlobReachKeyStore> keys;
    std::shared_ptr<HostReachController> reach;
    std::shared_ptr<ScriptedRouter> router = std::make_shared<ScriptedRouter>();
    // The mapping and the front door stay null until openFront runs, which is why the destructor
    // tests both.
    std::shared_ptr<ReachMapping> mapping;
    std::shared_ptr<UDPFront> front;

    ReachRig() {
        // The callback keeps a pointer to this rig, so the rig must not be copied or moved once
        // built.
        keys = BlobReachKeyStore::make(loop.io.get_executor(), std::nullopt, [this](Bytes blob) -> asio::awaitable<bool> {
            saves.push_back(std::move(blob));
            co_return saveSucceeds;
        });
        reach = HostReachController::make(loop.io.get_executor(), keys);
    }
    ~ReachRig() {
        // The mapping goes first because it was made for the front door's port. Both calls need
        // the loop, so they run here, before any member is destroyed.
        if (mapping) loop.await(mapping->turnOff());
        if (front) loop.await(front->stop());
    }

    void openFront() {
        // The router is moved into the front door below, so its settings have to be made before
        // that.
        FrontRouter frontRouter(0, MoveGate(cookieKey()));
        // A default gate strips loopback candidates from a knock, as the knock gate's own tests
        // show, and the phone here lives on 127.0.0.2.
        frontRouter.knocks().setAdmissible([](const ReachAddress&) { return true; });
        frontRouter.setVoruEndpoints({service.endpoint()});
        // The inner socket's port tells the door where to relay lanes. The door's own port is read
        // back with port() once it is open, since the mapping and the published info both need the
        // real number.
        front = UDPFront::open(loop.io.get_executor(), loopbackConfiguration(0, inner.socket.local_endpoint().port()),
                               std::move(frontRouter));
        ReachMapping::Timing timing;
        timing.sleep = timerSleep();
        mapping = ReachMapping::make(loop.io.get_executor(), router, front->port(), std::make_shared<ReachReplyState>(),
                                     timing);
        loop.await(reach->setFront(front, onInfo(front->port()), mapping));
    }

    // The next datagram that is not a punch.
    static std::optional<std::pair<Bytes, udp::endpoint>> nextNotPunch(Peer& peer) {
        // Passes over at most eight punches. A receive that yields nothing ends the search at
        // once, so the caller gets nullopt both for silence and for a run of eight punches.
        for (int i = 0; i < 8; ++i) {
            auto got = peer.receive();
            if (!got || !velmor::protocol::Punch::isPunch(got->first)) return got;
        }
        return std::nullopt;
    }

    // The phone knocks through the service, then opens a QUIC lane; gives the lane's inner port.
    std::uint16_t laneFromPhone() {
        // One clock reading serves for both the send time and the day, so the two cannot fall on
        // different sides of midnight.
        const auto now = ReachNow::current();
        TestDevice::Knock knock;
        knock.candidates = {quicAt(phone.endpoint()), videoAt(phoneVideo.endpoint())};
        knock.sentAt = now.wallMillis;
        knock.day = now.day();
        service.sendTo(device.knock(knock), "127.0.0.1", front->port());
        // Waiting for the reply makes sure the knock has been handled before the phone's packet is
        // sent. The two come from different sockets, so nothing else fixes their order.
        EXPECT_TRUE(service.receive());  // the reply
        // 0xC3 has its top two bits set, the form of a QUIC long-header packet.
        phone.sendTo(Bytes{0xC3, 1, 2, 3}, "127.0.0.1", front->port());
        const auto relayed = inner.receive();
        EXPECT_TRUE(relayed);
        // The door relays from a port of its own for the lane, so the datagram's source port is
        // the lane's inner port. Zero follows a failure that the check above has already recorded.
        return relayed ? relayed->second.port() : 0;
    }

    // The tests that send a knock call this before openFront, so that the device's key is in the
    // store when the front door is handed to the controller.
    void storeDeviceKey() { loop.await(keys->store(device.key, device.id)); }
    int liveSessions() { return loop.await(mapping->state()).liveSessions; }
};

}  // namespace

TEST(HostReachController, AFrontDoorSessionGetsItsKeyTheInfoAndAMoveTokenAndItsEndUnbindsOnce) {
    ReachRig rig;
    rig.storeDeviceKey();
    rig.openFront();
    const auto innerPort = rig.laneFromPhone();
    auto transport = std::make_shared<LaneTransport>(innerPort);
    // Announces the transport before messages is asked for; the move token below depends on the
    // lane behind its port.
    rig.loop.await(rig.reach->arrivedThroughFront(transport));

    const auto messages = rig.loop.await(rig.reach->messages(rig.device.id, transport));
    // The order is part of the check: the video test below takes the token from index 2.
    EXPECT_EQ(typesOf(messages), (std::vector{MessageType::reachKey, MessageType::reachInfo, MessageType::moveToken}));
    // The key already in the store is sent, not a newly made one.
    EXPECT_EQ(*messages[0].as<ReachKey>(), rig.device.key);
    EXPECT_EQ(*messages[1].as<ReachInfo>(), onInfo(rig.front->port()));
    EXPECT_EQ(rig.liveSessions(), 1);
    const auto entry = rig.loop.await(rig.reach->frontEntry(transport.get()));
    ASSERT_TRUE(entry && entry->sessionID);
    EXPECT_EQ(entry->front, rig.front);

    rig.loop.await(rig.reach->ended(transport));
    // A second end for the same transport must change nothing: the count below is expected at 0,
    // not below it.
    rig.loop.await(rig.reach->ended(transport));
    EXPECT_EQ(rig.liveSessions(), 0);
    // Polled instead of read once, so the lane may finish closing after ended has returned.
    EXPECT_TRUE(waitUntil([&] { return rig.front->counters().openLanes == 0; }));
    EXPECT_FALSE(rig.loop.await(rig.reach->frontEntry(transport.get())));
}

TEST(HostReachController, NoMoveTokenWithoutALaneOrForAnotherDevicesLane) {
    ReachRig rig;
    rig.storeDeviceKey();
    TestDevice other(2);
    // Both devices have a stored key, so in the third case the lane's owner is what differs.
    rig.loop.await(rig.keys->store(other.key, other.id));
    rig.openFront();
    const auto innerPort = rig.laneFromPhone();
    struct Case {
        std::optional<std::uint16_t> port;
        DeviceID device;
    };
    // No port at all, port 1 that belongs to no lane, and a real lane opened by a different
    // device. In each case the session still gets its key and the info, just no token.
    for (const auto& c : {Case{std::nullopt, rig.device.id}, Case{1, rig.device.id}, Case{innerPort, other.id}}) {
        auto transport = std::make_shared<LaneTransport>(c.port);
        rig.loop.await(rig.reach->arrivedThroughFront(transport));
        const auto messages = rig.loop.await(rig.reach->messages(c.device, transport));
        EXPECT_EQ(typesOf(messages), (std::vector{MessageType::reachKey, MessageType::reachInfo}));
        rig.loop.await(rig.reach->ended(transport));
    }
    EXPECT_EQ(rig.liveSessions(), 0);
}

TEST(HostReachController, TheOfferedVideoPortOfAFrontDoorSessionReceivesItsVideoLane) {
    // The video port may be offered before or after the session gets its token; both orders must
    // end in a working video lane.
    for (const bool offeredFirst : {false, true}) {
        ReachRig rig;
        rig.storeDeviceKey();
        rig.openFront();
        const auto innerPort = rig.laneFromPhone();
        auto transport = std::make_shared<LaneTransport>(innerPort);
        rig.loop.await(rig.reach->arrivedThroughFront(transport));
        const auto videoPort = rig.videoSocket.socket.local_endpoint().port();
        // Offered this early, the port comes before messages has been called, so the controller
        // has to keep it until then.
        if (offeredFirst) rig.loop.await(rig.reach->videoPort(videoPort, transport));
        const auto messages = rig.loop.await(rig.reach->messages(rig.device.id, transport));
        // Fatal on purpose, since the next line reads index 2.
        ASSERT_EQ(messages.size(), 3u);
        const auto token = *messages[2].as<velmor::protocol::MoveToken>();
        if (!offeredFirst) rig.loop.await(rig.reach->videoPort(videoPort, transport));

        // The move is signed with the session's token, names the video channel and leaves from the
        // phone's video socket, so the datagram sent next from that socket belongs to this
        // session.
        rig.phoneVideo.sendTo(signedMove(token, 1, MoveMessage::Channel::video), "127.0.0.1", rig.front->port());
        rig.phoneVideo.sendTo(Bytes{0x56, 0x48}, "127.0.0.1", rig.front->port());
        const auto hello = rig.videoSocket.receive();
        ASSERT_TRUE(hello) << offeredFirst;
        EXPECT_EQ(hello->first, (Bytes{0x56, 0x48}));
        // Answering the address the hello came from tests the way back: the door has to carry the
        // byte to the phone.
        rig.videoSocket.socket.send_to(asio::buffer(Bytes{0x41}), hello->second);
        // Punches may reach this socket as well, so they are skipped.
        const auto answer = ReachRig::nextNotPunch(rig.phoneVideo);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->first, Bytes{0x41});
        // Also sets the baseline for the check further down, which expects exactly one such drop.
        EXPECT_EQ(rig.front->counters().front[FrontDrop::noVideoTarget], 0u);

        // Video stopped: the lane has no target any more.
        rig.loop.await(rig.reach->videoPort(std::nullopt, transport));
        rig.phoneVideo.sendTo(Bytes{0x56, 0x49}, "127.0.0.1", rig.front->port());
        EXPECT_TRUE(waitUntil([&] { return rig.front->counters().front[FrontDrop::noVideoTarget] == 1; }));
        rig.loop.await(rig.reach->ended(transport));
    }
}

TEST(HostReachController, ThirtyThreeKeysGiveThirtyTwoSecretsAndTheThirtyThirdsSessionMovesItFirst) {
    ReachRig rig;
    std::vector<TestDevice> devices;
    for (int i = 0; i < 33; ++i) devices.emplace_back(static_cast<std::uint8_t>(i + 1));
    // Stored before the change callback is set, so these 33 stores do not show up in its count.
    for (const auto& d : devices) rig.loop.await(rig.keys->store(d.key, d.id));
    std::atomic<int> changes{0};
    rig.loop.await(rig.reach->onDevicesChanged([&] { ++changes; }));

    // 33 keys less the 32 places leaves one device out.
    EXPECT_EQ(rig.loop.await(rig.reach->leftOutOfVoru()), 1);
    auto secrets = rig.loop.await(rig.reach->voruSecrets(testDay));
    ASSERT_EQ(secrets.size(), 32u);
    EXPECT_EQ(secrets.front(), devices.front().derivation.voruSecret(testDay));  // identifier order

    auto transport = std::make_shared<LaneTransport>(std::nullopt);
    // Asking for a session's messages is enough to count as a use, even without a lane. The last
    // device moves to the front and the list stays at 32, so another device has dropped out and
    // the callback runs once.
    rig.loop.await(rig.reach->messages(devices.back().id, transport));
    EXPECT_EQ(changes, 1);
    secrets = rig.loop.await(rig.reach->voruSecrets(testDay));
    EXPECT_EQ(secrets.front(), devices.back().derivation.voruSecret(testDay));
    EXPECT_EQ(secrets.size(), 32u);

    // Already among the 32: a use changes the order but not the registered set.
    rig.loop.await(rig.reach->messages(devices[5].id, transport));
    EXPECT_EQ(changes, 1);
}

TEST(HostReachController, NeverUsedDevicesFollowThePairedListThenTheirIdentifiers) {
    ReachRig rig;
    TestDevice a(1), b(2), c(3);
    for (const auto* d : {&a, &b, &c}) rig.loop.await(rig.keys->store(d->key, d->id));
    const auto secretsOf = [&](std::initializer_list<const TestDevice*> order) {
        std::vector<Bytes> out;
        for (const auto* d : order) out.push_back(d->derivation.voruSecret(testDay));
        return out;
    };
    EXPECT_EQ(rig.loop.await(rig.reach->voruSecrets(testDay)), secretsOf({&a, &b, &c}));
    rig.loop.await(rig.reach->setPairedDevices([&]() -> asio::awaitable<std::vector<DeviceID>> {
        // This order differs from the identifier order seen above, so the result shows that the
        // paired list takes precedence.
        co_return std::vector<DeviceID>{c.id, a.id, b.id};
    }));
    EXPECT_EQ(rig.loop.await(rig.reach->voruSecrets(testDay)), secretsOf({&c, &a, &b}));
}

TEST(HostReachController, AFirstSessionStoresOneRandomKeyAndAFailedSaveSendsNothing) {
    ReachRig rig;
    auto transport = std::make_shared<LaneTransport>(std::nullopt);
    // No key was stored for this device, so the controller makes one and saves it before the
    // messages come back.
    const auto first = rig.loop.await(rig.reach->messages(rig.device.id, transport));
    ASSERT_EQ(typesOf(first), (std::vector{MessageType::reachKey, MessageType::reachInfo}));
    // The rig never opened a front door here, so the info says off.
    EXPECT_EQ(*first[1].as<ReachInfo>(), ReachInfo::off());
    const auto again = rig.loop.await(rig.reach->messages(rig.device.id, transport));
    EXPECT_EQ(*again[0].as<ReachKey>(), *first[0].as<ReachKey>());
    // The second call found the stored key: same value, and no further save.
    EXPECT_EQ(rig.saves.size(), 1u);

    rig.saveSucceeds = false;
    TestDevice other(2);
    // Not even the info is sent. A device never receives a key that the host failed to keep.
    EXPECT_TRUE(rig.loop.await(rig.reach->messages(other.id, transport)).empty());
}

TEST(HostReachController, RevokingRemovesTheKeyAndTheDevicesAdmissionsAndLanes) {
    ReachRig rig;
    rig.storeDeviceKey();
    rig.openFront();
    const auto innerPort = rig.laneFromPhone();
    // Shows that the lane exists first; otherwise its absence after the revocation would prove
    // nothing.
    ASSERT_TRUE(rig.loop.await(rig.front->lane(innerPort)));
    rig.loop.await(rig.reach->revoked(rig.device.id));
    EXPECT_EQ(rig.loop.await(rig.keys->key(rig.device.id)), std::nullopt);
    EXPECT_EQ(rig.loop.await(rig.front->lane(innerPort)), std::nullopt);
    EXPECT_EQ(rig.front->counters().admitted, 0u);

    // Its knocks no longer pass.
    const auto now = ReachNow::current();
    TestDevice::Knock knock;
    knock.candidates = {quicAt(rig.phone.endpoint())};
    knock.sentAt = now.wallMillis;
    knock.day = now.day();
    rig.service.sendTo(rig.device.knock(knock), "127.0.0.1", rig.front->port());
    // The total covers drops of every kind, so 1 also means that the first knock, before the
    // revocation, was not dropped.
    EXPECT_TRUE(waitUntil([&] { return rig.front->counters().knock.total() == 1; }));
}

TEST(HostReachController, InfoWatchersRunOnlyForTheServedFrontDoorAndARealChange) {
    ReachRig rig;
    rig.openFront();
    std::atomic<int> runs{0};
    // Watchers are registered under a transport's address; this one neither arrived through the
    // door nor has a lane.
    LaneTransport watched(std::nullopt);
    rig.loop.await(rig.reach->watchInfo(&watched, [&] { ++runs; }));

    // The same value that openFront published, so nobody is told.
    rig.loop.await(rig.reach->setInfo(onInfo(rig.front->port()), rig.front));  // equal
    const auto otherFront = UDPFront::open(rig.loop.io.get_executor(), loopbackConfiguration());
    rig.loop.await(rig.reach->setInfo(onInfo(1), otherFront));  // not the served one
    EXPECT_EQ(runs, 0);
    rig.loop.await(rig.reach->setInfo(onInfo(1), rig.front));
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(rig.loop.await(rig.reach->info()), onInfo(1));

    // Without a front door the info passed along is not published: it reads as off, not as port 2.
    // Going from port 1 to off is a real change, hence the second run.
    rig.loop.await(rig.reach->setFront(nullptr, onInfo(2), rig.mapping));
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(rig.loop.await(rig.reach->info()), ReachInfo::off());
    // The rig's destructor stops just its own front door, so this one is stopped by hand.
    rig.loop.await(otherFront->stop());
}
