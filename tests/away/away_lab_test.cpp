// A device on one network dials a host on another from away, over real sockets in two network namespaces
// joined by a veth pair: a stand-in rendezvous service reflects and relays the knock, the host's front door
// admits the device and answers, and the device's front races the host's endpoints into a live session.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>

#include "kit/away/https_knock_poster.hpp"
#include "kit/away/remote_connect.hpp"
#include "kit/away/remote_probe.hpp"
#include "kit/hostsupport/dns_service_port_mapper.hpp"
#include "kit/hostsupport/host_identity_generator.hpp"
#include "kit/protocol/stun.hpp"
#include "kit/reach/host_reach_controller.hpp"
#include "kit/reach/https_client.hpp"
#include "kit/reach/reach_mapping.hpp"
#include "kit/reach/reach_reflector.hpp"
#include "kit/reach/udp_front.hpp"
#include "kit/support/blocking_pool.hpp"
#include "kit/support/log.hpp"
#include "kit/transport/pairing/pairing_token_store.hpp"
#include "kit/transport/trust/paired_device_store.hpp"
#include "kit/wiring/host_server.hpp"
#include "tests/away/away_test_support.hpp"
#include "tests/lab/nat_lab.hpp"
#include "tests/lab/network_namespace.hpp"
#include "tests/lab/phone_network.hpp"
#include "tests/reach/voru_test_support.hpp"
#include "tests/wiring/live_media.hpp"
#include "tests/support/wait_until.hpp"

