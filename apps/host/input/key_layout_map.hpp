#pragma once
// This computer's keyboard layout as a map from a printable character to the Mac key code (through the
// desktop's key table) and the shift state that type it.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace velmor::hostinput {

struct KeyLayoutMap {
    struct Key {
        std::uint16_t code = 0;
        bool shift = false;
        bool operator==(const Key&) const = default;
    };
    std::map<std::string, Key> keys;
    bool operator==(const KeyLayoutMap&) const = default;
};

// A lookup from a character (UTF-8) to its layout key.
using KeyLookup = std::function<std::optional<KeyLayoutMap::Key>(const std::string&)>;

}  // namespace velmor::hostinput
