// Reach from anywhere in the host program with the real controller over the model's own server on
// loopback, registered with the rendezvous stand-in: the owner's switch opening and closing the front door
// as velmorctl shows it, and a typed code found through the front door by a device and paired.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "kit/away/https_knock_poster.hpp"
#include "kit/away/typed_pairing_front_finder.hpp"
#include "kit/away/typed_pairing_remote.hpp"
#include "kit/reach/host_anywhere.hpp"
#include "kit/reach/host_reach_controller.hpp"
#include "kit/reach/reach_key_store.hpp"
#include "kit/transport/pairing/typed_pairing_client.hpp"
#include "kit/wiring/client_connection.hpp"
#include "tests/apps/host/app/model_fixture.hpp"
#include "tests/reach/voru_test_support.hpp"
#include "tests/servers/child_process.hpp"

namespace velmor::hostapp {
namespace {

using namespace std::chrono_literals;
using testing::deviceConfiguration;
using velmor::testing::VoruStandIn;

// Answers every mapping request with none, so the front door opens without a router and the status
// line reads "no router mapping".
struct NoRouter final : reach::PortMapping {
    asio::awaitable<std::optional<Mapped>> map(std::uint16_t, std::uint32_t) override {
        co_return std::nullopt;
    }
    asio::awaitable<void> release(std::uint64_t) override { co_return; }
};

// Whether a UDP socket can take the port on the wildcard address now (0: gives a free one).
std::uint16_t bindUDP(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    // The zeroed address is INADDR_ANY, so the bind collides with a socket that holds the port on
    // any IPv4 address of this machine.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    socklen_t length = sizeof address;
    std::uint16_t bound = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        // Read back from the socket, because for port 0 the kernel has picked the number. Every
        // failure leaves 0, which is never a bound port.
        bound = ntohs(address.sin_port);
    }
    ::close(fd);
    // The probe's socket is closed by now, so the port is free again for the front door and the
    // check can be repeated.
    return bound;
}

void sendDatagrams(std::uint16_t port, int count) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // A failed ASSERT returns from this helper alone; the calling test goes on with the failure
    // recorded.
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::uint8_t junk[24] = {0x5A};
    for (int i = 0; i < count; ++i) {
        ::sendto(fd, junk, sizeof junk, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    ::close(fd);
}

// The host model with its real reach controller: keys in memory, no router, the stand-in service, the
// model's server on loopback, and a control socket for velmorctl.
struct LiveRig {
    VoruStandIn standIn{reach::testing::standInOptions()};
    testing::Fixture fixture;
    std::shared_ptr<reach::HostAnywhere> anywhere;
    std::shared_ptr<HostModel> model;

    LiveRig() {
        fixture.runner.limit = 30s;
        fixture.controlPath = (fixture.home.folder() / "control" / "velmorctl.sock").string();
        // Has to be set before fixture.make() builds the model. The lambda captures this, and
        // through it makeController later fills in anywhere, so that pointer is null until the
        // model has asked for its controller.
        fixture.adjust = [this](HostModelServices& services) {
            const auto executor = fixture.runner.io.get_executor();
            // Real time: the controller's calls take it, and their limits must not pass at once.
            services.clock = HostModelClock{};
            services.anywhere.makeReach =
                [executor](auto) -> asio::awaitable<std::shared_ptr<reach::HostReachController>> {
                co_return reach::HostReachController::make(executor, reach::inMemoryReachKeyStore(executor));
            };
            services.anywhere.makeController = [this, executor](
                                                   std::shared_ptr<reach::HostReachController> keys,
                                                   std::shared_ptr<transport::wiring::HostServer> server) {
                reach::HostAnywhereParts parts;
                parts.reach = std::move(keys);
                parts.server = std::move(server);
                parts.mapper = std::make_shared<NoRouter>();
                parts.voru = std::make_shared<reach::VoruHTTPS>(reach::testing::standInHTTPS(standIn));
                parts.voruRegions = {reach::testing::standInRegion(standIn)};
                parts.loopbackOnly = true;
                // One private address on a home network; devices at home reach the host on loopback all the
                // same.
                parts.candidates = [](std::uint16_t port) {
                    const auto lan =
                        *protocol::ReachAddress::fromBytes(std::vector<std::uint8_t>{192, 168, 1, 5});
                    return transport::wiring::ReachCandidates{{},
                                                              {*protocol::ReachEndpoint::make(lan, port)}};
                };
                anywhere = reach::HostAnywhere::make(executor, std::move(parts));
                return std::make_shared<LiveAnywhereController>(anywhere);
            };
        };
        // Make, start, then wait for idle, so a test begins with a controller in place and no
        // change under way. The checks are EXPECT because ASSERT returns from the function, which
        // a constructor does not allow.
        model = fixture.make();
        fixture.start(model);
        EXPECT_EQ(model->state().phase, Phase::ready);
        EXPECT_TRUE(anywhere);
        EXPECT_TRUE(fixture.runner.runUntil([&] { return idle(); }));
    }
    // The order matters: sessions end first, then the model stops, then the two pools finish the
    // work they still have. Settling the loop comes last, so that whatever they handed back to it
    // runs while the rig's members still exist.
    ~LiveRig() {
        // A paired device's session ends with the test; it holds the model while it runs.
        for (const auto& session : fixture.sessions) session->finish();
        fixture.stop(model);
        reach::HTTPSClient::pool().waitUntilIdle();
        support::BlockingPool::shared().waitUntilIdle();
        fixture.runner.settle();
    }

    AnywhereState state() const { return model->state().anywhere; }
    // Needs a controller as well, so it turns false for good once a quit has removed it; wait for
    // quitting.hasFinished there instead.
    bool idle() const { return state().hasController && !state().isApplying; }
    bool runUntil(const std::function<bool()>& done) { return fixture.runner.runUntil(done); }

    // Asks `check` on the loop until it answers true (the loop runs in between); false when the limit passes.
    bool eventually(const std::function<asio::awaitable<bool>()>& check) {
        const auto end = std::chrono::steady_clock::now() + fixture.runner.limit;
        // The check runs before the clock is looked at, so it is asked at least once. After a
        // false answer the loop runs for 20 ms under a condition that never holds, which serves as
        // a pause that still lets the host make progress.
        while (!fixture.runner.await<bool>(check)) {
            if (std::chrono::steady_clock::now() > end) return false;
            fixture.runner.runUntil([] { return false; }, 20ms);
        }
        return true;
    }
    bool doorIsClosed() {
        // The captured pointer lives in the std::function that eventually() holds, so it outlasts
        // each run of the coroutine.
        return eventually(
            [a = anywhere]() -> asio::awaitable<bool> { co_return !(co_await a->currentFront()); });
    }

    // `velmorctl status` through the model's control socket (the model's loop runs meanwhile).
    std::string status() {
        // The child is waited for on another thread because the model answers velmorctl from the
        // loop on this one; blocking here would leave both waiting. The async policy matters too:
        // a deferred task would never report ready.
        auto child = std::async(std::launch::async, [path = *fixture.controlPath] {
            // Fixed locale and time zone keep the printed text the same on every machine.
            return velmor::testing::runChild({VELMORCTL_PATH, "status", "--socket", path},
                                             {{"LC_ALL", "C.UTF-8"}, {"TZ", "UTC"}});
        });
        EXPECT_TRUE(runUntil([&] { return child.wait_for(0s) == std::future_status::ready; }));
        const auto ran = child.get();
        EXPECT_EQ(ran.status, 0) << ran.err;
        return ran.out;
    }
    // The printed reach line, after "Anywhere:".
    std::string anywhereLine() {
        const auto out = status();
        std::smatch match;
        static const std::regex line("Anywhere: +([^\n]*)\n");
        // The fallback matches no expected line and carries the whole output into the failure
        // message.
        if (!std::regex_search(out, match, line)) return "missing from: " + out;
        return match[1];
    }
    // Gives 12 for a line ending in "received 12" and -1 for one without a count, such as "off",
    // so a missing count is not mistaken for zero.
    static std::int64_t received(const std::string& line) {
        std::smatch match;
        static const std::regex count("received ([0-9]+)");
        return std::regex_search(line, match, count) ? std::stoll(match[1]) : -1;
    }
};

TEST(LiveAnywhere, TheSwitchOpensTheFrontDoorOnTheSavedPortWhichVelmorctlShowsCountingAndOffOrQuitClosesIt) {
    LiveRig rig;
    const auto saved = bindUDP(0);
    ASSERT_NE(saved, 0);
    // Stored before reach is first switched on, so the later port checks show that the saved
    // number is used and not a fresh one.
    rig.fixture.settings->store(static_cast<int>(saved), "reachPort");
    EXPECT_EQ(rig.anywhereLine(), "off");

    rig.model->anywhere().setReachesFromAnywhere(true);
    // The switch takes effect on the loop, and idle() may still be true from before the call;
    // asking for isOn too makes sure the change has landed.
    ASSERT_TRUE(rig.runUntil([&] { return rig.idle() && rig.state().status.isOn; }));
    EXPECT_EQ(rig.state().status.port, saved);
    EXPECT_FALSE(rig.state().couldNotOpen);
    EXPECT_EQ(rig.fixture.settings->stored("reachPort"), nlohmann::json(saved));
    // Here 0 is the good answer: the probe could not bind because the front door has the port.
    EXPECT_EQ(bindUDP(saved), 0) << "the front door does not hold its port";

    const auto first = rig.anywhereLine();
    // rfind with position 0 tests for a prefix. The count after it is left open, since datagrams
    // may have arrived already.
    EXPECT_EQ(first.rfind("on, port " + std::to_string(saved) + ", no router mapping; received ", 0), 0u)
        << first;
    // The test compares against this starting count: from 2, five more datagrams must bring it to
    // at least 7.
    const auto before = LiveRig::received(first);
    ASSERT_GE(before, 0);
    sendDatagrams(saved, 5);
    std::string after;
    const auto end = std::chrono::steady_clock::now() + 20s;
    // Counting may lag behind the sends, so the line is read again until the count is reached or
    // 20 s pass. Each reading also runs the model's loop, which is what lets the front door
    // receive. A line without a count gives -1 and is simply read again.
    do {
        after = rig.anywhereLine();
    } while (LiveRig::received(after) < before + 5 && std::chrono::steady_clock::now() < end);
    EXPECT_GE(LiveRig::received(after), before + 5) << after;

    rig.model->anywhere().setReachesFromAnywhere(false);
    ASSERT_TRUE(rig.runUntil([&] { return rig.idle() && !rig.state().status.isOn; }));
    EXPECT_EQ(rig.anywhereLine(), "off");
    // The port is probed repeatedly because the socket may close a little after the state says
    // off. A successful probe returns the same number it was given.
    EXPECT_TRUE(rig.runUntil([&] { return bindUDP(saved) == saved; })) << "the port stayed taken after off";

    // Opened a second time so that the quit below has an open front door to close; it must come
    // back on the same port.
    rig.model->anywhere().setReachesFromAnywhere(true);
    ASSERT_TRUE(rig.runUntil([&] { return rig.idle() && rig.state().status.isOn; }));
    EXPECT_EQ(rig.state().status.port, saved);
    rig.model->quitSequence().quit(2s);
    ASSERT_TRUE(rig.runUntil([&] { return rig.model->state().quitting.hasFinished; }));
    // A finished quit drops the controller altogether, unlike switching off, which keeps it and
    // closes the door.
    EXPECT_FALSE(rig.state().hasController);
    EXPECT_TRUE(rig.runUntil([&] { return bindUDP(saved) == saved; }))
        << "the port stayed taken after the quit";
}

TEST(LiveAnywhere, ADeviceTypesTheOfferedCodeFindsTheHostThroughTheFrontDoorAndPairsOnceTheOwnerSaysYes) {
    LiveRig rig;
    rig.model->pairing().startPairing();
    ASSERT_TRUE(rig.runUntil([&] { return rig.model->state().typedPairing.code.has_value(); }));
    // The code goes through the parser for typed text, as it would on a device, instead of being
    // passed on in the model's own form.
    const auto code = protocol::TypedPairingCode::fromTyped(*rig.model->state().typedPairing.code);
    ASSERT_TRUE(code);
    // The code is registered from the front door, opened for it with reach off.
    ASSERT_TRUE(rig.runUntil([&] {
        // The wait needs one registration with both a pairing part and a source; one that lacks
        // either does not count.
        for (const auto& r : rig.standIn.registrations()) {
            if (r.pairing && r.source) return true;
        }
        return false;
    }));
    EXPECT_FALSE(rig.state().status.isOn);
    // Held weakly so the test does not keep the front door alive itself; the expiry check at the
    // end would otherwise never succeed. The shared pointer that await returns is gone after this
    // statement.
    const std::weak_ptr<reach::UDPFront> door = rig.fixture.runner.await<std::shared_ptr<reach::UDPFront>>(
        [a = rig.anywhere] { return a->currentFront(); });
    ASSERT_FALSE(door.expired());

    // The device: its knock posted to the service, the host told apart from others by its name nearby.
    const auto listener = *rig.model->state().port;
    auto poster = std::make_shared<away::HTTPSKnockPoster>(
        [](const std::string& label) {
            return away::HTTPSKnockPoster::knockURL(label, reach::testing::standInSettings());
        },
        [&] {
            reach::HTTPSClient::Options o;
            o.caFile = rig.standIn.caFile();
            o.connectTo = rig.standIn.curlConnectTo();
            o.useProxyEnvironment = false;
            return o;
        }());
    auto finder = std::make_shared<away::TypedPairingFrontFinder>(
        std::vector<std::string>{"lab"}, poster,
        [listener](std::string) -> asio::awaitable<std::vector<away::TypedPairingFrontFinder::NearbyMac>> {
            co_return std::vector<away::TypedPairingFrontFinder::NearbyMac>{
                {"Test Computer", {transport::IPAddress::loopback}, listener}};
        },
        [] {
            return std::vector<protocol::ReachAddress>{
                *protocol::ReachAddress::fromBytes(std::vector<std::uint8_t>{192, 168, 1, 20})};
        },
        [](std::vector<std::string>) -> asio::awaitable<std::vector<away::VoruRegion>> {
            co_return std::vector<away::VoruRegion>{};
        });
    // Set before find() runs, so the device's own front is opened on loopback, where the host's
    // front door is.
    finder->openFront = [](const asio::any_io_executor& executor) {
        away::ClientFront::Configuration front;
        front.loopbackOnly = true;
        return away::ClientFront::open(executor, front);
    };
    const auto found =
        rig.fixture.runner.await<transport::TypedPairingFind>([finder, code] { return finder->find(*code); });
    ASSERT_EQ(found.kind, transport::TypedPairingFind::Kind::foundAway);
    std::size_t knocks = 0;
    // The comparison is added as 0 or 1, so this counts knock requests. Exactly one is expected: a
    // repeated knock would fail the test as surely as a missing one.
    for (const auto& request : rig.standIn.requests()) knocks += request.path == "/v1/knock";
    EXPECT_EQ(knocks, 1u);

    // The device dials the host it saw at home; the owner is asked and says yes.
    struct Outcome {
        bool done = false;
        std::optional<away::TypedPairingConnection> paired;
        std::string error;
    };
    // Shared with the coroutine because a failed ASSERT can leave this function while the
    // connection attempt is still running; a local variable would then be gone under it.
    auto outcome = std::make_shared<Outcome>();
    const transport::ClientIdentity identity;
    // The coroutine takes its values as parameters, which are copied into its frame. Captures
    // would belong to the lambda object, which is destroyed at the end of this statement, long
    // before the pairing is over.
    asio::co_spawn(
        rig.fixture.runner.io,
        [](std::shared_ptr<away::TypedPairingRemote> remote, transport::ClientIdentity identity,
           std::shared_ptr<Outcome> out) -> asio::awaitable<void> {
            // A detached coroutine's exception is discarded, so without the catch the reason would
            // be lost and done would stay false until the wait ran out.
            try {
                out->paired = co_await remote->connect("Ann's Pad", identity, deviceConfiguration());
            } catch (const std::exception& error) {
                out->error = error.what();
            }
            // Set last on both paths, so whoever sees done also finds either the connection or the
            // error text.
            out->done = true;
        }(found.remote, identity, outcome),
        asio::detached);
    // Also ends when the attempt is already over, so an early failure shows its error at once
    // instead of using up the whole limit. The ASSERT after it then tells the two cases apart.
    ASSERT_TRUE(rig.runUntil([&] {
        return rig.model->state().typedPairing.question.has_value() || outcome->done;
    })) << outcome->error;
    ASSERT_TRUE(rig.model->state().typedPairing.question) << outcome->error;
    const auto question = *rig.model->state().typedPairing.question;
    EXPECT_EQ(question.deviceName, "Ann's Pad");
    // The answer names the question by its id, tying the yes to the request just checked.
    rig.model->pairing().answerTypedPairing(true, question.id);
    ASSERT_TRUE(rig.runUntil([&] { return outcome->done; }));
    ASSERT_TRUE(outcome->paired) << outcome->error;
    EXPECT_EQ(outcome->paired->established.deviceID, identity.deviceID());

    // A separate store opened on the file shows that the pairing reached the disk, which the
    // model's own memory could not prove.
    transport::FilePairedDeviceStore file(rig.fixture.home.folder() / "Velmor" / "paired-devices.json",
                                          std::nullopt);
    const auto stored =
        rig.fixture.runner.await<std::vector<transport::PairedDevice>>([&file] { return file.allDevices(); });
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored.front().id, identity.deviceID());
    EXPECT_EQ(stored.front().name, "Ann's Pad");

    // With reach off, the door opened for the code closes once the device has paired and gone.
    rig.fixture.runner.run([c = outcome->paired->connection] { return c->disconnect(); });
    // The connection may come without a front of its own; when there is one, it is stopped after
    // the disconnect has finished.
    if (outcome->paired->front) outcome->paired->front->stop();
    EXPECT_TRUE(rig.doorIsClosed());
    // Its rendezvous registration lets go of it at its next step.
    EXPECT_TRUE(rig.runUntil([&] { return door.expired(); }));
}

}  // namespace
}  // namespace velmor::hostapp
