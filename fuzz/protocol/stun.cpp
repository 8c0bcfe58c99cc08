// Arbitrary bytes as a STUN answer, matched against a fixed transaction ID and against the one the bytes
// carry themselves: nothing or an endpoint, never a crash; an endpoint read back through our own response
// builder gives the same endpoint.
#include <cstdlib>
#include <span>

#include "kit/protocol/stun.hpp"

using namespace velmor::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    static const std::uint8_t fixedID[12] = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
    for (bool expectV4 : {true, false}) {
        std::span<const std::uint8_t> ids[] = {fixedID, size >= 20 ? bytes.subspan(8, 12) : bytes};
        for (auto id : ids) {
            const auto mapped = Stun::mappedEndpoint(bytes, id, expectV4);
            if (!mapped) continue;
            if (expectV4 && !mapped->address().isV4()) std::abort();
            if (id.size() == 12) {
                const auto response = Stun::response(id, *mapped);
                if (Stun::mappedEndpoint(response, id, mapped->address().isV4()) != mapped) std::abort();
            }
        }
    }
    (void)Stun::looksLikeStun(bytes);
    return 0;
}
