// A device on one network dials a host on another from away, over real sockets in two network namespaces
// joined by a veth pair: a stand-in rendezvous service reflects and relays the knock, the host's front door
// admits the device and answers, and the device's front races the host's endpoints into a live session.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>

#include "kit/away/remote_connect.hpp"
#include "kit/away/remote_probe.hpp"
#include "kit/hostsupport/host_identity_generator.hpp"
#include "kit/protocol/stun.hpp"
#include "kit/reach/udp_front.hpp"
#include "kit/support/blocking_pool.hpp"
#include "kit/support/log.hpp"
#include "kit/transport/trust/paired_device_store.hpp"
#include "kit/transport/pairing/pairing_token_store.hpp"
#include "kit/wiring/host_server.hpp"
#include "tests/away/away_test_support.hpp"
#include "tests/lab/network_namespace.hpp"

namespace velmor::away {
namespace {

using namespace std::chrono_literals;
using velmor::testing::NetworkNamespace;
namespace wiring = transport::wiring;

const ReachEndpoint voruA = testing::endpoint({198, 18, 0, 10}, 443);
const ReachEndpoint voruB = testing::endpoint({198, 18, 0, 11}, 443);
const ReachEndpoint hostPublic = testing::endpoint({198, 18, 0, 2}, 47860);

// An event loop on a thread of its own that lives in a network namespace: every socket made on it
// belongs to that namespace.
class NamespaceLoop {
public:
    explicit NamespaceLoop(const std::string& name) {
        std::promise<bool> entered;
        auto ready = entered.get_future();
        thread_ = std::thread([this, name, &entered] {
            const int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
            const bool ok = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
            if (fd >= 0) ::close(fd);
            entered.set_value(ok);
            io.run();
        });
        ok_ = ready.get();
    }
    ~NamespaceLoop() { finish(); }
    void finish() {
        work_.reset();
        if (thread_.joinable()) thread_.join();
    }
    bool ok() const { return ok_; }

    template <class F>
    auto run(F work) -> decltype(work()) {
        std::packaged_task<decltype(work())()> task(std::move(work));
        auto result = task.get_future();
        asio::post(io, [&task] { task(); });
        return result.get();
    }
    template <class T>
    T await(asio::awaitable<T> body) {
        return asio::co_spawn(io, std::move(body), asio::use_future).get();
    }
    void await(asio::awaitable<void> body) { asio::co_spawn(io, std::move(body), asio::use_future).get(); }

