// Pairing through the host model with a real host server on loopback and the device end: the link with its
// QR code, the typed code with the owner's answer, the command-line link and the owner's notifications.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <system_error>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "apps/host/app/host_model.hpp"
#include "kit/hostsupport/host_control_client.hpp"
#include "kit/hostsupport/host_identity_generator.hpp"
#include "kit/protocol/hello.hpp"
#include "kit/support/blocking_pool.hpp"
#include "kit/support/one_shot.hpp"
#include "kit/transport/pairing/pairing_link.hpp"
#include "kit/transport/pairing/typed_pairing_client.hpp"
#include "kit/transport/trust/paired_devices_file.hpp"
#include "kit/wiring/client_connection.hpp"
#include "tests/apps/host/app/model_fixture.hpp"
#include "tests/apps/host/system/qr_test_support.hpp"
#include "tests/servers/notification_daemon.hpp"
#include "tests/transport/pairing/typed_pairing_test_support.hpp"

namespace velmor::hostapp {
namespace {

using namespace std::chrono_literals;
using hostpairing::TypedQuestionNotice;
using hostpairing::WindowID;
using transport::IPAddress;
using transport::TypedPairingWindow;
using Ending = TypedPairingWindow::Ending;
using testing::DataHome;
using testing::deviceConfiguration;
using testing::Runner;

// Counts the writes of each setting.
class CountingSettings final : public hostsystem::MemorySettingsStore {
  public:
    // Counting sits in front of the in-memory store, which still does the real work, so the model
    // reads back what it wrote while a test can tell one write from two.
    void store(hostsystem::SettingValue value, std::string_view key) override {
        // The index creates a missing entry at 0, so the first write of a key counts as 1, and a
        // test may read a key that was not written yet and get 0.
        ++writes[std::string(key)];
        MemorySettingsStore::store(std::move(value), key);
    }
    std::map<std::string, int> writes;
};

// A front door whose serve can be held, to leave the pairing screen while a window is being made.
struct HeldFront {
    // Shared with the model through the front made in the fixture, so a test sees what the window
    // did to the door, and can hold its stops, from outside.
    std::shared_ptr<transport::pairing_testing::RecordingFrontSocket> socket =
        std::make_shared<transport::pairing_testing::RecordingFrontSocket>();
    // Read at the moment serve runs, so a test has to set it before it calls startPairing.
    bool hold = false;
    // Raised before serve waits, so a test that sees 1 knows the opening has reached the door and,
    // with hold set, is stuck there.
    int served = 0;
    // One pushed value lets one held serve go on.
    support::EventStream<int> release;
};

// What became of one simulated device. The coroutine in pair writes to it while the test polls
// done. Since done is set last, the other fields are final once it is true: either paired has a
// value or error says why not.
struct DeviceOutcome {
    bool done = false;
    std::optional<transport::DeviceID> paired;
    std::string error;
    std::shared_ptr<transport::wiring::ClientConnection> connection;
};

class PairingFixture {
  public:
    using MakeNotices = std::function<std::shared_ptr<hostpairing::NotificationServer>(asio::any_io_executor)>;