namespace velmor::away {
namespace {

using velmor::testing::waitUntil;

using namespace std::chrono_literals;
using velmor::testing::NetworkNamespace;
using velmor::testing::PhoneNetwork;
using velmor::testing::VoruStandIn;
namespace wiring = transport::wiring;

using testing::hostPublic;
using testing::voruA;
using testing::voruB;

// The "away" category's log lines, from its making until `stop`.
class AwayLogLines {
  public:
    AwayLogLines() {
        support::captureLogLines([this](support::LogLevel, std::string_view category, std::string_view line) {
            if (category != "away") return;
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    ~AwayLogLines() { support::captureLogLines(nullptr); }
    std::vector<std::string> stop() {
        support::captureLogLines(nullptr);
        std::lock_guard lock(mutex_);
        return lines_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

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
    // What the host sends the service first: its knocks go where that came from, as they do to a
    // registration's keepalive source.
    static constexpr std::array<std::uint8_t, 2> keepalive{0x40, 1};
    std::atomic<int> knocks{0};
    std::atomic<bool> dropKnocks{false};
    std::atomic<std::chrono::milliseconds> holdReplies{std::chrono::milliseconds(0)};  // read on the relay's loop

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
        Reading& reading = isA ? readingA_ : readingB_;
        socket.async_receive_from(asio::buffer(reading.buffer), reading.from,
                                  [this, &socket, &reading, isA](std::error_code error, std::size_t n) {
            if (error) return;
            const std::span<const std::uint8_t> bytes(reading.buffer.data(), n);
            const auto& from = reading.from;
            const auto source = reachOf(from);
            if (n == protocol::Stun::requestLength && protocol::Stun::looksLikeStun(bytes)) {
                const auto answer = protocol::Stun::response(bytes.subspan(8, 12), source);
                socket.send_to(asio::buffer(answer), from);
            } else if (isA && n == keepalive.size() && std::equal(keepalive.begin(), keepalive.end(), bytes.begin())) {
                host_ = from;
            } else if (isA && host_ && from == *host_ && phone_) {
                auto copy = std::make_shared<std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
                auto timer = std::make_shared<asio::steady_timer>(a_.get_executor(), holdReplies.load());
                timer->async_wait([this, copy, timer, to = *phone_](std::error_code e) {
                    if (!e && a_.is_open()) a_.send_to(asio::buffer(*copy), to);
                });
            } else if (isA && n == protocol::KnockEnvelope::length) {
                ++knocks;
                phone_ = from;
                if (!dropKnocks && host_) a_.send_to(asio::buffer(bytes.data(), n), *host_);
            }
            receive(socket, isA);
        });
    }
    asio::ip::udp::socket a_;
    asio::ip::udp::socket b_;
    // Each socket reads into its own buffer: a read of one socket may complete while the other's
    // completion still waits to run, and a shared buffer then hands that one the wrong datagram.
    struct Reading {
        std::array<std::uint8_t, 2048> buffer{};
        asio::ip::udp::endpoint from;
    };
    Reading readingA_;
    Reading readingB_;
    std::optional<asio::ip::udp::endpoint> phone_;
    std::optional<asio::ip::udp::endpoint> host_;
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
    // The host's own loopback sockets (its QUIC listeners, lanes and video ports) take ports from the
    // kernel's ephemeral range, which holds the public port: once in a while one of them took it before the
    // front door, whose bind then failed ("Address already in use"). Reserved, the kernel never hands it out.
    static bool reservePublicPort(const NetworkNamespace& host) {
        return host.exec("sysctl -qw net.ipv4.ip_local_reserved_ports=" + std::to_string(hostPublic.port()));
    }

    // The networks: by default the phone and the host's public address on one link with the service.
    // Gives why not when they cannot be made here.
    virtual std::optional<std::string> makeNetworks() {
        auto p = NetworkNamespace::make("velmor-away-phone");
        auto i = NetworkNamespace::make("velmor-away-inet");
        if (!p || !i) {
            namespacesMissing = true;
            return "network namespaces cannot be made here (needs root)";
        }
        phone.emplace(std::move(*p));
        inet.emplace(std::move(*i));
        const bool linked = phone->ip("link set lo up") && inet->ip("link set lo up") &&
                            phone->ip("link add p0 type veth peer name p1 netns " + inet->name()) &&
                            phone->ip("addr add 198.18.0.5/24 dev p0") && phone->ip("link set p0 up") &&
                            inet->ip("addr add 198.18.0.2/24 dev p1") && inet->ip("addr add 198.18.0.10/24 dev p1") &&
                            inet->ip("addr add 198.18.0.11/24 dev p1") && inet->ip("link set p1 up");
        if (!linked) return "the lab's links cannot be made";
        if (!reservePublicPort(*inet)) return "the host's public port cannot be reserved";
        phoneLoop = std::make_unique<NamespaceLoop>(phone->name());
        inetLoop = std::make_unique<NamespaceLoop>(inet->name());
        hostLoop = inetLoop.get();
        return std::nullopt;
    }

    void SetUp() override {
        if (const auto why = makeNetworks()) {
            if (namespacesMissing) GTEST_SKIP() << *why;
            FAIL() << *why;
        }
        ASSERT_TRUE(phoneLoop->ok() && inetLoop->ok() && hostLoop->ok());

        inetLoop->run([&] {
            relay = std::make_unique<KnockRelay>(inetLoop->io);
            return 0;
        });
        // The host: its server with the front door's loopback listener, and the front door on the public port.
        hostLoop->run([&] {
            wiring::HostConnectionConfiguration connection(hostConfigurationFor(identity.fingerprint()));
            connection.videoLocalAddress = transport::IPAddress::loopback;
            wiring::HostServer::Configuration c("Away Host", connection);
            c.listener.localAddress = transport::IPAddress::loopback;
            reachKeys = reach::inMemoryReachKeyStore(hostLoop->io.get_executor());
            hostReach = reach::HostReachController::make(hostLoop->io.get_executor(), reachKeys);
            c.reach = hostReach;
            c.connection.session.reach = hostReach;
            server = wiring::HostServer::make(hostLoop->io.get_executor(), c, devices, tokens);
            return 0;
        });
        hostLoop->await(devices->add(transport::PairedDevice{device.deviceID(), "Phone", device.publicKey(),
                                                            std::chrono::system_clock::now()}));
        hostLoop->await(reachKeys->store(reachKey, device.deviceID()));
        hostLoop->await(server->listen(identity));
        const auto frontQUIC = hostLoop->await(server->startFrontListener());
        // As the reach controller classifies a relayed device: by its lane, with the address the lane relays.
        hostLoop->await(server->setFrontPeerKind([this](std::uint16_t port) -> asio::awaitable<wiring::FrontPeerKind> {
            lanePort = port;
            const auto peer = co_await front->innerPeer(port);
            if (peer.kind != reach::UDPFront::InnerPeer::Kind::device || !peer.source) {
                co_return wiring::FrontPeerKind::refused();
            }
            co_return wiring::FrontPeerKind::device(transport::IPAddress::fromBytes(peer.source->address().bytes()));
        }));
        hostLoop->run([&] {
            reach::UDPFront::Configuration f;
            f.port = hostPublic.port();
            f.quicPort = frontQUIC;
            f.bindsIPv6 = false;
            f.now = [this] {
                auto now = reach::ReachNow::current();
                now.wallMillis = static_cast<std::uint64_t>(static_cast<std::int64_t>(now.wallMillis) + hostClockOffset);
                return now;
            };
            front = reach::UDPFront::open(hostLoop->io.get_executor(), f);
            front->setDevices({{device.deviceID(), reachKey}});
            front->setVoruEndpoints({voruA, voruB});
            serveReplies();
            // The host speaks to the service first, as its keepalives do, so that a router in front of it
            // lets the relayed knocks in.
            front->send({KnockRelay::keepalive.begin(), KnockRelay::keepalive.end()}, voruA);
            return 0;
        });
        protocol::ReachInfo info;
        info.isOn = true;
        info.port = hostPublic.port();
        hostLoop->await(hostReach->setFront(front, info, nullptr));
    }

    // How the host's front door fills its knock replies; run on the host's loop once the door is open.
    virtual void serveReplies() {
        front->setReplyBuilder([this](protocol::KnockReply reply) {
            reply.routerKind = RouterKind::none;
            reply.candidates = {{protocol::KnockReply::Origin::reflected, offered}};
            return reply;
        });
    }

    void TearDown() override {
        if (!hostLoop || !inetLoop) return;
        if (hostReach) hostLoop->await(hostReach->setFront(nullptr, protocol::ReachInfo{}, nullptr));
        if (front) hostLoop->await(front->stop());
        if (server) hostLoop->await(server->stop());
        if (relay) inetLoop->run([&] {
            relay->close();
            return 0;
        });
        support::BlockingPool::shared().waitUntilIdle();
        phoneLoop->finish();
        inetLoop->finish();
        hostLoop->finish();
        // What ran on the loops goes before the loops themselves.
        front.reset();
        server.reset();
        hostReach.reset();
        reachKeys.reset();
        relay.reset();
    }

    // The device dials, asks for sound, and decodes the host's moving block and hears its tone.
    void picturesAndToneThroughTheFrontDoor() {
        using wiring::testing::LiveMedia;
        auto result = dial();
        ASSERT_TRUE(result.connection) << result.report.logLine() << "; " << hostFrontSummary();
        auto client = result.connection->connection;
        std::shared_ptr<wiring::HostConnection> host;
        ASSERT_TRUE(waitUntil([&] {
            host = hostLoop->await(server->connection(device.deviceID()));
            return host != nullptr;
        }));
        auto media = phoneLoop->run([&] { return wiring::testing::DecodedMedia::start(phoneLoop->io.get_executor(), *client); });
        phoneLoop->await(client->send(protocol::Message(protocol::SoundSettings{true, false, protocol::AudioCodecSet::opus})));
        ASSERT_TRUE(waitUntil([&] { return hostLoop->await(host->wantsSound()); })) << hostFrontSummary();
        hostLoop->await(host->setVideoPicture(LiveMedia::width, LiveMedia::height, 60));

        constexpr int frameCount = 40;
        const int sent = hostLoop->await(wiring::testing::sendMovingBlockAndTone(host, frameCount));
        ASSERT_TRUE(waitUntil([&] { return media->pictureCount() >= frameCount / 2 && media->soundPackets() >= frameCount / 2; },
                              20s))
            << media->pictureCount() << " pictures, " << media->soundPackets() << " sound packets; " << hostFrontSummary();
        EXPECT_GT(sent, frameCount / 2);
        EXPECT_EQ(media->decodeFailures(), 0);
        wiring::testing::expectMovingBlock(media->pictures());
        EXPECT_NEAR(wiring::testing::measuredPitch(media->heard()), LiveMedia::toneHz, 15.0);
        const auto shown = hostLoop->await(server->status()).connectedDevices;
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].address, phoneAddress);

        phoneLoop->await(client->disconnect());
        result.connection->front->stop();
    }

    std::string hostFrontSummary() {
        const auto counters = front->counters();
        std::string text = "host front received " + std::to_string(counters.received) + " in " +
                           std::to_string(counters.forwardedIn) + " out " + std::to_string(counters.forwardedOut) +
                           " failures " + std::to_string(counters.sendFailures) + " lanes " +
                           std::to_string(counters.openLanes) + " admitted " + std::to_string(counters.admitted);
        for (const auto& [name, n] : counters.front.entries()) text += " front." + std::string(name) + "=" + std::to_string(n);
        for (const auto& [name, n] : counters.knock.entries()) text += " knock." + std::string(name) + "=" + std::to_string(n);
        for (const auto& [name, n] : counters.move.entries()) text += " move." + std::string(name) + "=" + std::to_string(n);
        return text;
    }

    RemoteRequest request() {
        const auto addresses = phoneLoop->run([] { return RemoteConnect::phoneAddresses(); });
        return RemoteRequest(reachKey, ClientReachInfo{}, {VoruRegion{"lab", voruA, voruB}}, addresses);
    }

    // The first QUIC handshake of a process under the sanitizers on a loaded machine can take longer
    // than the default 2 s given to a reply's targets. A STUN answer from the service can come back after
    // the default 1 s there too: a socket whose answer from address A is missed has no endpoint in the
    // knock, so the host admits only the other one and drops that socket's handshake as from an unknown
    // source. A wait for an answer ends when it comes, so the longer one costs nothing when the service
    // answers.
    static RemoteTimings patientTimings() {
        RemoteTimings timings;
        timings.relayAfterReply = 8s;
        timings.stunWait = 5s;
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
    std::unique_ptr<NamespaceLoop> inetLoop;  // the service
    NamespaceLoop* hostLoop = nullptr;        // the host: on the same link as the service, or behind a router
    bool namespacesMissing = false;
    transport::quic::HostIdentity identity = hostsupport::HostIdentityGenerator::make("Away Host");
    transport::ClientIdentity device;
    protocol::ReachKey reachKey = protocol::ReachKey::random();
    std::shared_ptr<transport::InMemoryPairedDeviceStore> devices = std::make_shared<transport::InMemoryPairedDeviceStore>();
    std::shared_ptr<transport::PairingTokenStore> tokens = std::make_shared<transport::PairingTokenStore>();
    std::shared_ptr<wiring::HostServer> server;
    std::shared_ptr<reach::UDPFront> front;
    std::shared_ptr<reach::BlobReachKeyStore> reachKeys;
    std::shared_ptr<reach::HostReachController> hostReach;
    std::unique_ptr<KnockRelay> relay;
    std::atomic<std::int64_t> hostClockOffset{0};  // host's wall clock minus the real one
    std::atomic<std::uint16_t> lanePort{0};         // the loopback port of the last QUIC lane the host took
    transport::IPAddress phoneAddress = *transport::IPAddress::parse("198.18.0.5");  // as the host sees it
    ReachEndpoint offered = hostPublic;           // what the host's reply names
};

TEST_F(AwayLabTest, ADeviceAwayConnectsThroughThePunchedPathWithOneLogLine) {
    AwayLogLines away;
    const auto started = std::chrono::steady_clock::now();
    auto result = dial();
    const auto lines = away.stop();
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
    // The device's session is up before the host has listed it.
    EXPECT_TRUE(waitUntil([&] { return hostLoop->await(server->connection(device.deviceID())) != nullptr; }));
    // The host admitted and shows the device by its own address, not by the front door's loopback lane.
    const auto shown = hostLoop->await(server->status()).connectedDevices;
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].address, phoneAddress);
    EXPECT_TRUE(shown[0].throughFront);

