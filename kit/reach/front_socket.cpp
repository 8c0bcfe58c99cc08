/*
 * Translates between the reach types and the kernel's socket calls. A FrontSocket is opened,
 * configured and bound in its constructor, so an object that exists is bound; a lane socket is
 * then also connected to loopback. Received source addresses become endpoints through decode, and
 * PacketInfo does the same for the local address and sends from a chosen one. Ports cross between
 * host and network byte order here.
 */
#include "kit/reach/front_socket.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include <netinet/in.h>

#include "kit/transport/core/datagram_io.hpp"

namespace velmor::reach {

using protocol::ReachAddress;
using protocol::ReachEndpoint;

namespace {

const char* kindName(FrontSocket::Failure::Kind kind) {
    switch (kind) {
        case FrontSocket::Failure::Kind::socket: return "socket";
        case FrontSocket::Failure::Kind::bind: return "bind";
        case FrontSocket::Failure::Kind::connect: return "connect";
    }
    // Reached for a value outside the enum, so the error text has a name in that case too.
    return "socket";
}

socklen_t toSockaddr(const ReachEndpoint& endpoint, sockaddr_storage& out) {
    // Clears the fields not set below, such as the IPv6 flow label and scope id, which the kernel
    // would otherwise read as garbage.
    std::memset(&out, 0, sizeof out);
    const auto bytes = endpoint.address().bytes();
    if (bytes.size() == 4) {
        auto* in = reinterpret_cast<sockaddr_in*>(&out);
        in->sin_family = AF_INET;
        in->sin_port = htons(endpoint.port());
        std::memcpy(&in->sin_addr, bytes.data(), 4);
        return sizeof(sockaddr_in);
    }
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(endpoint.port());
    // Every length other than 4 is taken as IPv6, so the address must then hold 16 bytes.
    std::memcpy(&in6->sin6_addr, bytes.data(), 16);
    return sizeof(sockaddr_in6);
}

}  // namespace

std::optional<ReachAddress> reachAddress(const transport::IPAddress& address) {
    return ReachAddress::normalizing(address.v6Bytes());
}

FrontSocket::Failure::Failure(Kind kind, int error)
    : support::Error(std::string("front socket ") + kindName(kind) + " failed: " + std::strerror(error)),
      kind_(kind),
      error_(error) {}

FrontSocket::FrontSocket(const asio::any_io_executor& executor, bool isV6, const std::optional<ReachAddress>& address,
                         std::uint16_t port, int buffer, std::optional<unsigned> interface)
    : socket_(executor), isV6_(isV6) {
    std::error_code ec;
    socket_.open(isV6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), ec);
    // Nothing is open yet, so this throws directly instead of going through fail.
    if (ec) throw Failure(Failure::Kind::socket, ec.value());
    const int fd = socket_.native_handle();
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    const int on = 1;
    // Must come before bind. It lets an IPv4 socket hold the same port beside this one.
    if (isV6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    const auto fail = [&](Failure::Kind kind) {
        // Read before close, which may overwrite errno and hide the real cause.
        const int error = errno;
        close();
        throw Failure(kind, error);
    };
    if (interface) {
        const int index = static_cast<int>(*interface);
        // The interface is fixed before the address, so the port is claimed on that interface
        // alone.
        if (::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof index) != 0) fail(Failure::Kind::bind);
    }
    sockaddr_storage local{};
    socklen_t length = 0;
    if (isV6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&local);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        // An address of the other family is passed over, and the zeroed field then means the
        // wildcard.
        if (address && address->bytes().size() == 16) std::memcpy(&in6->sin6_addr, address->bytes().data(), 16);
        length = sizeof(sockaddr_in6);
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&local);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        if (address && address->bytes().size() == 4) std::memcpy(&in->sin_addr, address->bytes().data(), 4);
        length = sizeof(sockaddr_in);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), length) != 0) fail(Failure::Kind::bind);
    socket_.non_blocking(true, ec);
}

void FrontSocket::connectLoopback(std::uint16_t port) {
    // The target is an IPv4 address, so the socket must have been opened with isV6 false. Once
    // connected, the kernel delivers only datagrams from that loopback port, and sends need no
    // address.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket_.native_handle(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        throw Failure(Failure::Kind::connect, errno);
    }
}

std::uint16_t FrontSocket::localPort() const {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(const_cast<asio::ip::udp::socket&>(socket_).native_handle(), reinterpret_cast<sockaddr*>(&local),
                      &length) != 0) {
        return 0;
    }
    const auto endpoint = decode(local, length);
    // If decode yields no endpoint for the bound address, the port is still read straight from the
    // raw structure below.
    if (endpoint) return endpoint->port();
    return local.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port)
           : local.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port)
                                         : 0;
}

void FrontSocket::close() noexcept {
    std::error_code ec;
    // The error is swallowed, which lets this run on failure paths and on a socket already closed.
    socket_.close(ec);
}

std::optional<ReachEndpoint> FrontSocket::decode(const sockaddr_storage& address, socklen_t length) {
    // The length is checked along with the family, so a truncated address is not read past its
    // end.
    if (address.ss_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        return ReachEndpoint::normalizing({reinterpret_cast<const std::uint8_t*>(&in.sin_addr), 4}, ntohs(in.sin_port));
    }
    if (address.ss_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        return ReachEndpoint::normalizing({reinterpret_cast<const std::uint8_t*>(&in6.sin6_addr), 16},
                                          ntohs(in6.sin6_port));
    }
    return std::nullopt;
}

void PacketInfo::enable(int fd, bool isV6) {
    transport::enablePacketInfo(fd, isV6);
}

std::optional<ReachAddress> PacketInfo::localAddress(const msghdr& message) {
    const auto address = transport::packetDestination(message);
    if (!address) return std::nullopt;
    return reachAddress(*address);
}

long PacketInfo::send(int fd, std::span<const std::uint8_t> bytes, const ReachEndpoint& to,
                      const std::optional<ReachAddress>& from) {
    if (fd < 0) return -1;
    sockaddr_storage destination{};
    const socklen_t length = toSockaddr(to, destination);
    const bool v4 = to.address().isV4();
    std::optional<transport::IPAddress> source;
    // A source of the other family is left out and the kernel picks the local address; an IPv4
    // source cannot serve an IPv6 destination.
    if (from && from->isV4() == v4) source = transport::IPAddress::fromBytes(from->bytes());
    // MSG_DONTWAIT makes a full send buffer come back as a failure instead of blocking the calling
    // thread.
    return transport::sendDatagram(fd, bytes, reinterpret_cast<const sockaddr*>(&destination), length, source,
                                   !v4, MSG_DONTWAIT);
}

}  // namespace velmor::reach
