// Arbitrary text as a pairing link: never a crash; an accepted link describes a payload whose own link is
// within the length limit and reads back to the same payload.
#include <cstdlib>
#include <string_view>

#include "kit/transport/pairing/pairing_link.hpp"

using namespace velmor::transport;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    PairingPayload payload;
    try {
        payload = PairingLink::read(text);
    } catch (const PairingPayloadError&) {
        return 0;
    }
    const auto link = PairingLink::url(payload);
    if (link.size() > PairingLink::maxURLLength) std::abort();
    if (!(PairingLink::read(link) == payload)) std::abort();
    return 0;
}
