#pragma once
// Helpers of the rendezvous tests: running one awaitable to its end, a VoruHTTPS pointed at the
// stand-in service with its names mapped so that none reaches a real resolver, and reading keepalives.

#include <algorithm>
#include <cstdint>
#include <future>
#include <map>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "kit/protocol/voru_keepalive.hpp"
#include "kit/reach/voru_registrar.hpp"
#include "kit/reach/voru_service.hpp"
#include "kit/support/blocking_pool.hpp"
#include "tests/tools/voru_standin/voru_standin.hpp"

namespace velmor::reach::testing {

template <class T>
T runToEnd(asio::awaitable<T> work) {
    asio::io_context io;
    auto result = asio::co_spawn(io, std::move(work), asio::use_future);
    io.run();
    HTTPSClient::pool().waitUntilIdle();
    support::BlockingPool::shared().waitUntilIdle();
    return result.get();
}

inline VoruServiceSettings standInSettings() {
    VoruServiceSettings settings;
    settings.domain = "voru.test";
    settings.regionLabels = {"lab"};
    return settings;
}

// The stand-in's region: its names as the settings form them, its UDP port.
inline velmor::testing::VoruStandIn::Options standInOptions() {
    velmor::testing::VoruStandIn::Options options;
    const auto settings = standInSettings();
    options.hostA = settings.hostA("lab");
    options.hostB = settings.hostB("lab");
    return options;
}

inline VoruServiceRegion standInRegion(const velmor::testing::VoruStandIn& standIn) {
    auto region = VoruServiceRegion::all(standInSettings()).front();
    region.port = standIn.udpPort();
    return region;
}

inline VoruHTTPS::Resolver mapResolver(std::map<std::string, std::vector<std::vector<std::uint8_t>>> names) {
    return [names = std::move(names)](const std::string& name) {
        const auto found = names.find(name);
        return found == names.end() ? std::vector<std::vector<std::uint8_t>>{} : found->second;
    };
}

inline std::vector<std::uint8_t> bytesOfAddress(const protocol::ReachEndpoint& endpoint) {
    const auto bytes = endpoint.address().bytes();
    return {bytes.begin(), bytes.end()};
}

inline VoruHTTPS standInHTTPS(const velmor::testing::VoruStandIn& standIn) {
    HTTPSClient::Options transport;
    transport.caFile = standIn.caFile();
    transport.connectTo = standIn.curlConnectTo();
    transport.useProxyEnvironment = false;
    return VoruHTTPS(transport,
                     mapResolver({{standIn.options().hostA, {bytesOfAddress(standIn.endpointA())}},
                                  {standIn.options().hostB, {bytesOfAddress(standIn.endpointB())}}}));
}

// A registration's handle as a keepalive carries it.
inline protocol::VoruKeepalive::Handle handleOf(const VoruRegistrar::Registration& r) {
    protocol::VoruKeepalive::Handle h{};
    std::copy(r.handle.begin(), r.handle.end(), h.begin());
    return h;
}

// The counter of a keepalive datagram (eight bytes, most significant first, after the handle).
inline std::uint64_t counterOf(const std::vector<std::uint8_t>& datagram) {
    std::uint64_t value = 0;
    for (std::size_t i = 20; i < 28; ++i) value = (value << 8) | datagram[i];
    return value;
}

}  // namespace velmor::reach::testing
