#pragma once
// The cleaning rule for every device and Mac name the system shows or stores.

#include <string>
#include <string_view>

namespace velmor::transport {

struct DisplayName {
    // Drops control, format, line- and paragraph-separator characters, then trims white space at both
    // ends. Invalid UTF-8 sequences are dropped too. No length limit.
    static std::string sanitized(std::string_view name);
};

}  // namespace velmor::transport
