#pragma once
// The host's own interface addresses, and the ones worth offering to a device on the local network or
// over Tailscale, best first. Every call reads the system's interface list afresh.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <optional>
#include <string>
#include <vector>

#include "kit/protocol/reach_endpoint.hpp"
#include "kit/transport/core/ip_address.hpp"

namespace velmor::transport::wiring {

// One entry of the system's interface address list.
struct InterfaceAddress {
    std::string name;
    bool isUp = false;
    std::optional<IPAddress> address;  // none for an entry without an IPv4 or IPv6 address
    // An IPv6 address's flags as IPv6AddressFlag values; none for IPv4 and when they could not be read.
    std::optional<std::int32_t> ipv6Flags;
    friend bool operator==(const InterfaceAddress&, const InterfaceAddress&) = default;
};

// The states of an IPv6 address that decide whether it may be offered.
struct IPv6AddressFlag {
    static constexpr std::int32_t tentative = 0x0002;   // duplicate address detection still running
    static constexpr std::int32_t duplicated = 0x0004;  // duplicate address detection failed
    static constexpr std::int32_t detached = 0x0008;    // not made on Linux
    static constexpr std::int32_t deprecated = 0x0010;  // preferred lifetime over
    static constexpr std::int32_t autoconf = 0x0040;
    static constexpr std::int32_t temporary = 0x0080;   // privacy address
    static constexpr std::int32_t optimistic = 0x0200;
    static constexpr std::int32_t secured = 0x0400;     // stable privacy
    static constexpr std::int32_t clat46 = 0x1000;      // not made on Linux
};

// This computer's own endpoints a device away may try directly: stable global IPv6 and private IPv4.
struct ReachCandidates {
    std::vector<protocol::ReachEndpoint> ipv6;  // at most 4
    std::vector<protocol::ReachEndpoint> lan;   // at most 4
    friend bool operator==(const ReachCandidates&, const ReachCandidates&) = default;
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

    static constexpr std::int32_t unofferedIPv6Flags = IPv6AddressFlag::tentative | IPv6AddressFlag::duplicated |
                                                       IPv6AddressFlag::detached | IPv6AddressFlag::deprecated |
                                                       IPv6AddressFlag::temporary | IPv6AddressFlag::optimistic |
                                                       IPv6AddressFlag::clat46;
    // The candidates for a port: the first 4 global IPv6 addresses whose flags are known and clean, and
    // the first 4 private IPv4 addresses (10/8, 172.16/12, 192.168/16), of interfaces that are up, each once.
    static ReachCandidates reachCandidates(std::uint16_t port, const InterfaceList& list = system);

    // IPv6 address flags from the kernel's routing socket, keyed by interface index and address; none
    // when they cannot be read.
    static std::optional<std::map<std::pair<unsigned, std::array<std::uint8_t, 16>>, std::int32_t>> ipv6Flags();
};

}  // namespace velmor::transport::wiring
