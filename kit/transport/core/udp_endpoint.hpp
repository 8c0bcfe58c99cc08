#pragma once
// Between UDP endpoints as sockets report them and our addresses.

#include <asio/ip/udp.hpp>

#include "kit/transport/core/ip_address.hpp"

namespace velmor::transport {

// The endpoint with an IPv4-mapped IPv6 address (as a dual-stack socket reports an IPv4 peer) turned into
// the plain IPv4 one; any other endpoint unchanged.
asio::ip::udp::endpoint unmappedEndpoint(const asio::ip::udp::endpoint& endpoint);

// The endpoint's address; an IPv4-mapped IPv6 address stays IPv6 (IPAddress::unmapped() turns it) and a
// scope is dropped.
IPAddress addressOf(const asio::ip::udp::endpoint& endpoint);

// The address as Asio spells it, without a scope.
asio::ip::address asioAddress(const IPAddress& address);

}  // namespace velmor::transport
