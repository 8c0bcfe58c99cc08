#include "kit/transport/core/datagram_io.hpp"

#include <array>
#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <sys/uio.h>

namespace velmor::transport {

namespace {

// Room for both families' packet info, which a dual-stack socket reports together for an IPv4 datagram.
constexpr std::size_t controlBytes = 256;

template <class Info>
void attach(msghdr& msg, int level, int type, const Info& info) {
    msg.msg_controllen = CMSG_SPACE(sizeof info);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = level;
    c->cmsg_type = type;
    c->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
}

}  // namespace

void enablePacketInfo(int fd, bool isV6, bool dualStack) {
    const int on = 1;
    if (isV6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
    if (!isV6 || dualStack) ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
}

std::optional<IPAddress> packetDestination(const msghdr& message) {
    auto& msg = const_cast<msghdr&>(message);
    if (msg.msg_control == nullptr || msg.msg_controllen < sizeof(cmsghdr)) return std::nullopt;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        // A length shorter than a header, or one running past the end, ends the walk.
        const auto offset = reinterpret_cast<const char*>(c) - static_cast<const char*>(msg.msg_control);
        if (c->cmsg_len < CMSG_LEN(0) ||
            static_cast<std::size_t>(offset) + c->cmsg_len > msg.msg_controllen) {
            return std::nullopt;
        }
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
            c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            return IPAddress::v4(ntohl(info.ipi_addr.s_addr));
        }
        if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO &&
            c->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
            in6_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            return IPAddress::fromBytes({reinterpret_cast<const std::uint8_t*>(&info.ipi6_addr), 16})
                ->unmapped();
        }
    }
    return std::nullopt;
}

std::optional<ReceivedDatagram> receiveDatagram(int fd, std::span<std::uint8_t> buffer) {
    ReceivedDatagram datagram;
    alignas(cmsghdr) std::array<char, controlBytes> control{};
    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_name = &datagram.source;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t got;
    do {
        msg.msg_namelen = sizeof datagram.source;
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        got = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return std::nullopt;
    datagram.length = static_cast<std::size_t>(got);
    datagram.sourceLength = msg.msg_namelen;
    datagram.destination = packetDestination(msg);
    return datagram;
}

long sendDatagram(int fd, std::span<const std::uint8_t> bytes, const sockaddr* to, socklen_t toLength,
                  const std::optional<IPAddress>& from, bool isV6Socket, int flags) {
    iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    msghdr msg{};
    if (to != nullptr) {
        msg.msg_name = const_cast<sockaddr*>(to);
        msg.msg_namelen = toLength;
    }
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(in6_pktinfo))> control{};
    if (from && isV6Socket) {
        msg.msg_control = control.data();
        in6_pktinfo info{};
        const auto address = from->v6Bytes();
        std::memcpy(&info.ipi6_addr, address.data(), address.size());
        attach(msg, IPPROTO_IPV6, IPV6_PKTINFO, info);
    } else if (from && from->isV4()) {
        msg.msg_control = control.data();
        in_pktinfo info{};
        info.ipi_spec_dst.s_addr = htonl(from->v4Value());
        attach(msg, IPPROTO_IP, IP_PKTINFO, info);
    }
    long sent;
    do {
        sent = ::sendmsg(fd, &msg, flags);
    } while (sent < 0 && errno == EINTR);
    return sent;
}

}  // namespace velmor::transport
