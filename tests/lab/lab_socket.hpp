/*
 * Gives a test its own IPv4 UDP peer. Constructing a socket with an address creates and binds it;
 * receive() then hands back each datagram with its sender, which can go straight into sendTo() as
 * a reply or through endpointOf() for comparison. The struct owns its descriptor, and moving
 * passes that ownership on.
 */
#pragma once
// A plain blocking UDP socket for the lab's outside hosts, made in whichever network namespace the calling
// thread is in, and conversions between lab endpoints and socket addresses.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "kit/protocol/reach_endpoint.hpp"

namespace velmor::testing {

// Receives give up after 3 s.
struct LabSocket {
    // -1 means no socket is held, and the destructor then closes nothing.
    int fd = -1;
    LabSocket() = default;
    LabSocket(const char* address, std::uint16_t port) : fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        // Port 0 lets the kernel choose one, which port() reads back.
        local.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &local.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
        timeval tv{3, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    LabSocket(LabSocket&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    // The swap hands the old descriptor to the other object, so it stays open until that one is
    // destroyed.
    LabSocket& operator=(LabSocket&& other) noexcept {
        std::swap(fd, other.fd);
        return *this;
    }
    ~LabSocket() {
        if (fd >= 0) ::close(fd);
    }
    std::uint16_t port() const {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
        return ntohs(local.sin_port);
    }
    void sendTo(const std::vector<std::uint8_t>& bytes, const sockaddr_in& to) const {
        ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    // The next datagram and its sender; nothing after 3 s.
    std::optional<std::pair<std::vector<std::uint8_t>, sockaddr_in>> receive() const {
        // Larger than the biggest UDP payload, so no datagram is cut short.
        std::vector<std::uint8_t> buffer(65536);
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const auto n = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        // An empty datagram gives n = 0 and is returned as an empty vector.
        if (n < 0) return std::nullopt;
        buffer.resize(static_cast<std::size_t>(n));
        return std::pair{buffer, from};
    }
};

inline protocol::ReachEndpoint endpointOf(const sockaddr_in& address) {
    return *protocol::ReachEndpoint::normalizing({reinterpret_cast<const std::uint8_t*>(&address.sin_addr), 4},
                                                 ntohs(address.sin_port));
}

// Copies four address bytes, so the endpoint must be IPv4.
inline sockaddr_in socketAddressOf(const protocol::ReachEndpoint& endpoint) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(endpoint.port());
    std::memcpy(&a.sin_addr, endpoint.address().bytes().data(), 4);
    return a;
}

}  // namespace velmor::testing
