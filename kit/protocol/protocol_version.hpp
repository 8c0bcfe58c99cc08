#pragma once
#include <cstdint>
#include <string_view>

namespace velmor::protocol {

// The session protocol's version and the names it is found under.
struct ProtocolVersion {
    static constexpr std::uint16_t current = 1;
    static constexpr std::string_view bonjourServiceType = "_velmor._udp";
};

}  // namespace velmor::protocol
