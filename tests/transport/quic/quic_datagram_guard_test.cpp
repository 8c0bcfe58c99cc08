// What a single datagram can do to the host: other QUIC versions, a missing or wrong application
// protocol, datagrams aimed at a closing connection, and handshakes whose address is not proven.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <asio/ip/udp.hpp>

#include "kit/transport/quic/quic_connector.hpp"
#include "kit/transport/quic/quic_datagram_gate.hpp"
#include "kit/transport/quic/quic_listener.hpp"
#include "tests/transport/quic/quic_harness.hpp"
#include "tests/transport/quic/quic_memory_link.hpp"

namespace velmor::transport::quic {
namespace {

using namespace testing;
using asio::ip::udp;

std::vector<std::uint8_t> fixture(const char* name) {
    std::ifstream in(std::string(VELMOR_QUIC_TEST_DATA) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> withVersion(std::vector<std::uint8_t> datagram, std::uint32_t version) {
    datagram[1] = static_cast<std::uint8_t>(version >> 24);
    datagram[2] = static_cast<std::uint8_t>(version >> 16);
    datagram[3] = static_cast<std::uint8_t>(version >> 8);
    datagram[4] = static_cast<std::uint8_t>(version);
    return datagram;
}

// The versions a Version Negotiation packet offers; nothing when it is not one.
std::optional<std::vector<std::uint32_t>> offeredVersions(const std::vector<std::uint8_t>& d) {
    const auto h = readQuicHeader(d, 0);
    if (!h || !h->longHeader || h->version != 0) return std::nullopt;
    std::size_t at = 5 + 1 + h->dcid.size() + 1 + h->scid.size();
    std::vector<std::uint32_t> versions;
    for (; at + 4 <= d.size(); at += 4) {
        versions.push_back((std::uint32_t{d[at]} << 24) | (std::uint32_t{d[at + 1]} << 16) |
                           (std::uint32_t{d[at + 2]} << 8) | d[at + 3]);
    }
    return versions;
}

struct Host {
    asio::io_context io;
    std::shared_ptr<QUICListener> listener;
    udp::socket raw{io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)};

    explicit Host(QUICListener::Configuration c = {}) {
        listener = run(io, QUICListener::start(hostIdentity(), std::move(c)));
        raw.non_blocking(true);
    }
    ~Host() {
        run(io, listener->stop());
        drain(io);
    }
    udp::endpoint address() const { return udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), listener->port()); }

