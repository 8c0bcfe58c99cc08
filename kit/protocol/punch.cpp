/*
 * Builds and recognises the hole-punch datagram, whose 4-byte magic and 12 random bytes fill its
 * 16 bytes exactly.
 */
#include "kit/protocol/punch.hpp"

#include <algorithm>

namespace velmor::protocol {

std::array<std::uint8_t, Punch::length> Punch::make(const std::array<std::uint8_t, randomLength>& random) noexcept {
    std::array<std::uint8_t, length> out{};
    std::copy(magic.begin(), magic.end(), out.begin());
    std::copy(random.begin(), random.end(), out.begin() + magic.size());
    return out;
}

bool Punch::isPunch(std::span<const std::uint8_t> datagram) noexcept {
    // The size test comes first, so a short datagram is never read past its end.
    return datagram.size() == length && std::equal(magic.begin(), magic.end(), datagram.begin());
}

}  // namespace velmor::protocol
