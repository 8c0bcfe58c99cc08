#pragma once
// What reach asks of the home router: a UDP port mapping of the front door's port with a lease, and
// giving it up again.

#include <cstdint>
#include <optional>

#include <asio/awaitable.hpp>

#include "kit/protocol/reach_endpoint.hpp"

namespace velmor::reach {

class PortMapping {
  public:
    // A granted mapping: the router's public endpoint and the lease handle that gives it up.
    struct Mapped {
        std::uint64_t lease = 0;
        protocol::ReachEndpoint endpoint;
    };

    virtual ~PortMapping() = default;

    // Asks the router for a UDP mapping of `internalPort` leased for `ttlSeconds`; none when the router
    // refused or did not answer. Never throws.
    virtual asio::awaitable<std::optional<Mapped>> map(std::uint16_t internalPort, std::uint32_t ttlSeconds) = 0;
    // Gives up the mapping of that lease; a lease that is no longer the current one is left alone.
    virtual asio::awaitable<void> release(std::uint64_t lease) = 0;
};

}  // namespace velmor::reach