    void sendRaw(const std::vector<std::uint8_t>& d) { raw.send_to(asio::buffer(d), address()); }
    std::optional<std::vector<std::uint8_t>> pendingReply() {
        std::vector<std::uint8_t> buf(2048);
        udp::endpoint from;
        std::error_code ec;
        const auto n = raw.receive_from(asio::buffer(buf), from, 0, ec);
        if (ec) return std::nullopt;
        buf.resize(n);
        return buf;
    }
    std::optional<std::vector<std::uint8_t>> awaitReply() {
        std::optional<std::vector<std::uint8_t>> reply;
        pump(io, [&] { return (reply = pendingReply()).has_value(); }, std::chrono::seconds(5));
        return reply;
    }
    // A genuine device dials and reaches a ready transport.
    bool deviceConnects() {
        try {
            auto t = run(io, QUICConnector::connect(address(), hostIdentity().fingerprint()));
            run(io, t->close(TransportCloseReason::normal));
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }
};

// A long-header datagram of `size` bytes with the given version and connection ID lengths.
std::vector<std::uint8_t> longHeader(std::uint32_t version, std::size_t dcidLength, std::size_t scidLength,
                                     std::size_t size = kQuicMinInitialSize) {
    std::vector<std::uint8_t> d{0xc0};
    for (int shift = 24; shift >= 0; shift -= 8) d.push_back(static_cast<std::uint8_t>(version >> shift));
    d.push_back(static_cast<std::uint8_t>(dcidLength));
    d.insert(d.end(), dcidLength, 0xd1);
    d.push_back(static_cast<std::uint8_t>(scidLength));
    d.insert(d.end(), scidLength, 0x5c);
    d.resize(std::max(size, d.size()), 0);
    return d;
}

TEST(QUICVersionGuard, OtherVersionsAreAnsweredWithVersionOneAndTheHostKeepsServing) {
    const auto draft29 = fixture("initial-draft-29.bin");
    ASSERT_EQ(draft29.size(), 1200u);
    std::vector<std::vector<std::uint8_t>> initials;
    for (const std::uint32_t version : {0xff00001du, 0xff000020u, 0x00000002u, 0x709a50c4u, 0x1a2a3a4au}) {
        initials.push_back(withVersion(draft29, version));
    }
    // Connection IDs longer than version 1 allows.
    initials.push_back(longHeader(0x1a2a3a4a, 21, 20));
    initials.push_back(longHeader(0x1a2a3a4a, 255, 254));
    Host host;
    for (const auto& sent : initials) {
        SCOPED_TRACE(&sent - initials.data());
        host.sendRaw(sent);
        const auto reply = host.awaitReply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(offeredVersions(*reply), std::vector<std::uint32_t>{kQuicVersion1});
        // The reply swaps the client's connection IDs.
        const auto asked = readQuicHeader(sent, 0);
        const auto answered = readQuicHeader(*reply, 0);
        EXPECT_TRUE(std::equal(asked->scid.begin(), asked->scid.end(), answered->dcid.begin(), answered->dcid.end()));
        EXPECT_TRUE(std::equal(asked->dcid.begin(), asked->dcid.end(), answered->scid.begin(), answered->scid.end()));
        EXPECT_TRUE(host.deviceConnects());
    }
}

TEST(QUICVersionGuard, VersionNegotiationAndShortDatagramsOfOtherVersionsGetNoAnswer) {
    const auto draft29 = fixture("initial-draft-29.bin");
    Host host;
    // Version 0 is a Version Negotiation packet itself; a draft Initial below 1,200 bytes cannot be one.
    host.sendRaw(withVersion(draft29, 0));
    host.sendRaw(std::vector<std::uint8_t>(draft29.begin(), draft29.begin() + 1199));
    // The host reads its socket in order: once a device dialled after them is served, any answer to the
    // two would be here already.
    EXPECT_TRUE(host.deviceConnects());
    EXPECT_FALSE(host.pendingReply());
}

struct ConnectionIdCase {
    const char* name;
    std::uint32_t version;
    std::size_t dcidLength, scidLength;
    std::optional<QuicVersionVerdict> verdict;  // none: the header is not read at all
    friend void PrintTo(const ConnectionIdCase& c, std::ostream* os) { *os << c.name; }
};

class QUICConnectionIdLength : public ::testing::TestWithParam<ConnectionIdCase> {};

TEST_P(QUICConnectionIdLength, OtherVersionsMayUseLongerIdsThanVersionOne) {
    const auto& c = GetParam();
    const auto d = longHeader(c.version, c.dcidLength, c.scidLength);
    const auto h = readQuicHeader(d, 0);
    ASSERT_EQ(h.has_value(), c.verdict.has_value());
    if (!h) return;
    EXPECT_EQ(checkVersion(*h, d.size()), *c.verdict);
    if (c.verdict != QuicVersionVerdict::negotiateVersion) return;
    const auto vn = versionNegotiationFor(*h, 0x2a);
    const auto answered = readQuicHeader(vn, 0);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->dcid.size(), c.scidLength);
    EXPECT_EQ(answered->scid.size(), c.dcidLength);
    EXPECT_EQ(offeredVersions(vn), std::vector<std::uint32_t>{kQuicVersion1});
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, QUICConnectionIdLength,
    ::testing::Values(ConnectionIdCase{"VersionOneAtTwenty", kQuicVersion1, 20, 20, QuicVersionVerdict::proceed},
           ConnectionIdCase{"VersionOneAtTwentyOne", kQuicVersion1, 21, 8, std::nullopt},
           ConnectionIdCase{"OtherVersionAtTwentyOne", 0x1a2a3a4a, 21, 8, QuicVersionVerdict::negotiateVersion},
           ConnectionIdCase{"OtherVersionAtTheMost", 0x1a2a3a4a, 255, 255, QuicVersionVerdict::negotiateVersion},
           ConnectionIdCase{"VersionNegotiationWithLongIds", 0, 40, 40, QuicVersionVerdict::drop}),
    [](const ::testing::TestParamInfo<ConnectionIdCase>& info) { return std::string(info.param.name); });

// ---- over the in-memory link

using Peer = LinkPeer;

QuicEngineParameters serverParameters() { return QUICSettings::server(); }

const udp::endpoint deviceAddress(asio::ip::make_address("198.51.100.7"), 50000);

TEST(QUICApplicationProtocol, NoneOrAnotherIsRefusedWithinOneRoundTrip) {
    for (const char* alpn : {"", "other/1"}) {
        SCOPED_TRACE(alpn);
        MemoryLink link(serverParameters(), hostIdentity().makeTLSIdentity());
        auto device = std::make_shared<Peer>();
        auto params = QUICSettings::client();
        params.alpn = alpn;
        auto c = link.dial(deviceAddress, params, device);
        // No time passes: the refusal is the answer to the first flight, not a time-out.
        link.flush();
        ASSERT_TRUE(device->ended);
        EXPECT_FALSE(device->handshake);
        EXPECT_EQ(c->peerCloseCode(), std::optional<std::uint64_t>(0x178));
        ASSERT_EQ(link.acceptedPeers.size(), 1u);
        EXPECT_FALSE(link.acceptedPeers[0]->handshake);
    }
}

TEST(QUICApplicationProtocol, TheSessionProtocolIsAccepted) {
    MemoryLink link(serverParameters(), hostIdentity().makeTLSIdentity());
    auto device = std::make_shared<Peer>();
    auto c = link.dial(deviceAddress, QUICSettings::client(), device);
    EXPECT_TRUE(link.runUntil([&] { return device->handshake && link.acceptedPeers.size() == 1 && link.acceptedPeers[0]->handshake; }));
    EXPECT_EQ(c->selectedAlpn(), "velmor/1");
}

// A short-header datagram of 21 bytes for the connection the server knows by `dcid`.
std::vector<std::uint8_t> shortHeaderFor(std::span<const std::uint8_t> dcid) {
    std::vector<std::uint8_t> d{0x40};
    d.insert(d.end(), dcid.begin(), dcid.end());
    d.resize(21, 0x5a);
    return d;
}

TEST(QUICClosingPeriod, RepeatsItsCloseAtMostEveryTenthOfASecondAndOnlyToItsOwnPath) {
    MemoryLink link(serverParameters(), hostIdentity().makeTLSIdentity());
    auto device = std::make_shared<Peer>();
    auto c = link.dial(deviceAddress, QUICSettings::client(), device);
    ASSERT_TRUE(link.runUntil([&] { return device->handshake && !link.acceptedPeers.empty() && link.acceptedPeers[0]->handshake; }));
    // The server's ID for the connection, as the device addresses it.
    const auto hd = readQuicHeader(link.toServer.back().bytes, 16);
    ASSERT_TRUE(hd && !hd->longHeader);
    const auto probe = shortHeaderFor(hd->dcid);

    // The server closes; the device drops off so that nothing answers the close.
    link.accepted[0]->refuse(0x101);
    link.serverPort->sent.clear();
    link.io.poll();
    link.io.restart();
    link.serverPort->sent.clear();

    const udp::endpoint elsewhere(asio::ip::make_address("203.0.113.9"), 40000);
    for (int i = 0; i < 1000; ++i) link.server->receive(link.serverAddress, elsewhere, probe);
    EXPECT_EQ(link.serverPort->sent.size(), 0u) << "answered a path that is not the connection's";

    int replies = 0;
    for (int i = 0; i < 1000; ++i) {
        link.server->receive(link.serverAddress, deviceAddress, probe);
        link.clock.advance(std::chrono::microseconds(50));  // 1,000 datagrams within 50 ms
        replies += static_cast<int>(link.serverPort->sent.size());
        link.serverPort->sent.clear();
    }
    EXPECT_LE(replies, 1);
}

// ---- address validation

bool isRetry(const std::vector<std::uint8_t>& d) {
    return !d.empty() && (d[0] & 0x80) && ((d[0] >> 4) & 0x03) == 0x03 && readQuicHeader(d, 0)->version == 1;
}

TEST(QUICAddressValidation, RetryProvesTheAddressBeforeAnyConnectionExists) {
    QuicServerOptions options;
    options.requireAddressValidation = [] { return true; };
    MemoryLink link(serverParameters(), hostIdentity().makeTLSIdentity(), options);
    auto device = std::make_shared<Peer>();
    auto c = link.dial(deviceAddress, QUICSettings::client(), device);
    link.io.poll();
    link.io.restart();
    // The device's first Initial is answered statelessly.
    ASSERT_EQ(link.clients[0].port->sent.size(), 1u);
    const auto firstInitial = link.clients[0].port->sent.front().bytes;
    link.server->receive(link.serverAddress, deviceAddress, firstInitial);
    ASSERT_EQ(link.serverPort->sent.size(), 1u);
    EXPECT_TRUE(isRetry(link.serverPort->sent.front().bytes));
    EXPECT_TRUE(link.accepted.empty());
    link.serverPort->sent.clear();

    // The same Initial from another address, and the device's own token replayed from there, make nothing.
    EXPECT_TRUE(link.runUntil([&] { return device->handshake; }));
    ASSERT_EQ(link.accepted.size(), 1u);
    EXPECT_TRUE(link.accepted[0]->isAddressValidated());
    const auto withToken = link.toServer[1].bytes;  // the Initial that carried the token
    const udp::endpoint spoofer(asio::ip::make_address("203.0.113.9"), 40000);
    link.server->receive(link.serverAddress, spoofer, withToken);
    link.io.poll();
    EXPECT_EQ(link.accepted.size(), 1u);
}

TEST(QUICAddressValidation, RetriesToOneSourceAreRationed) {
    QuicServerOptions options;
    options.requireAddressValidation = [] { return true; };
    options.retryLimits = QuicRetryLimits{.window = std::chrono::seconds(1), .perSource = 8, .maxTrackedSources = 16,
                                          .sharedPerSecond = 24, .sharedBurst = 24};
    MemoryLink link(serverParameters(), hostIdentity().makeTLSIdentity(), options);
    auto device = std::make_shared<Peer>();
    link.dial(deviceAddress, QUICSettings::client(), device);
    link.io.poll();
    const auto initial = link.clients[0].port->sent.front().bytes;
    for (int i = 0; i < 200; ++i) link.server->receive(link.serverAddress, deviceAddress, initial);
    // The source's own budget, then the shared bucket, and nothing more at that instant.
    EXPECT_EQ(link.serverPort->sent.size(), 8u + 24u);
    link.serverPort->sent.clear();
    link.clock.advance(options.retryLimits.window);
    link.server->receive(link.serverAddress, deviceAddress, initial);
    EXPECT_EQ(link.serverPort->sent.size(), 1u);
}

// The size of a client's first Initial as it travels.
constexpr std::size_t kInitialSize = kQuicMinInitialSize;

// Initials from `count` sources, each `from(i)`, starting some time into the budget window and spread
// evenly over `over`.
struct RetryBurst {
    std::function<udp::endpoint(int)> from;
    int count = 0;
    std::chrono::nanoseconds at{0};
    std::chrono::nanoseconds over{0};
};

udp::endpoint v4Source(int i) {
    return udp::endpoint(asio::ip::make_address_v4(0xc6120000u + static_cast<unsigned>(i)), 40000);  // 198.18/15
}
udp::endpoint slash64Source(int i) {
    asio::ip::address_v6::bytes_type b{0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2};
    b[12] = static_cast<std::uint8_t>(i >> 24);
    b[13] = static_cast<std::uint8_t>(i >> 16);
    b[14] = static_cast<std::uint8_t>(i >> 8);
    b[15] = static_cast<std::uint8_t>(i);
    return udp::endpoint(asio::ip::address_v6(b), 40000);
}
// One device of a home network's /64 sends from its own address; its neighbours use other addresses.
udp::endpoint lanAddress(int host) {
    asio::ip::address_v6::bytes_type b{0x20, 0x01, 0x0d, 0xb8, 0, 7, 0, 9};
    b[14] = static_cast<std::uint8_t>(host >> 8);
    b[15] = static_cast<std::uint8_t>(host);
    return udp::endpoint(asio::ip::address_v6(b), 40000);
}
udp::endpoint floodingLanDevice(int) { return lanAddress(0x51); }
udp::endpoint lanNeighbour(int i) { return lanAddress(0x100 + i); }
udp::endpoint fixedSource(int) { return deviceAddress; }
udp::endpoint freshSource(int i) { return v4Source(1'000'000 + i); }

struct RetryBudgetCase {
    const char* name;
    std::vector<RetryBurst> earlier;
    RetryBurst probe;
    int answered;  // of the probe's Initials
    friend void PrintTo(const RetryBudgetCase& c, std::ostream* os) { *os << c.name; }
};

class QUICRetryBudget : public ::testing::TestWithParam<RetryBudgetCase> {};

TEST_P(QUICRetryBudget, AnswersWithinItsBudgets) {
    const auto& c = GetParam();
    QuicRetryGate gate;
    const auto burst = [&](const RetryBurst& b) {
        int answered = 0;
        for (int i = 0; i < b.count; ++i) {
            const auto at = b.at + b.over * i / std::max(b.count, 1);
            answered += gate.mayRetry(b.from(i), kInitialSize, at) ? 1 : 0;
        }
        return answered;
    };
    for (const auto& b : c.earlier) burst(b);
    EXPECT_EQ(burst(c.probe), c.answered);
}

const QuicRetryLimits kDefaultRetry;
const int kOneSourceAtMost = kDefaultRetry.perSource + kDefaultRetry.sharedBurst;
const std::chrono::nanoseconds kLater = std::chrono::milliseconds(900);

INSTANTIATE_TEST_SUITE_P(
    Sources, QUICRetryBudget,
    ::testing::Values(RetryBudgetCase{"FreshSourcesPastAFullTableOfSpoofedOnes", {{v4Source, 4500}}, {freshSource, 12, kLater}, 12},
           RetryBudgetCase{"ADeviceWhoseOwnAddressIsSpoofed", {{fixedSource, 1000}}, {fixedSource, 6, kLater}, 6},
           // At one instant: the shared bucket refills as time passes.
           RetryBudgetCase{"OneSourceGetsItsBudgetAndTheSharedOneAtMost", {{fixedSource, kOneSourceAtMost}},
                           {fixedSource, 10}, 0},
           RetryBudgetCase{"OtherSourcesKeepTheirOwnBudgetWhenTheSharedOneIsSpent",
                           {{fixedSource, kOneSourceAtMost}}, {freshSource, 40, kLater}, 40},
           RetryBudgetCase{"OneIPv6Slash64IsOneSource", {{slash64Source, 5000}}, {freshSource, 12, kLater}, 12},
           RetryBudgetCase{"AddressesOfOneSlash64ShareItsBudget", {{slash64Source, 5000}},
                           {[](int i) { return slash64Source(9000 + i); }, 5}, 0},
           // Spoofed floods past the table and the old shared budget of 4,096 still leave the rest of the
           // second answered.
           RetryBudgetCase{"FreshDevicesAfter8600SpoofedSourcesInASecond",
                           {{v4Source, 8600, {}, std::chrono::milliseconds(850)}}, {freshSource, 8, kLater}, 8},
           RetryBudgetCase{"FreshDevicesAfter20000SpoofedSourcesAtOnce", {{v4Source, 20000}},
                           {freshSource, 12, kLater}, 12},
           RetryBudgetCase{"FreshDevicesAfter20000SpoofedSourcesInASecond",
                           {{v4Source, 20000, {}, std::chrono::milliseconds(850)}}, {freshSource, 12, kLater}, 12},
           // A neighbour on the flooding device's /64 has a budget of its own, even at the flood's instant
           // with the shared bucket empty; one at a time, the flooding address gets nothing more.
           RetryBudgetCase{"ALanNeighbourOfADeviceFloodingFromItsOwnAddress", {{floodingLanDevice, 5000}},
                           {lanNeighbour, 6}, 6},
           RetryBudgetCase{"TheFloodingLanAddressGetsNoMoreAtThatInstant", {{floodingLanDevice, 5000}},
                           {floodingLanDevice, 6}, 0},
           RetryBudgetCase{"ANewWindowStartsAfresh", {{v4Source, 5000}, {fixedSource, kOneSourceAtMost}},
                           {fixedSource, 3, kDefaultRetry.window}, 3}),
    [](const ::testing::TestParamInfo<RetryBudgetCase>& info) { return std::string(info.param.name); });

// A spray of spoofed sources at a steady rate for two seconds, with a fresh device's first Initial every
// 80 ms among them: every device is answered at once, at any point of the second.
TEST(QUICRetryBudget, FreshDevicesAreAnsweredAllThroughASustainedSpray) {
    for (const int perSecond : {20'000, 40'000}) {
        SCOPED_TRACE(perSecond);
        QuicRetryGate gate;
        const std::chrono::nanoseconds step = std::chrono::nanoseconds(std::chrono::seconds(1)) / perSecond;
        const std::chrono::nanoseconds devicesEvery = std::chrono::milliseconds(80);
        int devices = 0, answered = 0;
        std::chrono::nanoseconds nextDevice = std::chrono::milliseconds(3);
        for (std::chrono::nanoseconds t{0}; t < std::chrono::seconds(2); t += step) {
            gate.mayRetry(v4Source(static_cast<int>(t / step)), kInitialSize, t);
            if (t >= nextDevice) {
                answered += gate.mayRetry(freshSource(devices++), kInitialSize, t) ? 1 : 0;
                nextDevice += devicesEvery;
            }
        }
        EXPECT_EQ(devices, 25);
        EXPECT_EQ(answered, devices);
    }
}

// Retries are paid for by the bytes received: whatever the Initials' size, the bytes a gate may send stay
// below half of them; full-size Initials are all answered.
TEST(QUICRetryBudget, RetryBytesStayBelowHalfTheBytesReceived) {
    for (const std::size_t size : {std::size_t{60}, std::size_t{150}, std::size_t{400}, kInitialSize}) {
        SCOPED_TRACE(size);
        QuicRetryGate gate;
        const int count = 2000;
        int answered = 0;
        for (int i = 0; i < count; ++i) {
            answered += gate.mayRetry(freshSource(i), size, std::chrono::microseconds(100) * i) ? 1 : 0;
        }
        EXPECT_LE(static_cast<double>(answered) * static_cast<double>(QuicRetryGate::maxRetrySize),
                  0.5 * static_cast<double>(size) * count);
        EXPECT_GT(answered, 0);
        if (size == kInitialSize) {
            EXPECT_EQ(answered, count);
        }
    }
}

TEST(QUICRetryToken, AValidTokenIsAcceptedWhateverTheBudgets) {
    QuicRetryGate gate;
    const std::vector<std::uint8_t> clientDcid(16, 0x11), clientScid(16, 0x22);
    const std::chrono::nanoseconds now = std::chrono::milliseconds(10);
    while (gate.mayRetry(deviceAddress, kInitialSize, now)) {
    }
    const auto retry = gate.retryFor(deviceAddress, clientDcid, clientScid, 16, now);
    ASSERT_TRUE(retry);
    // The Retry's source connection ID becomes the client's destination; the token follows the IDs.
    const auto h = readQuicHeader(*retry, 0);
    ASSERT_TRUE(h);
    const std::size_t tokenAt = 5 + 1 + h->dcid.size() + 1 + h->scid.size();
    const std::span<const std::uint8_t> token(retry->data() + tokenAt, retry->size() - tokenAt - 16);
    EXPECT_EQ(gate.verify(token, deviceAddress, h->scid, now), clientDcid);
    EXPECT_FALSE(gate.verify(token, v4Source(1), h->scid, now));
}

TEST(QUICAddressValidation, ListenerWithRetryAlwaysOnServesDevices) {
    QUICListener::Configuration c;
    c.addressValidation = QUICAddressValidation::always;
    Host host(c);
    EXPECT_TRUE(host.deviceConnects());
    EXPECT_TRUE(host.deviceConnects());
    EXPECT_TRUE(pump(host.io, [&] { return host.listener->statistics().accepted == 2; }));
}

// Junk Initials (a draft Initial relabelled as version 1: a valid header, no token, nothing behind it) from
// loopback sources, then devices dial from 127.0.0.1. The budgets are shrunk and the window made long, so
// that the whole run falls into one window.
struct RetryRun {
    const char* name;
    std::vector<std::string> junkSources;  // one Initial from each
    int junkAnswered;
    friend void PrintTo(const RetryRun& c, std::ostream* os) { *os << c.name; }
};

class QUICRetryUnderSpoofing : public ::testing::TestWithParam<RetryRun> {};

TEST_P(QUICRetryUnderSpoofing, DevicesStillGetTheirRetry) {
    const auto& c = GetParam();
    QUICListener::Configuration config;
    config.localAddress = IPAddress::loopback;
    config.addressValidation = QUICAddressValidation::always;
    config.retryLimits = QuicRetryLimits{.window = std::chrono::seconds(60), .perSource = 4, .maxTrackedSources = 16,
                                         .sharedPerSecond = 1, .sharedBurst = 64};
    Host host(config);
    auto junk = withVersion(fixture("initial-draft-29.bin"), kQuicVersion1);
    std::vector<udp::socket> senders;
    for (const auto& source : c.junkSources) {
        senders.emplace_back(host.io, udp::endpoint(asio::ip::make_address(source), 0));
        senders.back().non_blocking(true);
        senders.back().send_to(asio::buffer(junk), host.address());
    }
    // Every answer the junk gets arrives before the devices dial.
    int answered = 0;
    EXPECT_TRUE(pump(host.io, [&] {
        for (auto& s : senders) {
            std::array<std::uint8_t, 2048> buf;
            udp::endpoint from;
            std::error_code ec;
            while (s.receive_from(asio::buffer(buf), from, 0, ec) > 0 && !ec) ++answered;
        }
        return answered == c.junkAnswered;
    }));
    QUICConnector::Configuration dial;
    dial.timeout = std::chrono::seconds(3);
    int connected = 0;
    for (int i = 0; i < 3; ++i) {
        try {
            auto t = run(host.io, QUICConnector::connect(host.address(), hostIdentity().fingerprint(), dial));
            run(host.io, t->close(TransportCloseReason::normal));
            ++connected;
        } catch (const std::exception&) {
        }
    }
    EXPECT_EQ(connected, 3);
}

std::vector<std::string> loopbackSources(int count, const std::string& prefix = "127.0.2.") {
    std::vector<std::string> out;
    for (int i = 1; i <= count; ++i) out.push_back(prefix + std::to_string(i));
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Listener, QUICRetryUnderSpoofing,
    // 40 sources overflow a table of 16: 16 from their own budgets, 24 from the shared bucket.
    ::testing::Values(RetryRun{"PastAFullTableOfSources", loopbackSources(40), 40},
           // 40 Initials spoofed from the devices' own address spend its budget of 4, and 36 of the shared 64.
           RetryRun{"WithTheDevicesOwnAddressSpoofed", std::vector<std::string>(40, "127.0.0.1"), 40}),
    [](const ::testing::TestParamInfo<RetryRun>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmor::transport::quic
