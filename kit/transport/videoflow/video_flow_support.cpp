/*
 * Gives fixed text for the kinds of socket error and converts between addresses and UDP endpoints.
 * The texts are string literals, so asking for one allocates nothing and the result outlives the
 * error object. An address that can't be used gives an empty result instead of an exception, so
 * the caller has to test it.
 */
#include "kit/transport/videoflow/video_flow_support.hpp"

#include <net/if.h>

#include <array>

namespace velmor::transport::videoflow {

std::string_view name(VideoFlowSocketError::Kind kind) noexcept {
    switch (kind) {
        case VideoFlowSocketError::Kind::bindFailed: return "bindFailed";
        case VideoFlowSocketError::Kind::addressNotAllowed: return "addressNotAllowed";
        case VideoFlowSocketError::Kind::closed: return "closed";
    }
    return "unknown";
}

const char* VideoFlowSocketError::what() const noexcept {
    switch (kind_) {
        case Kind::bindFailed: return "video flow socket: bind failed";
        case Kind::addressNotAllowed: return "video flow socket: address not allowed";
        case Kind::closed: return "video flow socket: closed";
    }
    return "video flow socket";
}

std::optional<asio::ip::udp::endpoint> VideoFlowEndpoint::endpoint(const IPAddress& address, std::uint16_t port,
                                                                   const std::optional<NetworkInterface>& interface) {
    if (port == 0) return std::nullopt;
    // IPv4 leaves here, so the copy below handles IPv6 bytes alone.
    if (address.isV4()) return asio::ip::udp::endpoint(asio::ip::address_v4(address.v4Value()), port);
    const auto raw = address.bytes();
    asio::ip::address_v6::bytes_type bytes{};
    std::copy(raw.begin(), raw.end(), bytes.begin());
    if (!address.isIPv6LinkLocal()) return asio::ip::udp::endpoint(asio::ip::address_v6(bytes), port);
    if (!interface) return std::nullopt;
    // An index the caller supplies wins. The name is looked up only for index 0, which
    // if_nametoindex also returns for an unknown name, so one test below covers both failures.
    unsigned index = interface->index;
    if (index == 0 && !interface->name.empty()) index = ::if_nametoindex(interface->name.c_str());
    if (index == 0) return std::nullopt;
    return asio::ip::udp::endpoint(asio::ip::address_v6(bytes, index), port);
}

IPAddress VideoFlowEndpoint::address(const asio::ip::udp::endpoint& endpoint) { return addressOf(endpoint); }

}  // namespace velmor::transport::videoflow
