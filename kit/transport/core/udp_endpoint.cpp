/*
 * Converts between Asio's UDP endpoints and the kit's own address type, without state or socket
 * calls.
 */
#include "kit/transport/core/udp_endpoint.hpp"

namespace velmor::transport {

asio::ip::udp::endpoint unmappedEndpoint(const asio::ip::udp::endpoint& endpoint) {
    const auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        // make_address_v4 throws for an address that is not mapped, so the test above has to come
        // first.
        return {asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()), endpoint.port()};
    }
    return endpoint;
}

IPAddress addressOf(const asio::ip::udp::endpoint& endpoint) {
    const auto address = endpoint.address();
    if (address.is_v4()) return IPAddress::v4(address.to_v4().to_uint());
    const auto bytes = address.to_v6().to_bytes();
    // to_bytes() gives 16 bytes; the dereference relies on fromBytes accepting that length.
    return *IPAddress::fromBytes(bytes);
}

asio::ip::address asioAddress(const IPAddress& address) {
    if (address.isV4()) return asio::ip::address_v4(address.v4Value());
    return asio::ip::address_v6(address.v6Bytes());
}

}  // namespace velmor::transport