    // `makeNotices` none: notifications are kept in `memory`.
    explicit PairingFixture(MakeNotices makeNotices = {}, bool withFront = true, bool withControl = false)
        : notices_(makeNotices ? makeNotices(runner.io.get_executor()) : memory) {
        runner.limit = 20s;  // a real server and devices on loopback
        // The socket lies in this fixture's own data home, so fixtures don't share one. Without
        // withControl the path stays empty and the model is given no control socket.
        if (withControl) controlPath = (home.folder() / "ctl" / "velmorctl.sock").string();
        HostModelServices services;
        services.computerName = []() -> asio::awaitable<std::string> { co_return "Test Computer"; };
        services.permissions = [] { return HostPermissions{true, true}; };
        // Stands in for opening the vault: it reports where the key is kept, then hands over the
        // ready-made identity and a device store backed by a real file.
        services.openStorage = [this](std::function<void(hostsupport::HostKeyStorage)> keyStorage)
            -> asio::awaitable<hostsupport::HostVault::Opened> {
            keyStorage(hostsupport::HostKeyStorage::loginKeychain);
            co_return hostsupport::HostVault::Opened{
                identity,
                std::make_shared<transport::FilePairedDeviceStore>(home.folder() / "Velmor" / "paired-devices.json",
                                                                   std::nullopt),
                false};
        };
        // Must stay the same path as the one the store above is opened with, so that both speak of
        // the same list of devices.
        services.devicesFile = home.folder() / "Velmor" / "paired-devices.json";
        services.controlSocketPath = [this] { return controlPath; };
        services.isFree = [](std::uint16_t) { return false; };
        // One private address to offer (the device reaches the host on loopback all the same).
        services.interfaces = [] {
            return std::optional(std::vector<transport::wiring::InterfaceAddress>{
                {"eth0", true, IPAddress::parse("192.168.1.5"), std::nullopt}});
        };
        // The clocks handed over from here on come from the one ManualTime, so a test moves them
        // without waiting, and can shift the wall clock apart from the elapsed one.
        services.wallClock = time.wallClock();
        // Far longer than a test runs, so the periodic refresh does not interfere. A test that
        // needs a refresh at a known point calls refresh().
        services.refreshInterval = 1h;
        services.pairing.notifications = notices_;
        services.pairing.questionRecord = questionRecord();
        // Without a front the service stays unset, which is how a host that cannot offer a typed
        // code is played.
        if (withFront) {
            services.pairing.typedPairingFront = [this]() -> std::optional<hostpairing::TypedPairingFront> {
                hostpairing::TypedPairingFront made;
                made.socket = front.socket;
                // The window passed in is not used: a test's knock goes straight to the window in
                // pairWithCode, so serve has only to report that it ran and, if asked, to stall.
                made.serve = [this](std::shared_ptr<TypedPairingWindow>) -> asio::awaitable<void> {
                    ++front.served;
                    if (front.hold) co_await front.release.next();
                };
                return made;
            };
        }
        // Reads the flag each time it is asked, so a test can lock and unlock the screen while the
        // model runs.
        services.pairing.screenIsLocked = [this]() -> asio::awaitable<bool> { co_return locked; };
        services.pairing.typedWindow.now = time.wallClock();
        services.pairing.typedWindow.monotonicMicros = time.micros();
        services.pairing.typedWindow.sleep = time.sleep();
        services.pairing.sleep = time.sleep();
        // Tokens age on the elapsed clock. Changing time.wall alone therefore neither shortens nor
        // lengthens a link's life, which the two clock-step tests below rely on.
        services.pairing.tokenClock = time.elapsedClock();
        // Called where the real host would take a copied link off the clipboard. It notes how
        // often the front door had ended pairing by then, which lets the quit test check the order
        // of the two steps.
        services.pairing.endPairing = [this]() -> asio::awaitable<void> {
            ++takenBack;
            frontEndsAtTakeBack.push_back(front.socket->ended);
            if (!holdTakeBack) co_return;
            // Held until the step is cancelled: the clipboard does not answer.
            auto hold = std::make_shared<support::OneShot<bool>>();
            // Cleared before waiting, so just this one call is held and a later take-back passes
            // straight through.
            holdTakeBack = false;
            // The handler takes a plain pointer because hold owns the handler: a shared pointer
            // here would make the object own itself and leak. The local hold in the coroutine
            // keeps it alive for as long as the wait lasts.
            hold->setCancelHandler([shot = hold.get()] {
                shot->resolveError(std::make_exception_ptr(std::system_error(asio::error::operation_aborted)));
            });
            // Cancelling ends the wait with an exception. It is swallowed here so that control
            // still reaches the flag below.
            try {
                co_await hold->value();
            } catch (const std::system_error&) {
            }
            // Nothing resolves the hold with a value, so this becomes true only after the step was
            // cancelled and ran to its end.
            heldTakeBackEnded = true;
        };
        model = HostModel::make(runner.io.get_executor(), std::move(services), hostsystem::HostSettings(settings),
                                true);
        // Runs the start to its end before going on, since the server and its port exist only
        // afterwards.
        runner.run([m = model] { return m->start(); });
        EXPECT_EQ(model->state().phase, Phase::ready);
        // The port the server really got. The addresses set below and each simulated device need
        // it, so it can't be read any earlier.
        port = *model->state().port;
        // The same address as the interface offered above, so the door and the host agree on where
        // the computer is.
        front.socket->macLAN = {transport::pairing_testing::endpoint({192, 168, 1, 5})};
        // The candidate names loopback and the real port, because the reply to a typed code is
        // what tells the device where to dial. It is filled in here, after the start, as the port
        // was unknown when the door was made.
        front.socket->details->candidates = {
            {protocol::TypedPairing::MacCandidateOrigin::lan,
             protocol::TypedPairing::Endpoint(transport::pairing_testing::endpoint({127, 0, 0, 1}, port))}};
    }

    // The order matters. Devices disconnect while the host still runs, then the model stops, then
    // the loop and the blocking pool are drained. Work left over would otherwise reach into
    // members that are already gone, as the services hold a pointer to this fixture.
    ~PairingFixture() {
        for (auto& device : devices) {
            if (device->connection) runner.run([c = device->connection] { return c->disconnect(); });
        }
        runner.run([m = model] { return m->quitSequence().stop(); });
        runner.settle();
        // A job that finishes on the pool can post its result back to the loop, so the loop is
        // settled once more after this.
        support::BlockingPool::shared().waitUntilIdle();
        runner.settle();
    }

    // Returns a copy taken now. Two calls can show different moments, so a check of several fields
    // that belong together should keep one copy, as openPairing does.
    HostModelState state() const { return model->state(); }
    // The file the model is told to keep the shown question's id in. A test waits for it to appear
    // before it answers through the notification.
    std::filesystem::path questionRecord() const { return home.folder() / "runtime" / "typed-pairing-question"; }
    // Goes to the running server's own store, so a test checks which link would really work and
    // not just what the model displays. It needs a started model.
    std::shared_ptr<transport::PairingTokenStore> tokens() const { return model->server()->authority()->tokens(); }
    // Gives the answer methods the same lock flag the model's own service reads. The flag is read
    // when the check runs, not when the function is made.
    std::function<asio::awaitable<bool>()> lockTest() {
        return [this]() -> asio::awaitable<bool> { co_return locked; };
    }
    bool until(const std::function<bool()>& done) { return runner.runUntil(done); }
    // Titles of the notifications still on screen (in memory).
    std::vector<std::string> openTitles() const {
        // Covers just the in-memory notifications. When a test passes makeNotices, nothing is
        // posted to memory and this list stays empty.
        std::vector<std::string> out;
        for (const auto& [id, notice] : memory->open()) out.push_back(notice.title);
        return out;
    }
    // Counts postings, including notices that were since closed or replaced. A notice posted twice
    // in the same place gives 2 here but a single entry in openTitles.
    int shownCount(const std::string& title) const {
        int count = 0;
        for (const auto& shown : memory->shown()) count += shown.notice.title == title ? 1 : 0;
        return count;
    }
    // A device that typed the code and now waits for the owner.
    DeviceOutcome& deviceAsking(const std::string& name = "Ann's Pad") {
        // Needs a fixture with a front door, since openPairing waits here for the typed code that
        // the next line reads.
        openPairing();
        auto& device = pairWithCode(*state().typedPairing.code, name);
        EXPECT_TRUE(until([&] { return state().typedPairing.question.has_value(); }));
        return device;
    }
    void refresh() { runner.run([m = model] { return m->refresh(); }); }

