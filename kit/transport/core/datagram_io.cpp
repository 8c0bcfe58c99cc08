/*
 * Reads and sends UDP datagrams with recvmsg, recvmmsg and sendmsg, carrying local addresses and
 * segment sizes as control messages beside the payload. The receiving side depends on
 * enablePacketInfo and enableSegmentReceive having been called on the socket; otherwise the
 * destination stays empty and the segment size 0. A batch read gives each message its own slice of
 * the DatagramBatch buffers and then turns the kernel's results into ReceivedDatagram entries.
 * Reads do not block, while sends follow the caller's flags.
 */
#include "kit/transport/core/datagram_io.hpp"

#include <array>
#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/uio.h>

namespace velmor::transport {

namespace {

// Room for both families' packet info, which a dual-stack socket reports together for an IPv4 datagram.
constexpr std::size_t controlBytes = 256;

// Appends one control message behind those already in `msg` (whose control buffer has room).
template <class Info>
void attach(msghdr& msg, int level, int type, const Info& info) {
    // The current control length doubles as the write position, so it must start at 0 and calls
    // stack up. CMSG_SPACE includes the padding that aligns the next header, while CMSG_LEN leaves
    // it out: on 64-bit Linux a two-byte value has length 18 but takes 24 bytes.
    auto* c = reinterpret_cast<cmsghdr*>(static_cast<char*>(msg.msg_control) + msg.msg_controllen);
    msg.msg_controllen += CMSG_SPACE(sizeof info);
    c->cmsg_level = level;
    c->cmsg_type = type;
    c->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
}

// The segment size the kernel reports for a joined read; 0 when there is none.
std::size_t segmentSizeOf(const msghdr& message) {
    // The control-message macros are used on a non-const header here; nothing is written through
    // it.
    auto& msg = const_cast<msghdr&>(message);
    if (msg.msg_control == nullptr || msg.msg_controllen < sizeof(cmsghdr)) return 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        const auto offset = reinterpret_cast<const char*>(c) - static_cast<const char*>(msg.msg_control);
        // The stated length is checked against the buffer before the data is read, so a bad one
        // yields 0 instead of a read past the end.
        if (c->cmsg_len < CMSG_LEN(0) || static_cast<std::size_t>(offset) + c->cmsg_len > msg.msg_controllen) return 0;
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
            int size = 0;
            // Copied out because the data is raw bytes with no int object to refer to.
            std::memcpy(&size, CMSG_DATA(c), sizeof size);
            return size > 0 ? static_cast<std::size_t>(size) : 0;
        }
    }
    return 0;
}

}  // namespace

// Slot i owns the bytes from i * bufferSize_ in the payload buffer and from i * controlBytes in
// the control buffer. The vectors keep their size from here on, so pointers into them hold during
// a read.
DatagramBatch::DatagramBatch(std::size_t count, std::size_t bufferSize)
    : bufferSize_(bufferSize),
      buffers_(count * bufferSize),
      control_(count * controlBytes),
      iov_(count),
      messages_(count),
      datagrams_(count) {}

// The view points into the batch, so the next receiveDatagrams call can overwrite what it shows.
// Only indexes below that call's result hold fresh data.
std::span<const std::uint8_t> DatagramBatch::bytes(std::size_t i) const {
    return std::span<const std::uint8_t>(buffers_).subspan(i * bufferSize_, datagrams_[i].length);
}

