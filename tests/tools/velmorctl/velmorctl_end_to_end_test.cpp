// velmorctl against the real thing: a host server on 127.0.0.1 answering through a control server, and a
// device end that pairs with the link velmorctl printed, shows up in the status and is unpaired by a short
// identifier prefix.

#include <future>

#include <gtest/gtest.h>

#include "kit/hostsupport/host_control_json.hpp"
#include "kit/hostsupport/host_control_server.hpp"
#include "kit/hostsupport/host_identity_generator.hpp"
#include "kit/hostsupport/host_server_control.hpp"
#include "kit/transport/pairing/pairing_link.hpp"
#include "kit/wiring/client_connection.hpp"
#include "kit/wiring/host_server.hpp"
#include "tests/hostsupport/control_test_support.hpp"
#include "tests/servers/child_process.hpp"
#include "tests/wiring/wiring_test_support.hpp"

namespace velmor::hostsupport {
namespace {

using namespace std::chrono_literals;
using namespace velmor::transport;
using namespace velmor::transport::wiring;
using velmor::testing::ChildResult;

// Used for the pairing and again for the later dial, so both connections offer the same features
// and timings.
ClientConnectionConfiguration deviceConfiguration() {
    ClientConfiguration session(protocol::Hello::makeAppVersion("Pad 1.0", {protocol::PeerCapability::playing()}),
                                protocol::Capabilities{wiring::testing::allFeatures, 60});
    ClientConnectionConfiguration c(session);
    c.pingInterval = 200ms;
    c.connector.closeLinger = 50ms;
    return c;
}

// Runs the host server, its control server and the device's connections on one event loop that the
// test thread drives itself, through runner.await and runner.runUntil. velmorctl is a process of
// its own and reaches the host through the socket at path.
class VelmorctlEndToEndTest : public ::testing::Test {
  protected:
    void SetUp() override {
        HostConnectionConfiguration connection(wiring::testing::hostConfiguration(identity.fingerprint()));
        connection.videoLocalAddress = IPAddress::loopback;
        HostServer::Configuration c("Loopback Desk", connection);
        c.listener.localAddress = IPAddress::loopback;
        // The address offered in links; the device end reaches the host on loopback.
        c.interfaces = [] {
            return std::optional(std::vector<InterfaceAddress>{{"eth0", true, IPAddress::parse("192.168.77.7"), std::nullopt}});
        };
        server = HostServer::make(runner.io.get_executor(), c, devices, std::make_shared<PairingTokenStore>());
        runner.await(server->listen(identity));
        // Asked for only after listen, when the server has a port to report; the link, the dial
        // and the status are all checked against it.
        port = *runner.await(server->port());
        // The control side wraps the same server the device talks to, so a command sees and
        // changes the state of that live connection.
        control = std::make_shared<HostServerControl>(server);
        controlServer = std::make_unique<HostControlServer>(path, control, runner.io.get_executor());
        controlServer->start();
    }

    void TearDown() override {
        // The control server goes first, so no command can reach the host while it is stopping.
        controlServer->stop();
        runner.await(server->stop());
        for (const auto& d : dialed) runner.await(d->disconnect());
        // Waits until the server has let go of its connections before the fixture's members are
        // destroyed.
        runner.runUntil([&] { return runner.await(server->openConnections()).empty(); });
    }

    // Runs velmorctl while this thread keeps the host's event loop going.
    ChildResult velmorctl(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), VELMORCTL_PATH);
        // Put at the end, after the command and its operands, so a test passes only the arguments
        // it is about.
        arguments.insert(arguments.end(), {"--socket", path});
        // launch::async forces a real thread: a deferred call would never report ready to the zero
        // wait below. The arguments are copied into it, and runChild may block there while this
        // thread serves the request.
        auto child = std::async(std::launch::async, [arguments] {
            return velmor::testing::runChild(arguments, {{"LC_ALL", "en_US.UTF-8"}, {"TZ", "UTC"}});
        });
        EXPECT_TRUE(runner.runUntil([&] { return child.wait_for(0s) == std::future_status::ready; }, 40s));
        return child.get();
    }

    // Members are destroyed in reverse order, so the runner, whose executor the servers use, goes
    // last. path is built from folder and must stay below it.
    wiring::testing::Runner runner;
    testing::TempFolder folder;
    std::string path = folder / "control/velmorctl.sock";
    quic::HostIdentity identity = HostIdentityGenerator::make("Loopback Host");
    std::shared_ptr<InMemoryPairedDeviceStore> devices = std::make_shared<InMemoryPairedDeviceStore>();
    std::shared_ptr<HostServer> server;
    std::uint16_t port = 0;
    std::shared_ptr<HostServerControl> control;
    std::unique_ptr<HostControlServer> controlServer;
    std::vector<std::shared_ptr<ClientConnection>> dialed;
};

