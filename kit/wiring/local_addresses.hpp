#pragma once
// The host's own interface addresses, and the ones worth offering to a device on the local network or
// over Tailscale, best first. Every call reads the system's interface list afresh.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kit/transport/core/ip_address.hpp"

namespace velmor::transport::wiring {

// One entry of the system's interface address list.
struct InterfaceAddress {
    std::string name;
    bool isUp = false;
    std::optional<IPAddress> address;  // none for an entry without an IPv4 or IPv6 address
    friend bool operator==(const InterfaceAddress&, const InterfaceAddress&) = default;
};

// Reads the interface address list; none when it cannot be read.
using InterfaceList = std::function<std::optional<std::vector<InterfaceAddress>>()>;

struct LocalAddresses {
    // The system's list through getifaddrs, in the order the system gives it.
    static std::optional<std::vector<InterfaceAddress>> system();

    // The addresses of the interfaces that are up (of the named interface only, when a name is given),
    // in system order, loopback, link-local and duplicates included.
    static std::vector<IPAddress> all(const std::optional<std::string>& interface = std::nullopt,
                                      const InterfaceList& list = system);

    // The addresses to offer: allowed by the policy, private or shared-space IPv4 or unique-local IPv6,
    // each once, by rank and then in system order; at most `limit` of them.
    static std::vector<IPAddress> usable(const AddressPolicy& policy, int limit, const InterfaceList& list = system);

    // Lower is preferred; none for an address never offered.
    static std::optional<int> rank(const IPAddress& address);
};

}  // namespace velmor::transport::wiring
