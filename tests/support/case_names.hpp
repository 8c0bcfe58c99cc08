#pragma once
// Readable names for parameterised test cases, built from the case's own text, so that a failing case
// reads as "Texts/IPAddressParse.ParsesStrictly/fe80_1_en0_7" rather than by its position alone.

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

namespace velmor::testing {

// Letters and digits kept (a minus sign before a digit reads "minus"); every other run of bytes becomes one underscore; an empty text reads "empty".
// The case's index ends the name, keeping names unique when two texts read alike.
inline std::string caseName(std::string_view text, std::size_t index) {
    std::string name;
    bool gap = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '-' && i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])) != 0) {
            if (!name.empty()) name += '_';
            name += "minus";
            gap = true;
            continue;
        }
        if (std::isalnum(static_cast<unsigned char>(c)) != 0 && static_cast<unsigned char>(c) < 0x80) {
            if (gap && !name.empty()) name += '_';
            name += c;
            gap = false;
        } else {
            gap = true;
        }
    }
    if (name.empty()) name = "empty";
    return name + "_" + std::to_string(index);
}

}  // namespace velmor::testing
