/*
 * Reduces the kernel's links, addresses and default routes to a small comparable value, and
 * watches for changes to it. A reading makes three netlink dumps whose callbacks fill shared
 * tables, then joins these by interface index. The watch treats a routing message only as a reason
 * to read again, and hands on a result when it differs from the last. Its constructor subscribes
 * before starting the thread, and its destructor wakes and joins that thread before closing the
 * stop descriptor.
 */
#include "apps/host/system/network/anywhere_network.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <span>

#include "kit/support/log.hpp"
#include "kit/transport/core/ip_address.hpp"
#include "kit/wiring/local_addresses.hpp"

namespace velmor::hostsystem {

namespace {

const support::Logger& networkLog() {
    // The logger is never destroyed, so it stays usable while other statics are torn down at exit.
    static const support::Logger& logger = *new support::Logger("com.dalvon.velmor.host", "network");
    return logger;
}

struct Link {
    std::string name;
    unsigned flags = 0;
};

struct DefaultRoute {
    unsigned interface = 0;
    std::optional<transport::IPAddress> gateway;
};

// Filled by the three dump callbacks and joined by interface index; the ordered map is what later
// lists the interfaces by index.
struct Tables {
    std::map<unsigned, Link> links;
    std::set<unsigned> addressed;  // interfaces holding an address that is not link-local
    std::vector<DefaultRoute> routes;
};

std::optional<transport::IPAddress> addressOf(const nlattr* attr) {
    if (!attr) return std::nullopt;
    const auto length = mnl_attr_get_payload_len(attr);
    // Four bytes are IPv4 and sixteen IPv6. A missing attribute also gives nothing, which for a
    // gateway means a route straight onto its link.
    if (length != 4 && length != 16) return std::nullopt;
    return transport::IPAddress::fromBytes(
        std::span(static_cast<const std::uint8_t*>(mnl_attr_get_payload(attr)), length));
}

bool isLinkLocal(const transport::IPAddress& address) {
    if (address.isV4()) return (address.v4Value() >> 16) == 0xA9FE;  // 169.254/16
    return address.isIPv6LinkLocal();
}

template <std::size_t N>
int collect(const nlattr* attr, void* data) {
    // The void pointer hides the array's size, so N must be the size of the array the caller
    // passes. Types the array has no slot for are skipped, as a newer kernel may send them. The
    // stored pointers lead into the receive buffer and hold only during the message's callback.
    auto& found = *static_cast<std::array<const nlattr*, N>*>(data);
    const auto type = static_cast<std::size_t>(mnl_attr_get_type(attr));
    if (type < N) found[type] = attr;
    return MNL_CB_OK;
}

int onLink(const nlmsghdr* message, void* data) {
    const auto* info = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(message));
    std::array<const nlattr*, IFLA_MAX + 1> found{};
    mnl_attr_parse(message, sizeof(*info), collect<IFLA_MAX + 1>, &found);
    if (!found[IFLA_IFNAME] || mnl_attr_validate(found[IFLA_IFNAME], MNL_TYPE_STRING) < 0) return MNL_CB_OK;
    static_cast<Tables*>(data)->links[static_cast<unsigned>(info->ifi_index)] =
        Link{mnl_attr_get_str(found[IFLA_IFNAME]), info->ifi_flags};
    return MNL_CB_OK;
}

int onAddress(const nlmsghdr* message, void* data) {
    const auto* info = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(message));
    std::array<const nlattr*, IFA_MAX + 1> found{};
    mnl_attr_parse(message, sizeof(*info), collect<IFA_MAX + 1>, &found);
    // On a point-to-point link IFA_ADDRESS is the peer's address and IFA_LOCAL the own one, so the
    // local one goes first; IPv6 addresses often come with IFA_ADDRESS alone.
    const auto address = addressOf(found[IFA_LOCAL] ? found[IFA_LOCAL] : found[IFA_ADDRESS]);
    if (address && !isLinkLocal(*address)) static_cast<Tables*>(data)->addressed.insert(info->ifa_index);
    return MNL_CB_OK;
}

