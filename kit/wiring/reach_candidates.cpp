// This computer's reach candidates, and the IPv6 address flags they are chosen by, read from rtnetlink.
#include <algorithm>
#include <cstring>

#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "kit/wiring/local_addresses.hpp"

namespace velmor::transport::wiring {

namespace {

using FlagTable = std::map<std::pair<unsigned, std::array<std::uint8_t, 16>>, std::int32_t>;

// The kernel's address flags in the values the offering rule speaks of. Linux makes no detached or
// CLAT46 address.
std::int32_t offeringFlags(std::uint32_t kernel) {
    // The bits are translated one by one because the numbers differ: the kernel's IFA_F_PERMANENT
    // is 0x80, the value that means temporary here, so a raw copy would rule out every permanent
    // address.
    std::int32_t flags = 0;
    if (kernel & IFA_F_TENTATIVE) flags |= IPv6AddressFlag::tentative;
    if (kernel & IFA_F_DADFAILED) flags |= IPv6AddressFlag::duplicated;
    if (kernel & IFA_F_DEPRECATED) flags |= IPv6AddressFlag::deprecated;
    if (kernel & IFA_F_TEMPORARY) flags |= IPv6AddressFlag::temporary;
    if (kernel & IFA_F_OPTIMISTIC) flags |= IPv6AddressFlag::optimistic;
    if (kernel & IFA_F_STABLE_PRIVACY) flags |= IPv6AddressFlag::secured;
    return flags;
}

struct DumpState {
    FlagTable* table;
};

// Runs once per attribute of a message. The type test also keeps the index inside the array, which
// has IFA_MAX + 1 slots.
int attribute(const nlattr* attr, void* data) {
    auto** found = static_cast<const nlattr**>(data);
    const int type = mnl_attr_get_type(attr);
    if (type == IFA_ADDRESS || type == IFA_LOCAL || type == IFA_FLAGS) found[type] = attr;
    return MNL_CB_OK;
}

int address(const nlmsghdr* message, void* data) {
    const auto* info = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(message));
    if (info->ifa_family != AF_INET6) return MNL_CB_OK;
    const nlattr* found[IFA_MAX + 1] = {};
    mnl_attr_parse(message, sizeof(*info), attribute, found);
    // On a link with a peer, IFA_ADDRESS holds the peer's address and IFA_LOCAL our own, so the
    // local one wins when both are there.
    const nlattr* addressAttr = found[IFA_LOCAL] ? found[IFA_LOCAL] : found[IFA_ADDRESS];
    if (!addressAttr || mnl_attr_get_payload_len(addressAttr) != 16) return MNL_CB_OK;
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), mnl_attr_get_payload(addressAttr), 16);
    // The header field has 8 bits and cannot hold flags such as IFA_F_STABLE_PRIVACY (0x800); the
    // 32-bit attribute can, so the header is the fallback.
    const std::uint32_t kernel =
        found[IFA_FLAGS] && mnl_attr_get_payload_len(found[IFA_FLAGS]) == 4 ? mnl_attr_get_u32(found[IFA_FLAGS]) : info->ifa_flags;
    static_cast<DumpState*>(data)->table->insert_or_assign({info->ifa_index, bytes}, offeringFlags(kernel));
    return MNL_CB_OK;
}

}  // namespace

// Asks the kernel for a dump of the IPv6 addresses and lets address() fill the table from the
// replies. A failure at any step gives none rather than a partial table.
std::optional<FlagTable> LocalAddresses::ipv6Flags() {
    mnl_socket* socket = mnl_socket_open(NETLINK_ROUTE);
    if (!socket) return std::nullopt;
    FlagTable table;
    bool ok = mnl_socket_bind(socket, 0, MNL_SOCKET_AUTOPID) >= 0;
    std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
    const unsigned sequence = 1;
    if (ok) {
        nlmsghdr* request = mnl_nlmsg_put_header(buffer.data());
        request->nlmsg_type = RTM_GETADDR;
        request->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        request->nlmsg_seq = sequence;
        auto* info = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(request, sizeof(ifaddrmsg)));
        info->ifa_family = AF_INET6;
        ok = mnl_socket_sendto(socket, request, request->nlmsg_len) >= 0;
    }
    // Read after the bind, which is what assigns the port ID; mnl_cb_run checks replies against it
    // and the sequence number.
    const unsigned portID = mnl_socket_get_portid(socket);
    DumpState state{&table};
    // A dump can span several reads. mnl_cb_run returns MNL_CB_STOP at the closing message, a
    // negative value on an error, and otherwise the loop reads on.
    while (ok) {
        const ssize_t got = mnl_socket_recvfrom(socket, buffer.data(), buffer.size());
        if (got <= 0) {
            ok = false;
            break;
        }
        const int result = mnl_cb_run(buffer.data(), static_cast<std::size_t>(got), sequence, portID, address, &state);
        if (result == MNL_CB_STOP) break;
        if (result < 0) ok = false;
    }
    mnl_socket_close(socket);
    if (!ok) return std::nullopt;
    return table;
}

ReachCandidates LocalAddresses::reachCandidates(std::uint16_t port, const InterfaceList& list) {
    ReachCandidates candidates;
    const auto entries = list ? list() : std::nullopt;
    if (!entries) return candidates;
    for (const auto& entry : *entries) {
        if (!entry.isUp || !entry.address) continue;
        const auto endpoint = protocol::ReachEndpoint::normalizing(entry.address->bytes(), port);
        if (!endpoint) continue;
        const auto& address = endpoint->address();
        auto& kind = address.isV4() ? candidates.lan : candidates.ipv6;
        // Accepted endpoints alone count towards the 4. A full list skips the entry instead of
        // ending the loop, since the other family may still have room.
        if (kind.size() >= 4 || std::find(kind.begin(), kind.end(), *endpoint) != kind.end()) continue;
        if (address.isV4()) {
            const auto ip = IPAddress::fromBytes(address.bytes());
            if (!address.isPrivate() || !ip || rank(*ip) != 0) continue;
        } else {
            // Unknown flags rule an address out. Flags of 0x0400 (secured) pass the mask; 0x0480
            // does not, because the temporary bit is in it.
            if (!address.isGlobalUnicast() || !entry.ipv6Flags || (*entry.ipv6Flags & unofferedIPv6Flags) != 0) continue;
        }
        kind.push_back(*endpoint);
    }
    return candidates;
}

}  // namespace velmor::transport::wiring
