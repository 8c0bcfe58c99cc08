#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "kit/protocol/mac_name.hpp"

namespace velmor::protocol {

// A Mac's name as reach from anywhere cleans and checks it. The rules are the system's one Mac-name rule
// set, so both names of it always agree.
struct ReachName {
    static constexpr std::size_t maxBytes = MacName::maxBytes;

    // Never fails: the result is always acceptable, and "Computer" when nothing usable is left.
    static std::string clean(std::string_view name) { return MacName::cleaned(name); }
    static bool isAcceptable(std::string_view name) { return MacName::isAcceptable(name); }

    // Scalars dropped anywhere, and scalars trimmed at both ends.
    static bool isRemoved(char32_t scalar) noexcept { return MacName::isDisallowed(scalar); }
    static bool isTrimmed(char32_t scalar) noexcept { return MacName::isBlank(scalar); }
};

}  // namespace velmor::protocol
