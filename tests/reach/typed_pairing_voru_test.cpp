// A typed code registered with the rendezvous stand-in through the front door while reach is off: the
// registration and its keepalives leave from the door's port, a phone's knock posted to the service
// reaches the window and the window's reply comes back in the answer, and the door closes at the end.

#include <gtest/gtest.h>

#include "kit/protocol/pairing_knock.hpp"
#include "kit/reach/front_pairing_socket.hpp"
#include "kit/reach/voru_pairing.hpp"
#include "kit/transport/pairing/typed_pairing_client.hpp"
#include "tests/reach/anywhere_test_support.hpp"
#include "tests/reach/voru_test_support.hpp"

using namespace velmor::reach;
using namespace velmor::reach::testing;
using velmor::testing::VoruStandIn;

TEST(TypedPairingThroughTheService, ACodeIsFoundThroughTheServiceWhileReachIsOff) {
    VoruStandIn standIn(standInOptions());
    AnywhereRig rig(true, nullptr, [&](HostAnywhereParts& parts) {
        parts.voru = std::make_shared<VoruHTTPS>(standInHTTPS(standIn));
        parts.voruRegions = {standInRegion(standIn)};
    });
    auto voru = VoruPairing::forAnywhere(rig.loop.io.get_executor(), rig.anywhere);
    ASSERT_NE(voru, nullptr);
    auto socket = FrontPairingSocket::make(rig.loop.io.get_executor(), rig.anywhere, voru);
    velmor::protocol::TypedPairingCode::Bytes codeBytes{};
    codeBytes.fill(4);
    const velmor::protocol::TypedPairingCode code(codeBytes);
    auto window = rig.loop.await(velmor::transport::TypedPairingWindow::open(
        rig.loop.io.get_executor(), code, std::make_shared<velmor::transport::PairingTokenStore>(), socket,
        *velmor::transport::CertificateFingerprint::fromBytes(std::vector<std::uint8_t>(32, 0xF1)), "Studio"));
    rig.loop.await(socket->serve(window));
    const auto front = rig.loop.await(socket->current()).first;
    ASSERT_NE(front, nullptr);
    EXPECT_FALSE(rig.loop.await(rig.anywhere->isOn()));

    // Registered, and kept alive from the door's port until the service acknowledges.
    ASSERT_TRUE(standIn.waitFor([&](const VoruStandIn& s) {
        for (const auto& d : s.datagrams()) {
            if (!d.received && d.kind == VoruStandIn::Kind::ack && d.peer.port() == front->port()) return true;
        }
        return false;
    }, std::chrono::seconds(20)));
    ASSERT_EQ(standIn.registrations().size(), 1u);
    EXPECT_TRUE(standIn.registrations()[0].pairing);
    EXPECT_TRUE(waitUntil([&] { return rig.loop.await(voru->routedCount()) == 1; }));

    // A phone posts its knock to the service; the window's sealed reply is the answer.
    HTTPSClient client([&] {
        HTTPSClient::Options o;
        o.caFile = standIn.caFile();
        o.connectTo = standIn.curlConnectTo();
        o.useProxyEnvironment = false;
        return o;
    }());
    const velmor::protocol::TypedPairing::Candidate candidate{
        velmor::protocol::TypedPairing::CandidateKind::quic,
        velmor::protocol::TypedPairing::Endpoint(v4(198, 18, 0, 5, 40'001))};
    const auto knock = velmor::transport::TypedPairingClient::knock(code, velmor::protocol::RouterKind::none, {candidate},
                                                                     std::chrono::system_clock::now());
    ASSERT_TRUE(knock);
    const auto answered = runToEnd(client.send({"POST", "https://" + standIn.options().hostA + "/v1/knock", {},
                                                std::string(knock->datagram.begin(), knock->datagram.end())}));
    ASSERT_EQ(answered.status, 200);
    const auto reply = velmor::protocol::PairingKnockReply::open(
        std::vector<std::uint8_t>(answered.body.begin(), answered.body.end()), knock->keys);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->fields().port, front->port());

    // The window ends: the registration stops and the door closes, reach being off.
    rig.loop.await(window->close(velmor::transport::TypedPairingWindow::Ending::cancelled));
    EXPECT_TRUE(waitUntil([&] { return rig.loop.await(voru->registeredCount()) == 0; }));
    EXPECT_EQ(rig.loop.await(rig.anywhere->currentFront()), nullptr);
    EXPECT_EQ(rig.loop.await(rig.anywhere->pairingHolds()), 0);
    HTTPSClient::pool().waitUntilIdle();
    velmor::support::BlockingPool::shared().waitUntilIdle();
}
