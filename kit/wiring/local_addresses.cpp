/*
 * Turns the getifaddrs list into the addresses this host offers. system() copies every entry and
 * joins IPv6 flags to it by interface index and address bytes; all() keeps the addresses of
 * entries that are up; usable() filters those by policy and range, drops repeats, sorts by rank
 * and cuts to the limit. The last two take the list as a function, so a caller can supply its own
 * entries. Nothing is kept between calls.
 */
#include "kit/wiring/local_addresses.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace velmor::transport::wiring {

namespace {

bool inV4(const IPAddress& a, std::uint32_t network, int prefix) {
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return a.isV4() && (a.v4Value() & mask) == network;
}

// Compares the top seven bits, so fc and fd both match: 0xFD >> 1 and 0xFC >> 1 are 0x7E.
bool isUniqueLocal(const IPAddress& a) { return a.isV6() && (a.high() >> 57) == (0xFC00ULL >> 9); }

std::optional<IPAddress> addressOf(const sockaddr* sa) {
    if (sa == nullptr) return std::nullopt;
    if (sa->sa_family == AF_INET) {
        sockaddr_in in{};
        std::memcpy(&in, sa, sizeof in);
        const auto* p = reinterpret_cast<const std::uint8_t*>(&in.sin_addr);
        return IPAddress::fromBytes(std::span<const std::uint8_t>(p, 4));
    }
    if (sa->sa_family == AF_INET6) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, sa, sizeof in6);
        const auto* p = reinterpret_cast<const std::uint8_t*>(&in6.sin6_addr);
        return IPAddress::fromBytes(std::span<const std::uint8_t>(p, 16));
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::vector<InterfaceAddress>> LocalAddresses::system() {
    ifaddrs* head = nullptr;
    if (getifaddrs(&head) != 0) return std::nullopt;
    std::vector<InterfaceAddress> out;
    const auto flags = ipv6Flags();
    for (const ifaddrs* entry = head; entry != nullptr; entry = entry->ifa_next) {
        InterfaceAddress item;
        item.name = entry->ifa_name != nullptr ? entry->ifa_name : "";
        item.isUp = (entry->ifa_flags & IFF_UP) != 0;
        item.address = addressOf(entry->ifa_addr);
        if (flags && item.address && item.address->isV6()) {
            std::array<std::uint8_t, 16> bytes{};
            const auto raw = item.address->bytes();
            std::copy(raw.begin(), raw.end(), bytes.begin());
            // The index is part of the key because two interfaces can carry the same link-local
            // address. An interface gone since the listing gives index 0, finds nothing and leaves
            // the flags unset.
            const auto found = flags->find({::if_nametoindex(item.name.c_str()), bytes});
            if (found != flags->end()) item.ipv6Flags = found->second;
        }
        out.push_back(std::move(item));
    }
    freeifaddrs(head);
    return out;
}

std::vector<IPAddress> LocalAddresses::all(const std::optional<std::string>& interface, const InterfaceList& list) {
    std::vector<IPAddress> out;
    // Calling an empty std::function would throw; it is treated like a failed read and gives an
    // empty result.
    const auto entries = list ? list() : std::nullopt;
    if (!entries) return out;
    for (const auto& entry : *entries) {
        if (!entry.isUp || !entry.address) continue;
        if (interface && entry.name != *interface) continue;
        out.push_back(*entry.address);
    }
    return out;
}

std::vector<IPAddress> LocalAddresses::usable(const AddressPolicy& policy, int limit, const InterfaceList& list) {
    std::vector<IPAddress> kept;
    for (const auto& a : all(std::nullopt, list)) {
        if (!policy.allows(a)) continue;
        if (a.isV4() && (inV4(a, 0x7F000000, 8) || inV4(a, 0xA9FE0000, 16))) continue;
        if (a.isV6() && !isUniqueLocal(a)) continue;
        if (std::find(kept.begin(), kept.end(), a) != kept.end()) continue;
        kept.push_back(a);
    }
    // Every kept address has a rank: loopback and link-local IPv4 and every IPv6 outside fc00::/7 are gone.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const IPAddress& x, const IPAddress& y) { return rank(x).value_or(3) < rank(y).value_or(3); });
    // A negative limit counts as 0 and empties the list.
    if (kept.size() > static_cast<std::size_t>(std::max(limit, 0))) kept.erase(kept.begin() + std::max(limit, 0), kept.end());
    return kept;
}

// Public IPv4 ranks 0 as well, so rank alone does not tell private from public.
std::optional<int> LocalAddresses::rank(const IPAddress& address) {
    if (address.isV4()) {
        if (inV4(address, 0x7F000000, 8) || inV4(address, 0xA9FE0000, 16)) return std::nullopt;
        if (inV4(address, 0x64400000, 10)) return 1;
        return 0;
    }
    if (isUniqueLocal(address)) return 2;
    return std::nullopt;
}

}  // namespace velmor::transport::wiring
