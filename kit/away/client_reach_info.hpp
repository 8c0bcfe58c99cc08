#pragma once
// The device's copy of what the host last said about its reach, with the usable IPv6 addresses taken
// from it once.

#include <vector>

#include "kit/protocol/reach_endpoint.hpp"
#include "kit/protocol/reach_messages.hpp"

namespace velmor::away {

struct ClientReachInfo {
    protocol::ReachInfo info;
    std::vector<protocol::ReachAddress> ipv6;  // global unicast IPv6, first order, each once
    int ignoredAddresses = 0;                  // entries of info's list not taken

    ClientReachInfo() = default;
    explicit ClientReachInfo(protocol::ReachInfo info);
    friend bool operator==(const ClientReachInfo&, const ClientReachInfo&) = default;
};

}  // namespace velmor::away
