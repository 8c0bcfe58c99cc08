#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velmor::protocol {

// The rules for a Mac's name as it travels in a pairing knock reply and in the reachable-Mac record:
// 1 to 64 UTF-8 bytes, no control or bidirectional-formatting scalar, no blank at either end.
struct MacName {
    static constexpr std::size_t maxBytes = 64;
    static constexpr std::string_view fallback = "Computer";

    // Drops disallowed scalars, trims blanks, cuts to 64 bytes on a scalar boundary, trims again and falls
    // back to "Computer" when nothing is left. Bytes that are not UTF-8 are dropped. The result is acceptable.
    static std::string cleaned(std::string_view name);
    // False for text that is not valid UTF-8.
    static bool isAcceptable(std::string_view name);
    static bool isAcceptable(std::span<const std::uint8_t> utf8);

    // Control characters and the bidirectional marks, embeddings, overrides and isolates.
    static bool isDisallowed(char32_t scalar) noexcept;
    // Spaces, separators, the zero-width space and the byte-order mark.
    static bool isBlank(char32_t scalar) noexcept;
};

// The same rules under the name the pairing knock reply uses.
struct MacNameRules {
    static constexpr std::size_t maxBytes = MacName::maxBytes;
    static std::string cleaned(std::string_view name) { return MacName::cleaned(name); }
    static bool isAcceptable(std::string_view name) { return MacName::isAcceptable(name); }
};

}  // namespace velmor::protocol
