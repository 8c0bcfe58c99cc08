#pragma once
// One code point as UTF-8 text and back, through ICU.

#include <cstdint>
#include <optional>
#include <string>

#include <unicode/utf8.h>

namespace velmor::hostinput {

inline std::string utf8(char32_t c) {
    char bytes[U8_MAX_LENGTH];
    std::int32_t length = 0;
    UBool failed = false;
    U8_APPEND(bytes, length, U8_MAX_LENGTH, static_cast<UChar32>(c), failed);
    if (failed) return {};
    return std::string(bytes, static_cast<std::size_t>(length));
}

// The code point of a text that holds exactly one; nothing otherwise.
inline std::optional<char32_t> onlyCodePoint(const std::string& text) {
    std::int32_t at = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    if (length == 0) return std::nullopt;
    UChar32 c = 0;
    U8_NEXT(text.data(), at, length, c);
    if (c < 0 || at != length) return std::nullopt;
    return static_cast<char32_t>(c);
}

// Controls and white space: characters no key of a layout is looked up for.
inline bool isControlOrSpace(char32_t c) {
    return c <= 0x20 || (c >= 0x7f && c <= 0xa0) || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) ||
           c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000 || c == 0xfeff;
}

}  // namespace velmor::hostinput
