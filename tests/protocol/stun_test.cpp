/*
 * Checks how STUN binding messages are built and read, and how the answers are used to classify a
 * router. Published sample responses come first, then messages made by Stun::response and altered
 * one detail at a time, so a refusal can be tied to that detail. The last test sends real requests
 * over loopback to a turnserver child process and is skipped where that program is not installed.
 * Throughout, mappedEndpoint needs the transaction ID of the request and the expected address
 * family, and gives an empty optional for an answer it does not accept.
 */
#include "kit/protocol/stun.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kit/protocol/reach_crypto.hpp"
#include "tests/protocol/protocol_test_support.hpp"
#include "tests/servers/child_process.hpp"

namespace velmor::protocol {
namespace {

using testing::Bytes;
using testing::ip;

// The result of normalizing is dereferenced without a check, so pass an address and a port that it
// accepts.
ReachEndpoint endpoint(const std::string& address, std::uint16_t port) {
    return *ReachEndpoint::normalizing(ip(address), port);
}

// Bytes 8 to 19 of both sample responses; a reader that compares IDs needs it to accept them.
const Bytes rfc5769ID{0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

// RFC 5769 section 2.2: SOFTWARE, XOR-MAPPED-ADDRESS 192.0.2.1:32853, MESSAGE-INTEGRITY, FINGERPRINT.
const Bytes rfc5769IPv4{
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43,
    0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9,
    0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96};

// RFC 5769 section 2.3: the same with XOR-MAPPED-ADDRESS [2001:db8:1234:5678:11:2233:4455:6677]:32853.
const Bytes rfc5769IPv6{
    0x01, 0x01, 0x00, 0x48, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa,
    0xa5, 0xd3, 0xf1, 0x79, 0xbc, 0x25, 0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9, 0x00, 0x08, 0x00, 0x14,
    0xa3, 0x82, 0x95, 0x4e, 0x4b, 0xe6, 0x7b, 0xf1, 0x17, 0x84, 0xc9, 0x7c, 0x82, 0x92, 0xc2, 0x75,
    0xbf, 0xe3, 0xed, 0x41, 0x80, 0x28, 0x00, 0x04, 0xc8, 0xfb, 0x0b, 0x4c};

// The wanted attribute sits behind SOFTWARE, whose 11-byte value is padded to 12. The padding byte
// is 0x20 here, so a reader has to step over it without expecting zero. The integrity and
// fingerprint attributes that follow must not stop the address from being returned.
TEST(StunTest, ReadsTheRfc5769SampleResponses) {
    EXPECT_EQ(Stun::mappedEndpoint(rfc5769IPv4, rfc5769ID, true), endpoint("192.0.2.1", 32853));
    EXPECT_EQ(Stun::mappedEndpoint(rfc5769IPv6, rfc5769ID, false),
              endpoint("2001:db8:1234:5678:11:2233:4455:6677", 32853));
    // The family must be the one asked for.
    EXPECT_FALSE(Stun::mappedEndpoint(rfc5769IPv4, rfc5769ID, false));
    EXPECT_FALSE(Stun::mappedEndpoint(rfc5769IPv6, rfc5769ID, true));
}

TEST(StunTest, RequestLayout) {
    const Bytes id = ReachRandom::bytes(12);
    const auto request = Stun::request(id);
    // The 20-byte header is followed by one attribute of 4 header bytes and 20 zero bytes, which
    // makes 44. The length field counts what follows the header, 24 or 0x18. An IPv6 response is
    // also 44 bytes and an IPv4 one 32, so neither is longer than the request.
    ASSERT_EQ(request.size(), 44u);
    EXPECT_EQ(Bytes(request.begin(), request.begin() + 8), (Bytes{0x00, 0x01, 0x00, 0x18, 0x21, 0x12, 0xa4, 0x42}));
    EXPECT_EQ(Bytes(request.begin() + 8, request.begin() + 20), id);
    EXPECT_EQ(Bytes(request.begin() + 20, request.begin() + 24), (Bytes{0x00, 0x26, 0x00, 0x14}));
    EXPECT_EQ(Bytes(request.begin() + 24, request.end()), Bytes(20, 0));
    EXPECT_TRUE(Stun::looksLikeStun(request));

    // Bytes past the twelfth are ignored, so a longer ID gives the same request, while a shorter
    // one throws.
    Bytes longer = id;
    longer.push_back(0x99);
    EXPECT_EQ(Stun::request(longer), request);
    EXPECT_THROW(Stun::request(Bytes(11)), std::invalid_argument);
}

TEST(StunTest, ResponsesRoundTrip) {
    const Bytes id = ReachRandom::bytes(12);
    struct Case {
        ReachEndpoint mapped;
        std::size_t length;
    };
    // An IPv4 answer is 20 header bytes, 4 attribute header bytes and an 8-byte value, 32 in all.
    // For IPv6 the value has 20 bytes, which gives 44. Ports 1 and 65535 cover both ends of the
    // accepted range.
    const Case cases[] = {
        {endpoint("203.0.113.5", 40000), 32},
        {endpoint("2001:db8::5", 1), 44},
        {endpoint("255.255.255.255", 65535), 32},
    };
    for (const auto& c : cases) {
        const auto response = Stun::response(id, c.mapped);
        EXPECT_EQ(response.size(), c.length);
        EXPECT_EQ(Stun::mappedEndpoint(response, id, c.mapped.address().isV4()), c.mapped);
        // The same bytes with the opposite family flag must yield nothing, even though the ID
        // matches.
        EXPECT_FALSE(Stun::mappedEndpoint(response, id, !c.mapped.address().isV4()));
    }
}

TEST(StunTest, MalformedAndForeignAnswersYieldNothing) {
    const Bytes id = rfc5769ID;
    const auto good = Stun::response(id, endpoint("203.0.113.5", 40000));  // 32 bytes
    // Takes the message by value, so good stays intact for the other cases. In it, byte 3 is the
    // low length byte, 4 to 7 the cookie, 8 to 19 the ID, 23 the low byte of the value length, 24
    // the reserved byte, 25 the family and 26 to 27 the port.
    auto with = [](Bytes b, std::size_t at, std::uint8_t value) {
        b[at] = value;
        return b;
    };
    // The good answer's header (type, cookie, ID) over the given attributes, with a matching length.
    auto message = [&](std::initializer_list<Bytes> attributes) {
        Bytes b(good.begin(), good.begin() + 20);
        for (const auto& a : attributes) b.insert(b.end(), a.begin(), a.end());
        // The length is big-endian and leaves out the 20 header bytes; without this update the
        // added attributes would fail on the length check instead of the point under test.
        b[2] = static_cast<std::uint8_t>((b.size() - 20) >> 8);
        b[3] = static_cast<std::uint8_t>(b.size() - 20);
        return b;
    };
    // The whole 12-byte attribute, its 4-byte header included, ready to be placed among others.
    const Bytes xorMapped(good.begin() + 20, good.end());
    // MAPPED-ADDRESS (0x0001) with the plain address: skipped like any other attribute.
    const Bytes plainMapped{0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x9c, 0x40, 203, 0, 113, 5};
    // A comprehension-required attribute we do not know, with padding: skipped.
    const Bytes unknown{0x00, 0x2a, 0x00, 0x03, 1, 2, 3, 0};
    // Port 0 after the XOR: the raw port bytes equal 0x2112.
    const Bytes portZero = with(with(good, 26, 0x21), 27, 0x12);
    // The IPv4-mapped IPv6 form comes back as IPv4.
    Bytes v6value{0x00, 0x20, 0x00, 0x14, 0x00, 0x02};
    // An IPv6 address is XORed with the cookie followed by the transaction ID, 4 + 12 = 16 mask
    // bytes.
    Bytes mask{0x21, 0x12, 0xa4, 0x42};
    mask.insert(mask.end(), id.begin(), id.end());
    // The port is XORed with the upper half of the cookie: 40000 is 0x9C40, which becomes 0xBD52.
    const std::uint16_t port = 40000 ^ 0x2112;
    v6value.push_back(static_cast<std::uint8_t>(port >> 8));
    v6value.push_back(static_cast<std::uint8_t>(port));
    const Bytes mappedAddress = ip("::ffff:203.0.113.5");
    for (std::size_t i = 0; i < 16; ++i) v6value.push_back(mappedAddress[i] ^ mask[i]);

    struct Case {
        const char* name;
        Bytes bytes;
        bool expectV4;
        std::optional<ReachEndpoint> result;
    };
    // The mapped IPv6 row expects IPv6 yet gets an IPv4 endpoint, so the family flag is held
    // against the family on the wire, not the normalized result. Two XOR-MAPPED-ADDRESS attributes
    // are refused even when identical. Two stray bytes at the end are too few for an attribute
    // header and do no harm, but an attribute that announces 9 bytes and brings 4 spoils the whole
    // answer, although a good address came before it.
    const Case cases[] = {
        {"good", good, true, endpoint("203.0.113.5", 40000)},
        {"unknown attributes around it", message({unknown, xorMapped, plainMapped}), true,
         endpoint("203.0.113.5", 40000)},
        {"mapped IPv6 form", message({v6value}), false, endpoint("203.0.113.5", 40000)},
        {"length one short", with(good, 3, 11), true, std::nullopt},
        {"length one long", with(good, 3, 13), true, std::nullopt},
        {"other transaction", with(good, 19, 0), true, std::nullopt},
        {"cookie changed", with(good, 7, 0x43), true, std::nullopt},
        {"binding request type", with(good, 0, 0x00), true, std::nullopt},
        {"error response type", with(good, 1, 0x11), true, std::nullopt},
        {"only MAPPED-ADDRESS", message({plainMapped}), true, std::nullopt},
        {"two XOR-MAPPED-ADDRESS", message({xorMapped, xorMapped}), true, std::nullopt},
        {"port 0", portZero, true, std::nullopt},
        {"reserved byte set", with(good, 24, 1), true, std::nullopt},
        {"family 2 for IPv4 value", with(good, 25, 2), true, std::nullopt},
        {"attribute runs past end", message({xorMapped, Bytes{0x80, 0x22, 0x00, 0x09, 1, 2, 3, 4}}), true,
         std::nullopt},
        {"value length 7", with(good, 23, 7), true, std::nullopt},
        {"trailing bytes after the answer", message({xorMapped, Bytes{0, 0}}), true,
         endpoint("203.0.113.5", 40000)},
        {"header only", message({}), true, std::nullopt},
        {"19 bytes", Bytes(good.begin(), good.begin() + 19), true, std::nullopt},
        {"empty", {}, true, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Stun::mappedEndpoint(c.bytes, id, c.expectV4), c.result) << c.name;
    // An ID of another length never matches.
    EXPECT_FALSE(Stun::mappedEndpoint(good, Bytes(id.begin(), id.end() - 1), true));
}

// Decides by the top two bits of the first byte, which must be zero: 0x3f is 00111111 and passes,
// 0x40 is 01000000 and does not. One byte is enough for a yes, so this is a way to sort packets
// and no proof of a valid message; an empty packet gives no.
TEST(StunTest, LooksLikeStun) {
    EXPECT_FALSE(Stun::looksLikeStun({}));
    EXPECT_TRUE(Stun::looksLikeStun(Bytes{0x00}));
    EXPECT_TRUE(Stun::looksLikeStun(Bytes{0x3f}));
    EXPECT_FALSE(Stun::looksLikeStun(Bytes{0x40}));
    EXPECT_FALSE(Stun::looksLikeStun(Bytes{0xff, 0x00}));
}

TEST(StunTest, ClassifiesTheRouter) {
    const auto local = endpoint("192.168.1.10", 5000);
    const auto a = endpoint("198.51.100.7", 40000);
    const auto otherPort = endpoint("198.51.100.7", 40001);
    const auto otherAddress = endpoint("198.51.100.8", 40000);
    const std::optional<ReachEndpoint> none;
    struct Case {
        const char* name;
        // An empty fromA or fromB stands for a missing answer, and an empty local for an unknown
        // local endpoint.
        std::optional<ReachEndpoint> local, fromA, fromB;
        RouterKind kind;
    };
    // Two different answers mean symmetric, even when one of them equals the local endpoint. Two
    // equal answers mean none if they match the local endpoint and endpointIndependent otherwise.
    // A single answer is enough to say none when it equals the local endpoint; if it differs, or
    // there is no local endpoint, the kind stays unknown because there is no second answer to
    // compare with.
    const Case cases[] = {
        {"no answer", local, none, none, RouterKind::unknown},
        {"no answer, no local", none, none, none, RouterKind::unknown},
        {"both equal local", local, local, local, RouterKind::none},
        {"only A, equal local", local, local, none, RouterKind::none},
        {"only B, equal local", local, none, local, RouterKind::none},
        {"two equal, no local", none, a, a, RouterKind::endpointIndependent},
        {"two equal, not local", local, a, a, RouterKind::endpointIndependent},
        {"differ in port", local, a, otherPort, RouterKind::symmetric},
        {"differ in address", none, a, otherAddress, RouterKind::symmetric},
        {"one equals local, other not", local, local, a, RouterKind::symmetric},
        {"only B, differs", local, none, a, RouterKind::unknown},
        {"only A, no local", none, a, none, RouterKind::unknown},
    };
    for (const auto& c : cases) EXPECT_EQ(Stun::classify(c.local, c.fromA, c.fromB), c.kind) << c.name;
}

// A real STUN server on loopback (Debian's coturn) answers our binding request with our own address.
class CoturnServer {
public:
    static constexpr const char* binary = "/usr/bin/turnserver";

    // Does not throw when the directory or the process cannot be made; server_ then stays null and
    // the caller has to ask started().
    explicit CoturnServer(std::uint16_t port) {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/velmor-stun-XXXXXX";
        if (mkdtemp(pattern) == nullptr) return;
        directory_ = pattern;
        const std::string config = directory_ + "/turnserver.conf";
        {
            // The inner scope closes the stream, which flushes the configuration to disk before
            // the server is told to read it.
            std::ofstream out(config);
            // The log, pid and user database paths all point into the temporary directory, so the
            // destructor can remove them together with the configuration.
            out << "listening-ip=127.0.0.1\n"
                << "listening-port=" << port << "\n"
                << "stun-only\nno-cli\nno-tls\nno-dtls\nno-stdout-log\nsimple-log\n"
                << "log-file=" << directory_ << "/turnserver.log\n"
                << "pidfile=" << directory_ << "/turnserver.pid\n"
                << "userdb=" << directory_ << "/turndb\n";
        }
        try {
            server_ = velmor::testing::ChildProcess::spawn({binary, "-c", config});
        } catch (const std::runtime_error&) {
        }
    }

    ~CoturnServer() {
        // The process handle is released first because the process was given files inside the
        // directory that is removed next.
        server_.reset();
        if (!directory_.empty()) {
            // The error_code overload reports failure through its argument; the other one could
            // throw, and an exception leaving a destructor ends the program.
            std::error_code ignored;
            std::filesystem::remove_all(directory_, ignored);
        }
    }

    // True once spawn has returned a process. The server may not be listening yet, which is why
    // the test repeats its request.
    bool started() const { return server_ != nullptr; }

private:
    std::unique_ptr<velmor::testing::ChildProcess> server_;
    std::string directory_;
};

// Owns an IPv4 UDP descriptor from construction on and closes it when the scope ends.
struct UdpSocket {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ~UdpSocket() {
        if (fd >= 0) close(fd);
    }
    // Leaves sin_port at zero so that the kernel picks a free port, and returns that port in host
    // byte order. Zero means that bind failed, as it also does when the socket could not be
    // created.
    std::uint16_t bindLoopback() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 0;
        // The chosen port is known only after bind, so it is read back from the socket.
        socklen_t length = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }
};

TEST(StunLiveTest, CoturnReflectsOurLoopbackEndpoint) {
    if (access(CoturnServer::binary, X_OK) != 0) {
        GTEST_SKIP() << "coturn is not installed (no " << CoturnServer::binary
                     << "); install the Debian package coturn to run this test";
    }
    // A free loopback port for the server: bound once, then handed over.
    std::uint16_t serverPort = 0;
    {
        // The scope closes the probe before the server starts; while it was open, its hold on the
        // port would keep the server from binding there.
        UdpSocket probe;
        serverPort = probe.bindLoopback();
    }
    ASSERT_NE(serverPort, 0);
    CoturnServer server(serverPort);
    ASSERT_TRUE(server.started());

    UdpSocket client;
    // Binding before the first send fixes the source port, which is the value the server has to
    // report at the end.
    const std::uint16_t ourPort = client.bindLoopback();
    ASSERT_NE(ourPort, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(serverPort);

    std::optional<ReachEndpoint> mapped;
    // The server needs a moment to start; ask again until it answers (about ten seconds at most).
    for (int attempt = 0; attempt < 100 && !mapped; ++attempt) {
        // A new ID for each attempt means that a late answer to an earlier request fails the ID
        // check and cannot end the loop.
        const auto id = ReachRandom::bytes(12);
        const auto request = Stun::request(id);
        sendto(client.fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        pollfd waiting{client.fd, POLLIN, 0};
        // Keeps reading until an answer is accepted or 100 ms pass in silence, so a rejected
        // packet does not use up the attempt. A silent attempt costs 100 ms, and 100 of them give
        // the ten seconds.
        while (!mapped && poll(&waiting, 1, 100) == 1) {
            std::uint8_t buffer[1500];
            const auto received = recv(client.fd, buffer, sizeof buffer, 0);
            if (received <= 0) break;  // ICMP port unreachable while the server starts
            mapped = Stun::mappedEndpoint(std::span(buffer, static_cast<std::size_t>(received)), id, true);
        }
    }
    ASSERT_TRUE(mapped) << "no usable binding response from turnserver on 127.0.0.1:" << serverPort;
    // Nothing translates addresses on loopback, so the reported endpoint must be the very one the
    // client bound.
    EXPECT_EQ(*mapped, endpoint("127.0.0.1", ourPort));
}

}  // namespace
}  // namespace velmor::protocol
