// Typed pairing from another network in the NAT lab: the host sits behind its home router, the phone on
// the internet types the code; the host registers the code with the stand-in rendezvous service, the
// phone finds it over HTTPS, both punch, and the phone pairs through a pairing lane of the host's front
// door. With reach from anywhere off the door closes again once the window and the connection have ended;
// with it on the door stays open.

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_future.hpp>

#include "kit/away/https_knock_poster.hpp"
#include "kit/away/remote_connect.hpp"
#include "kit/away/typed_pairing_front_finder.hpp"
#include "kit/away/typed_pairing_remote.hpp"
#include "kit/hostsupport/host_identity_generator.hpp"
#include "kit/reach/front_pairing_socket.hpp"
#include "kit/reach/host_anywhere.hpp"
#include "kit/reach/host_reach_controller.hpp"
#include "kit/reach/reach_key_store.hpp"
#include "kit/reach/voru_pairing.hpp"
#include "kit/support/blocking_pool.hpp"
#include "kit/transport/pairing/typed_pairing_window.hpp"
#include "kit/transport/trust/paired_devices_file.hpp"
#include "kit/wiring/host_server.hpp"
#include "tests/lab/voru_nat_lab.hpp"
#include "tests/reach/voru_test_support.hpp"
#include "tests/support/wait_until.hpp"

namespace velmor::away {
namespace {

using velmor::testing::waitUntil;

using namespace std::chrono_literals;
using velmor::testing::NetworkNamespace;
using velmor::testing::VoruStandIn;
namespace wiring = transport::wiring;

const ReachEndpoint serviceA = velmor::testing::VoruNatLab::serviceA();
const ReachEndpoint serviceB = velmor::testing::VoruNatLab::serviceB();

using Loop = velmor::testing::LabLoop;

// Never yields a port mapping, so the host has to be reached without the router's help. release
// has nothing to undo.
struct NoPortMapping final : reach::PortMapping {
    asio::awaitable<std::optional<Mapped>> map(std::uint16_t, std::uint32_t) override { co_return std::nullopt; }
    asio::awaitable<void> release(std::uint64_t) override { co_return; }
};

// Leaves video off, so these tests exercise pairing and the control connection without a video
// stream.
wiring::ClientConnectionConfiguration phoneConfiguration() {
    transport::ClientConfiguration session(
        protocol::Hello::makeAppVersion("Phone 1.0", {protocol::PeerCapability::playing()}),
        protocol::Capabilities{protocol::VideoCodecSet::h264 | protocol::VideoCodecSet::macSound, 60});
    wiring::ClientConnectionConfiguration c(session);
    c.isVideoEnabled = false;
    c.connector.closeLinger = 50ms;
    return c;
}

// Host objects live on the home loop and phone objects on the away loop, each tied to its own
// network namespace, while the test body runs on a third thread. Host state is reached through
// home->call for plain functions or home->run for coroutines. A test calls openAndRegister first,
// then pairFromAway, then endConnection.
class TypedPairingLabTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        bool unavailable = false;
        voruLab = velmor::testing::VoruNatLab::make(why, unavailable);
        // Skips when the lab reports that it is unavailable on this machine; any other failure to
        // build it fails the test.
        if (!voruLab && unavailable) GTEST_SKIP() << why;
        ASSERT_TRUE(voruLab) << why;
        lab = voruLab->lab.get();
        standIn = voruLab->standIn.get();
        auto p = NetworkNamespace::make("velmor-nat-phone");
        ASSERT_TRUE(p);
        phone.emplace(std::move(*p));
        ASSERT_TRUE(phone->ip("link set lo up") &&
                    phone->ip("link add eth0 type veth peer name phone netns " + lab->inet.name()) &&
                    lab->inet.ip("link set phone master br0") && lab->inet.ip("link set phone up") &&
                    phone->ip("addr add 198.18.0.5/24 dev eth0") && phone->ip("link set eth0 up"));

