/*
 * Cleans a UTF-8 name by decoding it into code points, dropping the unwanted ones, trimming the
 * ends and encoding the rest again, with ICU supplying the character classes.
 */
#include "kit/transport/core/display_name.hpp"

#include <vector>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace velmor::transport {

std::string DisplayName::sanitized(std::string_view name) {
    std::vector<UChar32> kept;
    kept.reserve(name.size());
    const auto* s = reinterpret_cast<const std::uint8_t*>(name.data());
    const auto length = static_cast<std::int32_t>(name.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(s, i, length, c);
        // U8_NEXT moves i forward even over an ill-formed sequence, so skipping it cannot stall
        // the loop.
        if (c < 0) continue;
        switch (u_charType(c)) {
            case U_CONTROL_CHAR:
            case U_FORMAT_CHAR:
            case U_LINE_SEPARATOR:
            case U_PARAGRAPH_SEPARATOR:
                continue;
            default:
                kept.push_back(c);
        }
    }
    // Trimming follows the filter, so a space hidden behind a dropped character at an end goes
    // too. A name of white space alone ends with first equal to last and gives an empty string.
    std::size_t first = 0;
    std::size_t last = kept.size();
    while (first < last && u_isUWhiteSpace(kept[first])) ++first;
    while (last > first && u_isUWhiteSpace(kept[last - 1])) --last;
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = first; i < last; ++i) {
        char buffer[U8_MAX_LENGTH];
        std::int32_t at = 0;
        UBool error = false;
        U8_APPEND(reinterpret_cast<std::uint8_t*>(buffer), at, U8_MAX_LENGTH, kept[i], error);
        if (!error) out.append(buffer, static_cast<std::size_t>(at));
    }
    return out;
}

}  // namespace velmor::transport