    phoneLoop->await(result.connection->connection->disconnect());
    result.connection->front->stop();
}

TEST_F(AwayLabTest, ADeviceAwayDecodesThePictureAndHearsTheToneThroughTheFrontDoor) {
    picturesAndToneThroughTheFrontDoor();
}

// The host at home behind a port-preserving router that lets in only answers: the phone reaches it through
// the hole the host's punches made.
class AwayNatLabTest : public AwayLabTest {
public:
    std::optional<std::string> makeNetworks() override {
        std::string why;
        lab = velmor::testing::NatLab::make({}, why);
        if (!lab) {
            namespacesMissing = why.find("namespaces") != std::string::npos;
            return why;
        }
        auto p = NetworkNamespace::make("velmor-away-phone");
        if (!p) return "the phone's namespace cannot be made";
        phone.emplace(std::move(*p));
        const auto& outside = lab->inet;
        const bool linked = phone->ip("link set lo up") &&
                            phone->ip("link add p0 type veth peer name p1 netns " + outside.name()) &&
                            phone->ip("addr add 198.18.0.5/24 dev p0") && phone->ip("link set p0 up") &&
                            outside.ip("link set p1 master br0") && outside.ip("link set p1 up");
        if (!linked) return "the phone's link cannot be made";
        phoneLoop = std::make_unique<NamespaceLoop>(phone->name());
        inetLoop = std::make_unique<NamespaceLoop>(outside.name());
        homeLoop = std::make_unique<NamespaceLoop>(lab->home.name());
        hostLoop = homeLoop.get();
        return std::nullopt;
    }
    void TearDown() override {
        AwayLabTest::TearDown();
        homeLoop.reset();
    }

