#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace velmor::protocol {

// Cleans and checks a Mac's name as shown to devices: no control characters or bidirectional marks,
// no blank scalars at either end, at most 64 bytes of UTF-8.
struct ReachName {
    static constexpr std::size_t maxBytes = 64;

    // Never fails: the result is always acceptable, and "Mac" when nothing usable is left. Bytes that are
    // not well-formed UTF-8 are dropped.
    static std::string clean(std::string_view name);
    static bool isAcceptable(std::string_view name);

    // Scalars dropped anywhere, and scalars trimmed at both ends.
    static bool isRemoved(char32_t scalar) noexcept;
    static bool isTrimmed(char32_t scalar) noexcept;
};

}  // namespace velmor::protocol