    // Opens pairing and waits for the offer (and its typed code when the host has a front door).
    void openPairing(bool withCode = true) {
        // startPairing returns before there is an offer, so the loop has to run until the state
        // shows one.
        model->pairing().startPairing();
        ASSERT_TRUE(runner.runUntil([&] {
            const auto s = state();
            // With withCode left true on a host without a front door this would wait in vain until
            // the runner's limit.
            return s.pairing && (!withCode || s.typedPairing.code);
        }));
    }

    // A device pairs with a link: it dials the host on loopback with the link's token.
    DeviceOutcome& pairWithLink(const std::string& link, const std::string& name) {
        auto payload = transport::PairingLink::read(link);
        payload.addresses = {IPAddress::loopback};
        payload.port = port;
        return pair(std::move(payload), name);
    }

    // A device types the code: its knock reaches the window through the front door, and it pairs with what
    // the reply gives it.
    DeviceOutcome& pairWithCode(const std::string& typed, const std::string& name) {
        const auto code = protocol::TypedPairingCode::fromTyped(typed);
        EXPECT_TRUE(code);
        // Built with the manual wall clock, the same one the window uses. The system's time would
        // put the device and the host at different moments once a test has moved the clock.
        const auto knock = transport::TypedPairingClient::knock(
            *code, protocol::RouterKind::none, {transport::pairing_testing::candidate({192, 168, 1, 20})}, time.wall);
        EXPECT_TRUE(knock);
        // Read before the knock, and kept by shared pointer in the call below, so the window stays
        // alive while it works out its replies.
        auto window = state().typedPairing.window;
        auto replies = runner.await<std::vector<std::vector<std::uint8_t>>>(
            [window, datagram = knock->datagram] { return transport::pairing_testing::knockReplies(window, datagram); });
        // One knock with the right code earns exactly one reply, and the next step opens that one.
        EXPECT_EQ(replies.size(), 1u);
        // Opening the reply takes the knock that asked for it, so both have to come from the same
        // attempt.
        const auto opened = transport::TypedPairingClient::accept(replies.at(0), *knock, time.wall);
        EXPECT_TRUE(opened);
        // From here the typed code is no different from a link: the reply has been turned into a
        // payload, and pair does the rest.
        auto payload = transport::TypedPairingClient::payload(
            *opened, knock->keys, transport::TypedPairingClient::lanAddresses(*opened), port);
        return pair(std::move(payload), name);
    }

    // Starts the pairing and returns at once, with the outcome still open. The caller has to wait
    // for done, and may have to answer the owner's question in between, before it looks at the
    // result.
    DeviceOutcome& pair(transport::PairingPayload payload, const std::string& name) {
        auto outcome = std::make_unique<DeviceOutcome>();
        // The lambda captures nothing and takes all it needs as parameters, which are stored in
        // the coroutine's frame. Captures would belong to the temporary lambda, which is destroyed
        // at the end of this statement while the coroutine is still running.
        asio::co_spawn(
            runner.io,
            [](asio::any_io_executor executor, transport::PairingPayload payload, std::string name,
               DeviceOutcome* out) -> asio::awaitable<void> {
                try {
                    transport::ClientIdentity identity;
                    auto [connection, established] = co_await transport::wiring::ClientConnection::pair(
                        executor, std::move(payload), std::move(name), identity, deviceConfiguration());
                    // Kept so that the connection outlives the coroutine. The destructor
                    // disconnects it.
                    out->connection = connection;
                    out->paired = established.deviceID;
                } catch (const std::exception& error) {
                    // A refusal or a timeout ends up here as an exception. The text is kept so
                    // that a failed check can print it.
                    out->error = error.what();
                }
                // Set on success and on failure alike, otherwise a refused device would keep its
                // test waiting until the limit.
                out->done = true;
            }(runner.io.get_executor(), std::move(payload), name, outcome.get()),
            asio::detached);
        // The vector holds pointers, so an outcome stays at its address when another device is
        // added. Both the running coroutine and the reference returned here depend on that.
        devices.push_back(std::move(outcome));
        return *devices.back();
    }

    // Declared first and so destroyed last, after the members that may still use files in it.
    DataHome home;
    // Stands before the members that live on its loop, so they are destroyed before the loop is.
    Runner runner;
    std::optional<std::string> controlPath;
    transport::pairing_testing::ManualTime time;
    std::shared_ptr<CountingSettings> settings = std::make_shared<CountingSettings>();
    transport::quic::HostIdentity identity = hostsupport::HostIdentityGenerator::make("Velmor Host");
    // Exists even when a test brings its own notification server, but then stays unused.
    std::shared_ptr<hostpairing::InMemoryNotifications> memory = std::make_shared<hostpairing::InMemoryNotifications>();
    HeldFront front;
    bool locked = false;
    std::shared_ptr<HostModel> model;
    std::uint16_t port = 0;
    std::vector<std::unique_ptr<DeviceOutcome>> devices;
    int takenBack = 0;  // times a copied link was taken back from the clipboard
    std::vector<int> frontEndsAtTakeBack;  // how often the front door had ended pairing at each take-back
    bool holdTakeBack = false;             // the next take-back waits until it is cancelled
    bool heldTakeBackEnded = false;

