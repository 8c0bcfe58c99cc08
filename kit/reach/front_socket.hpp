#pragma once
// The thin socket layer under the front door: a non-blocking UDP socket bound to an address and port (and
// perhaps an interface), a lane socket connected to a loopback port, the source of a received datagram as
// a ReachEndpoint, the local address a datagram arrived on, and a send from a chosen local address.

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>

#include <sys/socket.h>

#include "kit/protocol/reach_endpoint.hpp"
#include "kit/support/error.hpp"
#include "kit/transport/core/ip_address.hpp"

namespace velmor::reach {

class FrontSocket {
public:
    class Failure : public support::Error {
    public:
        enum class Kind : std::uint8_t { socket, bind, connect };
        Failure(Kind kind, int error);
        Kind kind() const noexcept { return kind_; }
        int error() const noexcept { return error_; }

    private:
        Kind kind_;
        int error_;
    };

    // Opens a non-blocking UDP socket (IPv6-only when isV6) with `buffer`-byte send and receive buffers,
    // bound to the interface when one is given, then to the address (the wildcard when none) and port.
    // Throws Failure: `socket` when no socket can be made, `bind` when a binding fails (the socket is closed).
    FrontSocket(const asio::any_io_executor& executor, bool isV6, const std::optional<protocol::ReachAddress>& address,
                std::uint16_t port, int buffer, std::optional<unsigned> interface = std::nullopt);

    // Connects to 127.0.0.1 on the port; throws Failure `connect` (the socket stays open).
    void connectLoopback(std::uint16_t port);

    int descriptor() { return socket_.native_handle(); }
    bool isV6() const noexcept { return isV6_; }
    // The bound port; 0 when it cannot be read back.
    std::uint16_t localPort() const;
    asio::ip::udp::socket& socket() noexcept { return socket_; }
    void close() noexcept;

    // The source of a received datagram; IPv4-mapped IPv6 becomes IPv4; nothing for another family.
    static std::optional<protocol::ReachEndpoint> decode(const sockaddr_storage& address, socklen_t length);

private:
    asio::ip::udp::socket socket_;
    bool isV6_;
};

// The reach form of a socket's address: IPv4-mapped IPv6 becomes IPv4.
std::optional<protocol::ReachAddress> reachAddress(const transport::IPAddress& address);

struct PacketInfo {
    // Asks the kernel to report each datagram's local destination address.
    static void enable(int fd, bool isV6);
    // The local address a received datagram was sent to, from its control messages; nothing when there is
    // none or the control data is malformed (a bad length ends the walk; other messages are skipped).
    static std::optional<protocol::ReachAddress> localAddress(const msghdr& message);
    // Sends to the endpoint; with a source address of the destination's family, the datagram leaves from
    // that local address. The system call's result: the byte count, negative on failure.
    static long send(int fd, std::span<const std::uint8_t> bytes, const protocol::ReachEndpoint& to,
                     const std::optional<protocol::ReachAddress>& from);
};

}  // namespace velmor::reach
