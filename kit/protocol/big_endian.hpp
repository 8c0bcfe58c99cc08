#pragma once
#include <concepts>
#include <cstddef>
#include <cstdint>

namespace velmor::protocol {

// Network-order integers at a raw position; the caller has checked that sizeof(T) bytes are there.
template <std::unsigned_integral T>
constexpr T loadBigEndian(const std::uint8_t* p) noexcept {
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | p[i]);
    return v;
}

template <std::unsigned_integral T>
constexpr void storeBigEndian(std::uint8_t* p, T v) noexcept {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        p[i] = static_cast<std::uint8_t>(v >> (8 * (sizeof(T) - 1 - i)));
    }
}

}  // namespace velmor::protocol