        home = std::make_unique<Loop>(lab->home);
        away = std::make_unique<Loop>(*phone);
        // Builds the host on its own loop, in dependency order: the reach controller, then the
        // server that uses it, then HostAnywhere, which is given both. The returned 0 just gives
        // call a value to hand back.
        home->call([&] {
            wiring::HostConnectionConfiguration connection(transport::HostConfiguration(
                protocol::Hello::makeAppVersion("Host 1.0", protocol::PeerCapability::standard()),
                protocol::Capabilities{protocol::VideoCodecSet::h264 | protocol::VideoCodecSet::macSound, 60},
                identity.fingerprint()));
            // Video and the listener are both bound to loopback, so a phone in another namespace
            // cannot connect to them directly and has to come through the front door.
            connection.videoLocalAddress = transport::IPAddress::loopback;
            wiring::HostServer::Configuration c("Studio", connection);
            c.listener.localAddress = transport::IPAddress::loopback;
            hostReach = reach::HostReachController::make(
                home->io.get_executor(), reach::inMemoryReachKeyStore(home->io.get_executor()));
            c.reach = hostReach;
            server = wiring::HostServer::make(home->io.get_executor(), c, devices, tokens);
            reach::HostAnywhereParts parts;
            parts.reach = hostReach;
            parts.server = server;
            parts.mapper = std::make_shared<NoPortMapping>();
            parts.voru = std::make_shared<reach::VoruHTTPS>(reach::testing::standInHTTPS(*standIn));
            parts.voruRegions = {reach::testing::standInRegion(*standIn)};
            anywhere = reach::HostAnywhere::make(home->io.get_executor(), parts);
            return 0;
        });
        // The host's connections are taken as the host program takes them, and let go once they end.
        asio::co_spawn(home->io, [](auto stream, std::shared_ptr<std::atomic<int>> count) -> asio::awaitable<void> {
            // stream and count are parameters rather than captures, because the lambda is a
            // temporary and its captures would be gone when the coroutine resumes. Each connection
            // is dropped right after it is counted.
            try {
                while (auto connection = co_await stream.next()) ++*count;
            } catch (...) {
            }
        }(server->connections(), hostConnections), asio::detached);
        home->run(server->listen(identity));
    }

    void TearDown() override {
        // GoogleTest also calls TearDown after SetUp has skipped or failed. The loops do not exist
        // then, and there is nothing to undo.
        if (!home) return;
        // Still set when a test stopped before endConnection. The other side may already be gone,
        // so a failing disconnect is ignored.
        if (connection) {
            away->run([](std::shared_ptr<wiring::ClientConnection> c) -> asio::awaitable<void> {
                try {
                    co_await c->disconnect();
                } catch (...) {
                }
            }(connection->connection));
        }
        if (connection && connection->front) connection->front->stop();
        // ending() is empty while the window is open, so a window that has already ended is not
        // closed again.
        if (window && !window->ending()) home->run(window->close(transport::TypedPairingWindow::Ending::cancelled));
        if (voru) {
            // Checked before anywhere is turned off, so the registration has to disappear because
            // the window ended and not because the host shut down.
            EXPECT_TRUE(waitUntil([&] { return home->run(voru->registeredCount()) == 0; }, 30s))
                << "the code stayed registered";
        }
        home->run(anywhere->turnOff());
        home->run(server->stop());
        // Both pools are shared by the whole process, so jobs this test started must finish before
        // the objects they may use are destroyed.
        reach::HTTPSClient::pool().waitUntilIdle();
        support::BlockingPool::shared().waitUntilIdle();
        // Everything bound to the loops goes before them.
        connection.reset();
        window.reset();
        socket.reset();
        voru.reset();
        // Released on the loop they were built on, in the reverse of the order in which they were
        // made.
        home->call([&] {
            anywhere.reset();
            server.reset();
            hostReach.reset();
            return 0;
        });
        away.reset();
        home.reset();
        std::error_code ignored;
        // The file may not exist, for instance when nothing was paired, so the error is dropped.
        std::filesystem::remove(devicesFile, ignored);
    }

    // Each step needs the one before: voru works through anywhere, the socket through both, the
    // window through the socket, and serve comes last because it takes the finished window. The
    // window shares its token store with the server, which lets the server recognise the code.
    void openWindow() {
        voru = reach::VoruPairing::forAnywhere(home->io.get_executor(), anywhere);
        socket = reach::FrontPairingSocket::make(home->io.get_executor(), anywhere, voru);
        window = home->run(transport::TypedPairingWindow::open(home->io.get_executor(), code, tokens, socket,
                                                               identity.fingerprint(), "Studio"));
        home->run(socket->serve(window));
    }

    // Runs the phone's search on the away loop and blocks the calling thread until it ends, so it
    // must not be called from that loop.
    transport::TypedPairingFind find(const protocol::TypedPairingCode& typed) {
        return away->call([&] {
            auto poster = std::make_shared<HTTPSKnockPoster>(
                [](const std::string& label) { return HTTPSKnockPoster::knockURL(label, reach::testing::standInSettings()); },
                [&] {
                    reach::HTTPSClient::Options o;
                    o.caFile = standIn->caFile();
                    o.connectTo = standIn->curlConnectTo();
                    o.useProxyEnvironment = false;
                    return o;
                }());
            // The lookup for nearby hosts always comes back empty, so a host can be found by
            // knocking but not on the local network.
            auto finder = std::make_shared<TypedPairingFrontFinder>(
                std::vector<std::string>{"lab"}, poster,
                [](std::string) -> asio::awaitable<std::vector<TypedPairingFrontFinder::NearbyMac>> { co_return std::vector<TypedPairingFrontFinder::NearbyMac>{}; },
                [] { return RemoteConnect::phoneAddresses(); },
                [](std::vector<std::string>) -> asio::awaitable<std::vector<VoruRegion>> {
                    co_return std::vector<VoruRegion>{VoruRegion{"lab", serviceA, serviceB}};
                });
            // The finder is returned next to the future to keep it alive: the temporary pair lasts
            // until get() returns, and the running find coroutine needs its object for that long.
            // The get() is outside call so that the away loop stays free to run the search.
            return std::make_pair(finder, asio::co_spawn(away->io, finder->find(typed), asio::use_future));
        }).second.get();
    }

