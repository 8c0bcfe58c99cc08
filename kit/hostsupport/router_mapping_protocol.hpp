#pragma once
// One way of asking the home router for a port mapping (NAT-PMP, UPnP IGD). The live ones block in their
// library calls, so each runs them on a thread of its own and hands the reply back through a callback.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace velmor::hostsupport {

// A router's reply to one mapping request.
struct RouterReply {
    std::int32_t error = 0;            // 0 when granted
    std::uint32_t address = 0;         // the public IPv4 address, network byte order
    std::uint16_t externalPort = 0;    // host byte order
    std::uint32_t lifetimeSeconds = 0; // the lease the router granted
};

class RouterMappingProtocol {
  public:
    using Deliver = std::function<void(const RouterReply&)>;
    virtual ~RouterMappingProtocol() = default;

    virtual std::string_view name() const = 0;
    // Asks for a UDP mapping of `internalPort` (the same external port wanted) leased for `ttlSeconds`.
    // Returns at once; `deliver` is called exactly once, on any thread, with the reply or the failure.
    virtual void request(std::uint16_t internalPort, std::uint32_t ttlSeconds, Deliver deliver) = 0;
    // Withdraws a granted mapping. Returns at once.
    virtual void withdraw(std::uint16_t internalPort, std::uint16_t externalPort) = 0;
};

// Error code a UPnP router gives when it takes only permanent leases.
inline constexpr std::int32_t upnpOnlyPermanentLeases = 725;

// NAT-PMP through libnatpmp, to the default gateway.
std::shared_ptr<RouterMappingProtocol> makeNatPmpProtocol();
// UPnP IGD through miniupnpc; `discoverMillis` bounds the SSDP search.
std::shared_ptr<RouterMappingProtocol> makeUpnpProtocol(int discoverMillis = 2000);

}  // namespace velmor::hostsupport
