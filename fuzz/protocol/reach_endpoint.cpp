// Arbitrary bytes as an encoded endpoint, an address of either family and a Mac name: never a crash, only
// a ProtocolError or nothing, and whatever decodes encodes back to the same bytes.
#include <cstdlib>
#include <span>

#include "kit/protocol/byte_codec.hpp"
#include "kit/protocol/protocol_error.hpp"
#include "kit/protocol/reach_endpoint.hpp"
#include "kit/protocol/reach_name.hpp"

using namespace velmor::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    try {
        const auto endpoint = ReachEndpoint::decodeWhole(bytes);
        const auto again = endpoint.encoded();
        if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
        if (endpoint.port() == 0 || ReachAddress::isMapped(endpoint.address().bytes())) std::abort();
    } catch (const ProtocolError&) {
    }
    if (size >= 1) {
        try {
            ByteReader reader(bytes.subspan(1));
            ReachAddress::decode(data[0], reader);
        } catch (const ProtocolError&) {
        }
    }
    if (auto address = ReachAddress::normalizing(bytes)) {
        if (address->isGlobalUnicast() && address->isPrivate()) std::abort();
    }
    (void)isGlobalUnicastAddress(bytes);
    const auto cleaned = ReachName::clean(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!ReachName::isAcceptable(cleaned)) std::abort();
    return 0;
}