    std::uint16_t openAndRegister();
    void pairFromAway();
    void endConnection();
    // Reads the file through a new store, so the answer shows what was written to disk and not
    // what the devices object holds in memory. It needs the same seal to read it.
    asio::awaitable<std::vector<transport::PairedDevice>> reopenedDevices() {
        transport::FilePairedDeviceStore reopened(devicesFile, seal);
        co_return co_await reopened.allDevices();
    }

    std::size_t requests(const std::string& path) const {
        std::size_t n = 0;
        for (const auto& r : standIn->requests()) n += r.path == path;
        return n;
    }
    std::size_t keepalives() const {
        std::size_t n = 0;
        // Counts a datagram only if it is a keepalive and marked as received.
        for (const auto& d : standIn->datagrams()) n += d.kind == VoruStandIn::Kind::keepalive && d.received;
        return n;
    }

    std::unique_ptr<velmor::testing::VoruNatLab> voruLab;
    // lab and standIn point into voruLab, which owns both, so they are valid as long as it is.
    velmor::testing::NatLab* lab = nullptr;
    std::optional<NetworkNamespace> phone;
    VoruStandIn* standIn = nullptr;
    std::unique_ptr<Loop> home;
    std::unique_ptr<Loop> away;
    // The process id in the name keeps test processes running side by side from sharing a file.
    std::filesystem::path devicesFile = std::filesystem::temp_directory_path() /
                                        ("velmor-typed-lab-" + std::to_string(::getpid()) + ".json");
    // Has to be declared before devices, whose initializer uses both the path and the seal.
    const transport::PairedDeviceFileSeal seal{std::vector<std::uint8_t>(32, 0x7E)};
    transport::quic::HostIdentity identity = hostsupport::HostIdentityGenerator::make("Studio");
    std::shared_ptr<transport::FilePairedDeviceStore> devices =
        std::make_shared<transport::FilePairedDeviceStore>(devicesFile, seal);
    std::shared_ptr<transport::PairingTokenStore> tokens = std::make_shared<transport::PairingTokenStore>();
    std::shared_ptr<reach::HostReachController> hostReach;
    std::shared_ptr<wiring::HostServer> server;
    std::shared_ptr<reach::HostAnywhere> anywhere;
    std::shared_ptr<reach::VoruPairing> voru;
    // Shared with the coroutine that counts connections, which holds its own reference and may
    // outlast a test step.
    std::shared_ptr<std::atomic<int>> hostConnections = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<reach::FrontPairingSocket> socket;
    std::shared_ptr<transport::TypedPairingWindow> window;
    protocol::TypedPairingCode code = protocol::TypedPairingCode::random();
    transport::ClientIdentity device;
    std::optional<TypedPairingConnection> connection;
};

// The window is open and its code registered and kept alive; gives the door's port.
std::uint16_t TypedPairingLabTest::openAndRegister() {
    openWindow();
    const auto door = home->run(anywhere->currentFront());
    EXPECT_TRUE(door) << "the front door did not open for the window";
    // GoogleTest's fatal assertions need a void function, so a missing door is recorded above and
    // reported to the caller as port 0.
    if (!door) return 0;
    // Waits for a registration that is marked as pairing and also has a source; the window opening
    // does not mean that this has happened yet.
    EXPECT_TRUE(standIn->waitFor([](const VoruStandIn& s) {
        for (const auto& r : s.registrations()) {
            if (r.pairing && r.source) return true;
        }
        return false;
    }, 60s)) << "the code was not registered and kept alive";  // coturn may still be starting
    // One code makes exactly one registration request, while keepalives may repeat.
    EXPECT_EQ(requests("/v1/pairing"), 1u);
    EXPECT_GE(keepalives(), 1u);
    return door->port();
}

