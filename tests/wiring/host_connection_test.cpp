/*
 * Tests the host end of a session against a device session joined to it by an in-memory transport;
 * video runs over loopback sockets. The fixture's connect() stores the device as paired, starts
 * the host connection in the background, completes the handshake and returns a Link that collects
 * events. Tests then send from either end and run the loop until an effect shows, or for a short
 * while to see that nothing does. Received messages stay buffered until readMessages() is called,
 * which several tests use on purpose. Connections go through track(), so that TearDown() can end
 * them before the loop disappears.
 */
#include "kit/wiring/host_connection.hpp"

#include <gtest/gtest.h>

#include "kit/transport/videoflow/video_flow_client_socket.hpp"
#include "kit/transport/videoflow/video_flow_host_socket.hpp"
#include "tests/wiring/wiring_test_support.hpp"

namespace velmor::transport::wiring {
namespace {

using namespace std::chrono_literals;
using protocol::Disconnect;
using protocol::Message;
using protocol::MessageType;
using protocol::VideoCodecSet;
using testing::Collected;
using testing::Device;
using testing::HostStores;
using testing::Runner;
using Kind = HostConnectionEvent::Kind;

class HostConnectionTest : public ::testing::Test {
protected:
    struct Link {
        InMemoryTransport::Pair pair;
        std::shared_ptr<HostConnection> connection;
        std::shared_ptr<Collected<HostConnectionEvent>> events;
        // Becomes true when start() returns, which happens at the end of the session and not at
        // its beginning. It is shared because the background coroutine writes to it and may
        // outlive the Link.
        std::shared_ptr<bool> started = std::make_shared<bool>(false);

        // Looks through what has been collected so far, so it also finds an event from long ago.
        bool has(Kind kind) const {
            return std::any_of(events->items.begin(), events->items.end(),
                               [&](const HostConnectionEvent& e) { return e.kind() == kind; });
        }
        // Session events travel wrapped inside host events. The outer kind is tested first, and
        // sessionEvent() is read just for those that carry one.
        bool hasSession(ConnectionEvent::Kind kind) const {
            return std::any_of(events->items.begin(), events->items.end(), [&](const HostConnectionEvent& e) {
                return e.kind() == Kind::session && e.sessionEvent()->kind() == kind;
            });
        }
        // Gives the reason of the first closed event, or nothing if none has been collected, so
        // tests also use it to check that the session is still open.
        std::optional<SessionCloseReason> closedWith() const {
            for (const auto& e : events->items) {
                if (e.kind() == Kind::session && e.sessionEvent()->kind() == ConnectionEvent::Kind::closed) {
                    return e.sessionEvent()->closeReason();
                }
            }
            return std::nullopt;
        }
    };

    HostConnectionConfiguration configuration(bool video = false) {
        HostConnectionConfiguration c(testing::hostConfiguration());
        c.isVideoEnabled = video;
        // Keeps the video socket on this machine, where openFlow() looks for it. It has no effect
        // in the tests that leave video off.
        c.videoLocalAddress = IPAddress::loopback;
        return c;
    }

    // A paired device connected and authenticated through a new host connection.
    Link connect(Device& device, HostConnectionConfiguration config) {
        // The record must be stored before the handshake, since the device connects with paired
        // credentials.
        runner.await(stores.devices->add(device.record()));
        Link link;
        link.pair = InMemoryTransport::makePair(IPAddress::loopback, IPAddress::loopback);
        // Tracked as soon as it exists, so it is closed in TearDown() even if the test stops
        // early.
        link.connection = track(HostConnection::make(runner.io.get_executor(), link.pair.host, stores.authority, config));
        link.events = testing::collect<HostConnectionEvent>(runner, link.connection->events());
        // Runs in the background because start() does not return while the session lives; awaiting
        // it here would keep the device from ever connecting. The shared pointers are parameters,
        // so the coroutine frame keeps them alive.
        runner.spawn([](std::shared_ptr<HostConnection> c, std::shared_ptr<bool> started) -> asio::awaitable<void> {
            co_await c->start();
            *started = true;
        }(link.connection, link.started));
        device.open(runner, link.pair.client);
        runner.await(device.session->connect(ClientCredentials::paired(device.id(), testing::fakeFingerprint())));
        const bool video = config.isVideoEnabled;
        // With video on, this also waits for the video to be offered or to fail, so callers can
        // examine either outcome at once. Without video, authentication is enough. EXPECT is used
        // because ASSERT cannot leave a function that returns a value, so a Link comes back even
        // after a timeout.
        EXPECT_TRUE(runner.runUntil([&] {
            return link.hasSession(ConnectionEvent::Kind::authenticated) &&
                   (!video || link.has(Kind::videoOffered) || link.has(Kind::videoFailed));
        }));
        return link;
    }