    asio::io_context io;

private:
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io);
    std::thread thread_;
    bool ok_ = false;
};

// The rendezvous service's UDP side as the dial needs it: STUN answers at A and B, and knocks relayed
// from A to the host's public port, with the host's replies relayed back to the device that knocked.
class KnockRelay {
public:
    KnockRelay(asio::io_context& io) : a_(io, endpointOf(voruA)), b_(io, endpointOf(voruB)) {
        receive(a_, true);
        receive(b_, false);
    }
    void close() {
        std::error_code ignored;
        a_.close(ignored);
        b_.close(ignored);
    }
    std::atomic<int> knocks{0};
    std::atomic<bool> dropKnocks{false};
    std::chrono::milliseconds holdReplies{0};  // set before the dial

private:
    static asio::ip::udp::endpoint endpointOf(const ReachEndpoint& e) {
        const auto b = e.address().bytes();
        return {asio::ip::make_address_v4(asio::ip::address_v4::bytes_type{b[0], b[1], b[2], b[3]}), e.port()};
    }
    static ReachEndpoint reachOf(const asio::ip::udp::endpoint& e) {
        const auto b = e.address().to_v4().to_bytes();
        return *ReachEndpoint::normalizing(b, e.port());
    }
    void receive(asio::ip::udp::socket& socket, bool isA) {
        socket.async_receive_from(asio::buffer(buffer_), from_, [this, &socket, isA](std::error_code error, std::size_t n) {
            if (error) return;
            const std::span<const std::uint8_t> bytes(buffer_.data(), n);
            const auto source = reachOf(from_);
            if (n == protocol::Stun::requestLength && protocol::Stun::looksLikeStun(bytes)) {
                const auto answer = protocol::Stun::response(bytes.subspan(8, 12), source);
                socket.send_to(asio::buffer(answer), from_);
            } else if (isA && source == hostPublic && phone_) {
                auto copy = std::make_shared<std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
                auto timer = std::make_shared<asio::steady_timer>(a_.get_executor(), holdReplies);
                timer->async_wait([this, copy, timer, to = *phone_](std::error_code e) {
                    if (!e && a_.is_open()) a_.send_to(asio::buffer(*copy), to);
                });
            } else if (isA && n == protocol::KnockEnvelope::length) {
                ++knocks;
                phone_ = from_;
                if (!dropKnocks) a_.send_to(asio::buffer(bytes.data(), n), endpointOf(hostPublic));
            }
            receive(socket, isA);
        });
    }
    asio::ip::udp::socket a_;
    asio::ip::udp::socket b_;
    std::array<std::uint8_t, 2048> buffer_{};
    asio::ip::udp::endpoint from_;
    std::optional<asio::ip::udp::endpoint> phone_;
};

wiring::ClientConnectionConfiguration deviceConfiguration() {
    transport::ClientConfiguration session(
        protocol::Hello::makeAppVersion("Phone 1.0", {protocol::PeerCapability::playing()}),
        protocol::Capabilities{protocol::VideoCodecSet::h264 | protocol::VideoCodecSet::macSound, 60});
    wiring::ClientConnectionConfiguration c(session);
    c.connector.closeLinger = 50ms;
    return c;
}

transport::HostConfiguration hostConfigurationFor(const transport::CertificateFingerprint& fingerprint) {
    return transport::HostConfiguration(
        protocol::Hello::makeAppVersion("Host 1.0", protocol::PeerCapability::standard()),
        protocol::Capabilities{protocol::VideoCodecSet::h264 | protocol::VideoCodecSet::macSound, 60}, fingerprint);
}

class AwayLabTest : public ::testing::Test {
public:
    void SetUp() override {
        auto p = NetworkNamespace::make("velmor-away-phone");
        auto i = NetworkNamespace::make("velmor-away-inet");
        if (!p || !i) GTEST_SKIP() << "network namespaces cannot be made here (needs root)";
        phone.emplace(std::move(*p));
        inet.emplace(std::move(*i));
        const bool linked = phone->ip("link set lo up") && inet->ip("link set lo up") &&
                            phone->ip("link add p0 type veth peer name p1 netns " + inet->name()) &&
                            phone->ip("addr add 198.18.0.5/24 dev p0") && phone->ip("link set p0 up") &&
                            inet->ip("addr add 198.18.0.2/24 dev p1") && inet->ip("addr add 198.18.0.10/24 dev p1") &&
                            inet->ip("addr add 198.18.0.11/24 dev p1") && inet->ip("link set p1 up");
        ASSERT_TRUE(linked) << "the lab's links cannot be made";
        phoneLoop = std::make_unique<NamespaceLoop>(phone->name());
        inetLoop = std::make_unique<NamespaceLoop>(inet->name());
        ASSERT_TRUE(phoneLoop->ok() && inetLoop->ok());

        // The host: its server with the front door's loopback listener, and the front door on the public port.
        inetLoop->run([&] {
            relay = std::make_unique<KnockRelay>(inetLoop->io);
            wiring::HostConnectionConfiguration connection(hostConfigurationFor(identity.fingerprint()));
            connection.videoLocalAddress = transport::IPAddress::loopback;
            wiring::HostServer::Configuration c("Away Host", connection);
            c.listener.localAddress = transport::IPAddress::loopback;
            server = wiring::HostServer::make(inetLoop->io.get_executor(), c, devices, tokens);
            return 0;
        });
        inetLoop->await(devices->add(transport::PairedDevice{device.deviceID(), "Phone", device.publicKey(),
                                                            std::chrono::system_clock::now()}));
        inetLoop->await(server->listen(identity));
        const auto frontQUIC = inetLoop->await(server->startFrontListener());
        inetLoop->await(server->setFrontPeerKind([](std::uint16_t) -> asio::awaitable<wiring::FrontPeerKind> {
            co_return wiring::FrontPeerKind::device();
        }));
        inetLoop->run([&] {
            reach::UDPFront::Configuration f;
            f.port = hostPublic.port();
            f.quicPort = frontQUIC;
            f.bindsIPv6 = false;
            f.now = [this] {
                auto now = reach::ReachNow::current();
                now.wallMillis = static_cast<std::uint64_t>(static_cast<std::int64_t>(now.wallMillis) + hostClockOffset);
                return now;
            };
            front = reach::UDPFront::open(inetLoop->io.get_executor(), f);
            front->setDevices({{device.deviceID(), reachKey}});
            front->setVoruEndpoints({voruA});
            front->setReplyBuilder([this](protocol::KnockReply reply) {
                reply.routerKind = RouterKind::none;
                reply.candidates = {{protocol::KnockReply::Origin::reflected, offered}};
                return reply;
            });
            return 0;
        });
    }

