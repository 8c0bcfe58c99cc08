// Arbitrary text as a typed pairing code and as a Mac name: never a crash; a parsed code shows a display
// form that parses back to it, and a cleaned name is always acceptable.
#include <cstdlib>
#include <string_view>

#include "kit/protocol/mac_name.hpp"
#include "kit/protocol/typed_pairing_code.hpp"

using namespace velmor::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto code = TypedPairingCode::fromTyped(text)) {
        if (TypedPairingCode::fromTyped(code->display()) != code) std::abort();
        if (TypedPairingCode::fromTyped(code->symbols()) != code) std::abort();
    }
    const auto cleaned = MacName::cleaned(text);
    if (!MacName::isAcceptable(cleaned)) std::abort();
    if (MacName::isAcceptable(text) && cleaned != text) std::abort();
    return 0;
}
