// Pairing with a host found from away, against a real host server on loopback: the home dial first when
// the host was seen nearby, the away dial through a client front racing the host's listener, and which
// failures at home lead to the away dial.

#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>

#include "kit/away/typed_pairing_remote.hpp"
#include "kit/hostsupport/host_identity_generator.hpp"
#include "kit/wiring/host_server.hpp"
#include "tests/away/away_test_support.hpp"
#include "tests/wiring/wiring_test_support.hpp"

namespace velmor::away {
namespace {

using namespace std::chrono_literals;
using transport::IPAddress;
using transport::PairingPayload;
using transport::wiring::ClientConnectionError;
using transport::wiring::HostServer;
using Runner = transport::wiring::testing::Runner;

// The device's side of each connection. Video is off because only pairing is tested, and the short
// linger keeps closing a connection from slowing the tests.
transport::wiring::ClientConnectionConfiguration padConfiguration() {
    transport::ClientConfiguration session(
        protocol::Hello::makeAppVersion("Pad 1.0", {protocol::PeerCapability::playing()}),
        protocol::Capabilities{transport::wiring::testing::allFeatures, 60});
    transport::wiring::ClientConnectionConfiguration c(session);
    c.isVideoEnabled = false;
    c.connector.closeLinger = 50ms;
    return c;
}

// A UDP socket that takes datagrams and never answers: a home address where the host does not listen.
class Swallower {
public:
    // Port 0 lets the system choose a free port, which port() then reports. Reading starts at
    // once, so datagrams are counted from the moment the object exists.
    Swallower(asio::io_context& io, const std::string& address, std::uint16_t port)
        : socket_(io, asio::ip::udp::endpoint(asio::ip::make_address(address), port)) {
        receive();
    }
    std::uint16_t port() const { return socket_.local_endpoint().port(); }
    // Works for IPv4 only, as to_v4 throws for any other address.
    IPAddress address() const {
        const auto bytes = socket_.local_endpoint().address().to_v4().to_bytes();
        return *IPAddress::fromBytes(bytes);
    }
    // Counts datagrams, not dials: one handshake attempt may send several, so tests compare with
    // zero only.
    int received = 0;

private:
    // Starts itself again after each datagram. When the socket is destroyed the pending receive
    // ends with an error, and the handler must then return before it touches the object.
    void receive() {
        socket_.async_receive_from(asio::buffer(buffer_), from_, [this](std::error_code e, std::size_t) {
            if (e) return;
            ++received;
            receive();
        });
    }
    asio::ip::udp::socket socket_;
    asio::ip::udp::endpoint from_;
    std::array<std::uint8_t, 2048> buffer_{};
};

// Sets up a real host server, a valid pairing payload and a client front on loopback for each
// test. Tests vary the home payload and the targets to choose which dial can succeed.
class TypedPairingRemoteTest : public ::testing::Test {
protected:
    void SetUp() override {
        transport::wiring::HostConnectionConfiguration connection(transport::wiring::testing::hostConfiguration());
        connection.videoLocalAddress = IPAddress::loopback;
        HostServer::Configuration c("Loopback Mac", connection);
        c.listener.localAddress = IPAddress::loopback;
        server = HostServer::make(runner.io.get_executor(), c, devices, tokens);
        // Listening comes first: the port can be read only from a listening server, and the
        // payload and hostTargets depend on it.
        runner.await(server->listen(identity));
        port = *runner.await(server->port());
        // The host issues this payload, so its token is one that the host will accept.
        payload = runner.await(server->makePairingPayload(std::vector{IPAddress::loopback})).payload;
        ClientFront::Configuration front;
        front.loopbackOnly = true;
        // The local configuration hides the member of the same name, hence this->front.
        this->front = ClientFront::open(runner.io.get_executor(), front);
    }

    // The connection is closed first, while the front and server that carry it still run. The last
    // 100 ms let pending handlers finish. After an away pairing, paired->front and front are the
    // same object, so stop is called on it twice.
    void TearDown() override {
        if (paired && paired->connection) runner.await(paired->connection->disconnect());
        if (paired && paired->front) paired->front->stop();
        front->stop();
        runner.await(server->stop());
        runner.runFor(100ms);
    }

    // The host's real listener, so an away dial that is tried with a running front can succeed.
    std::vector<RemoteTarget> hostTargets() const {
        return {RemoteTarget(RemotePath::lan, testing::endpoint({127, 0, 0, 1}, port))};
    }
    // Keeps the token and host details of the issued payload and changes only where to dial.
    PairingPayload homeAt(std::vector<IPAddress> addresses, std::uint16_t at) const {
        auto home = payload;
        home.addresses = std::move(addresses);
        home.port = at;
        return home;
    }
    bool isFrontRunning() const { return front->reserveVideoPort().has_value(); }
    // Asks the host's own store, so it shows what the host recorded and not what the device
    // believes.
    std::size_t pairedCount() { return runner.await(devices->allDevices()).size(); }

    // The connect's error, or nothing when it paired (the result is kept in `paired`).
    std::optional<ClientConnectionError> connect(TypedPairingRemote& remote) {
        // Only connection errors are turned into a result. Any other exception leaves this
        // function and fails the test.
        try {
            paired = runner.await(remote.connect("Away Pad", device, padConfiguration()), 30s);
            return std::nullopt;
        } catch (const ClientConnectionError& e) {
            return e;
        }
    }