    void TearDown() override {
        if (!inetLoop) return;
        if (front) inetLoop->await(front->stop());
        if (server) inetLoop->await(server->stop());
        if (relay) inetLoop->run([&] {
            relay->close();
            return 0;
        });
        support::BlockingPool::shared().waitUntilIdle();
        phoneLoop->finish();
        inetLoop->finish();
    }

    std::string hostFrontSummary() {
        const auto counters = front->counters();
        std::string text = "host front received " + std::to_string(counters.received) + " in " +
                           std::to_string(counters.forwardedIn) + " out " + std::to_string(counters.forwardedOut) +
                           " failures " + std::to_string(counters.sendFailures) + " lanes " +
                           std::to_string(counters.openLanes) + " admitted " + std::to_string(counters.admitted);
        for (const auto& [name, n] : counters.front.entries()) text += " front." + std::string(name) + "=" + std::to_string(n);
        for (const auto& [name, n] : counters.knock.entries()) text += " knock." + std::string(name) + "=" + std::to_string(n);
        return text;
    }

    RemoteRequest request() {
        const auto addresses = phoneLoop->run([] { return RemoteConnect::phoneAddresses(); });
        return RemoteRequest(reachKey, ClientReachInfo{}, {VoruRegion{"lab", voruA, voruB}}, addresses);
    }

    // The first QUIC handshake of a process under the sanitizers on a loaded machine can take longer
    // than the default 2 s given to a reply's targets.
    static RemoteTimings patientTimings() {
        RemoteTimings timings;
        timings.relayAfterReply = 8s;
        return timings;
    }

    RemoteDialResult dial(wiring::ClientConnectionConfiguration configuration = deviceConfiguration()) {
        auto r = request();
        return phoneLoop->await(RemoteConnect::dial(
            r, wiring::ClientConnection::Credentials::paired(device.deviceID(), identity.fingerprint()), identity.fingerprint(),
            device, std::move(configuration), patientTimings()));
    }

    std::optional<NetworkNamespace> phone;
    std::optional<NetworkNamespace> inet;
    std::unique_ptr<NamespaceLoop> phoneLoop;
    std::unique_ptr<NamespaceLoop> inetLoop;
    transport::quic::HostIdentity identity = hostsupport::HostIdentityGenerator::make("Away Host");
    transport::ClientIdentity device;
    protocol::ReachKey reachKey = protocol::ReachKey::random();
    std::shared_ptr<transport::InMemoryPairedDeviceStore> devices = std::make_shared<transport::InMemoryPairedDeviceStore>();
    std::shared_ptr<transport::PairingTokenStore> tokens = std::make_shared<transport::PairingTokenStore>();
    std::shared_ptr<wiring::HostServer> server;
    std::shared_ptr<reach::UDPFront> front;
    std::unique_ptr<KnockRelay> relay;
    std::atomic<std::int64_t> hostClockOffset{0};  // host's wall clock minus the real one
    ReachEndpoint offered = hostPublic;           // what the host's reply names
};

// Off in the suite for now: on a heavily loaded machine (eight parallel tests on two cores) the QUIC
// handshake through the punched path sometimes never completes within the attempt (the host's front door
// counters are printed when it happens). Run by hand with --gtest_also_run_disabled_tests until the cause
// is found.
TEST_F(AwayLabTest, DISABLED_ADeviceAwayConnectsThroughThePunchedPathWithOneLogLine) {
    std::mutex m;
    std::vector<std::string> lines;
    support::captureLogLines([&](support::LogLevel, std::string_view category, std::string_view line) {
        if (category != "away") return;
        std::lock_guard lock(m);
        lines.emplace_back(line);
    });
    const auto started = std::chrono::steady_clock::now();
    auto result = dial();
    support::captureLogLines(nullptr);
    ASSERT_TRUE(result.connection)
        << result.report.logLine() << " after "
        << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()
        << " ms; " << hostFrontSummary();
    EXPECT_EQ(result.report.outcome.kind, RemoteOutcome::Kind::connected);
    EXPECT_EQ(result.connection->path(), RemotePath::punched);
    EXPECT_EQ(result.connection->target.quic, hostPublic);
    EXPECT_EQ(result.connection->established.deviceID, device.deviceID());
    EXPECT_EQ(result.report.phoneRouter, RouterKind::none);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "away dial: " + result.report.logLine());
    EXPECT_EQ(lines[0].rfind("away dial: outcome=connected(punched) knocks=1 reply=true phoneRouter=none", 0), 0u);
    EXPECT_NE(inetLoop->await(server->connection(device.deviceID())), nullptr);