TEST_F(VelmorctlEndToEndTest, PairStatusAndUnpairFromTheTerminal) {
    // The printed link reads back with this host's fingerprint, port and offered address.
    const auto pair = velmorctl({"pair", "--link-only"});
    ASSERT_EQ(pair.status, 0) << pair.err;
    // Guards the next check: with empty output, find gives npos and size() - 1 wraps round to the
    // same value, so the comparison would pass.
    ASSERT_FALSE(pair.out.empty());
    EXPECT_EQ(pair.out.find('\n'), pair.out.size() - 1);
    auto payload = PairingLink::read(pair.out.substr(0, pair.out.size() - 1));
    EXPECT_EQ(payload.hostFingerprint, identity.fingerprint());
    EXPECT_EQ(payload.port, port);
    EXPECT_EQ(payload.hostName, "Loopback Desk");
    EXPECT_EQ(payload.addresses, std::vector{*IPAddress::parse("192.168.77.7")});

    // A device pairs with it, then connects with its stored pairing.
    payload.addresses = {IPAddress::loopback};
    // The same identity serves both connections: the host stores the pairing under its device ID,
    // and the later dial presents that ID with the host's fingerprint.
    ClientIdentity device;
    auto [pairing, established] = runner.await(
        ClientConnection::pair(runner.io.get_executor(), payload, "Loopback Pad", device, deviceConfiguration()), 20s);
    EXPECT_EQ(established.deviceID, device.deviceID());
    dialed.push_back(pairing);
    runner.await(pairing->disconnect());
    // The host notices the disconnect in its own time. Waiting for an empty list means that the
    // one connection counted further down can only be the new dial.
    ASSERT_TRUE(runner.runUntil([&] { return runner.await(server->liveConnections()).empty(); }));
    auto [client, again] = runner.await(ClientConnection::dial(
        runner.io.get_executor(), IPAddress::loopback, port,
        ClientCredentials::paired(device.deviceID(), identity.fingerprint()), device, deviceConfiguration()), 20s);
    dialed.push_back(client);
    ASSERT_TRUE(runner.runUntil([&] { return runner.await(server->liveConnections()).size() == 1; }));

    const auto id = device.deviceID().description();
    const auto status = velmorctl({"status"});
    ASSERT_EQ(status.status, 0) << status.err;
    EXPECT_NE(status.out.find("Host:       Loopback Desk\n"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("Listening:  port " + std::to_string(port) + "\n"), std::string::npos) << status.out;
    // The address is the one from the interface list, although the device itself came in over
    // loopback.
    EXPECT_NE(status.out.find("Addresses:  192.168.77.7\n"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("Connected:  Loopback Pad from 127.0.0.1\n"), std::string::npos) << status.out;
    // The text stops at "paired " because the date that follows is the time of this run.
    EXPECT_NE(status.out.find("Paired devices: 1\n  Loopback Pad  " + id + ", paired "), std::string::npos) << status.out;

    // Unpairing by a 4-character identifier prefix removes it and ends its session with the revocation.
    const auto unpair = velmorctl({"unpair", id.substr(0, 4)});
    // Four characters are enough because only one device is paired. The error stream is compared
    // first, so a refusal shows its message.
    EXPECT_EQ(unpair.err, "");
    EXPECT_EQ(unpair.out, "Unpaired Loopback Pad. It is disconnected and must pair again.\n");
    EXPECT_EQ(unpair.status, 0);
    // The command's answer and the closing of the device's session are separate events, so the
    // loop is run until the device has seen the close.
    ASSERT_TRUE(runner.runUntil([&] { return client->closeReason().has_value(); }));
    EXPECT_EQ(client->closeReason()->sessionError()->disconnectReason(), protocol::Disconnect::Reason::pairingRevoked);
    EXPECT_TRUE(runner.await(devices->allDevices()).empty());
    // The host must have dropped the session as well, or the JSON status below could still name a
    // connected device.
    ASSERT_TRUE(runner.runUntil([&] { return runner.await(server->liveConnections()).empty(); }));

    // The JSON status is the host's answer itself.
    const auto json = velmorctl({"status", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    const auto parsed = statusFromJSON(nlohmann::json::parse(json.out));
    ASSERT_TRUE(parsed);
    // Two separate answers are compared as a whole; they agree because nothing changes at the host
    // between them.
    EXPECT_EQ(*parsed, runner.await(control->controlStatus()));
    EXPECT_TRUE(parsed->paired.empty());
    EXPECT_EQ(parsed->port, port);

    // Nothing left to unpair.
    const auto again2 = velmorctl({"unpair", id});
    // The full identifier no longer matches once the device is gone. The command was well formed,
    // so the status is 1 and not the 2 of a usage error.
    EXPECT_EQ(again2.out, "");
    EXPECT_EQ(again2.err, "velmorctl: No paired device matches that name or identifier.\n");
    EXPECT_EQ(again2.status, 1);
}

}  // namespace
}  // namespace velmor::hostsupport