  private:
    // Has to stay below runner and memory: members are built in the order they are declared, and
    // the initializer of this one uses both.
    std::shared_ptr<hostpairing::NotificationServer> notices_;
};

// The notification server on a private bus, reached through a connection on the fixture's loop (which the
// model owns: it goes with the fixture, before the loop).
struct MockedNotices {
    // The bus comes before the daemon, which is built on it, and goes after it.
    velmor::testing::SessionBus bus;
    velmor::testing::NotificationDaemon daemon{bus};
    // Weak, so that this struct does not keep the connection alive past the fixture and its loop.
    std::weak_ptr<hostsystem::DBusConnection> connection;

    // The returned function keeps a pointer to this struct, so the struct must be declared before
    // the fixture, as the tests do.
    PairingFixture::MakeNotices maker() {
        return [this](asio::any_io_executor executor) {
            auto opened = hostsystem::DBusConnection::openAddress(executor, bus.address());
            connection = opened;
            return std::make_shared<hostpairing::FreedesktopNotifications>(opened);
        };
    }
    // Closes the connection from within the loop it belongs to, so it has to be called while the
    // fixture still exists. If the connection is already gone, nothing happens.
    void close(Runner& runner) {
        if (auto c = connection.lock()) {
            runner.run([c]() -> asio::awaitable<void> {
                c->close();
                co_return;
            });
        }
    }
};

TEST(HostModelPairingTest, ADevicePairsWithTheLinkAndTheOwnerIsTold) {
    MockedNotices mocked;
    PairingFixture fixture(mocked.maker());
    auto& daemon = mocked.daemon;
    auto until = [&](const std::function<bool()>& done) { return fixture.runner.runUntil(done); };

    fixture.openPairing();
    // A copy, because the offer disappears from the state once the device has paired.
    const auto offer = *fixture.state().pairing;
    EXPECT_EQ(fixture.state().screen, Screen::pairing);
    EXPECT_EQ(offer.link.rfind("velmor://pair?v=1&t=", 0), 0u);
    ASSERT_TRUE(offer.qrCode);
    // A QR code needs a light border of four modules for a scanner to find it.
    const int margin = 4;
    const auto grey = velmor::testing::renderModules(
        [&](int x, int y) {
            // Shifts from picture to code coordinates: with the margin of 4, picture module 4 is
            // code module 0, and 0 to 3 become negative and stay light. The bounds have to be
            // tested before isDark is asked.
            x -= margin, y -= margin;
            return x >= 0 && y >= 0 && x < offer.qrCode->size() && y < offer.qrCode->size() && offer.qrCode->isDark(x, y);
        },
        offer.qrCode->size() + 2 * margin, 4);
    // Four pixels for each module, so a code of 33 modules gives a picture of (33 + 8) * 4 = 164
    // pixels a side. It must match what renderModules was told to draw.
    const int side = (offer.qrCode->size() + 2 * margin) * 4;
    EXPECT_EQ(velmor::testing::scanQR(grey, side, side), std::vector<std::string>{offer.link});

    auto& device = fixture.pairWithLink(offer.link, "Loopback\u2028Pad");
    ASSERT_TRUE(until([&] { return device.done; }));
    ASSERT_TRUE(device.paired) << device.error;

    // The refresh after the pairing removes the offer and ends the typed window.
    fixture.refresh();
    // The refresh starts the closing of the window but does not wait for it, so the loop runs on
    // until the state has let it go.
    ASSERT_TRUE(until([&] { return !fixture.state().typedPairing.window; }));
    EXPECT_FALSE(fixture.state().pairing);
    EXPECT_EQ(fixture.state().screen, Screen::main);
    ASSERT_TRUE(until([&] { return fixture.front.socket->ended == 1; }));

    // Announced, the device's name cleaned; the ledger keeps it until the owner has looked.
    ASSERT_TRUE(until([&] { return !daemon.callsStartingWith("Notify \"Velmor\" 0 \"velmor-host\" \"New device paired\"").empty(); }));
    // The name was sent with a line separator, U+2028, in the middle. The notice must show it
    // joined up, so a device can't break the owner's text into lines of its own.
    EXPECT_NE(daemon.callsStartingWith("Notify").back().find(
                  "\"LoopbackPad can now see and control this computer. Open Velmor to review paired devices.\""),
              std::string::npos);
    ASSERT_TRUE(until([&] { return !fixture.state().newDevices.empty(); }));
    EXPECT_EQ(fixture.state().newDevices, std::set<std::string>{device.paired->description()});
    // Counted here, after the new device was recorded, so that the checks below measure just what
    // markDevicesSeen writes.
    const int writes = fixture.settings->writes["newDeviceIDs"];
    fixture.model->pairing().markDevicesSeen();
    ASSERT_TRUE(until([&] { return fixture.state().newDevices.empty(); }));
    EXPECT_EQ(fixture.settings->writes["newDeviceIDs"], writes + 1);
    fixture.model->pairing().markDevicesSeen();
    // There is no change to wait for when nothing should happen, so the loop is drained first. A
    // needless second write would show up by then.
    fixture.runner.settle();
    EXPECT_EQ(fixture.settings->writes["newDeviceIDs"], writes + 1);

    mocked.close(fixture.runner);
}

TEST(HostModelPairingTest, TheOwnersYesPairsTheDeviceThatTypedTheCode) {
    PairingFixture fixture;
    fixture.openPairing();
    // Kept now, because the first valid knock uses the code up and the state then shows none.
    const auto code = *fixture.state().typedPairing.code;
    EXPECT_EQ(code.size(), 19u);  // four groups of four
    auto& device = fixture.pairWithCode(code, "Ann's Pad");
    ASSERT_TRUE(fixture.until([&] { return fixture.state().typedPairing.question.has_value(); }));
    // One snapshot holds the window's and the question's ids together, for building the wrong
    // answers and then the right one.
    const auto asked = fixture.state();
    EXPECT_EQ(asked.typedPairing.question->deviceName, "Ann's Pad");
    EXPECT_EQ(asked.typedPairing.question->route, transport::TypedPairingRoute::localNetwork);
    EXPECT_EQ(asked.screen, Screen::pairing);
    EXPECT_FALSE(asked.typedPairing.code) << "a presented code is used up";
    ASSERT_TRUE(fixture.until([&] { return fixture.openTitles() == std::vector<std::string>{"Pair Ann's Pad?"}; }));
    const auto question = fixture.memory->open().begin()->second;
    EXPECT_EQ(question.body, "Connecting on this network");
    EXPECT_EQ(question.actions,
              (std::vector<std::pair<std::string, std::string>>{{"default", "Open Velmor"}, {"dont-pair", "Don't Pair"}}));

    // Answers for another window or another question are dropped.
    fixture.runner.run([&] {
        // The wrong window, with no question named.
        return fixture.model->pairing().answerTypedPairing(false, TypedQuestionNotice{WindowID::random(), std::nullopt},
                                                 fixture.lockTest());
    });
    fixture.runner.run([&] {
        // The right window but a question it did not ask, as an old notification might send.
        return fixture.model->pairing().answerTypedPairing(
            false, TypedQuestionNotice{*asked.typedPairing.windowID, WindowID::random()}, fixture.lockTest());
    });
    // The answer from the window's own view names just the question, and here it is a wrong one.
    // It is also a yes, so accepting it by mistake would pair the device.
    fixture.model->pairing().answerTypedPairing(true, WindowID::random());
    fixture.runner.settle();
    EXPECT_TRUE(fixture.state().typedPairing.question);
    EXPECT_FALSE(device.done);

    // The same call with the right id, which shows that the id alone made the difference above.
    fixture.model->pairing().answerTypedPairing(true, asked.typedPairing.question->id);
    ASSERT_TRUE(fixture.until([&] { return device.done; }));
    ASSERT_TRUE(device.paired) << device.error;
    ASSERT_TRUE(fixture.until([&] {
        const auto s = fixture.state();
        return !s.pairing && s.screen == Screen::main && !s.typedPairing.window;
    }));
    ASSERT_TRUE(fixture.until([&] { return fixture.shownCount("New device paired") == 1; }));
    // The list holds this one title and no other, so the question's own notice must have been
    // closed.
    EXPECT_TRUE(fixture.openTitles() == std::vector<std::string>{"New device paired"});  // the question is gone
    EXPECT_EQ(fixture.state().newDevices, std::set<std::string>{device.paired->description()});
    ASSERT_EQ(fixture.state().paired.size(), 1u);
    EXPECT_EQ(fixture.state().paired[0].name, "Ann's Pad");
    EXPECT_EQ(fixture.tokens()->activeSerial(), std::nullopt);  // the offer's link went with it
}

TEST(HostModelPairingTest, DontPairFromTheNotificationRefusesTheDevice) {
    MockedNotices mocked;
    {
        // Lives in an inner block so that it is destroyed, and the model with it, while the bus
        // and the daemon still run.
        PairingFixture fixture(mocked.maker());
        auto& device = fixture.deviceAsking();
        // Shown once the host keeps its id.
        ASSERT_TRUE(fixture.until([&] { return std::filesystem::exists(fixture.questionRecord()); }));
        EXPECT_NE(mocked.daemon.callsStartingWith("Notify").back().find("\"Pair Ann's Pad?\""), std::string::npos);
        // The question is the first notice on this private bus, so its id is 1. The closing call
        // checked below names the same id.
        mocked.daemon.invoke(1, "dont-pair");
        ASSERT_TRUE(fixture.until([&] { return device.done; })) << ::testing::PrintToString(mocked.daemon.calls());
        EXPECT_FALSE(device.paired);
        // The device can learn of the refusal before the model's state shows it, so this needs a
        // wait of its own.
        ASSERT_TRUE(fixture.until([&] { return fixture.state().typedPairing.ending == Ending::refused; }));
        EXPECT_TRUE(fixture.state().pairing);  // the QR code still works
        EXPECT_FALSE(fixture.state().typedPairing.code);
        EXPECT_TRUE(fixture.until([&] { return !mocked.daemon.callsStartingWith("CloseNotification 1").empty(); }));
        mocked.close(fixture.runner);
    }
}

TEST(HostModelPairingTest, AnUnansweredQuestionTimesOutAndGoesAway) {
    PairingFixture fixture;
    auto& device = fixture.deviceAsking();
    // Waits for the notice before time moves, so that its later absence means it was taken down
    // and not that it had yet to appear.
    ASSERT_TRUE(fixture.until([&] { return fixture.openTitles().size() == 1; }));
    // The owner has 60 seconds. At 59 the question must still stand, and the one second added
    // below brings it to the limit.
    fixture.time.advance(59s);
    fixture.runner.settle();
    EXPECT_TRUE(fixture.state().typedPairing.question);
    fixture.time.advance(1s);
    ASSERT_TRUE(fixture.until([&] { return fixture.state().typedPairing.ending == Ending::timedOut; }));
    EXPECT_FALSE(fixture.state().typedPairing.question);
    EXPECT_TRUE(fixture.until([&] { return fixture.openTitles().empty(); }));
    EXPECT_TRUE(fixture.until([&] { return device.done; }));
    EXPECT_FALSE(device.paired);
}

TEST(HostModelPairingTest, AYesFromANotificationOnALockedScreenIsHeldAndAskedAgainAfterUnlock) {
    PairingFixture fixture;
    auto& device = fixture.deviceAsking();
    const auto typed = fixture.state().typedPairing;
    // Names both the window and the question, as an answer from a notification does.
    const TypedQuestionNotice notice{*typed.windowID, typed.question->id};
    // Makes sure the first posting has happened, so that the counts of 1 and 2 below are about
    // this question's repeats.
    ASSERT_TRUE(fixture.until([&] { return fixture.shownCount("Pair Ann's Pad?") == 1; }));

    fixture.locked = true;
    fixture.runner.run([&] { return fixture.model->pairing().answerTypedPairing(true, notice, fixture.lockTest()); });
    EXPECT_TRUE(fixture.state().typedPairing.question);
    // The yes is not carried out. The model just remembers which window it was for, so that it can
    // ask again.
    EXPECT_EQ(fixture.state().typedPairing.reask.held, typed.windowID);
    // Two seconds later the screen is still locked: nothing is posted.
    fixture.time.advance(2s);
    fixture.runner.settle();
    EXPECT_EQ(fixture.shownCount("Pair Ann's Pad?"), 1);
    EXPECT_FALSE(device.done);

    // Unlocked: the question comes back, though its notification never went away.
    fixture.locked = false;
    // The unlock asks the owner anew instead of using the held yes, so the count goes from 1 to 2
    // and the device still waits.
    fixture.runner.run([&] {
        return fixture.model->pairing().askTypedQuestionAgain(hostpairing::TypedQuestionReask::Trigger::unlocked,
                                                    fixture.lockTest());
    });
    EXPECT_EQ(fixture.shownCount("Pair Ann's Pad?"), 2);
    EXPECT_FALSE(fixture.state().typedPairing.reask.held);

    // A "Don't Pair" is taken even while locked.
    fixture.locked = true;
    // The notice built at the start still fits: asking again posted the same question and did not
    // make a new one.
    fixture.runner.run([&] { return fixture.model->pairing().answerTypedPairing(false, notice, fixture.lockTest()); });
    ASSERT_TRUE(fixture.until([&] { return device.done; }));
    EXPECT_FALSE(device.paired);
    EXPECT_TRUE(fixture.until([&] { return fixture.state().typedPairing.ending == Ending::refused; }));
}

TEST(HostModelPairingTest, LeavingThePairingScreenWhileTheCodeOpensCancelsIt) {
    PairingFixture fixture;
    // Has to be set before the start, because serve looks at it as soon as it runs.
    fixture.front.hold = true;
    fixture.model->pairing().startPairing();
    // The opening is now held inside serve, with the window made but its code not yet shown. That
    // is the moment the stop has to hit.
    ASSERT_TRUE(fixture.until([&] { return fixture.front.served == 1; }));
    fixture.model->pairing().stopPairing();
    ASSERT_TRUE(fixture.until([&] { return !fixture.state().pairing; }));
    // Released only after the stop has taken effect, so the opening resumes into a pairing that is
    // already over and must close its window instead of showing it.
    fixture.front.release.push(0);
    ASSERT_TRUE(fixture.until([&] { return fixture.front.socket->ended == 1; }));
    EXPECT_FALSE(fixture.state().typedPairing.window);
    EXPECT_FALSE(fixture.state().typedPairing.code);
    EXPECT_EQ(fixture.state().screen, Screen::main);
    // Both tokens must be gone. A typed one left behind would still let a device in although the
    // screen is closed.
    EXPECT_EQ(fixture.tokens()->typedSerial(), std::nullopt);
    EXPECT_EQ(fixture.tokens()->activeSerial(), std::nullopt);
}

// A step the model started on its own (here taking a copied link back when pairing ends) is ended by the
// quit, which finishes only once the step has.
TEST(HostModelPairingTest, TheQuitEndsAndWaitsForTheStepsItsModelStarted) {
    PairingFixture fixture;
    fixture.openPairing();
    // Set after the offer is open, so that the take-back caused by the stop below is the one held.
    fixture.holdTakeBack = true;
    fixture.model->pairing().stopPairing();
    // Waits until the step has begun. A quit that came earlier would have no running step to end.
    ASSERT_TRUE(fixture.until([&] { return fixture.takenBack == 1; }));
    fixture.model->quitSequence().quit(0s);
    ASSERT_TRUE(fixture.until([&] { return fixture.state().quitting.hasFinished; }));
    // The hold ends by cancellation alone, so this shows both that the quit cancelled the step and
    // that it waited for it.
    EXPECT_TRUE(fixture.heldTakeBackEnded) << "the quit finished while the model's step still ran";
}

// The quit closes the typed code's window, down to its front door, before it goes on to end the rest
// (the clipboard's link, then the door itself).
TEST(HostModelPairingTest, TheQuitClosesTheTypedWindowBeforeItGoesOn) {
    PairingFixture fixture;
    fixture.openPairing();
    // Held by the test, because the state drops the window when it closes and its ending is
    // checked afterwards.
    const auto window = fixture.state().typedPairing.window;
    ASSERT_TRUE(window);
    // The window's close is held at the front door until the test lets it go.
    fixture.front.socket->holdStops = true;
    fixture.model->quitSequence().quit(0s);
    // The close has reached the door and is stuck there, so whatever the quit does next out of
    // turn would show in the check below.
    ASSERT_TRUE(fixture.until([&] { return fixture.front.socket->stopped.size() == 1; }));
    EXPECT_EQ(fixture.takenBack, 0) << "the quit went on while the window was still closing";
    fixture.front.socket->releaseStop();
    ASSERT_TRUE(fixture.until([&] { return fixture.state().quitting.hasFinished; }));
    EXPECT_EQ(window->ending(), Ending::cancelled);
    // One take-back, made when the door had already ended pairing once. A 0 in the list would mean
    // the clipboard was cleared before the window was closed.
    EXPECT_EQ(fixture.frontEndsAtTakeBack, (std::vector<int>{1}));
}

TEST(HostModelPairingTest, WithoutAFrontDoorTheOfferHasNoCode) {
    PairingFixture fixture({}, false);
    fixture.openPairing(false);
    // Gives a code that should not come the chance to appear before its absence is checked.
    fixture.runner.settle();
    EXPECT_FALSE(fixture.state().typedPairing.code);
    EXPECT_FALSE(fixture.state().typedPairing.window);
}

TEST(HostModelPairingTest, AStopThatOvertakesAStartLeavesNoLink) {
    PairingFixture fixture({}, false);
    fixture.model->pairing().startPairing();
    // The loop does not run between the two calls, so the stop arrives before the start has its
    // link. The link made afterwards must be dropped again.
    fixture.model->pairing().stopPairing();
    fixture.refresh();  // queued behind the start's link on the server: the start has finished
    EXPECT_FALSE(fixture.state().pairing);
    EXPECT_EQ(fixture.tokens()->activeSerial(), std::nullopt);

    // Two quick starts: the later one's link is the one shown, and it lives on.
    fixture.model->pairing().startPairing();
    // Also called without running the loop in between, so two links are on their way at once and
    // the earlier one must not end up on display.
    fixture.model->pairing().startPairing();
    fixture.refresh();
    fixture.refresh();
    ASSERT_TRUE(fixture.state().pairing);
    const auto shown = fixture.state().pairing->serial;
    // The link shown has to be the one the server accepts. If the earlier start had won the
    // display, the owner would hand out a dead link.
    EXPECT_EQ(shown, fixture.tokens()->activeSerial());

    // A view closing the offer it showed earlier leaves the newer one.
    fixture.model->pairing().stopPairing(shown - 1);
    fixture.refresh();
    ASSERT_TRUE(fixture.state().pairing);
    EXPECT_EQ(fixture.state().pairing->serial, shown);
    // The view did close, so the screen goes back to main, while the newer offer stays alive
    // behind it.
    EXPECT_EQ(fixture.state().screen, Screen::main);
    fixture.model->pairing().stopPairing(shown);
    fixture.refresh();
    EXPECT_FALSE(fixture.state().pairing);
    EXPECT_EQ(fixture.tokens()->activeSerial(), std::nullopt);
}

TEST(HostModelPairingTest, TheCommandLineLinkReplacesTheOfferAndCanBeCancelled) {
    PairingFixture fixture({}, false, true);
    fixture.openPairing(false);
    // Kept for its serial, which the checks below count from.
    const auto offer = *fixture.state().pairing;

    // A link that is not the one live is not announced.
    fixture.model->pairing().commandLineLinkCreated(offer.expiresAt, offer.serial + 7);
    fixture.refresh();
    fixture.runner.settle();
    EXPECT_FALSE(fixture.state().commandLinePairing);

    hostsupport::HostControlClient client(*fixture.controlPath);
    fixture.runner.await<hostsupport::HostControlResponse>(
        [&] { return client.send(hostsupport::HostControlRequest(hostsupport::HostControlRequest::Command::pair)); });
    ASSERT_TRUE(fixture.until([&] { return fixture.state().commandLinePairing.has_value(); }));
    // Offers and command-line links draw on one run of serials, so the next link after the offer
    // has the next number.
    EXPECT_EQ(fixture.state().commandLinePairing->serial, offer.serial + 1);
    ASSERT_TRUE(fixture.until([&] { return fixture.shownCount("Pairing link created") == 1; }));
    EXPECT_EQ(fixture.memory->shown().back().notice.body,
              "A pairing link for this computer was made from the command line. It works once, for 5 minutes.");
    // A new link makes the old token useless, so the model has to drop the offer from view as
    // well.
    ASSERT_TRUE(fixture.until([&] { return !fixture.state().pairing; }));
    EXPECT_EQ(fixture.state().screen, Screen::main);

    fixture.model->pairing().cancelCommandLinePairing();
    ASSERT_TRUE(fixture.until([&] { return !fixture.state().commandLinePairing; }));
    EXPECT_EQ(fixture.tokens()->activeSerial(), std::nullopt);
}

TEST(HostModelPairingTest, OnlyTheLinkThatStandsIsAnnounced) {
    PairingFixture fixture({}, false, true);
    hostsupport::HostControlClient client(*fixture.controlPath);
    auto makeLink = [&] {
        fixture.runner.await<hostsupport::HostControlResponse>([&] {
            return client.send(hostsupport::HostControlRequest(hostsupport::HostControlRequest::Command::pair));
        });
        // Taken from the server after the reply, so it names the new link. On the second call the
        // state may still show the first link for a moment, and comparing serials keeps the wait
        // from ending on that one.
        const auto made = fixture.tokens()->activeSerial();
        EXPECT_TRUE(fixture.until([&] {
            const auto link = fixture.state().commandLinePairing;
            return link && link->serial == made;
        }));
    };
    // Counts the notices open at this moment, after the loop has settled. Together with shownCount
    // it tells a replaced notice from one that was added beside it.
    auto announced = [&] {
        fixture.runner.settle();
        const auto titles = fixture.openTitles();
        return std::count(titles.begin(), titles.end(), "Pairing link created");
    };
    makeLink();
    ASSERT_TRUE(fixture.until([&] { return fixture.shownCount("Pairing link created") == 1; }));
    EXPECT_EQ(announced(), 1);

    // A second link a moment later replaces the first: its notice takes the first one's place.
    makeLink();
    ASSERT_TRUE(fixture.until([&] { return fixture.shownCount("Pairing link created") == 2; }));
    EXPECT_EQ(announced(), 1);

    // The popover's offer replaces the link: nothing announces a link that no longer works.
    fixture.openPairing(false);
    // Lets the model see that the command-line link has lost its place, which takes both the link
    // and its notice away.
    fixture.refresh();
    EXPECT_FALSE(fixture.state().commandLinePairing);
    EXPECT_EQ(announced(), 0);
}

TEST(HostModelPairingTest, ClosingTheOfferSparesALinkTheCommandLineMadeMeanwhile) {
    PairingFixture fixture({}, false, true);
    fixture.openPairing(false);
    hostsupport::HostControlClient client(*fixture.controlPath);
    // Waits just for the client's reply, not for the model to take note of the new link, so the
    // close below can meet a model that still shows its own offer.
    fixture.runner.await<hostsupport::HostControlResponse>(
        [&] { return client.send(hostsupport::HostControlRequest(hostsupport::HostControlRequest::Command::pair)); });
    const auto printed = fixture.tokens()->activeSerial();
    ASSERT_TRUE(printed);
    // Closing names no serial here. It still has to end the offer's own link and not whichever is
    // live at the time.
    fixture.model->pairing().stopPairing();
    ASSERT_TRUE(fixture.until([&] { return !fixture.state().pairing; }));
    fixture.runner.settle();
    EXPECT_EQ(fixture.tokens()->activeSerial(), printed);
}

TEST(HostModelPairingTest, TheOfferEndsWithItsTokenEvenWhenTheWallClockSteppedBack) {
    PairingFixture fixture({}, false);
    fixture.openPairing(false);
    // Moves the wall clock alone. An expiry judged by it would keep the five-minute offer in view
    // for about an hour too long.
    fixture.time.wall -= 1h;
    // One second short of the token's 300, so the offer must still be there. The second added
    // below completes them.
    fixture.time.advance(299s);
    fixture.refresh();
    EXPECT_TRUE(fixture.state().pairing);
    fixture.time.advance(1s);
    fixture.refresh();
    EXPECT_FALSE(fixture.state().pairing);
    EXPECT_EQ(fixture.state().screen, Screen::main);
}

// A link the owner copied leaves the clipboard when the offer is closed, when it expires and once a device
// used it.
TEST(HostModelPairingTest, ACopiedLinkIsTakenBackWhenTheOfferEnds) {
    PairingFixture fixture({}, false);
    fixture.openPairing(false);
    fixture.model->pairing().stopPairing();
    // The count runs on through the three endings, 1, 2 and 3, so a missed one keeps the later
    // waits from being met.
    EXPECT_TRUE(fixture.until([&] { return fixture.takenBack == 1; }));

    fixture.openPairing(false);
    // Reaches the token's full 300 seconds, so this time the offer ends by itself at the refresh
    // and no one closes it.
    fixture.time.advance(300s);
    fixture.refresh();
    EXPECT_FALSE(fixture.state().pairing);
    EXPECT_TRUE(fixture.until([&] { return fixture.takenBack == 2; }));

    fixture.openPairing(false);
    // Each opening makes a new link, so it is read from the state here and not kept from an
    // earlier offer.
    auto& device = fixture.pairWithLink(fixture.state().pairing->link, "Ann's Pad");
    ASSERT_TRUE(fixture.until([&] { return device.done; }));
    ASSERT_TRUE(device.paired) << device.error;
    fixture.refresh();
    EXPECT_FALSE(fixture.state().pairing);
    EXPECT_TRUE(fixture.until([&] { return fixture.takenBack == 3; }));
}

// The wall clock steps forward an hour: the link still works (its token runs on the continuous clock), so the
// offer and its typed code stay in view, where the owner can see and close them, until the token ends.
TEST(HostModelPairingTest, AWallClockStepForwardKeepsALiveOfferInView) {
    PairingFixture fixture;
    fixture.openPairing();
    const auto serial = fixture.state().pairing->serial;
    // Puts the wall clock well past the time at which the link says it expires, while its token
    // has not aged at all.
    fixture.time.wall += 1h;
    fixture.time.advance(1s);
    fixture.refresh();
    ASSERT_TRUE(fixture.state().pairing);
    // The same serial proves that this is the first offer kept, not a fresh one put in its place.
    EXPECT_EQ(fixture.state().pairing->serial, serial);
    EXPECT_TRUE(fixture.state().typedPairing.code);
    EXPECT_EQ(fixture.state().screen, Screen::pairing);
    EXPECT_EQ(fixture.tokens()->activeSerial(), serial);
    // Together with the second above this makes 300, where the token really ends.
    fixture.time.advance(299s);
    fixture.refresh();
    EXPECT_FALSE(fixture.state().pairing);
    EXPECT_EQ(fixture.state().screen, Screen::main);
}

}  // namespace
}  // namespace velmor::hostapp