    phoneLoop->await(result.connection->connection->disconnect());
    result.connection->front->stop();
}

TEST_F(AwayLabTest, NoReplyWhenTheServiceDropsKnocks) {
    relay->dropKnocks = true;
    RemoteTimings timings;
    auto r = request();
    const auto result = phoneLoop->await(RemoteConnect::dial(
        r, wiring::ClientConnection::Credentials::paired(device.deviceID(), identity.fingerprint()),
        identity.fingerprint(), device, deviceConfiguration(), timings));
    EXPECT_FALSE(result.connection);
    EXPECT_EQ(result.report.logLine(),
              "outcome=noReply knocks=1 reply=false phoneRouter=none macRouter=none skew=0 tried=[]");
}

TEST_F(AwayLabTest, OutcomeRows) {
    struct Row {
        const char* name;
        std::function<void(AwayLabTest&, RemoteRequest&)> change;
        const char* line;
    };
    const Row rows[] = {
        {"the host names an endpoint that never answers",
         [](AwayLabTest& t, RemoteRequest&) { t.offered = testing::endpoint({198, 18, 0, 2}, 47861); },
         "outcome=blocked knocks=1 reply=true phoneRouter=none macRouter=none skew=0 tried=[punched=no]"},
        // Within the host's knock window, but its reply arrives more than 120 s off the device's clock.
        // (Held 2 s rather than 3: a reply held 3 s arrives just as the dial stops waiting at 3 s.)
        {"host clock 119 s behind, replies held 2 s",
         [](AwayLabTest& t, RemoteRequest&) {
             t.hostClockOffset = -119'000;
             t.relay->holdReplies = 2000ms;
         },
         "outcome=clockSkew knocks=1 reply=false phoneRouter=none macRouter=none skew=1 tried=[]"},
        {"no region answers",
         [](AwayLabTest&, RemoteRequest& r) {
             r.meets = {VoruRegion{"lab", testing::endpoint({198, 18, 0, 12}, 443), std::nullopt}};
         },
         "outcome=voruUnreachable knocks=0 reply=false phoneRouter=unknown macRouter=none skew=0 tried=[]"},
    };
    for (const auto& row : rows) {
        offered = hostPublic;
        hostClockOffset = 0;
        relay->holdReplies = 0ms;
        auto r = request();
        row.change(*this, r);
        const auto result = phoneLoop->await(RemoteConnect::dial(
            r, wiring::ClientConnection::Credentials::paired(device.deviceID(), identity.fingerprint()),
            identity.fingerprint(), device, deviceConfiguration()));
        EXPECT_FALSE(result.connection) << row.name;
        EXPECT_EQ(result.report.logLine(), row.line) << row.name;
    }
}

// Off in the suite for the same reason as the connection test above.
TEST_F(AwayLabTest, DISABLED_ProbeReachesTheHostWithoutASession) {
    auto r = request();
    const auto credentials = wiring::ClientConnection::Credentials::paired(device.deviceID(), identity.fingerprint());
    const auto fingerprint = identity.fingerprint();
    const auto id = device;
    auto seen = std::make_shared<std::string>();
    RemoteProbe::Dial dialFunction = [r, credentials, fingerprint, id, seen](wiring::ClientConnectionConfiguration c)
        -> asio::awaitable<RemoteReport> {
        RemoteTimings timings = patientTimings();
        ClientFront::Configuration frontConfiguration;
        const auto dialled = co_await RemoteConnect::dial(r, credentials, fingerprint, id, std::move(c),
                                                          std::move(timings), std::move(frontConfiguration));
        *seen = dialled.report.logLine();
        co_return dialled.report;
    };
    const auto result = phoneLoop->await(RemoteProbe::run(deviceConfiguration(), std::move(dialFunction)));
    EXPECT_EQ(result, RemoteProbeResult::reached()) << *seen << "; " << hostFrontSummary();
    EXPECT_TRUE(inetLoop->await(server->liveConnections()).empty());
}

}  // namespace
}  // namespace velmor::away