    std::unique_ptr<velmor::testing::NatLab> lab;
    std::unique_ptr<NamespaceLoop> homeLoop;
};

TEST_F(AwayNatLabTest, ADeviceAwayDecodesThePictureAndHearsTheToneOfAHostBehindItsRouter) {
    picturesAndToneThroughTheFrontDoor();
}

// The phone away behind a router of its own that lets in only answers; the host on the service's link with
// a public address of its own, so that a move from an address it has never seen can reach it.
class AwayMovingLabTest : public AwayLabTest {
public:
    std::optional<std::string> makeNetworks() override {
        auto i = NetworkNamespace::make("velmor-away-inet");
        if (!i) {
            namespacesMissing = true;
            return "network namespaces cannot be made here (needs root)";
        }
        inet.emplace(std::move(*i));
        const bool linked = inet->ip("link set lo up") && inet->ip("link add br0 type bridge") &&
                            inet->ip("link set br0 up") && inet->ip("addr add 198.18.0.2/24 dev br0") &&
                            inet->ip("addr add 198.18.0.10/24 dev br0") && inet->ip("addr add 198.18.0.11/24 dev br0");
        if (!linked) return "the lab's links cannot be made";
        std::string why;
        phoneNetwork = PhoneNetwork::make(*inet, false, why);
        if (!phoneNetwork) return why;
        phoneAddress = *transport::IPAddress::parse(PhoneNetwork::routerWAN);
        phoneLoop = std::make_unique<NamespaceLoop>(phoneNetwork->phone.name());
        inetLoop = std::make_unique<NamespaceLoop>(inet->name());
        hostLoop = inetLoop.get();
        return std::nullopt;
    }

    // The public endpoint the host's QUIC lane of the session relays to.
    std::optional<ReachEndpoint> laneSource(std::uint16_t port) {
        return hostLoop->await(front->innerPeer(port)).source;
    }

    // What each end's video made of it, for a failure's message.
    std::string videoSummary(const std::shared_ptr<wiring::HostConnection>& host,
                             const std::shared_ptr<wiring::ClientConnection>& client) {
        std::string text;
        if (const auto v = hostLoop->await(host->videoStats())) {
            text += "; host sent " + std::to_string(v->sender.framesAccepted) + " frames in " +
                    std::to_string(v->socket.datagramsSent) + " datagrams (" + std::to_string(v->socket.datagramsNotSent) +
                    " not sent)";
        }
        const auto c = phoneLoop->await(client->linkStats());
        return text + "; device accepted " + std::to_string(c.receiver.datagramsAccepted) + " datagrams, delivered " +
               std::to_string(c.delivery.delivered) + " frames, dropped " + std::to_string(c.delivery.dropped) +
               (c.videoFailure ? ", video failed" : "");
    }
    static std::string shown(const std::optional<ReachEndpoint>& endpoint) {
        if (!endpoint) return "nothing";
        std::string text;
        for (const auto byte : endpoint->address().bytes()) text += (text.empty() ? "" : ".") + std::to_string(byte);
        return text + ":" + std::to_string(endpoint->port());
    }

