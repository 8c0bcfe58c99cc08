#include "kit/transport/core/datagram_io.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include <poll.h>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>

#include "kit/transport/core/udp_endpoint.hpp"
#include "tests/support/case_names.hpp"

namespace velmor::transport {
namespace {

using asio::ip::udp;

// Waits until the descriptor has a datagram to read (loopback delivers at once; the bound only keeps a
// broken case from hanging the run).
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 10'000) == 1;
}

struct ReplyCase {
    const char* name;
    bool serverV6;
    bool dualStack;
    const char* peer;         // where the peer's socket is bound
    const char* destination;  // the server's address the peer sends to
};

class DatagramReply : public ::testing::TestWithParam<ReplyCase> {};

// A server bound to the wildcard with packet info on, and a peer bound to the case's address.
struct Sockets {
    asio::io_context io;
    udp::socket server{io};
    udp::socket peer{io};
    udp::endpoint serverAt;  // where the peer sends to

    explicit Sockets(const ReplyCase& c) {
        server.open(c.serverV6 ? udp::v6() : udp::v4());
        if (c.serverV6) server.set_option(asio::ip::v6_only(!c.dualStack));
        server.bind(udp::endpoint(c.serverV6 ? udp::v6() : udp::v4(), 0));
        enablePacketInfo(server.native_handle(), c.serverV6, c.dualStack);
        const auto peerAddress = asio::ip::make_address(c.peer);
        peer.open(peerAddress.is_v4() ? udp::v4() : udp::v6());
        peer.bind(udp::endpoint(peerAddress, 0));
        serverAt = udp::endpoint(asio::ip::make_address(c.destination), server.local_endpoint().port());
    }
};

udp::endpoint sourceOf(const ReceivedDatagram& d) {
    udp::endpoint source;
    std::memcpy(source.data(), &d.source, d.sourceLength);
    source.resize(d.sourceLength);
    return unmappedEndpoint(source);
}

// A server bound to the wildcard learns which of its addresses each datagram was sent to and answers from
// that address, so the peer sees the reply come from where it sent.
TEST_P(DatagramReply, AnswersFromTheAddressItWasReachedOn) {
    const auto& c = GetParam();
    Sockets sockets(c);
    auto& server = sockets.server;
    auto& peer = sockets.peer;

    const std::array<std::uint8_t, 3> hello{1, 2, 3};
    peer.send_to(asio::buffer(hello),
                 udp::endpoint(asio::ip::make_address(c.destination), server.local_endpoint().port()));
    ASSERT_TRUE(readable(server.native_handle()));
    std::array<std::uint8_t, 64> buffer{};
    const auto received = receiveDatagram(server.native_handle(), buffer);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->length, hello.size());
    const auto destination = IPAddress::parse(c.destination);
    EXPECT_EQ(received->destination, destination);
    EXPECT_EQ(sourceOf(*received), peer.local_endpoint());

    const std::array<std::uint8_t, 2> answer{9, 8};
    ASSERT_EQ(
        sendDatagram(server.native_handle(), answer, reinterpret_cast<const sockaddr*>(&received->source),
                     received->sourceLength, received->destination, c.serverV6, MSG_DONTWAIT),
        2);
    ASSERT_TRUE(readable(peer.native_handle()));
    udp::endpoint from;
    std::array<std::uint8_t, 64> reply{};
    EXPECT_EQ(peer.receive_from(asio::buffer(reply), from), answer.size());
    EXPECT_EQ(from, udp::endpoint(asio::ip::make_address(c.destination), server.local_endpoint().port()));
}

