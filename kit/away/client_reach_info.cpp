/*
 * Builds the deduplicated IPv6 list in one pass over the host's raw address bytes, leaving info
 * itself whole.
 */
#include "kit/away/client_reach_info.hpp"

#include <algorithm>

namespace velmor::away {

ClientReachInfo::ClientReachInfo(protocol::ReachInfo reachInfo) : info(std::move(reachInfo)) {
    for (const auto& bytes : info.ipv6Addresses) {
        const auto address = protocol::ReachAddress::fromBytes(bytes);
        if (address && !address->isV4() && address->isGlobalUnicast() &&
            std::find(ipv6.begin(), ipv6.end(), *address) == ipv6.end()) {
            ipv6.push_back(*address);
        } else {
            // Undecodable, IPv4, non-global and repeated entries all count here; one good address
            // listed twice gives a count of 1.
            ++ignoredAddresses;
        }
    }
}

}  // namespace velmor::away