    std::unique_ptr<PhoneNetwork> phoneNetwork;
};

TEST_F(AwayMovingLabTest, TheSessionFollowsThePhoneToANewAddressAfterAMoveChallenge) {
    using wiring::testing::LiveMedia;
    auto result = dial();
    ASSERT_TRUE(result.connection) << result.report.logLine() << "; " << hostFrontSummary();
    auto client = result.connection->connection;
    auto phoneFront = result.connection->front;
    std::shared_ptr<wiring::HostConnection> host;
    ASSERT_TRUE(waitUntil([&] {
        host = hostLoop->await(server->connection(device.deviceID()));
        return host != nullptr;
    }));
    auto media = phoneLoop->run([&] { return wiring::testing::DecodedMedia::start(phoneLoop->io.get_executor(), *client); });
    phoneLoop->await(client->send(protocol::Message(protocol::SoundSettings{true, false, protocol::AudioCodecSet::opus})));
    ASSERT_TRUE(waitUntil([&] { return hostLoop->await(host->wantsSound()); })) << hostFrontSummary();
    hostLoop->await(host->setVideoPicture(LiveMedia::width, LiveMedia::height, 60));

    constexpr int frameCount = 40;
    (void)hostLoop->await(wiring::testing::sendMovingBlockAndTone(host, frameCount));
    ASSERT_TRUE(waitUntil([&] { return media->pictureCount() >= frameCount / 2 && media->soundPackets() >= frameCount / 2; },
                          20s))
        << media->pictureCount() << " pictures, " << media->soundPackets() << " sound packets; " << hostFrontSummary();
    const auto lane = lanePort.load();
    ASSERT_NE(lane, 0);
    const auto before = laneSource(lane);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->address(), testing::address({198, 18, 0, 3}));
    const auto picturesBefore = media->pictureCount();
    const auto soundBefore = media->soundPackets();
    const auto heardBefore = media->heard().size();

    ASSERT_TRUE(phoneNetwork->changeAddress());
    // As the phone's app does when its network changes; silent channels would also move at the next tick.
    phoneFront->networkChanged();
    // The host has never seen the new address: its move gate answers the first move with a challenge, and
    // only the move carrying the challenge's cookie repoints the lane.
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto now = laneSource(lane);
            return now && now->address() == testing::address({198, 18, 0, 4});
        },
        20s))
        << "the host's lane stayed at " << shown(laneSource(lane)) << "; "
        << hostFrontSummary();

    // The picture carries on where it stopped.
    const int sent = hostLoop->await(wiring::testing::sendMovingBlockAndTone(host, frameCount, frameCount));
    EXPECT_GT(sent, frameCount / 2);
    ASSERT_TRUE(waitUntil(
        [&] {
            return media->pictureCount() >= picturesBefore + frameCount / 2 &&
                   media->soundPackets() >= soundBefore + frameCount / 2;
        },
        20s))
        << media->pictureCount() - picturesBefore << " pictures and " << media->soundPackets() - soundBefore
        << " sound packets after the move; " << hostFrontSummary() << videoSummary(host, client);
    EXPECT_EQ(media->decodeFailures(), 0);
    wiring::testing::expectMovingBlock(media->pictures());
    const auto heard = media->heard();
    EXPECT_NEAR(wiring::testing::measuredPitch(std::vector<float>(heard.begin() + static_cast<std::ptrdiff_t>(heardBefore),
                                                                  heard.end())),
                LiveMedia::toneHz, 15.0);

    phoneLoop->await(client->disconnect());
    phoneFront->stop();
}

// Continuous-clock waits that the test can end early: a lease renewal that waits half the lease must not
// hold the host's loop when the test ends.
class EndableSleeps : public std::enable_shared_from_this<EndableSleeps> {
public:
    support::Sleep sleep() {
        return [self = shared_from_this()](std::chrono::nanoseconds duration) -> asio::awaitable<void> {
            auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, duration);
            {
                std::lock_guard lock(self->mutex_);
                if (self->ended_) throw std::system_error(asio::error::operation_aborted);
                self->timers_.push_back(timer);
            }
            co_await timer->async_wait(asio::use_awaitable);
        };
    }
    // Every wait running or to come ends at once with operation_aborted.
    void end() {
        std::lock_guard lock(mutex_);
        ended_ = true;
        for (const auto& weak : timers_) {
            if (auto timer = weak.lock()) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
        }
    }

private:
    std::mutex mutex_;
    bool ended_ = false;
    std::vector<std::weak_ptr<asio::steady_timer>> timers_;
};

