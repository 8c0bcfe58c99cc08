#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmor::protocol {

// How a router maps UDP ports, as one byte on the wire; ordered by raw value.
enum class RouterKind : std::uint8_t {
    unknown = 0,              // not measured, or no conclusive answer
    none = 1,                 // no address translation
    endpointIndependent = 2,  // one local port maps to one public endpoint for every destination
    symmetric = 3,            // the public endpoint differs per destination
};

constexpr std::optional<RouterKind> routerKindFromRaw(std::uint8_t raw) noexcept {
    if (raw > 3) return std::nullopt;
    return static_cast<RouterKind>(raw);
}

constexpr std::string_view name(RouterKind kind) noexcept {
    switch (kind) {
        case RouterKind::unknown: return "unknown";
        case RouterKind::none: return "none";
        case RouterKind::endpointIndependent: return "endpointIndependent";
        case RouterKind::symmetric: return "symmetric";
    }
    return "unknown";
}

}  // namespace velmor::protocol
