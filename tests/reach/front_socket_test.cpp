/*
 * Checks how socket structures from the system are read: a peer's sockaddr becomes an endpoint,
 * and a message's control data yields the local address it arrived on. Most cases lay the
 * structures out by hand, while the binding and sending tests open real loopback sockets. Those
 * sockets ask for port 0 and then use localPort to learn which port the system chose.
 */
#include "kit/reach/front_socket.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include <asio/io_context.hpp>
#include <netinet/in.h>
#include <sys/un.h>

#include "tests/reach/reach_test_support.hpp"

using namespace velmor::reach;
using namespace velmor::reach::testing;

TEST(FrontSocket, DecodesSourcesOfBothFamiliesAndFoldsMappedIPv6) {
    sockaddr_storage storage{};
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(4000);
    const std::uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 81, 2, 3, 4};
    std::memcpy(&in6->sin6_addr, mapped, 16);
    EXPECT_EQ(FrontSocket::decode(storage, sizeof(sockaddr_in6)), v4(81, 2, 3, 4, 4000));

    sockaddr_storage v4storage{};
    auto* in = reinterpret_cast<sockaddr_in*>(&v4storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(5);
    in->sin_addr.s_addr = htonl(0x51020304);
    EXPECT_EQ(FrontSocket::decode(v4storage, sizeof(sockaddr_in)), v4(81, 2, 3, 4, 5));

    sockaddr_storage unix{};
    unix.ss_family = AF_UNIX;
    EXPECT_EQ(FrontSocket::decode(unix, sizeof(sockaddr_un)), std::nullopt);
}

TEST(FrontSocket, ABindingThatFailsThrowsWithItsErrorNumber) {
    asio::io_context io;
    // This socket must stay open while the second one tries the same address and port, or that
    // bind would succeed.
    FrontSocket first(io.get_executor(), false, *ReachAddress::fromBytes(Bytes{127, 0, 0, 1}), 0, 65536);
    try {
        FrontSocket second(io.get_executor(), false, *ReachAddress::fromBytes(Bytes{127, 0, 0, 1}), first.localPort(),
                           65536);
        FAIL() << "bound twice";
    } catch (const FrontSocket::Failure& failure) {
        EXPECT_EQ(failure.kind(), FrontSocket::Failure::Kind::bind);
        EXPECT_EQ(failure.error(), EADDRINUSE);
    }
}

namespace {

// Control data laid out as the kernel lays it out.
struct Control {
    alignas(cmsghdr) std::array<char, 256> bytes{};
    msghdr msg{};
    std::size_t used = 0;
    Control() {
        // The header points into this same object, so a copy would still refer to the original's
        // bytes.
        msg.msg_control = bytes.data();
        msg.msg_controllen = bytes.size();
    }
    template <class T>
    cmsghdr* add(int level, int type, const T& value) {
        // CMSG_SPACE includes the padding after the value and CMSG_LEN does not. The running
        // offset therefore advances by the former, while the header records the latter.
        msg.msg_controllen = used + CMSG_SPACE(sizeof value);
        cmsghdr* c = used == 0 ? CMSG_FIRSTHDR(&msg) : reinterpret_cast<cmsghdr*>(bytes.data() + used);
        c->cmsg_level = level;
        c->cmsg_type = type;
        c->cmsg_len = CMSG_LEN(sizeof value);
        std::memcpy(CMSG_DATA(c), &value, sizeof value);
        used += CMSG_SPACE(sizeof value);
        return c;
    }
};

}  // namespace

TEST(PacketInfo, FindsTheLocalAddressPastUnrelatedMessages) {
    Control control;
    const int timestamp = 7;
    // An unrelated message comes first, so the search has to step over it to find the address.
    control.add(SOL_SOCKET, SO_TIMESTAMP, timestamp);
    in_pktinfo info{};
    info.ipi_addr.s_addr = htonl(0x7F000003);
    control.add(IPPROTO_IP, IP_PKTINFO, info);
    EXPECT_EQ(PacketInfo::localAddress(control.msg), ReachAddress::fromBytes(Bytes{127, 0, 0, 3}));

    Control v6control;
    in6_pktinfo info6{};
    info6.ipi6_addr.s6_addr[15] = 1;
    v6control.add(IPPROTO_IPV6, IPV6_PKTINFO, info6);
    EXPECT_EQ(PacketInfo::localAddress(v6control.msg)->bytes().size(), 16u);
}

TEST(PacketInfo, EmptyOrMalformedControlDataGivesNothing) {
    Control empty;
    empty.msg.msg_controllen = 0;
    EXPECT_EQ(PacketInfo::localAddress(empty.msg), std::nullopt);

    Control truncated;
    in_pktinfo info{};
    cmsghdr* c = truncated.add(IPPROTO_IP, IP_PKTINFO, info);
    c->cmsg_len = 200;  // runs past the end
    EXPECT_EQ(PacketInfo::localAddress(truncated.msg), std::nullopt);

    Control tooShort;
    cmsghdr* s = tooShort.add(IPPROTO_IP, IP_PKTINFO, info);
    // Four bytes is less than the message header itself, so there can be no address behind it.
    s->cmsg_len = 4;
    EXPECT_EQ(PacketInfo::localAddress(tooShort.msg), std::nullopt);
}

TEST(PacketInfo, ASourceOfTheOtherFamilyIsLeftOut) {
    asio::io_context io;
    FrontSocket receiver(io.get_executor(), true, *ReachAddress::fromBytes(Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
                         0, 65536);
    FrontSocket sender(io.get_executor(), true, std::nullopt, 0, 65536);
    const auto to = *ReachEndpoint::normalizing(Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, receiver.localPort());
    // An IPv4 local address cannot serve an IPv6 destination. It is left out and the send still
    // goes through, returning the 3 bytes sent.
    EXPECT_EQ(PacketInfo::send(sender.descriptor(), Bytes{1, 2, 3}, to, ReachAddress::fromBytes(Bytes{127, 0, 0, 1})), 3);
    EXPECT_LT(PacketInfo::send(-1, Bytes{1}, to, std::nullopt), 0);
}