struct NoRouter final : reach::PortMapping {
    asio::awaitable<std::optional<Mapped>> map(std::uint16_t, std::uint32_t) override { co_return std::nullopt; }
    asio::awaitable<void> release(std::uint64_t) override { co_return; }
};

// Two networks with a router each: the host at home behind the NAT lab's router (port-preserving or
// symmetric, with or without miniupnpd), the phone away behind a port-preserving router of its own. The
// host answers knocks as the reach controller does: its reply names what it reflected off the service
// and, once a device that has only IPv4 was admitted, the mapping its router grants.
struct TwoNatCase {
    const char* label;
    bool homeSymmetric = false;
    bool homeRouterMaps = false;  // miniupnpd runs in the home router
    bool serviceDropsKnocks = false;
    std::int64_t hostClockOffset = 0;           // ms
    std::chrono::milliseconds heldReplies{0};   // by the service
    std::optional<std::chrono::milliseconds> httpsDateOffset{};  // knocks also go over HTTPS; the service's "Date"
    bool noRegionAnswers = false;
    bool probe = false;
    std::vector<std::string> lines{};  // the log line of each dial, in order; "reached" for the probe
};

void PrintTo(const TwoNatCase& c, std::ostream* out) { *out << c.label; }

class AwayTwoNatLabTest : public AwayLabTest, public ::testing::WithParamInterface<TwoNatCase> {
public:
    std::optional<std::string> makeNetworks() override {
        std::string why;
        lab = velmor::testing::NatLab::make({.symmetric = GetParam().homeSymmetric, .withRouter = GetParam().homeRouterMaps},
                                            why);
        if (!lab) {
            namespacesMissing = why.find("namespaces") != std::string::npos;
            return why;
        }
        phoneNetwork = PhoneNetwork::make(lab->inet, false, why);
        if (!phoneNetwork) return why;
        if (!reservePublicPort(lab->home)) return "the host's public port cannot be reserved";
        if (GetParam().homeRouterMaps && !lab->waitForRouter()) return "miniupnpd does not forward";
        // Posts over HTTPS leave from the phone's network. The request threads are the process's own, born
        // wherever the pool was first used (an earlier case's phone network, whose links are gone): they
        // are moved into this case's.
        if (!phoneNetwork->phone.moveThreads(reach::HTTPSClient::pool().executor(), reach::HTTPSClient::poolThreads)) {
            return "the HTTPS request threads cannot enter the phone's network";
        }
        phoneAddress = *transport::IPAddress::parse(PhoneNetwork::routerWAN);
        phoneLoop = std::make_unique<NamespaceLoop>(phoneNetwork->phone.name());
        inetLoop = std::make_unique<NamespaceLoop>(lab->inet.name());
        homeLoop = std::make_unique<NamespaceLoop>(lab->home.name());
        hostLoop = homeLoop.get();
        return std::nullopt;
    }

    void serveReplies() override {
        const auto executor = hostLoop->io.get_executor();
        replies = std::make_shared<reach::ReachReplyState>();
        front->setReplyBuilder([replies = replies](protocol::KnockReply reply) { return replies->fill(reply); });
        // Made on the host's loop: the router protocol's thread is born in the home network. UPnP finds the
        // router from that thread; NAT-PMP reads the gateway from the process's /proc/net, which is the test
        // program's own network, not the home's. Without miniupnpd nobody answers, which the host hears as
        // no mapping; asking a silent router here would only keep the test waiting for the protocols' own
        // retries when it ends.
        if (GetParam().homeRouterMaps) {
            mapper = std::make_shared<hostsupport::DNSServicePortMapper>(
                std::vector{hostsupport::makeUpnpProtocol()}, 6s,
                &support::ContinuousClock::now, sleeps->sleep());
        } else {
            mapper = std::make_shared<NoRouter>();
        }
        reach::ReachMapping::Timing timing;
        timing.sleep = sleeps->sleep();
        mapping = reach::ReachMapping::make(executor, mapper, front->port(), replies, timing);
        front->onAdmitted([weak = std::weak_ptr<reach::ReachMapping>(mapping), executor](const transport::DeviceID&,
                                                                                        bool ipv4Only) {
            if (const auto m = weak.lock(); m && ipv4Only) asio::co_spawn(executor, m->demand(), asio::detached);
        });
        reflector = reach::ReachReflector::forFront(front);
    }

    void SetUp() override {
        AwayLabTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        const auto reflected = hostLoop->await(
            reflector->reflect(voruA, voruB, testing::endpoint({10, 77, 0, 2}, hostPublic.port())));
        ASSERT_TRUE(reflected.mapped) << "the host's address was not reflected";
        replies->update([&](reach::ReachReplyState::Fields& fields) {
            fields.reflected = reach::ReachReplyState::ReflectedState{reflected.mapped, reflected.kind};
        });
    }

    void TearDown() override {
        if (mapping) hostLoop->await(mapping->turnOff());
        sleeps->end();
        AwayLabTest::TearDown();
        reach::HTTPSClient::pool().waitUntilIdle();
        standIn.reset();
        mapping.reset();
        reflector.reset();
        mapper.reset();
        homeLoop.reset();
    }

