#pragma once
// How a device's display relates to the computer's, as the owner chose it and the settings keep it.

#include <cstdint>
#include <string_view>

namespace velmor::hostsystem {

// How a device's display relates to the computer's: a separate desktop, or a mirror.
enum class DisplayLayoutChoice : std::uint8_t { separate, mirrored };
std::string_view rawValue(DisplayLayoutChoice choice);  // "main", "mirror"

}  // namespace velmor::hostsystem
