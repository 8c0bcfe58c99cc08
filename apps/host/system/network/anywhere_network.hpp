#pragma once
// The few facts of the current network that decide whether the reach controller must hear of a network
// change, read from rtnetlink, and a watch that reads them again after every link, address or route change.
// Interfaces of containers and virtual bridges (named veth*, docker*, br-*) are left out of every fact.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/protocol/reach_endpoint.hpp"
#include "kit/support/owned_thread.hpp"

namespace velmor::hostsystem {

struct AnywhereNetwork {
    // A default route goes through an interface that is up and not loopback.
    bool isSatisfied = false;
    // The names of the up, non-loopback interfaces holding an address that is not link-local, by index.
    std::vector<std::string> interfaces;
    // The default routes' gateways as text, sorted.
    std::vector<std::string> gateways;
    // The LAN reach candidates for port 1 (only their addresses tell anything).
    std::vector<protocol::ReachEndpoint> lanAddresses;
    friend bool operator==(const AnywhereNetwork&, const AnywhereNetwork&) = default;
};

// Whether an interface of that name belongs to a container or a virtual bridge.
bool isVirtualInterfaceName(std::string_view name);

// Reads the network of the calling thread's network namespace; an unreadable routing socket gives an
// unsatisfied network with nothing in it.
AnywhereNetwork readAnywhereNetwork();

// Watches link, address and route changes on a thread of its own, which stays in the network namespace of
// the thread that made the watch. It hands on the first reading at once and then every reading that differs
// from the last one handed on; `onNetwork` runs on the watch's thread. Ending the watch waits for its thread.
class NetworkWatch {
public:
    explicit NetworkWatch(std::function<void(AnywhereNetwork)> onNetwork);
    ~NetworkWatch();
    NetworkWatch(const NetworkWatch&) = delete;
    NetworkWatch& operator=(const NetworkWatch&) = delete;

private:
    void run(int socketFD);

    std::function<void(AnywhereNetwork)> onNetwork_;
    int stopFD_ = -1;
    support::OwnedThread thread_;
};

}  // namespace velmor::hostsystem