    void send(Device& device, Message message) { runner.await(device.session->send(std::move(message))); }

    // Reading starts with this call. Until then messages pile up in the connection and count
    // against its limits.
    std::shared_ptr<Collected<Message>> readMessages(const Link& link) {
        return testing::collect<Message>(runner, link.connection->messages());
    }

    // Every connection ends before the loop goes away, so that no suspended task keeps its session.
    void TearDown() override {
        for (const auto& c : opened) {
            // Connections that a test has already closed come through here too; closing again does
            // no harm. Waiting for the event stream to finish shows that the session has really
            // ended, not just been asked to.
            runner.await(c->close(Disconnect::Reason::userRequested));
            auto events = c->events();
            runner.runUntil([&] { return events.isFinished(); });
        }
        // Leaves tasks that are just finishing a little time to run out.
        runner.runFor(10ms);
    }

    std::shared_ptr<HostConnection> track(std::shared_ptr<HostConnection> c) {
        opened.push_back(c);
        return c;
    }

    // Declared first and therefore destroyed last: the stores are built on it, and the tracked
    // connections use its executor.
    Runner runner;
    HostStores stores{runner};
    std::vector<std::shared_ptr<HostConnection>> opened;
};

TEST_F(HostConnectionTest, WithoutASenderTheVideoAnswersAreTheDefaults) {
    Device device;
    auto link = connect(device, configuration(false));
    auto& c = *link.connection;
    // With video off no sender exists, so these answers come from the connection itself: a
    // keyframe is still needed, frames are refused, and rate and bitrate have fixed starting
    // values.
    EXPECT_TRUE(runner.await(c.needsKeyframe()));
    EXPECT_EQ(runner.await(c.videoFrameRate(0.5)), 60);
    EXPECT_EQ(runner.await(c.targetBitrate()), 8'000'000);
    EXPECT_EQ(runner.await(c.encoderBitrate()), 8'000'000);
    EXPECT_FALSE(runner.await(c.isVideoReady()));
    EXPECT_FALSE(runner.await(c.sendFrame(video::EncodedFrame{})));
    EXPECT_FALSE(runner.await(c.videoStats()).has_value());
    EXPECT_FALSE(c.videoPort().has_value());
    // The picture is remembered even though nobody can use it yet, so the frame rate answered next
    // is 30 instead of 60.
    runner.await(c.setVideoPicture(1280, 720, 30));
    EXPECT_EQ(runner.await(c.videoFrameRate(std::nullopt)), 30);
    EXPECT_FALSE(link.has(Kind::videoOffered));
}

TEST_F(HostConnectionTest, StartingTwiceReturnsAtOnce) {
    Device device;
    auto link = connect(device, configuration(false));
    // The first start() is still suspended in the background from connect(). The limit of one
    // second makes a second call that waits as well fail here rather than hang.
    runner.await(link.connection->start(), 1s);
    // Still false, so the second call has not ended the first. That one returns after the close
    // below.
    EXPECT_FALSE(*link.started);
    runner.await(link.connection->close(Disconnect::Reason::userRequested));
    EXPECT_TRUE(runner.runUntil([&] { return *link.started && link.events->ended; }));
}

TEST_F(HostConnectionTest, StatsReportIsKeptAndNotPassedOn) {
    Device device;
    auto link = connect(device, configuration(false));
    auto messages = readMessages(link);
    const protocol::StatsReport report{120, 18'000, 58, 9'000, -3};
    send(device, Message(report));
    // Serves as a marker: it was sent after the report, so if it is the first message to come out,
    // the report was taken by the connection and not merely late.
    send(device, Message(protocol::ClipboardText{"after"}));
    ASSERT_TRUE(runner.runUntil([&] { return messages->items.size() == 1; }));
    EXPECT_EQ(messages->items[0].type(), MessageType::clipboardText);
    EXPECT_EQ(runner.await(link.connection->lastClientReport()), report);
}

TEST_F(HostConnectionTest, SoundSettingsAreKeptAndPassedOn) {
    Device device;
    auto link = connect(device, configuration(false));
    auto messages = readMessages(link);
    // The starting values, before the device has sent any settings.
    EXPECT_TRUE(runner.await(link.connection->keepsMacPlaying()));
    EXPECT_FALSE(runner.await(link.connection->hasAskedForSound()));
    send(device, Message(protocol::SoundSettings{true, false, protocol::AudioCodecSet::opus}));
    ASSERT_TRUE(runner.runUntil([&] { return messages->items.size() == 1; }));
    EXPECT_EQ(messages->items[0].type(), MessageType::soundSettings);
    EXPECT_FALSE(runner.await(link.connection->keepsMacPlaying()));
    // Having asked and wanting sound are separate facts: sending settings counts as asking, even
    // though these particular settings leave wantsSound() false.
    EXPECT_TRUE(runner.await(link.connection->hasAskedForSound()));
    EXPECT_FALSE(runner.await(link.connection->wantsSound()));
}

TEST_F(HostConnectionTest, ShowDisplayPassesOnlyFromDevicesThatListDisplays) {
    struct Case {
        VideoCodecSet features;
        bool delivered;
    };
    // The second device shares with others but does not list displays, which shows that sharing
    // alone does not let ShowDisplay through.
    for (const auto& c : std::vector<Case>{{testing::allFeatures, true},
                                           {VideoCodecSet::h264 | VideoCodecSet::severalDevices, false}}) {
        Device device;
        device.capabilities.codecs = c.features;
        auto link = connect(device, configuration(false));
        auto messages = readMessages(link);
        send(device, Message(protocol::ShowDisplay{7}));
        // Follows the request as a marker. Once it has arrived, a ShowDisplay that is not in the
        // list was held back, so the count is 2 when it passes and 1 when it does not.
        send(device, Message(protocol::ClipboardText{"marker"}));
        ASSERT_TRUE(runner.runUntil([&] { return !messages->items.empty() && messages->items.back().type() == MessageType::clipboardText; }));
        EXPECT_EQ(messages->items.size(), c.delivered ? 2u : 1u);
        EXPECT_EQ(runner.await(link.connection->listsDisplays()), c.delivered);
        // Ends the session while this round's device still exists; TearDown() runs after the
        // device is gone.
        runner.await(link.connection->close(Disconnect::Reason::userRequested));
    }
}

TEST_F(HostConnectionTest, ClipboardTextBeyondTheBudgetEndsTheSessionWithAnInternalErrorFarewell) {
    auto config = configuration(false);
    // Each text below has 60 bytes and would fit alone, but together they make 120. The budget is
    // shared between clipboard and paste text, and nobody reads here to free it.
    config.session.maxBufferedTextBytes = 100;
    Device device;
    auto link = connect(device, config);
    send(device, Message(protocol::ClipboardText{std::string(60, 'a')}));
    send(device, Message(protocol::PasteText{std::string(60, 'b')}));
    ASSERT_TRUE(runner.runUntil([&] { return link.closedWith().has_value(); }));
    EXPECT_EQ(link.closedWith()->kind(), SessionCloseReason::Kind::receiveBufferOverflow);
    // The two ends learn different things: the host records the overflow, while the device sees a
    // remote disconnect with an internal error. The farewell has to travel first, so it is awaited
    // separately.
    ASSERT_TRUE(runner.runUntil([&] { return device.session->closeReason().has_value(); }));
    EXPECT_EQ(device.session->closeReason()->kind(), ClientSessionError::Kind::remoteDisconnected);
    EXPECT_EQ(device.session->closeReason()->disconnectReason(), Disconnect::Reason::internalError);
}

TEST_F(HostConnectionTest, UnreadMessagesBeyondTheBufferEndTheSession) {
    auto config = configuration(false);
    // Display requests carry no text, so it is the number of messages that reaches its limit here
    // and not the text budget.
    config.session.maxBufferedMessages = 4;
    Device device;
    auto link = connect(device, config);
    // Nobody reads: the fifth unread message does not fit.
    for (int i = 0; i < 6; ++i) {
        // Messages 0 to 3 fill the four places and number 4 overflows them. The session may then
        // already be closed when the last one is sent, so a SessionError is accepted.
        try {
            send(device, Message(protocol::ShowDisplay{static_cast<std::uint32_t>(i)}));
        } catch (const SessionError&) {
        }
    }
    ASSERT_TRUE(runner.runUntil([&] { return link.closedWith().has_value(); }));
    EXPECT_EQ(link.closedWith()->kind(), SessionCloseReason::Kind::receiveBufferOverflow);
}

TEST_F(HostConnectionTest, ReadMessagesFreeTheirPlaceAndTheirTextBudget) {
    auto config = configuration(false);
    config.session.maxBufferedMessages = 4;
    config.session.maxBufferedTextBytes = 100;
    Device device;
    auto link = connect(device, config);
    auto messages = readMessages(link);
    // Every round waits until its text has been read. One text uses 80 of the 100 bytes and two
    // would need 160, so the second round would already end the session if reading did not give
    // the bytes back. Likewise the fifth would exceed the four places.
    for (int i = 0; i < 20; ++i) {
        send(device, Message(protocol::ClipboardText{std::string(80, 'x')}));
        ASSERT_TRUE(runner.runUntil([&] { return messages->items.size() == static_cast<std::size_t>(i + 1); }));
    }
    EXPECT_FALSE(link.closedWith().has_value());
}

TEST_F(HostConnectionTest, ALocalCloseDiscardsBufferedInput) {
    Device device;
    auto link = connect(device, configuration(false));
    for (int i = 0; i < 3; ++i) send(device, Message(protocol::ClipboardText{"unread"}));
    // Gives the texts time to reach the host, so that there is something to discard when it
    // closes.
    runner.runFor(20ms);
    EXPECT_FALSE(link.connection->hasDiscardedInput());
    runner.await(link.connection->close(Disconnect::Reason::userRequested));
    EXPECT_TRUE(link.connection->hasDiscardedInput());
    EXPECT_TRUE(link.connection->isClosing());
    // Reading starts after the close on purpose: the stream must end without handing out the three
    // texts that had arrived.
    auto messages = readMessages(link);
    ASSERT_TRUE(runner.runUntil([&] { return messages->ended; }));
    EXPECT_TRUE(messages->items.empty());
    ASSERT_TRUE(runner.runUntil([&] { return device.session->closeReason().has_value(); }));
    EXPECT_EQ(device.session->closeReason()->disconnectReason(), Disconnect::Reason::userRequested);
    // A second close finds the session shut.
    runner.await(link.connection->close(Disconnect::Reason::internalError));
}

TEST_F(HostConnectionTest, ARemoteDisconnectStillDeliversBufferedMessages) {
    Device device;
    auto link = connect(device, configuration(false));
    send(device, Message(protocol::ClipboardText{"one"}));
    send(device, Message(protocol::ClipboardText{"two"}));
    runner.await(device.session->disconnect());
    // Waits for the host to notice the disconnect before reading begins, so both texts must have
    // outlived the session. A close by the host itself would have discarded them.
    ASSERT_TRUE(runner.runUntil([&] { return link.closedWith().has_value(); }));
    auto messages = readMessages(link);
    ASSERT_TRUE(runner.runUntil([&] { return messages->ended; }));
    EXPECT_EQ(messages->items.size(), 2u);
    EXPECT_FALSE(link.connection->hasDiscardedInput());
}

TEST_F(HostConnectionTest, SendRefusesVideoOffersAndDropsWhatTheDeviceCannotTake) {
    Device solo;
    // H.264 alone: this device announces neither displays, nor sharing, nor sound.
    solo.capabilities.codecs = VideoCodecSet::h264;
    auto link = connect(solo, configuration(false));
    // Offering a flow is the connection's own business, so send() refuses such a message with an
    // error instead of dropping it quietly.
    try {
        runner.await(link.connection->send(Message(protocol::VideoFlowOffer{1, 1000, protocol::VideoFlowKey::random()})));
        FAIL() << "a video flow offer went out";
    } catch (const SessionError& error) {
        EXPECT_EQ(error.kind(), SessionError::Kind::reservedMessage);
    }
    // Through send() a message that the device cannot take vanishes without an error.
    // sendDevices() sends the same kind of message but reports with false that it was not sent.
    runner.await(link.connection->send(Message(protocol::DevicesConnected(2, protocol::DevicesConnected::Change::joined))));
    runner.await(link.connection->send(Message(protocol::DisplayList{})));
    EXPECT_FALSE(runner.await(link.connection->sendDevices(protocol::DevicesConnected(2, protocol::DevicesConnected::Change::none))));
    // Sent last as a marker: had one of the messages before it gone out, it would be in the
    // device's list as well, and the count below would not be 1.
    runner.await(link.connection->send(Message(protocol::SoundStatus{true, false})));
    ASSERT_TRUE(runner.runUntil([&] { return !solo.received->items.empty(); }));
    runner.runFor(20ms);
    ASSERT_EQ(solo.received->items.size(), 1u);
    EXPECT_EQ(solo.received->items[0].type(), MessageType::soundStatus);

    // The counterpart, with the default features: here the same call reports true and the message
    // arrives.
    Device sharing;
    auto second = connect(sharing, configuration(false));
    EXPECT_TRUE(runner.await(second.connection->sendDevices(protocol::DevicesConnected(2, protocol::DevicesConnected::Change::joined))));
    ASSERT_TRUE(runner.runUntil([&] { return !sharing.ofType(MessageType::devicesConnected).empty(); }));
}

TEST_F(HostConnectionTest, DisplayListSwitchFlagReachesOnlyDevicesThatShare) {
    struct Case {
        VideoCodecSet features;
        bool sent;
        bool switched;
    };
    // Three outcomes: a device with everything gets the list and the flag, one that lists displays
    // but does not share gets the list with the flag cleared, and one that shares without listing
    // displays gets no list.
    for (const auto& c : std::vector<Case>{{testing::allFeatures, true, true},
                                           {VideoCodecSet::h264 | VideoCodecSet::multipleDisplays, true, false},
                                           {VideoCodecSet::h264 | VideoCodecSet::severalDevices, false, false}}) {
        Device device;
        device.capabilities.codecs = c.features;
        auto link = connect(device, configuration(false));
        protocol::DisplayList list;
        list.displays.push_back(protocol::ListedDisplay{4, true, false, 0, 0, 1920, 1080, std::vector<std::uint8_t>(16, 1), "Studio"});
        list.shownID = 4;
        list.shownWentAway = true;
        // Set in every round, so a cleared flag on the device's side must come from the
        // connection.
        list.switchedByAnotherDevice = true;
        EXPECT_EQ(runner.await(link.connection->sendDisplayList(list)), c.sent);
        if (c.sent) {
            ASSERT_TRUE(runner.runUntil([&] { return !device.ofType(MessageType::displayList).empty(); }));
            const auto got = *device.ofType(MessageType::displayList)[0].as<protocol::DisplayList>();
            EXPECT_EQ(got.switchedByAnotherDevice, c.switched);
            // The rest of the list must arrive unchanged, whether or not the flag was cleared.
            EXPECT_EQ(got.shownID, 4u);
            EXPECT_TRUE(got.shownWentAway);
        }
        runner.await(link.connection->close(Disconnect::Reason::userRequested));
    }
}

TEST_F(HostConnectionTest, SoundStatusSendsOnlyChangesAndTheNewestWantedOne) {
    Device device;
    // Set up by hand instead of through connect(), because the host's end has to be wrapped in a
    // transport that can be stalled.
    runner.await(stores.devices->add(device.record()));
    auto pair = InMemoryTransport::makePair(IPAddress::loopback, IPAddress::loopback);
    auto host = std::make_shared<testing::StallingTransport>(pair.host);
    Link link;
    link.connection = track(HostConnection::make(runner.io.get_executor(), host, stores.authority, configuration(false)));
    runner.spawn(link.connection->start());
    device.open(runner, pair.client);
    runner.await(device.session->connect(ClientCredentials::paired(device.id(), testing::fakeFingerprint())));
    auto& c = *link.connection;
    // Stalled only after the handshake, which needs the transport to work. From here on the first
    // status hangs in its send until release().
    host->stall();
    using protocol::SoundStatus;
    // Started together: the first goes out, the second and third only replace what is wanted next.
    std::vector<std::optional<SoundStatus>> answers(3);
    runner.spawn([](std::shared_ptr<HostConnection> c, std::vector<std::optional<SoundStatus>>* a) -> asio::awaitable<void> {
        (*a)[0] = co_await c->sendSoundStatus(true, false);
    }(link.connection, &answers));
    runner.spawn([](std::shared_ptr<HostConnection> c, std::vector<std::optional<SoundStatus>>* a) -> asio::awaitable<void> {
        (*a)[1] = co_await c->sendSoundStatus(false, true);
    }(link.connection, &answers));
    runner.spawn([](std::shared_ptr<HostConnection> c, std::vector<std::optional<SoundStatus>>* a) -> asio::awaitable<void> {
        (*a)[2] = co_await c->sendSoundStatus(true, true);
    }(link.connection, &answers));
    // The second and third calls return while the transport still stalls, because they just leave
    // their wish for the call that is sending. The first answer is not waited for, as it cannot
    // come before the release.
    ASSERT_TRUE(runner.runUntil([&] { return answers[1] && answers[2]; }));
    EXPECT_EQ(answers[1], (SoundStatus{false, true}));
    EXPECT_EQ(answers[2], (SoundStatus{true, true}));
    host->release();
    // Of three statuses two go out: the one already being sent and the newest. The middle one,
    // false and true, was replaced before its turn.
    ASSERT_TRUE(runner.runUntil([&] { return device.ofType(MessageType::soundStatus).size() == 2; }));
    runner.runFor(20ms);
    const auto sent = device.ofType(MessageType::soundStatus);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(*sent[0].as<SoundStatus>(), (SoundStatus{true, false}));
    EXPECT_EQ(*sent[1].as<SoundStatus>(), (SoundStatus{true, true}));
    // The first call goes on sending until nothing newer is wanted, so it returns the last status
    // sent and not the one it was given.
    EXPECT_EQ(answers[0], (SoundStatus{true, true}));
    // Equal to what the device was told: nothing is sent.
    EXPECT_EQ(runner.await(c.sendSoundStatus(true, true)), (SoundStatus{true, true}));
    // Leaves time for a surplus message to arrive before the count is taken.
    runner.runFor(20ms);
    EXPECT_EQ(device.ofType(MessageType::soundStatus).size(), 2u);
}

TEST_F(HostConnectionTest, SoundStatusDependsOnWhatTheDeviceAnnounced) {
    Device quietOnly;
    // The sound feature stays on and just the version text differs, which is enough to change the
    // answers below.
    quietOnly.appVersion = "Pad 1.0";
    auto link = connect(quietOnly, configuration(false));
    // For this device the second flag is cleared whatever was asked, and the first is kept. The
    // answer is the status as adapted to the device, not as requested.
    EXPECT_EQ(runner.await(link.connection->sendSoundStatus(false, true)), (protocol::SoundStatus{false, false}));
    EXPECT_EQ(runner.await(link.connection->sendSoundStatus(true, true)), (protocol::SoundStatus{true, false}));
    runner.await(link.connection->close(Disconnect::Reason::userRequested));

    Device noSound;
    noSound.capabilities.codecs = VideoCodecSet::h264;
    auto other = connect(noSound, configuration(false));
    // Without the sound feature there is nothing to tell the device, which the empty answer keeps
    // apart from a status with both flags false.
    EXPECT_EQ(runner.await(other.connection->sendSoundStatus(true, true)), std::nullopt);
}

// ---- video flow ----------------------------------------------------------------------------------------------

class HostConnectionVideoTest : public HostConnectionTest {
protected:
    // Plays the device's side of the flow: waits for the offer, then starts a socket towards the
    // host. It takes the first offer received, so a second call joins the same flow from a new
    // socket. The tests that use the socket close it themselves.
    std::shared_ptr<videoflow::VideoFlowClientSocket> openFlow(Device& device, std::optional<std::uint16_t> port = {}) {
        EXPECT_TRUE(runner.runUntil([&] { return !device.ofType(MessageType::videoFlowOffer).empty(); }));
        const auto offer = *device.ofType(MessageType::videoFlowOffer)[0].as<protocol::VideoFlowOffer>();
        auto socket = videoflow::VideoFlowClientSocket::make(runner.io.get_executor(), offer, IPAddress::loopback, port,
                                                             std::nullopt, std::nullopt, AddressPolicy{}, 50ms);
        socket->start();
        return socket;
    }
    // Needs an offer to be in the device's list already; unlike openFlow(), it does not wait for
    // one.
    protocol::VideoFlowOffer offerOf(Device& device) {
        return *device.ofType(MessageType::videoFlowOffer)[0].as<protocol::VideoFlowOffer>();
    }
    // Every call gives the same frame number 1. A test that needs a delta frame copies it and
    // clears the flag.
    static video::EncodedFrame keyframe() {
        video::EncodedFrame f;
        f.frameNumber = 1;
        f.isKeyframe = true;
        f.payload = {0, 0, 0, 1, 0x65, 1, 2, 3, 4, 5};
        return f;
    }
};

TEST_F(HostConnectionVideoTest, OffersTheFlowAndSendsFramesOnceTheDeviceIsReady) {
    Device device;
    auto link = connect(device, configuration(true));
    ASSERT_TRUE(link.has(Kind::videoOffered));
    const auto offer = offerOf(device);
    // The port in the offer must be the one the host's socket is bound to, or the device would
    // send its hellos elsewhere.
    EXPECT_EQ(link.connection->videoPort(), offer.port);
    auto socket = openFlow(device);
    // The address is learned from the device's hello. That alone does not make the video ready:
    // the device must also confirm the flow by message, so the frame below is still refused.
    ASSERT_TRUE(runner.runUntil([&] { return link.connection->videoPeerAddress().has_value(); }));
    EXPECT_FALSE(runner.await(link.connection->sendFrame(keyframe())));  // not confirmed yet
    EXPECT_EQ(runner.await(link.connection->offerFrame(keyframe(), true)), video::FrameAnswer{})
        << "not ready: nothing sent, nothing asked of a sender";

    send(device, Message(protocol::VideoFlowReady{offer.flowID + 1}));  // a wrong flow is ignored
    runner.runFor(20ms);
    EXPECT_FALSE(link.has(Kind::videoReady));
    // Confirmed twice on purpose; the count below shows that the second confirmation raises no
    // further event.
    send(device, Message(protocol::VideoFlowReady{offer.flowID}));
    send(device, Message(protocol::VideoFlowReady{offer.flowID}));
    ASSERT_TRUE(runner.runUntil([&] { return link.has(Kind::videoReady); }));
    runner.runFor(20ms);
    EXPECT_EQ(std::count_if(link.events->items.begin(), link.events->items.end(),
                            [](const HostConnectionEvent& e) { return e.kind() == Kind::videoReady; }),
              1);
    EXPECT_TRUE(runner.await(link.connection->isVideoReady()));
    // A delta frame builds on earlier frames, so it cannot open a video. The answer still reports
    // the flow as ready and asks for a keyframe, which is how a caller learns what to encode next.
    auto delta = keyframe();
    delta.isKeyframe = false;
    const auto waits = runner.await(link.connection->offerFrame(delta, false));
    EXPECT_TRUE(waits.isVideoReady);
    EXPECT_FALSE(waits.isSent) << "a video that has not begun takes no delta";
    EXPECT_TRUE(waits.needsKeyframe);
    EXPECT_EQ(waits.encoderBitrate, runner.await(link.connection->encoderBitrate()));
    // The keyframe opens the video, so it is accepted where the delta was not.
    EXPECT_TRUE(runner.await(link.connection->sendFrame(keyframe())));
    auto datagrams = socket->datagrams();
    ASSERT_TRUE(runner.runUntil([&] { return datagrams.bufferedCount() > 0; }));
    const auto stats = runner.await(link.connection->videoStats());
    ASSERT_TRUE(stats.has_value());
    // Just the keyframe; the refused frames before it are not counted. The hellos are checked with
    // at least one, because the socket may have repeated them.
    EXPECT_EQ(stats->sender.framesAccepted, 1);
    EXPECT_GE(stats->socket.hellosAccepted, 1);
    socket->close();
}

TEST_F(HostConnectionVideoTest, APictureSetBeforeVideoReachesTheSenderMadeLater) {
    auto config = configuration(true);
    Device device;
    // The picture is stored before the device even connects.
    runner.await(stores.devices->add(device.record()));
    auto pair = InMemoryTransport::makePair(IPAddress::loopback, IPAddress::loopback);
    // Built by hand, since connect() would start the connection before a picture could be set.
    auto connection = track(HostConnection::make(runner.io.get_executor(), pair.host, stores.authority, config));
    // No sender exists yet, so the connection has to keep the picture and hand it over when the
    // video starts. The rate of 24 asked for further down proves that it did.
    runner.await(connection->setVideoPicture(640, 480, 24));
    auto events = testing::collect<HostConnectionEvent>(runner, connection->events());
    runner.spawn(connection->start());
    device.open(runner, pair.client);
    runner.await(device.session->connect(ClientCredentials::paired(device.id(), testing::fakeFingerprint())));
    ASSERT_TRUE(runner.runUntil([&] {
        return std::any_of(events->items.begin(), events->items.end(),
                           [](const HostConnectionEvent& e) { return e.kind() == Kind::videoOffered; });
    }));
    EXPECT_EQ(runner.await(connection->videoFrameRate(0.0)), 24);
    runner.await(connection->close(Disconnect::Reason::userRequested));
}

TEST_F(HostConnectionVideoTest, ThePeerGoesStaleWithoutHellosAndANewSourceRevivesIt) {
    // A clock that the test moves itself. It is shared with the function in the configuration, so
    // changing the value here is seen by the connection at once.
    auto now = std::make_shared<videoflow::FlowClock::time_point>(videoflow::FlowClock::now());
    auto config = configuration(true);
    config.videoClock = [now] { return *now; };
    Device device;
    auto link = connect(device, config);
    const auto offer = offerOf(device);
    auto socket = openFlow(device);
    send(device, Message(protocol::VideoFlowReady{offer.flowID}));
    ASSERT_TRUE(runner.runUntil([&] { return runner.await(link.connection->isVideoReady()); }));
    // Ends the hellos. The short run after it lets datagrams already under way be handled before
    // the clock jumps; one handled later would count as fresh.
    socket->close();
    runner.runFor(20ms);
    *now += 2500ms;
    // The jump of 2.5 s makes the last hello too old without waiting that long. Readiness is lost
    // and frames are refused again.
    EXPECT_FALSE(runner.await(link.connection->isVideoReady()));
    EXPECT_FALSE(runner.await(link.connection->sendFrame(keyframe())));
    // The same flow from a new socket. Its hellos suffice: no second confirmation message is sent,
    // so the earlier one still holds.
    auto again = openFlow(device);
    ASSERT_TRUE(runner.runUntil([&] { return runner.await(link.connection->isVideoReady()); }));
    again->close();
}

TEST_F(HostConnectionVideoTest, ThePathFunctionReplacesEveryDatagram) {
    auto config = configuration(true);
    // Receives one finished datagram and returns the list to send in its place, here the same
    // bytes twice.
    config.datagramPath = [](std::span<const std::uint8_t> d) {
        return std::vector<std::vector<std::uint8_t>>{{d.begin(), d.end()}, {d.begin(), d.end()}};
    };
    Device device;
    auto link = connect(device, config);
    const auto offer = offerOf(device);
    auto socket = openFlow(device);
    send(device, Message(protocol::VideoFlowReady{offer.flowID}));
    ASSERT_TRUE(runner.runUntil([&] { return runner.await(link.connection->isVideoReady()); }));
    ASSERT_TRUE(runner.await(link.connection->sendFrame(keyframe())));
    ASSERT_TRUE(runner.runUntil([&] {
        const auto s = runner.await(link.connection->videoStats());
        return s && s->sender.datagramsSent > 0;
    }));
    // Read again once the loop has run, because the figures polled above were local to the
    // condition.
    const auto stats = *runner.await(link.connection->videoStats());
    // The sender counts datagrams before the path function and the socket counts them after it, so
    // one datagram of the sender shows up as two at the socket.
    EXPECT_EQ(stats.socket.datagramsSent, 2 * stats.sender.datagramsSent);
    socket->close();
}

TEST_F(HostConnectionVideoTest, ClosingStopsVideoBeforeTheSessionCloses) {
    Device device;
    auto link = connect(device, configuration(true));
    ASSERT_TRUE(link.connection->videoPort().has_value());
    runner.await(link.connection->close(Disconnect::Reason::userRequested));
    EXPECT_FALSE(link.connection->videoPort().has_value());  // shut with the session, at once
    // Waits for the end of the event stream, so that the order checked below is final.
    ASSERT_TRUE(runner.runUntil([&] { return link.events->ended; }));
    std::vector<Kind> tail;
    for (const auto& e : link.events->items) tail.push_back(e.kind());
    ASSERT_GE(tail.size(), 2u);
    // Second to last means that exactly one event follows the stop of the video. The session's
    // closing must not overtake it.
    EXPECT_EQ(tail[tail.size() - 2], Kind::videoStopped);
    EXPECT_EQ(link.closedWith()->kind(), SessionCloseReason::Kind::localClose);
    // With the sender gone, the connection gives the same answer as one that never had video.
    EXPECT_TRUE(runner.await(link.connection->needsKeyframe()));
}

TEST_F(HostConnectionVideoTest, ASocketThatCannotBindIsReportedAndTheSessionGoesOn) {
    auto config = configuration(true);
    config.videoLocalAddress = IPAddress::parse("192.0.2.1");  // not an address of this machine
    Device device;
    // Returns normally, because the wait in connect() accepts a failed video as well as an offered
    // one.
    auto link = connect(device, config);
    EXPECT_TRUE(link.has(Kind::videoFailed));
    EXPECT_EQ(std::find_if(link.events->items.begin(), link.events->items.end(),
                           [](const HostConnectionEvent& e) { return e.kind() == Kind::videoFailed; })
                  ->failure(),
              HostVideoFailure::socketFailed);
    // A failed socket costs the video but not the session, and the device is never offered a flow
    // it could not reach.
    EXPECT_FALSE(link.closedWith().has_value());
    EXPECT_TRUE(device.ofType(MessageType::videoFlowOffer).empty());
}

TEST_F(HostConnectionVideoTest, ASenderConfigurationThatCannotWorkIsReported) {
    auto config = configuration(true);
    // Here the socket could be bound, but no sender can work with datagrams of at most 10 bytes.
    config.video.maxDatagramLength = 10;
    Device device;
    auto link = connect(device, config);
    ASSERT_TRUE(link.has(Kind::videoFailed));
    // No port remains after the failure, so the connection does not keep a socket that nothing
    // would use.
    EXPECT_FALSE(link.connection->videoPort().has_value());
    EXPECT_FALSE(link.closedWith().has_value());
}

}  // namespace
}  // namespace velmor::transport::wiring