    // miniupnpd on Linux adds only the inbound redirection of a granted port. A router that forwards a
    // port also sends what the host sends from it out through that same public port, as home routers do:
    // without that, the host's punches towards the phone take the flow's tuple under a random public port,
    // and the phone's datagrams to the forwarded port clash with it and are dropped.
    bool forwardBothWays() const {
        const auto rules = lab->folder / "forwarded.nft";
        std::ofstream(rules) << "insert rule ip nat postrouting ip saddr " << velmor::testing::NatLab::hostAddress
                             << " udp sport " << hostPublic.port() << " oifname \"wan\" snat to "
                             << velmor::testing::NatLab::routerWAN << ":" << hostPublic.port() << "\n";
        return lab->router.exec("nft -f " + rules.string());
    }

    // The service's HTTPS side, where a phone posts its knocks; its UDP side is not used.
    std::shared_ptr<KnockPoster> httpsPoster(std::chrono::milliseconds dateOffset) {
        auto options = reach::testing::standInOptions();
        options.addressA = "198.18.0.10";
        options.addressB = "198.18.0.11";
        options.httpsPort = 443;
        options.folder = lab->folder / "standin";
        standIn = lab->inet.inside([&] { return std::make_unique<VoruStandIn>(options); });
        standIn->skewDate(dateOffset);
        reach::HTTPSClient::Options transport;
        transport.caFile = standIn->caFile();
        transport.connectTo = standIn->curlConnectTo();
        transport.useProxyEnvironment = false;
        return std::make_shared<HTTPSKnockPoster>(
            [](const std::string& label) { return HTTPSKnockPoster::knockURL(label, reach::testing::standInSettings()); },
            transport);
    }

    std::unique_ptr<velmor::testing::NatLab> lab;
    std::unique_ptr<PhoneNetwork> phoneNetwork;
    std::unique_ptr<NamespaceLoop> homeLoop;
    std::unique_ptr<VoruStandIn> standIn;
    std::shared_ptr<reach::ReachReplyState> replies;
    std::shared_ptr<EndableSleeps> sleeps = std::make_shared<EndableSleeps>();
    std::shared_ptr<reach::PortMapping> mapper;
    std::shared_ptr<reach::ReachMapping> mapping;
    std::shared_ptr<reach::ReachReflector> reflector;
};

TEST_P(AwayTwoNatLabTest, OneLogLinePerDial) {
    const auto& row = GetParam();
    AwayLogLines away;
    relay->dropKnocks = row.serviceDropsKnocks;
    relay->holdReplies = row.heldReplies;
    hostClockOffset = row.hostClockOffset;
    auto r = request();
    if (row.noRegionAnswers) r.meets = {VoruRegion{"lab", testing::endpoint({198, 18, 0, 12}, 443), std::nullopt}};
    if (row.httpsDateOffset) r.poster = httpsPoster(*row.httpsDateOffset);
    RemoteTimings timings = patientTimings();
    // A reply held 3 s must still find the dial waiting.
    timings.relayWithoutReply = 6s;
    // Where no service answers, every STUN wait runs out: the usual one keeps that row short.
    if (row.noRegionAnswers) timings.stunWait = RemoteTimings{}.stunWait;
    const auto credentials = wiring::ClientConnection::Credentials::paired(device.deviceID(), identity.fingerprint());

    std::vector<std::string> seen;
    for (std::size_t i = 0; i < row.lines.size(); ++i) {
        if (i > 0 && row.homeRouterMaps) {
            // The first dial's knock made the host ask its router for the mapping.
            ASSERT_TRUE(waitUntil([&] { return hostLoop->await(mapping->state()).isMapped(); }, 30s))
                << "the home router granted no mapping";
            ASSERT_TRUE(forwardBothWays());
        }
        if (row.probe) {
            RemoteProbe::Dial dialFunction = [=, id = device, fingerprint = identity.fingerprint()](
                                                 wiring::ClientConnectionConfiguration c) -> asio::awaitable<RemoteReport> {
                co_return (co_await RemoteConnect::dial(r, credentials, fingerprint, id, std::move(c), timings)).report;
            };
            const auto result = phoneLoop->await(RemoteProbe::run(deviceConfiguration(), std::move(dialFunction)));
            seen.push_back(result == RemoteProbeResult::reached() ? "reached" : "failed");
            // The gate stopped the connection before its session began: the host never had one.
            EXPECT_TRUE(hostLoop->await(server->liveConnections()).empty());
            continue;
        }
        auto result = phoneLoop->await(RemoteConnect::dial(r, credentials, identity.fingerprint(), device,
                                                           deviceConfiguration(), timings));
        seen.push_back(result.report.logLine());
        if (result.connection) {
            EXPECT_EQ(result.connection->established.deviceID, device.deviceID());
            phoneLoop->await(result.connection->connection->disconnect());
            result.connection->front->stop();
        }
    }
    const auto lines = away.stop();
    EXPECT_EQ(seen, row.lines) << hostFrontSummary();
    EXPECT_EQ(lines.size(), row.lines.size());
    for (std::size_t i = 0; i < lines.size() && i < seen.size() && !row.probe; ++i) {
        EXPECT_EQ(lines[i], "away dial: " + seen[i]);
    }
}