int onRoute(const nlmsghdr* message, void* data) {
    const auto* info = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(message));
    // A destination prefix of length 0 is a default route; the type test drops defaults that
    // refuse traffic, such as blackhole or unreachable ones.
    if (info->rtm_dst_len != 0 || info->rtm_type != RTN_UNICAST) return MNL_CB_OK;
    std::array<const nlattr*, RTA_MAX + 1> found{};
    mnl_attr_parse(message, sizeof(*info), collect<RTA_MAX + 1>, &found);
    auto& routes = static_cast<Tables*>(data)->routes;
    if (found[RTA_OIF] && mnl_attr_get_payload_len(found[RTA_OIF]) == 4) {
        routes.push_back({mnl_attr_get_u32(found[RTA_OIF]), addressOf(found[RTA_GATEWAY])});
    }
    if (const nlattr* multipath = found[RTA_MULTIPATH]) {
        // A route with several next hops: each names its interface and may carry its own gateway.
        auto* hop = static_cast<const rtnexthop*>(mnl_attr_get_payload(multipath));
        auto left = static_cast<int>(mnl_attr_get_payload_len(multipath));
        // A hop must be at least as long as its header, or the loop might not advance, and no
        // longer than what is left, or it would read past the attribute.
        while (left >= static_cast<int>(sizeof(rtnexthop)) && hop->rtnh_len >= sizeof(rtnexthop) &&
               hop->rtnh_len <= left) {
            std::optional<transport::IPAddress> gateway;
            const auto* attr = reinterpret_cast<const nlattr*>(reinterpret_cast<const char*>(hop) + RTNH_ALIGN(sizeof(rtnexthop)));
            // The header takes 8 bytes, so a hop of length 16 leaves 8: one attribute with a
            // 4-byte header and a 4-byte IPv4 gateway.
            auto attrLeft = static_cast<int>(hop->rtnh_len) - static_cast<int>(RTNH_ALIGN(sizeof(rtnexthop)));
            while (mnl_attr_ok(attr, attrLeft)) {
                if (mnl_attr_get_type(attr) == RTA_GATEWAY) gateway = addressOf(attr);
                attrLeft -= static_cast<int>(MNL_ALIGN(attr->nla_len));
                attr = mnl_attr_next(attr);
            }
            routes.push_back({static_cast<unsigned>(hop->rtnh_ifindex), gateway});
            // Hops start on 4-byte boundaries, so the count and the pointer both advance by the
            // padded length.
            left -= static_cast<int>(RTNH_ALIGN(hop->rtnh_len));
            hop = reinterpret_cast<const rtnexthop*>(reinterpret_cast<const char*>(hop) + RTNH_ALIGN(hop->rtnh_len));
        }
    }
    return MNL_CB_OK;
}

// One dump request of `type` for every family; false when the socket failed.
bool dump(mnl_socket* socket, std::uint16_t type, std::uint32_t sequence, mnl_cb_t callback, Tables& tables) {
    std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
    nlmsghdr* request = mnl_nlmsg_put_header(buffer.data());
    request->nlmsg_type = type;
    request->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    // mnl_cb_run compares this number and the port with those of the replies, so an answer to
    // another request is not taken for this one.
    request->nlmsg_seq = sequence;
    // ifinfomsg is the longest of the three request headers; its first byte is the family in each.
    auto* header = static_cast<rtgenmsg*>(mnl_nlmsg_put_extra_header(request, sizeof(ifinfomsg)));
    header->rtgen_family = AF_UNSPEC;
    if (mnl_socket_sendto(socket, request, request->nlmsg_len) < 0) return false;
    const unsigned portID = mnl_socket_get_portid(socket);
    // A dump arrives in several datagrams. The callbacks here return MNL_CB_OK, so MNL_CB_STOP
    // comes from the message that ends the dump.
    for (;;) {
        const ssize_t got = mnl_socket_recvfrom(socket, buffer.data(), buffer.size());
        if (got <= 0) return false;
        const int result = mnl_cb_run(buffer.data(), static_cast<std::size_t>(got), sequence, portID, callback, &tables);
        if (result == MNL_CB_STOP) return true;
        if (result < 0) return false;
    }
}

std::string gatewayText(const transport::IPAddress& address) {
    const auto bytes = address.bytes();
    char text[INET6_ADDRSTRLEN] = {};
    if (!::inet_ntop(address.isV4() ? AF_INET : AF_INET6, bytes.data(), text, sizeof(text))) return address.description();
    return text;
}

bool counts(const Link& link) {
    // IFF_UP is the administrator's setting and IFF_RUNNING the working state, so an enabled port
    // with its cable unplugged does not count.
    return (link.flags & IFF_UP) && (link.flags & IFF_RUNNING) && !(link.flags & IFF_LOOPBACK) &&
           !isVirtualInterfaceName(link.name);
}

}  // namespace

bool isVirtualInterfaceName(std::string_view name) {
    return name.starts_with("veth") || name.starts_with("docker") || name.starts_with("br-");
}

