/*
 * Draws the 16 random bytes that name a gate, then stamps the UUID bits on them.
 */
#include "kit/transport/pairing/typed_pairing_gate.hpp"

#include <algorithm>

#include "kit/transport/core/transport_support.hpp"

namespace velmor::transport {

GateKey GateKey::random() {
    GateKey key;
    const auto bytes = RandomBytes::make(key.bytes.size());
    std::copy(bytes.begin(), bytes.end(), key.bytes.begin());
    // 0xAB becomes 0x4B, so four random bits stay.
    key.bytes[6] = static_cast<std::uint8_t>((key.bytes[6] & 0x0F) | 0x40);  // version 4
    key.bytes[8] = static_cast<std::uint8_t>((key.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return key;
}

}  // namespace velmor::transport