    // Declared first so that it is destroyed last, after the server, the front and the connection
    // that run on it.
    Runner runner;
    transport::quic::HostIdentity identity = hostsupport::HostIdentityGenerator::make("Loopback Host");
    // Shared with the server, which lets pairedCount read the devices it has stored.
    std::shared_ptr<transport::InMemoryPairedDeviceStore> devices = std::make_shared<transport::InMemoryPairedDeviceStore>();
    std::shared_ptr<transport::PairingTokenStore> tokens = std::make_shared<transport::PairingTokenStore>();
    std::shared_ptr<HostServer> server;
    std::uint16_t port = 0;
    PairingPayload payload;
    std::shared_ptr<ClientFront> front;
    transport::ClientIdentity device;
    // Empty until a connect succeeds. It keeps the connection alive for the checks and for
    // TearDown to close.
    std::optional<TypedPairingConnection> paired;
};

// A refusal is an answer from the host, unlike silence, so it must end the attempt.
TEST_F(TypedPairingRemoteTest, APairingRefusedAtHomeIsNeverTriedFromAway) {
    auto home = homeAt({IPAddress::loopback}, port);
    home.token.assign(16, 0x77);  // not a token the host gave out
    // The away payload still has a valid token and reachable targets. An away dial would therefore
    // pair, and the zero count at the end shows that none was made.
    TypedPairingRemote remote(payload, home, front, hostTargets());
    const auto error = connect(remote);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), ClientConnectionError::Kind::session);
    EXPECT_EQ(error->sessionError()->kind(), transport::ClientSessionError::Kind::pairingRefused);
    EXPECT_FALSE(isFrontRunning());
    EXPECT_EQ(pairedCount(), 0u);
}

TEST_F(TypedPairingRemoteTest, AHomeTimeOutFallsBackToTheAwayDial) {
    Swallower silent(runner.io, "127.0.0.2", 0);
    // The away handshake gets 5 s and the home one only 500 ms, so the silent address is given up
    // quickly.
    TypedPairingRemote remote(payload, homeAt({silent.address()}, silent.port()), front, hostTargets(), 5s, 500ms);
    const auto error = connect(remote);
    ASSERT_FALSE(error) << error->what();
    // Proves that home was really dialled before the fallback.
    EXPECT_GT(silent.received, 0);
    ASSERT_TRUE(paired);
    EXPECT_EQ(paired->front, front);
    EXPECT_FALSE(paired->home);
    EXPECT_EQ(paired->established.deviceID, device.deviceID());
    EXPECT_EQ(paired->established.hostFingerprint, identity.fingerprint());
    // The front has settled on the target that answered, and it must stay running because the
    // connection goes through it.
    EXPECT_EQ(front->current(), hostTargets().front());
    EXPECT_TRUE(isFrontRunning());
    EXPECT_EQ(pairedCount(), 1u);
}

// Without a home payload the home dial is skipped and the front is used from the start.
TEST_F(TypedPairingRemoteTest, AHostNotSeenNearbyIsPairedFromAway) {
    TypedPairingRemote remote(payload, std::nullopt, front, hostTargets());
    const auto error = connect(remote);
    ASSERT_FALSE(error) << error->what();
    EXPECT_EQ(paired->front, front);
    EXPECT_FALSE(paired->home);
    EXPECT_EQ(pairedCount(), 1u);
}

// Home points at the real listener, so the first dial succeeds. The front is then not needed: it
// is stopped and left out of the result, which names the home address instead.
TEST_F(TypedPairingRemoteTest, APairingAtHomeStopsTheFront) {
    TypedPairingRemote remote(payload, homeAt({IPAddress::loopback}, port), front, hostTargets());
    const auto error = connect(remote);
    ASSERT_FALSE(error) << error->what();
    EXPECT_FALSE(paired->front);
    EXPECT_EQ(paired->home, IPAddress::loopback);
    EXPECT_FALSE(isFrontRunning());
    EXPECT_EQ(pairedCount(), 1u);
}

TEST_F(TypedPairingRemoteTest, TheHomeDialKeepsToItsTimeLimitOverManyAddresses) {
    Swallower first(runner.io, "127.0.0.2", 0);
    // A payload has one port for all its addresses, so the other two sockets bind the first one's
    // port on loopback addresses of their own.
    Swallower second(runner.io, "127.0.0.3", first.port());
    Swallower third(runner.io, "127.0.0.4", first.port());
    // The target list is empty, so no away dial can hide how the home dial ended.
    TypedPairingRemote remote(payload, homeAt({first.address(), second.address(), third.address()}, first.port()),
                              front, {}, 5s, 1s);
    // The limit covers all addresses together. The first uses its full 1 s, the second gets the
    // remaining 500 ms, and at 1.5 s the dial ends before the third is tried.
    remote.homeLimit = 1500ms;
    const auto error = connect(remote);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), ClientConnectionError::Kind::unreachable);
    EXPECT_GT(first.received, 0);
    EXPECT_GT(second.received, 0);
    // Zero datagrams show that the limit stopped the dial between addresses, not just the wait for
    // an answer.
    EXPECT_EQ(third.received, 0);
    EXPECT_FALSE(isFrontRunning());
}

TEST_F(TypedPairingRemoteTest, AnAwayDialWithoutARaceEndsUnreachable) {
    // A stopped front cannot start a race towards the targets, although the host itself is
    // listening and the payload is valid.
    front->stop();
    TypedPairingRemote remote(payload, std::nullopt, front, hostTargets());
    const auto error = connect(remote);
    ASSERT_TRUE(error);
    // Compares the whole error, so the reason has to be noResponse as well as the kind
    // unreachable.
    EXPECT_EQ(*error, ClientConnectionError::unreachable(transport::quic::QUICTransportError::Kind::noResponse));
    EXPECT_EQ(pairedCount(), 0u);
}

}  // namespace
}  // namespace velmor::away
