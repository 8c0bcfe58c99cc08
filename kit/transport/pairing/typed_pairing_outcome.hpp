#pragma once
// How a device reached the computer for typed pairing and how a typed pairing window ended: small values
// that readers of a window's outcome need without the window itself.

#include <cstdint>
#include <string_view>

namespace velmor::transport {

// How a device reached the Mac for typed pairing.
enum class TypedPairingRoute : std::uint8_t { internet, localNetwork };

enum class TypedPairingEnding : std::uint8_t {
    paired,
    refused,
    timedOut,
    tooManyWrongCodes,
    expired,
    cancelled,
    deviceLeft,
    tokenUsedElsewhere,
};
std::string_view name(TypedPairingEnding ending) noexcept;

}  // namespace velmor::transport