// Reads of several datagrams at once keep each one's packet info, and a run of datagrams sent in one call
// (cut apart by the kernel, or joined again for a reader that asks) leaves from the chosen address.
TEST_P(DatagramReply, BatchedReadsAndRunsKeepEachDatagramsPacketInfo) {
    const auto& c = GetParam();
    Sockets sockets(c);
    const std::vector<std::size_t> lengths{10, 20, 30};
    for (const auto n : lengths) sockets.peer.send_to(asio::buffer(std::vector<std::uint8_t>(n, 1)), sockets.serverAt);
    ASSERT_TRUE(readable(sockets.server.native_handle()));
    DatagramBatch batch(8, 2048);
    const auto count = receiveDatagrams(sockets.server.native_handle(), batch);
    ASSERT_EQ(count, lengths.size()) << "loopback queues all three before the read";
    const auto destination = IPAddress::parse(c.destination);
    for (std::size_t i = 0; i < count; ++i) {
        EXPECT_EQ(batch.datagram(i).length, lengths[i]);
        EXPECT_EQ(batch.bytes(i).size(), lengths[i]);
        EXPECT_EQ(batch.datagram(i).destination, destination) << i;
        EXPECT_EQ(sourceOf(batch.datagram(i)), sockets.peer.local_endpoint()) << i;
    }

    // Five datagrams of 100 bytes and one of 40, numbered by their first byte.
    std::vector<std::uint8_t> run(540);
    for (std::size_t i = 0; i < run.size(); ++i) run[i] = static_cast<std::uint8_t>(i / 100);
    const auto& to = batch.datagram(0);
    ASSERT_EQ(sendSegments(sockets.server.native_handle(), run, 100, reinterpret_cast<const sockaddr*>(&to.source),
                           to.sourceLength, to.destination, c.serverV6, MSG_DONTWAIT),
              540);
    const bool peerV6 = sockets.peer.local_endpoint().address().is_v6();
    enablePacketInfo(sockets.peer.native_handle(), peerV6);
    enableSegmentReceive(sockets.peer.native_handle());
    DatagramBatch peerBatch(8, 65536);
    std::vector<std::vector<std::uint8_t>> segments;
    while (segments.size() < 6 && readable(sockets.peer.native_handle())) {
        const auto got = receiveDatagrams(sockets.peer.native_handle(), peerBatch);
        for (std::size_t i = 0; i < got; ++i) {
            const auto& d = peerBatch.datagram(i);
            EXPECT_EQ(sourceOf(d), sockets.serverAt) << "the run left from the address the peer sent to";
            EXPECT_EQ(d.destination, IPAddress::parse(c.peer));
            d.forEachSegment(peerBatch.bytes(i), [&](std::span<const std::uint8_t> one) {
                segments.emplace_back(one.begin(), one.end());
            });
        }
    }
    ASSERT_EQ(segments.size(), 6u);
    for (std::size_t i = 0; i < segments.size(); ++i) {
        EXPECT_EQ(segments[i].size(), i < 5 ? 100u : 40u);
        EXPECT_EQ(segments[i].front(), i) << "in order";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sockets, DatagramReply,
    ::testing::Values(ReplyCase{"ipv4 wildcard", false, false, "127.0.0.1", "127.0.0.2"},
                      ReplyCase{"dual stack with an ipv4 peer", true, true, "127.0.0.1", "127.0.0.3"},
                      ReplyCase{"ipv6 only", true, false, "::1", "::1"}),
    [](const auto& info) { return velmor::testing::caseName(info.param.name, info.index); });

TEST(DatagramIO, NothingWaitingOrNoPacketInfoGivesNoAddress) {
    asio::io_context io;
    udp::socket socket(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::array<std::uint8_t, 16> buffer{};
    errno = 0;
    EXPECT_FALSE(receiveDatagram(socket.native_handle(), buffer));
    EXPECT_EQ(errno, EAGAIN);

    const std::array<std::uint8_t, 1> one{7};
    socket.send_to(asio::buffer(one), socket.local_endpoint());
    ASSERT_TRUE(readable(socket.native_handle()));
    const auto received = receiveDatagram(socket.native_handle(), buffer);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->length, 1u);
    EXPECT_EQ(received->destination, std::nullopt);
}

}  // namespace
}  // namespace velmor::transport
