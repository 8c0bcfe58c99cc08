#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace velmor::protocol {

// A hole-punch datagram: the magic and 12 random bytes. It opens a path through address translation
// and is absorbed wherever it arrives.
struct Punch {
    static constexpr std::size_t length = 16;
    static constexpr std::size_t randomLength = 12;
    static constexpr std::string_view magic = "VPH1";

    static std::array<std::uint8_t, length> make(const std::array<std::uint8_t, randomLength>& random) noexcept;
    // Exactly 16 bytes beginning with the magic; the rest is not looked at.
    static bool isPunch(std::span<const std::uint8_t> datagram) noexcept;
};

}  // namespace velmor::protocol