const TwoNatCase twoNatCases[] = {
    {.label = "BothRoutersPortPreserving",
     .lines = {"outcome=connected(punched) knocks=1 reply=true phoneRouter=endpointIndependent "
               "macRouter=endpointIndependent skew=0 tried=[punched=ok]"}},
    {.label = "HomeSymmetricWithItsRoutersMapping",
     .homeSymmetric = true,
     .homeRouterMaps = true,
     .lines = {"outcome=blocked knocks=1 reply=true phoneRouter=endpointIndependent macRouter=symmetric skew=0 "
               "tried=[punched=no]",
               "outcome=connected(routerMapping) knocks=1 reply=true phoneRouter=endpointIndependent "
               "macRouter=symmetric skew=0 tried=[routerMapping=ok,punched=no]"}},
    {.label = "HomeSymmetricWithoutMapping",
     .homeSymmetric = true,
     .lines = {"outcome=blocked knocks=1 reply=true phoneRouter=endpointIndependent macRouter=symmetric skew=0 "
               "tried=[punched=no]"}},
    {.label = "ServiceDropsKnocks",
     .serviceDropsKnocks = true,
     .lines = {"outcome=noReply knocks=1 reply=false phoneRouter=endpointIndependent macRouter=none skew=0 tried=[]"}},
    // Within the host's knock window, but its reply arrives more than 120 s off the phone's clock.
    {.label = "HostClock118sBehindRepliesHeld3s",
     .hostClockOffset = -118'000,
     .heldReplies = 3000ms,
     .lines = {"outcome=clockSkew knocks=1 reply=false phoneRouter=endpointIndependent macRouter=none skew=1 tried=[]"}},
    // The host's knock gate refuses a knock 3 minutes off and answers nothing; the service's clock agrees
    // with the host's, and its HTTPS answer tells the phone.
    {.label = "PhoneClock3MinutesOffTheWorld",
     .hostClockOffset = -180'000,
     .httpsDateOffset = -180'000ms,
     .lines = {"outcome=clockSkew knocks=2 reply=false phoneRouter=endpointIndependent macRouter=none skew=0 tried=[]"}},
    {.label = "NoRegionAnswers",
     .noRegionAnswers = true,
     .lines = {"outcome=voruUnreachable knocks=0 reply=false phoneRouter=unknown macRouter=none skew=0 tried=[]"}},
    {.label = "ProbeReachesTheHost", .probe = true, .lines = {"reached"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, AwayTwoNatLabTest, ::testing::ValuesIn(twoNatCases),
                         [](const ::testing::TestParamInfo<TwoNatCase>& info) { return std::string(info.param.label); });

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
        // Within the host's knock window (3 s to spare for the knock's way there), but its reply arrives
        // more than 120 s off the device's clock; the dial waits for it (see the timings below).
        {"host clock 117 s behind, replies held 4 s",
         [](AwayLabTest& t, RemoteRequest&) {
             t.hostClockOffset = -117'000;
             t.relay->holdReplies = 4000ms;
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
        // A held reply must still find the dial waiting on a loaded machine: the wait for a reply is not
        // what these rows check.
        RemoteTimings timings;
        timings.relayWithoutReply = 8s;
        const auto result = phoneLoop->await(RemoteConnect::dial(
            r, wiring::ClientConnection::Credentials::paired(device.deviceID(), identity.fingerprint()),
            identity.fingerprint(), device, deviceConfiguration(), timings));
        EXPECT_FALSE(result.connection) << row.name;
        EXPECT_EQ(result.report.logLine(), row.line) << row.name;
    }
}

TEST_F(AwayLabTest, ProbeReachesTheHostWithoutASession) {
    auto r = request();
    const auto credentials = wiring::ClientConnection::Credentials::paired(device.deviceID(), identity.fingerprint());
    const auto fingerprint = identity.fingerprint();
    const auto id = device;
    auto seen = std::make_shared<std::string>();
    RemoteProbe::Dial dialFunction = [r, credentials, fingerprint, id, seen](wiring::ClientConnectionConfiguration c)
        -> asio::awaitable<RemoteReport> {
        RemoteTimings timings = patientTimings();
        // The gate cancels the dial once the connection reaches it: a longer attempt costs nothing when
        // it works, and holds on a loaded machine where a lost first handshake flight is sent again late.
        timings.relayAfterReply = 20s;
        ClientFront::Configuration frontConfiguration;
        const auto dialled = co_await RemoteConnect::dial(r, credentials, fingerprint, id, std::move(c),
                                                          std::move(timings), std::move(frontConfiguration));
        *seen = dialled.report.logLine();
        co_return dialled.report;
    };
    const auto result = phoneLoop->await(RemoteProbe::run(deviceConfiguration(), std::move(dialFunction)));
    EXPECT_EQ(result, RemoteProbeResult::reached()) << *seen << "; " << hostFrontSummary();
    EXPECT_TRUE(hostLoop->await(server->liveConnections()).empty());
}

}  // namespace
}  // namespace velmor::away
