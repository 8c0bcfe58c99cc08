#pragma once
// One code point as UTF-8 text, through ICU.

#include <cstdint>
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

}  // namespace velmor::hostinput