bool enableSegmentReceive(int fd) {
    const int on = 1;
    return ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

std::size_t receiveDatagrams(int fd, DatagramBatch& batch) {
    const std::size_t count = batch.capacity();
    for (std::size_t i = 0; i < count; ++i) {
        batch.iov_[i] = iovec{batch.buffers_.data() + i * batch.bufferSize_, batch.bufferSize_};
        msghdr& msg = batch.messages_[i].msg_hdr;
        // Headers are rebuilt for each call because the kernel replaces the name and control
        // lengths with the sizes it used. Reusing them would offer the next datagram too little
        // room.
        msg = msghdr{};
        msg.msg_name = &batch.datagrams_[i].source;
        msg.msg_namelen = sizeof batch.datagrams_[i].source;
        msg.msg_iov = &batch.iov_[i];
        msg.msg_iovlen = 1;
        msg.msg_control = batch.control_.data() + i * controlBytes;
        msg.msg_controllen = controlBytes;
    }
    int got;
    do {
        got = ::recvmmsg(fd, batch.messages_.data(), static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
    } while (got < 0 && errno == EINTR);
    // No datagram and a failed call both end here, before any entry is updated.
    if (got <= 0) return 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
        const msghdr& msg = batch.messages_[i].msg_hdr;
        ReceivedDatagram& d = batch.datagrams_[i];
        // The flags do not include MSG_TRUNC, so this counts the bytes stored and stays within
        // bufferSize_ even when a datagram was longer.
        d.length = batch.messages_[i].msg_len;
        d.sourceLength = msg.msg_namelen;
        // The control length is now what the kernel wrote, which is the bound both control-message
        // walks use.
        d.destination = packetDestination(msg);
        d.segmentSize = segmentSizeOf(msg);
    }
    return static_cast<std::size_t>(got);
}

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
            // On receive, ipi_addr is the destination from the packet's header. It arrives in
            // network byte order, while IPAddress::v4 is given host order.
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
    // Aligned for cmsghdr because headers are read in place from this array.
    alignas(cmsghdr) std::array<char, controlBytes> control{};
    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_name = &datagram.source;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t got;
    do {
        // These lengths are both input and output of recvmsg, so they are set again before each
        // try.
        msg.msg_namelen = sizeof datagram.source;
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        got = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    // A result of 0 is an empty datagram, which UDP allows, and is returned as one with length 0.
    if (got < 0) return std::nullopt;
    datagram.length = static_cast<std::size_t>(got);
    datagram.sourceLength = msg.msg_namelen;
    datagram.destination = packetDestination(msg);
    return datagram;
}

long sendDatagram(int fd, std::span<const std::uint8_t> bytes, const sockaddr* to, socklen_t toLength,
                  const std::optional<IPAddress>& from, bool isV6Socket, int flags) {
    // Segment size 0 means no splitting, so the bytes go out as a single datagram.
    return sendSegments(fd, bytes, 0, to, toLength, from, isV6Socket, flags);
}

long sendSegments(int fd, std::span<const std::uint8_t> bytes, std::size_t segmentSize, const sockaddr* to,
                  socklen_t toLength, const std::optional<IPAddress>& from, bool isV6Socket, int flags) {
    // An iovec has no const form; sendmsg only reads from the buffer.
    iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    msghdr msg{};
    if (to != nullptr) {
        msg.msg_name = const_cast<sockaddr*>(to);
        msg.msg_namelen = toLength;
    }
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // Room for one packet info and one segment size. The IPv6 info is the larger of the two kinds,
    // so the IPv4 one fits as well.
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(std::uint16_t))> control{};
    msg.msg_control = control.data();
    // An IPv6 socket takes this branch even for an IPv4 address. An IPv6 address on an IPv4 socket
    // matches neither branch, and the kernel then picks the source address.
    if (from && isV6Socket) {
        in6_pktinfo info{};
        const auto address = from->v6Bytes();
        std::memcpy(&info.ipi6_addr, address.data(), address.size());
        attach(msg, IPPROTO_IPV6, IPV6_PKTINFO, info);
    } else if (from && from->isV4()) {
        in_pktinfo info{};
        // When sending, ipi_spec_dst is the field that sets the source address. The interface
        // index stays 0, which leaves the choice of interface to routing.
        info.ipi_spec_dst.s_addr = htonl(from->v4Value());
        attach(msg, IPPROTO_IP, IP_PKTINFO, info);
    }
    // Only a payload longer than one segment is split: 3000 bytes at size 1200 leave as 1200, 1200
    // and 600, while 1200 bytes go out as an ordinary datagram. The kernel expects this value as
    // 16 bits.
    if (segmentSize > 0 && segmentSize < bytes.size()) {
        const auto size = static_cast<std::uint16_t>(segmentSize);
        attach(msg, SOL_UDP, UDP_SEGMENT, size);
    }
    if (msg.msg_controllen == 0) msg.msg_control = nullptr;
    long sent;
    do {
        sent = ::sendmsg(fd, &msg, flags);
    } while (sent < 0 && errno == EINTR);
    return sent;
}

}  // namespace velmor::transport
