#pragma once
// Reading and writing UDP datagrams with packet info on a plain descriptor: the local address each
// datagram arrived on, and a reply that leaves from a chosen local address. Every socket that must answer
// from the address it was reached on (a host bound to the wildcard on a machine with several addresses)
// reads and writes through these.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <sys/socket.h>
#include <sys/uio.h>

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
    // With segment receive on: the size of each datagram the kernel joined into this one (the last may be
    // shorter); 0 for a single datagram.
    std::size_t segmentSize = 0;

    // The datagrams this read holds: one, or the joined ones cut at segmentSize.
    template <class Each>
    void forEachSegment(std::span<const std::uint8_t> bytes, Each each) const {
        bytes = bytes.first(length);
        const std::size_t step = segmentSize > 0 ? segmentSize : bytes.size();
        for (std::size_t at = 0; at < bytes.size(); at += step) each(bytes.subspan(at, std::min(step, bytes.size() - at)));
    }
};

// Buffers for reading several datagrams in one system call.
class DatagramBatch {
public:
    // `count` datagrams of up to `bufferSize` bytes each (64 KiB holds any joined read).
    DatagramBatch(std::size_t count, std::size_t bufferSize);

    std::size_t capacity() const { return messages_.size(); }
    // Filled by receiveDatagrams: the first `received` entries.
    const ReceivedDatagram& datagram(std::size_t i) const { return datagrams_[i]; }
    std::span<const std::uint8_t> bytes(std::size_t i) const;

private:
    friend std::size_t receiveDatagrams(int fd, DatagramBatch& batch);
    std::size_t bufferSize_;
    std::vector<std::uint8_t> buffers_;
    std::vector<char> control_;
    std::vector<struct iovec> iov_;
    std::vector<struct mmsghdr> messages_;
    std::vector<ReceivedDatagram> datagrams_;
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

// Asks the kernel to join datagrams that arrive back to back from one peer into one read (UDP GRO), where
// it offers that; false when it does not.
bool enableSegmentReceive(int fd);

// Reads up to the batch's capacity of waiting datagrams in one call, each with its source, packet info and
// segment size; an interrupted read is retried. 0 when none is waiting or the read failed (errno says).
std::size_t receiveDatagrams(int fd, DatagramBatch& batch);

// Sends one datagram to `to` (null on a connected socket). With `from`, the datagram leaves from that local
// address: an IPv6 socket is given it as IPv6 (an IPv4 address IPv4-mapped), an IPv4 socket only an IPv4
// one. An interrupted send is retried; the system call's result, negative with errno set on failure.
long sendDatagram(int fd, std::span<const std::uint8_t> bytes, const sockaddr* to, socklen_t toLength,
                  const std::optional<IPAddress>& from, bool isV6Socket, int flags);

// As sendDatagram, but `bytes` holds several datagrams of `segmentSize` bytes each (the last may be
// shorter) that the kernel cuts apart (UDP GSO): one system call for all of them. A kernel or device that
// cannot fails the call (EIO, EINVAL, ENOPROTOOPT); the caller then sends them one by one.
long sendSegments(int fd, std::span<const std::uint8_t> bytes, std::size_t segmentSize, const sockaddr* to,
                  socklen_t toLength, const std::optional<IPAddress>& from, bool isV6Socket, int flags);

}  // namespace velmor::transport
