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

TEST(QUICVersionGuard, OtherVersionsAreAnsweredWithVersionOneAndTheHostKeepsServing) {
    const auto draft29 = fixture("initial-draft-29.bin");
    ASSERT_EQ(draft29.size(), 1200u);
    const std::uint32_t versions[] = {0xff00001d, 0xff000020, 0x00000002, 0x709a50c4, 0x1a2a3a4a};
    Host host;
    for (const auto version : versions) {
        SCOPED_TRACE(version);
        const auto sent = withVersion(draft29, version);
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
    MemoryLink link(serverParameters(), hostIdentity().makeTLSIdentity(), options);
    auto device = std::make_shared<Peer>();
    link.dial(deviceAddress, QUICSettings::client(), device);
    link.io.poll();
    const auto initial = link.clients[0].port->sent.front().bytes;
    for (int i = 0; i < 200; ++i) link.server->receive(link.serverAddress, deviceAddress, initial);
    EXPECT_EQ(link.serverPort->sent.size(), static_cast<std::size_t>(QuicRetryGate::retriesPerSourcePerWindow));
    link.serverPort->sent.clear();
    link.clock.advance(QuicRetryGate::budgetWindow);
    link.server->receive(link.serverAddress, deviceAddress, initial);
    EXPECT_EQ(link.serverPort->sent.size(), 1u);
}

TEST(QUICAddressValidation, ListenerWithRetryAlwaysOnServesDevices) {
    QUICListener::Configuration c;
    c.addressValidation = QUICAddressValidation::always;
    Host host(c);
    EXPECT_TRUE(host.deviceConnects());
    EXPECT_TRUE(host.deviceConnects());
    EXPECT_TRUE(pump(host.io, [&] { return host.listener->statistics().accepted == 2; }));
}

}  // namespace
}  // namespace velmor::transport::quic
