// The reach controller behind the home router of the NAT lab: registered at the stand-in rendezvous
// service on A and B, it answers a phone's knock relayed through A with its candidates, punches the
// phone, and asks miniupnpd for its port when the phone is reachable over IPv4 alone; the phone's
// session from its knocked endpoint is handed its reach key, the reach information and a move token.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "kit/hostsupport/dns_service_port_mapper.hpp"
#include "kit/protocol/reach_messages.hpp"
#include "kit/transport/quic/quic_connector.hpp"
#include "kit/transport/session/client_session.hpp"
#include "tests/lab/lab_socket.hpp"
#include "tests/lab/nat_lab.hpp"
#include "tests/lab/voru_nat_lab.hpp"
#include "tests/reach/anywhere_test_support.hpp"
#include "tests/reach/voru_test_support.hpp"
#include "tests/support/wait_until.hpp"

namespace velmor::reach {
namespace {

using velmor::testing::waitUntil;

using namespace std::chrono_literals;
using protocol::KnockReply;
using protocol::ReachEndpoint;
using testing::AnywhereRig;
using testing::TestDevice;
using velmor::testing::EnteredNamespace;
using velmor::testing::LabLoop;
using velmor::testing::LabSocket;
using velmor::testing::NatLab;
using velmor::testing::VoruStandIn;

ReachEndpoint anywhereEndpoint(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                               std::uint16_t port) {
    return *ReachEndpoint::normalizing(std::array<std::uint8_t, 4>{a, b, c, d}, port);
}
const ReachEndpoint anywhereService = anywhereEndpoint(198, 18, 0, 10, 443);
const ReachEndpoint phoneQUIC = anywhereEndpoint(198, 18, 0, 20, 5000);

std::string routerLog(const NatLab& lab) {
    std::ifstream in(lab.routerLog());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::optional<ReachEndpoint> candidate(const KnockReply& reply, KnockReply::Origin origin) {
    for (const auto& c : reply.candidates) {
        if (c.origin == origin) return c.endpoint;
    }
    return std::nullopt;
}

// What the host sent the phone's session, kept as it arrives on the phone's loop and read from the test's.
struct Received {
    std::mutex lock;
    std::vector<protocol::Message> messages;

    std::vector<protocol::Message> ofType(protocol::MessageType type) {
        std::lock_guard guard(lock);
        std::vector<protocol::Message> out;
        for (const auto& m : messages) {
            if (m.type() == type) out.push_back(m);
        }
        return out;
    }
};

asio::awaitable<void> keepReceiving(std::shared_ptr<transport::ClientSession> session,
                                    std::shared_ptr<Received> into) {
    auto stream = session->messages();
    try {
        while (auto message = co_await stream.next()) {
            std::lock_guard guard(into->lock);
            into->messages.push_back(std::move(*message));
        }
    } catch (const std::exception&) {
    }
}

// The phone's session as a reach-capable device: QUIC from its knocked endpoint to the host's public port,
// pinned to the host's certificate, then signed in as the paired device.
asio::awaitable<std::shared_ptr<transport::ClientSession>> signInFromKnockedEndpoint(
    asio::ip::udp::endpoint host, transport::CertificateFingerprint pin, transport::ClientIdentity identity,
    transport::ClientConfiguration configuration) {
    transport::quic::QUICConnector::Configuration dial;
    dial.localAddress = asio::ip::make_address("198.18.0.20");
    dial.localPort = phoneQUIC.port();
    auto quic = co_await transport::quic::QUICConnector::connect(host, pin, dial);
    const auto credentials = transport::ClientCredentials::paired(identity.deviceID(), pin);
    const auto executor = co_await asio::this_coro::executor;
    auto session = transport::ClientSession::make(executor, std::move(quic), std::move(identity),
                                                  std::move(configuration));
    co_await session->connect(credentials);
    co_return session;
}

// The lab with the stand-in service at A and B on 443 and a phone at 198.18.0.20; the host's controller
// runs in the home network (the test's thread stays there, so every thread the host starts is born there)
// with the live router port mapper and a router mapping that lets go 5 s after the last need.
class AnywhereNatLab {
  public:
    static std::unique_ptr<AnywhereNatLab> make(NatLab::Options options, std::string& why) {
        auto lab = NatLab::make(options, why);
        if (!lab) return nullptr;
        return std::unique_ptr<AnywhereNatLab>(new AnywhereNatLab(std::move(lab)));
    }
    ~AnywhereNatLab() {
        rig.reset();
        HTTPSClient::pool().waitUntilIdle();
        support::BlockingPool::shared().waitUntilIdle();
    }

    // Starts the stand-in and the phone's socket outside, then the host in the home network.
    ::testing::AssertionResult start() {
        if (!lab->routeStunToCoturn())
            return ::testing::AssertionFailure() << "STUN cannot be routed to coturn";
        if (!lab->addOutsideAddress("198.18.0.20"))
            return ::testing::AssertionFailure() << "no phone address";
        auto options = testing::standInOptions();
        options.addressA = "198.18.0.10";
        options.addressB = "198.18.0.11";
        options.udpPort = 443;
        options.httpsPort = 443;
        options.folder = lab->folder / "standin";
        standIn = lab->inet.inside([&] { return std::make_unique<VoruStandIn>(options); });
        phone = lab->inet.inside([] { return LabSocket("198.18.0.20", phoneQUIC.port()); });
        home.emplace(lab->home);
        if (!home->entered()) return ::testing::AssertionFailure() << "the home network cannot be entered";
        // The HTTPS worker threads are the process's own, born in an earlier test's lab or none at all.
        if (!lab->home.moveThreads(HTTPSClient::pool().executor(), HTTPSClient::poolThreads)) {
            return ::testing::AssertionFailure() << "the HTTPS worker threads cannot enter the home network";
        }

        rig = std::make_unique<AnywhereRig>(
            true, std::make_shared<hostsupport::DNSServicePortMapper>(3s), [this](HostAnywhereParts& parts) {
                parts.loopbackOnly = false;
                parts.candidates = nullptr;  // the home network's own
                parts.voru = std::make_shared<VoruHTTPS>(testing::standInHTTPS(*standIn));
                parts.voruRegions = {testing::standInRegion(*standIn)};
                parts.mappingTiming.renewEvery = 1s;
                parts.mappingTiming.retryEvery = 1s;
                parts.mappingTiming.releaseAfter = 5s;
            });
        device.id = signer.id();
        rig->loop.await(rig->devices->add(signer.record()));
        rig->loop.await(rig->keys->store(device.key, device.id));
        port = rig->loop.await(rig->anywhere->turnOn(std::nullopt));
        return ::testing::AssertionSuccess();
    }

    // Whether the stand-in holds the host's registration with the public endpoint its keepalives come from.
    bool registered() const {
        for (const auto& r : standIn->registrations()) {
            if (!r.pairing && r.source == anywhereEndpoint(198, 18, 0, 2, port)) return true;
        }
        return false;
    }

    // The phone knocks at A from its QUIC endpoint; the host's reply relayed back by A, opened, and
    // whether a punch from the host's public endpoint reached the phone meanwhile.
    struct Answer {
        std::optional<KnockReply> reply;
        bool punched = false;
    };
    Answer knock() {
        const auto now = ReachNow::current();
        TestDevice::Knock knock;
        knock.candidates = {testing::quicAt(phoneQUIC)};
        knock.sentAt = now.wallMillis;
        knock.day = now.day();
        knock.nonce = device.freshNonce();
        phone.sendTo(device.knock(knock), velmor::testing::socketAddressOf(anywhereService));
        Answer answer;
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < end && !(answer.reply && answer.punched)) {
            const auto got = phone.receive();
            if (!got) break;
            const auto from = velmor::testing::endpointOf(got->second);
            if (from == anywhereService && !answer.reply)
                answer.reply = device.openReply(got->first, knock.day, *knock.nonce);
            if (from == anywhereEndpoint(198, 18, 0, 2, port)) answer.punched = true;
        }
        return answer;
    }

    bool routerForwardsPort() const {
        return lab->redirections().find(std::to_string(port)) != std::string::npos;
    }
    HostAnywhere::Status status() { return rig->status(); }

    std::unique_ptr<NatLab> lab;
    std::unique_ptr<VoruStandIn> standIn;
    LabSocket phone;
    std::optional<EnteredNamespace> home;
    std::unique_ptr<AnywhereRig> rig;
    TestDevice device{1};  // the knocking side of the phone, under the identifier of its signing key
    transport::wiring::testing::Device signer = reachCapablePhone();
    std::uint16_t port = 0;

  private:
    static transport::wiring::testing::Device reachCapablePhone() {
        transport::wiring::testing::Device phone;
        phone.appVersion = protocol::Hello::makeAppVersion(
            "Phone 1.0", {protocol::PeerCapability::playing(), protocol::PeerCapability::reach()});
        return phone;
    }
    explicit AnywhereNatLab(std::unique_ptr<NatLab> l) : lab(std::move(l)) {}
};

TEST(AnywhereNatLab, AKnockThroughTheServiceIsAnsweredPunchedAndMappedAtTheRouterUntilIdle) {
    std::string why;
    auto lab = AnywhereNatLab::make({.withRouter = true}, why);
    if (!lab) GTEST_SKIP() << why;
    ASSERT_TRUE(lab->lab->waitForRouter()) << "miniupnpd does not forward:\n" << routerLog(*lab->lab);
    ASSERT_TRUE(lab->start());
    ASSERT_TRUE(waitUntil([&] { return lab->registered(); }, 30s)) << "no registration at the stand-in";

    // The first dial after an idle spell: answered at once with the host's own candidates, no mapping yet.
    const auto first = lab->knock();
    ASSERT_TRUE(first.reply) << "no knock reply came back through A";
    EXPECT_TRUE(first.punched);
    EXPECT_EQ(candidate(*first.reply, KnockReply::Origin::lan), anywhereEndpoint(10, 77, 0, 2, lab->port));
    EXPECT_EQ(candidate(*first.reply, KnockReply::Origin::reflected), anywhereEndpoint(198, 18, 0, 2, lab->port));
    EXPECT_FALSE(first.reply->mappingGranted);

    // The phone is reachable over IPv4 alone: miniupnpd maps the port, and the next reply offers it.
    ASSERT_TRUE(waitUntil([&] { return lab->routerForwardsPort(); }, 20s))
        << lab->lab->redirections() << routerLog(*lab->lab);
    ASSERT_TRUE(waitUntil([&] { return lab->status().isMapped; }, 10s));
    EXPECT_TRUE(lab->status().isMappedPublic);
    const auto second = lab->knock();
    ASSERT_TRUE(second.reply);
    EXPECT_TRUE(second.reply->mappingGranted);
    EXPECT_EQ(candidate(*second.reply, KnockReply::Origin::routerMapping),
              anywhereEndpoint(198, 18, 0, 2, lab->port));

    // The phone's QUIC from its knocked endpoint goes through a lane into the host's front listener, and
    // its session, signed in as the paired device, is handed its reach key, the reach information and a
    // move token.
    lab->phone = LabSocket();
    LabLoop phoneLoop(lab->lab->inet);
    const asio::ip::udp::endpoint hostPublic(asio::ip::make_address("198.18.0.2"), lab->port);
    const auto session = phoneLoop.run(signInFromKnockedEndpoint(
        hostPublic, lab->rig->identity.fingerprint(), lab->signer.identity, lab->signer.configuration()));
    ASSERT_TRUE(session);
    auto received = std::make_shared<Received>();
    asio::co_spawn(phoneLoop.io, keepReceiving(session, received), asio::detached);
    using protocol::MessageType;
    EXPECT_TRUE(waitUntil([&] { return !received->ofType(MessageType::moveToken).empty(); }, 15s))
        << "no move token reached the session";
    const auto keys = received->ofType(MessageType::reachKey);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(*keys[0].as<protocol::ReachKey>(), lab->device.key);
    const auto infos = received->ofType(MessageType::reachInfo);
    ASSERT_FALSE(infos.empty());
    EXPECT_TRUE(infos[0].as<protocol::ReachInfo>()->isOn);
    EXPECT_EQ(infos[0].as<protocol::ReachInfo>()->port, lab->port);
    EXPECT_TRUE(waitUntil(
        [&] { return lab->rig->loop.await(lab->rig->server->openConnections()).size() == 1; }, 10s));
    const auto front = lab->rig->loop.await(lab->rig->anywhere->currentFront());
    EXPECT_GE(front->counters().openLanes, 1u);
    phoneLoop.run(session->disconnect());

    // Nothing needs it any more: released at the router.
    EXPECT_TRUE(waitUntil([&] { return !lab->routerForwardsPort(); }, 30s)) << lab->lab->redirections();
    EXPECT_FALSE(lab->status().isMapped);
}

TEST(AnywhereNatLab, ARouterThatDoesNotForwardIsReportedAsRefusing) {
    std::string why;
    auto lab = AnywhereNatLab::make({.withRouter = true, .stunRefused = true}, why);
    if (!lab) GTEST_SKIP() << why;
    ASSERT_FALSE(lab->lab->waitForRouter()) << routerLog(*lab->lab);
    ASSERT_TRUE(lab->start());
    ASSERT_TRUE(waitUntil([&] { return lab->registered(); }, 30s)) << "no registration at the stand-in";

    ASSERT_TRUE(lab->knock().reply);
    ASSERT_TRUE(waitUntil([&] { return lab->status().routerRefused; }, 20s));
    const auto next = lab->knock();
    ASSERT_TRUE(next.reply);
    EXPECT_FALSE(next.reply->mappingGranted);
    EXPECT_EQ(candidate(*next.reply, KnockReply::Origin::routerMapping), std::nullopt);
    EXPECT_FALSE(lab->routerForwardsPort());
}

}  // namespace
}  // namespace velmor::reach
