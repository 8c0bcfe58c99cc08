// The stand-in service's own behaviour that later tests rely on: keepalives set a registration's source,
// and device knocks (by UDP or HTTPS) reach that source, with the host's reply routed back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "kit/protocol/move_message.hpp"
#include "kit/protocol/pairing_knock.hpp"
#include "kit/transport/pairing/typed_pairing_client.hpp"
#include "kit/protocol/reach_crypto.hpp"
#include "kit/protocol/voru_keepalive.hpp"
#include "tests/reach/voru_test_support.hpp"

namespace velmor::reach {
namespace {

using Bytes = std::vector<std::uint8_t>;
using protocol::ReachDerivation;
using protocol::ReachEndpoint;
using protocol::VoruKeepalive;
using velmor::testing::VoruStandIn;
using namespace velmor::reach::testing;
using namespace std::chrono_literals;

// A UDP socket on the loopback address that plays either the host or the device. It owns fd and
// closes it on destruction, so it must not be copied: two copies would close the same descriptor.
struct Socket {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    Socket() {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
        // After five seconds without a datagram recv fails and receive() returns nullopt, so a
        // lost datagram fails the test instead of hanging it.
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Socket() { ::close(fd); }
    void send(std::span<const std::uint8_t> bytes, const ReachEndpoint& to) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(to.port());
        // The address bytes are copied as they are, already in network order, while the port needs
        // htons. Four bytes means IPv4 only.
        std::memcpy(&a.sin_addr, to.address().bytes().data(), 4);
        ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    std::optional<Bytes> receive() const {
        Bytes buffer(2048);
        const auto n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0) return std::nullopt;
        // Cut to the received length, since the tests compare whole datagrams. An empty datagram
        // gives empty Bytes, which is not the nullopt of a timeout.
        buffer.resize(static_cast<std::size_t>(n));
        return buffer;
    }
};

// Builds a knock of 600 bytes: a mark at 0 to 3, the identifier at 4 to 19, the time at 20 to 27,
// the nonce at 28 to 39, then the route tag and 0xEE filler. A different nonceByte gives each
// knock of a test its own nonce, and so its own reply.
Bytes knockFor(const Bytes& secret, std::uint8_t nonceByte) {
    Bytes header{'V', 'K', 'N', '1'};
    const auto id = ReachDerivation::voruID(secret);
    header.insert(header.end(), id.begin(), id.end());
    header.insert(header.end(), 8, 0x01);        // sent at
    header.insert(header.end(), 12, nonceByte);  // nonce
    Bytes knock = header;
    // The tag covers just the 40 header bytes, which is why header is kept apart from knock. The
    // filler after the tag is not covered by it.
    const auto tag = ReachDerivation::routeTag(ReachDerivation::routeKey(secret), header);
    knock.insert(knock.end(), tag.begin(), tag.end());
    knock.resize(600, 0xEE);
    return knock;
}

// Builds the reply to a knock of at least 40 bytes by echoing its identifier and nonce: 4 + 16 +
// 12 = 32 bytes, then filler up to 71. The nonce starts at 28 because the eight bytes of the time,
// 20 to 27, are left out.
Bytes replyTo(const Bytes& knock) {
    Bytes reply{'V', 'K', 'R', '1'};
    reply.insert(reply.end(), knock.begin() + 4, knock.begin() + 20);   // voru identifier
    reply.insert(reply.end(), knock.begin() + 28, knock.begin() + 40);  // the knock's nonce
    reply.resize(71, 0xDD);
    return reply;
}

TEST(VoruStandIn, RelaysKnocksToTheKeepaliveSourceAndRoutesReplies) {
    VoruStandIn standIn(standInOptions());
    auto https = standInHTTPS(standIn);
    const Bytes secret(32, 0x5E);
    const auto reply = runToEnd(https.registerDay(standInRegion(standIn), 20454, {secret}, Bytes(32, 0x4B)));
    // An ASSERT, because the handle is dereferenced just below.
    ASSERT_NE(reply.handle(), nullptr);
    VoruKeepalive::Handle handle{};
    std::copy_n(reply.handle()->handle.begin(), 16, handle.begin());

    // Keepalive, challenge, keepalive with its cookie, acknowledgement: the host's source is known.
    const Socket host;
    const Socket device;
    // The first keepalive has no cookie to show yet, so it carries the zero cookie and draws a
    // challenge instead of an acknowledgement.
    const auto first =
        VoruKeepalive::keepalive(Bytes(32, 0x4B), handle, 1, protocol::MoveMessage::zeroCookie);
    host.send(first, standIn.endpointA());
    const auto challenge = host.receive();
    ASSERT_TRUE(challenge);
    const auto opened = VoruKeepalive::openChallenge(*challenge, Bytes(32, 0x4B), handle);
    ASSERT_TRUE(opened);
    // The counter goes up to 2 with the cookie from the challenge, and the acknowledgement below
    // must name that same 2.
    host.send(VoruKeepalive::keepalive(Bytes(32, 0x4B), handle, 2, opened->cookie), standIn.endpointA());
    const auto ack = host.receive();
    ASSERT_TRUE(ack);
    EXPECT_EQ(VoruKeepalive::openAck(*ack, Bytes(32, 0x4B), handle), (VoruKeepalive::Ack{2, true}));

    // By UDP.
    const auto knock = knockFor(secret, 0x11);
    device.send(knock, standIn.endpointA());
    // The whole 600 bytes must arrive unchanged, filler included.
    EXPECT_EQ(host.receive(), knock);
    host.send(replyTo(knock), standIn.endpointA());
    EXPECT_EQ(device.receive(), replyTo(knock));

    // A wrong route tag is not relayed.
    auto forged = knockFor(secret, 0x12);
    // Byte 45 lies in the tag, which starts at 40. The identifier still names a registered secret,
    // so the tag alone is wrong.
    forged[45] ^= 1;
    device.send(forged, standIn.endpointA());
    ASSERT_TRUE(standIn.waitFor([&](const VoruStandIn& s) { return s.datagrams().back().bytes == forged; }));

    // By HTTPS: 200 with the host's reply, 204 without one.
    HTTPSClient client([&] {
        HTTPSClient::Options o;
        o.caFile = standIn.caFile();
        o.connectTo = standIn.curlConnectTo();
        o.useProxyEnvironment = false;
        return o;
    }());
    const auto posted = knockFor(secret, 0x13);
    // runToEnd blocks until the HTTPS response is there, and that response needs the host's reply,
    // so the host answers from a second thread.
    std::thread answering([&] {
        if (const auto relayed = host.receive()) host.send(replyTo(*relayed), standIn.endpointA());
    });
    const auto answered = runToEnd(client.send({"POST",
                                                "https://" + standIn.options().hostA + "/v1/knock",
                                                {},
                                                std::string(posted.begin(), posted.end())}));
    // Joined before the ASSERT below, which returns from the test on failure: destroying a thread
    // that is still joinable ends the whole program.
    answering.join();
    ASSERT_TRUE(answered.answered());
    EXPECT_EQ(answered.status, 200);
    EXPECT_EQ(Bytes(answered.body.begin(), answered.body.end()), replyTo(posted));

    const auto unanswered = knockFor(secret, 0x14);
    const auto silent = runToEnd(client.send({"POST",
                                              "https://" + standIn.options().hostA + "/v1/knock",
                                              {},
                                              std::string(unanswered.begin(), unanswered.end())}));
    EXPECT_EQ(silent.status, 204);
    // The 204 means that no reply came, not that the knock was dropped: it still waits in the
    // host's socket.
    EXPECT_EQ(host.receive(), unanswered);
}

TEST(VoruStandIn, RelaysPairingKnocksByTheirLookupAndAnswersWithTheHostsReply) {
    VoruStandIn standIn(standInOptions());
    auto https = standInHTTPS(standIn);
    // Both sides work from this one code: the host's keys are derived from it here, and the
    // device's knock is built from it further down.
    const auto code = *protocol::TypedPairingCode::fromBytes(Bytes{9, 8, 7, 6, 5, 4, 3, 2, 1, 0});
    const protocol::TypedPairingKeys keys(code);
    const Bytes keepaliveKey(32, 0x4C);
    const auto reply = runToEnd(https.registerPairing(standInRegion(standIn), keys, keepaliveKey));
    ASSERT_NE(reply.handle(), nullptr);
    VoruKeepalive::Handle handle{};
    std::copy_n(reply.handle()->handle.begin(), 16, handle.begin());
    ASSERT_EQ(standIn.registrations().size(), 1u);
    // The registration must hold the lookup secret derived from the code, since pairing knocks are
    // matched through it.
    EXPECT_EQ(standIn.registrations().front().lookupSecret, Bytes(keys.lookupSecret.begin(), keys.lookupSecret.end()));

    const Socket host;
    host.send(VoruKeepalive::keepalive(keepaliveKey, handle, 1, protocol::MoveMessage::zeroCookie), standIn.endpointA());
    const auto challenge = host.receive();
    ASSERT_TRUE(challenge);
    const auto opened = VoruKeepalive::openChallenge(*challenge, keepaliveKey, handle);
    ASSERT_TRUE(opened);
    host.send(VoruKeepalive::keepalive(keepaliveKey, handle, 2, opened->cookie), standIn.endpointA());
    // The acknowledgement is only awaited here, not opened. It shows that the host's source is
    // known before the first knock is posted.
    ASSERT_TRUE(host.receive());

    HTTPSClient client([&] {
        HTTPSClient::Options o;
        o.caFile = standIn.caFile();
        o.connectTo = standIn.curlConnectTo();
        o.useProxyEnvironment = false;
        return o;
    }());
    const auto post = [&](const Bytes& knock) {
        return runToEnd(client.send(
            {"POST", "https://" + standIn.options().hostA + "/v1/knock", {}, std::string(knock.begin(), knock.end())}));
    };
    const auto candidate = protocol::TypedPairing::Candidate{
        protocol::TypedPairing::CandidateKind::quic,
        protocol::TypedPairing::Endpoint(*ReachEndpoint::normalizing(std::array<std::uint8_t, 4>{198, 18, 0, 5}, 40'001))};
    const auto knock = transport::TypedPairingClient::knock(code, protocol::RouterKind::none, {candidate},
                                                            std::chrono::system_clock::now());
    ASSERT_TRUE(knock);
    // Written by the answering thread and read only after join(), which orders the two accesses
    // without a lock.
    Bytes sealed;
    std::thread answering([&] {
        const auto relayed = host.receive();
        if (!relayed) return;
        const auto header = protocol::PairingKnock::Header::parse(*relayed);
        protocol::PairingKnockReply::Fields fields;
        fields.lookup = keys.lookup;
        // The reply names the lookup and the nonce of the knock it answers, so the nonce has to be
        // parsed from the relayed datagram.
        fields.inReplyTo = header->nonce;
        fields.name = "Studio";
        fields.port = 47'000;
        sealed = *protocol::PairingKnockReply::make(fields)->sealed(keys);
        host.send(sealed, standIn.endpointA());
    });
    const auto answered = post(knock->datagram);
    answering.join();
    EXPECT_EQ(answered.status, 200);
    EXPECT_EQ(Bytes(answered.body.begin(), answered.body.end()), sealed);

    // A knock for another code, and one whose route tag was changed, go nowhere.
    const auto other = transport::TypedPairingClient::knock(*protocol::TypedPairingCode::fromBytes(Bytes(10, 1)),
                                                            protocol::RouterKind::none, {candidate},
                                                            std::chrono::system_clock::now());
    // An unregistered lookup gets the same 204 as a host that stays silent, not an error status.
    EXPECT_EQ(post(other->datagram).status, 204);
    auto forged = knock->datagram;
    forged[45] ^= 1;
    EXPECT_EQ(post(forged).status, 204);
}

}  // namespace
}  // namespace velmor::reach