AnywhereNetwork readAnywhereNetwork() {
    AnywhereNetwork network;
    mnl_socket* socket = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
    if (!socket) return network;
    Tables tables;
    // The steps run in order and the first failure skips the rest. Tables filled halfway are then
    // discarded, so a caller does not see links without their routes.
    const bool ok = mnl_socket_bind(socket, 0, MNL_SOCKET_AUTOPID) >= 0 &&
                    dump(socket, RTM_GETLINK, 1, onLink, tables) && dump(socket, RTM_GETADDR, 2, onAddress, tables) &&
                    dump(socket, RTM_GETROUTE, 3, onRoute, tables);
    mnl_socket_close(socket);
    if (!ok) return network;

    for (const auto& [index, link] : tables.links) {
        if (counts(link) && tables.addressed.contains(index)) network.interfaces.push_back(link.name);
    }
    for (const auto& route : tables.routes) {
        const auto link = tables.links.find(route.interface);
        if (link == tables.links.end() || !counts(link->second)) continue;
        // A usable default route is enough; one without a gateway, as on a point-to-point link,
        // satisfies the network too.
        network.isSatisfied = true;
        if (route.gateway) network.gateways.push_back(gatewayText(*route.gateway));
    }
    std::sort(network.gateways.begin(), network.gateways.end());
    network.gateways.erase(std::unique(network.gateways.begin(), network.gateways.end()), network.gateways.end());

    // The candidates come from a separate interface list, so the filter on virtual names has to be
    // applied again here.
    const transport::wiring::InterfaceList ownInterfaces = [] {
        auto entries = transport::wiring::LocalAddresses::system();
        if (entries) std::erase_if(*entries, [](const auto& entry) { return isVirtualInterfaceName(entry.name); });
        return entries;
    };
    network.lanAddresses = transport::wiring::LocalAddresses::reachCandidates(1, ownInterfaces).lan;
    return network;
}

NetworkWatch::NetworkWatch(std::function<void(AnywhereNetwork)> onNetwork) : onNetwork_(std::move(onNetwork)) {
    stopFD_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The subscription is made here so that it lives in this thread's network namespace from the start.
    int socketFD = -1;
    mnl_socket* socket = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC | SOCK_NONBLOCK);
    const unsigned groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (socket && mnl_socket_bind(socket, groups, MNL_SOCKET_AUTOPID) >= 0) {
        // Closing the mnl socket closes its own descriptor; the duplicate keeps the same kernel
        // socket open with its group subscriptions, and non-blocking as before.
        socketFD = ::dup(mnl_socket_get_fd(socket));
    } else {
        // The thread starts all the same, with -1 for the socket, and then hands on just the first
        // reading.
        networkLog().warning("network changes are not watched: the routing socket could not be opened ({})", std::strerror(errno));
    }
    if (socket) mnl_socket_close(socket);
    thread_ = support::OwnedThread("velmor-network", [this, socketFD] { run(socketFD); });
}

NetworkWatch::~NetworkWatch() {
    if (stopFD_ >= 0) {
        // The write makes the thread's poll return. The descriptor may be closed only after the
        // join, because the thread polls it until then.
        const std::uint64_t one = 1;
        (void)!::write(stopFD_, &one, sizeof(one));
    }
    thread_.join();
    if (stopFD_ >= 0) ::close(stopFD_);
}

void NetworkWatch::run(int socketFD) {
    std::optional<AnywhereNetwork> last;
    const auto handOn = [&] {
        auto network = readAnywhereNetwork();
        if (last && *last == network) return;
        // The copy is kept before the reading is moved into the callback.
        last = network;
        onNetwork_(std::move(network));
    };
    // The subscription already exists, so a change during this first reading waits in the socket
    // and wakes the poll below.
    handOn();
    std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
    for (;;) {
        std::array<pollfd, 2> waits{pollfd{stopFD_, POLLIN, 0}, pollfd{socketFD, POLLIN, 0}};
        // Without a routing socket only the stop descriptor is polled, and the wait has no time
        // limit.
        if (::poll(waits.data(), socketFD >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Stopping comes first, so a change that arrives together with it causes no further
        // callback.
        if (waits[0].revents) break;
        if (!waits[1].revents) continue;
        // Changes come in bursts (an address, then its routes): take what follows within 50 ms, at most
        // for half a second, before reading the network again. Only the fact of a change matters, so an
        // overflowing socket (ENOBUFS) counts as one too.
        for (int quiet = 0; quiet < 10; ++quiet) {
            // The socket is non-blocking, so the drain ends with EAGAIN once the queue is empty.
            while (::recv(socketFD, buffer.data(), buffer.size(), 0) > 0 || errno == ENOBUFS) {
            }
            pollfd more{socketFD, POLLIN, 0};
            if (::poll(&more, 1, 50) <= 0) break;
        }
        handOn();
    }
    // The duplicated descriptor belongs to this thread from its start, so it is closed here and
    // not in the destructor.
    if (socketFD >= 0) ::close(socketFD);
}

}  // namespace velmor::hostsystem