// The phone finds the host, pairs, and the owner accepts.
void TypedPairingLabTest::pairFromAway() {
    const auto found = find(code);
    ASSERT_EQ(found.kind, transport::TypedPairingFind::Kind::foundAway);
    EXPECT_GE(requests("/v1/knock"), 1u);
    // connect cannot finish until the owner has answered, and away->run blocks, so it gets a
    // thread of its own. This thread is then free to play the owner.
    auto paired = std::async(std::launch::async, [&] {
        return away->run(found.remote->connect("Phone", device, phoneConfiguration()));
    });
    // Answering too early would have no request to answer. If the wait fails, the destructor of
    // paired still blocks until the connect has ended.
    ASSERT_TRUE(waitUntil([&] { return window->isAskingOwner(); }, 30s)) << "the owner was never asked";
    home->run(window->answer(true));
    connection = paired.get();
    EXPECT_EQ(connection->established.deviceID, device.deviceID());
    // A front on the connection shows that it came through the front door.
    EXPECT_TRUE(connection->front);
    EXPECT_TRUE(waitUntil([&] { return hostConnections->load() == 1; }, 30s));

    // Opened from the file again, so the test proves the device was saved and not just remembered.
    transport::FilePairedDeviceStore reopened(devicesFile, seal);
    const auto stored = home->run(reopened.allDevices());
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored.front().id, device.deviceID());
}

// Disconnects first, then stops the front, then clears connection so that TearDown does not do it
// all again.
void TypedPairingLabTest::endConnection() {
    away->run([](std::shared_ptr<wiring::ClientConnection> c) -> asio::awaitable<void> { co_await c->disconnect(); }(
        connection->connection));
    connection->front->stop();
    connection.reset();
}

TEST_F(TypedPairingLabTest, APhoneAwayPairsWithReachOffAndTheFrontDoorClosesAfterwards) {
    const auto port = openAndRegister();
    ASSERT_NE(port, 0);
    pairFromAway();
    // A fatal assertion inside pairFromAway leaves that function alone, so the test has to stop
    // itself here; endConnection would otherwise use a connection that may be unset.
    if (HasFatalFailure()) return;

    // The window and the connection end: the door closes and its port is free again.
    endConnection();
    ASSERT_TRUE(waitUntil([&] { return home->run(anywhere->currentFront()) == nullptr; }, 30s))
        << "the front door stayed open";
    // Its sockets close on the door's own loop after it is let go.
    EXPECT_TRUE(waitUntil([&] {
        // Tries to bind the port from the home loop, inside the namespace where the door had it.
        // The probe closes at the end of each attempt, so it does not hold the port itself.
        return home->call([&] {
            std::error_code error;
            asio::ip::udp::socket probe(home->io);
            probe.open(asio::ip::udp::v4(), error);
            if (!error) probe.bind({asio::ip::address_v4::any(), port}, error);
            return !error;
        });
    }, 30s)) << "the door's port stayed taken";
}

TEST_F(TypedPairingLabTest, WithReachOnTheFrontDoorStaysOpen) {
    // Turned on before the window opens, so the window finds a door already there and must use it:
    // both ports have to be equal.
    const auto on = home->run(anywhere->turnOn(std::nullopt));
    const auto port = openAndRegister();
    EXPECT_EQ(port, on);
    pairFromAway();
    if (HasFatalFailure()) return;
    endConnection();
    // Waits until the window has ended and the code is withdrawn before looking at the door.
    // Checked earlier, an open door would prove nothing, since the window alone could be holding
    // it.
    ASSERT_TRUE(waitUntil([&] { return window->ending().has_value(); }, 30s));
    EXPECT_TRUE(waitUntil([&] { return home->run(voru->registeredCount()) == 0; }, 30s));
    const auto door = home->run(anywhere->currentFront());
    ASSERT_TRUE(door);
    EXPECT_EQ(door->port(), on);
    EXPECT_TRUE(home->run(anywhere->isOn()));
}

TEST_F(TypedPairingLabTest, AWrongCodeThroughThePairingLaneCountsAgainstTheWindow) {
    ASSERT_NE(openAndRegister(), 0);
    const auto found = find(code);
    ASSERT_EQ(found.kind, transport::TypedPairingFind::Kind::foundAway);
    // The phone found the host but presents another code's token on the lane.
    auto wrong = found.remote->payload();
    wrong.token = std::vector<std::uint8_t>(16, 0x42);
    TypedPairingRemote mistyped(wrong, std::nullopt, found.remote->front(), found.remote->targets());
    std::optional<wiring::ClientConnectionError> refused;
    try {
        // Stored in connection so that, should the pairing wrongly succeed, TearDown still ends
        // it.
        connection = away->run(mistyped.connect("Phone", device, phoneConfiguration()));
    } catch (const wiring::ClientConnectionError& e) {
        refused = e;
    }
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->sessionError()->pairStatus(), protocol::PairResponse::Status::invalidToken);
    // One wrong token adds one failure but leaves the window open, and no device reaches the file.
    EXPECT_EQ(window->failures(), 1);
    EXPECT_FALSE(window->ending());
    EXPECT_TRUE(home->run(reopenedDevices()).empty());
}

}  // namespace
}  // namespace velmor::away
