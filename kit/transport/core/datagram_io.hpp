#pragma once
// Reading and writing UDP datagrams with packet info on a plain descriptor: the local address each
// datagram arrived on, and a reply that leaves from a chosen local address. Every socket that must answer
// from the address it was reached on (a host bound to the wildcard on a machine with several addresses)
// reads and writes through these.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <sys/socket.h>

#include "kit/transport/core/ip_address.hpp"

namespace velmor::transport {

// One datagram read into the caller's buffer.
struct ReceivedDatagram {
    std::size_t length = 0;
    sockaddr_storage source{};  // the sender as the kernel reports it (a dual-stack socket maps IPv4)
    socklen_t sourceLength = 0;
    // The local address the datagram was sent to, an IPv4-mapped one folded to IPv4; nothing when the
    // socket does not ask for packet info.
    std::optional<IPAddress> destination;
};

// Asks the kernel to report each datagram's local address: IPv6 packet info on an IPv6 socket, and IPv4's
// as well on a dual-stack one.
void enablePacketInfo(int fd, bool isV6, bool dualStack = false);

// The local address in a received message's control data; nothing when there is none or the control data
// is malformed (a bad length ends the walk; other messages are skipped).
std::optional<IPAddress> packetDestination(const msghdr& message);

// Reads one waiting datagram without blocking; an interrupted read is retried. Nothing when none is waiting
// or the read failed (errno says which).
std::optional<ReceivedDatagram> receiveDatagram(int fd, std::span<std::uint8_t> buffer);

// Sends one datagram to `to` (null on a connected socket). With `from`, the datagram leaves from that local
// address: an IPv6 socket is given it as IPv6 (an IPv4 address IPv4-mapped), an IPv4 socket only an IPv4
// one. An interrupted send is retried; the system call's result, negative with errno set on failure.
long sendDatagram(int fd, std::span<const std::uint8_t> bytes, const sockaddr* to, socklen_t toLength,
                  const std::optional<IPAddress>& from, bool isV6Socket, int flags);

}  // namespace velmor::transport
