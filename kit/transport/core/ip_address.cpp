/*
 * Converts IP addresses between raw bytes, text and a family with two 64-bit halves, and decides
 * which addresses count as local. Parsed text and raw bytes both pass through fromBytes, so the
 * policy overloads come down to one check on the resulting value and refuse input that yields
 * none. An IPv4 address sits in the low half.
 */
#include "kit/transport/core/ip_address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <ostream>

#include "kit/protocol/big_endian.hpp"

namespace velmor::transport {

namespace {

bool isInterfaceName(std::string_view zone) noexcept {
    if (zone.empty() || zone.size() > 15) return false;
    return std::all_of(zone.begin(), zone.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

bool allowsV4(std::uint32_t a) noexcept {
    const auto in = [a](std::uint32_t network, int bits) { return (a >> (32 - bits)) == (network >> (32 - bits)); };
    return in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) || in(0xA9FE0000, 16) ||
           in(0x64400000, 10) || in(0x7F000000, 8);
}

}  // namespace

std::optional<IPAddress> IPAddress::fromBytes(std::span<const std::uint8_t> bytes) noexcept {
    using protocol::loadBigEndian;
    if (bytes.size() == 4) return v4(loadBigEndian<std::uint32_t>(bytes.data()));
    if (bytes.size() == 16) {
        return v6(loadBigEndian<std::uint64_t>(bytes.data()), loadBigEndian<std::uint64_t>(bytes.data() + 8));
    }
    return std::nullopt;
}

std::optional<IPAddress> IPAddress::parse(std::string_view text) {
    // inet_pton stops at a zero byte, so text with one inside would otherwise be accepted on its
    // front part alone.
    if (text.size() > 64 || text.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string whole(text);
    std::uint8_t buffer[16];
    if (::inet_pton(AF_INET, whole.c_str(), buffer) == 1) return fromBytes(std::span(buffer, 4));

    const auto percent = text.find('%');
    // Without a percent sign the count is npos, which takes the whole text.
    const std::string addressPart(text.substr(0, percent));
    if (::inet_pton(AF_INET6, addressPart.c_str(), buffer) != 1) return std::nullopt;
    auto address = fromBytes(std::span(buffer, 16));
    if (percent == std::string_view::npos) return address;
    // A bare trailing percent, as in fe80::1%, is refused because an empty zone is not an
    // interface name.
    if (!address->isIPv6LinkLocal() || !isInterfaceName(text.substr(percent + 1))) return std::nullopt;
    return address;
}

std::vector<std::uint8_t> IPAddress::bytes() const {
    std::vector<std::uint8_t> out;
    if (isV4()) {
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(low_ >> shift));
    } else {
        for (auto half : {high_, low_}) {
            for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(half >> shift));
        }
    }
    return out;
}

std::array<std::uint8_t, 16> IPAddress::v6Bytes() const noexcept {
    std::array<std::uint8_t, 16> out{};
    const std::uint64_t high = isV4() ? 0 : high_;
    const std::uint64_t low = isV4() ? (0xFFFFULL << 32) | low_ : low_;
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<std::uint8_t>(high >> (56 - 8 * i));
        out[8 + i] = static_cast<std::uint8_t>(low >> (56 - 8 * i));
    }
    return out;
}

std::string IPAddress::description() const {
    // The longest text is eight groups of four digits with seven colons, 39 characters plus the
    // terminator.
    char text[48];
    if (isV4()) {
        const auto a = v4Value();
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
    } else {
        const auto g = [this](int i) {
            const auto half = i < 4 ? high_ : low_;
            // Group 0 is the topmost 16 bits of the high half. Group 5 comes from the low half,
            // shifted right by 32.
            return static_cast<unsigned>((half >> (48 - 16 * (i % 4))) & 0xFFFF);
        };
        std::snprintf(text, sizeof text, "%x:%x:%x:%x:%x:%x:%x:%x", g(0), g(1), g(2), g(3), g(4), g(5), g(6), g(7));
    }
    return text;
}

std::ostream& operator<<(std::ostream& out, const IPAddress& address) { return out << address.description(); }

bool AddressPolicy::allows(const IPAddress& address) const noexcept {
    if (address.isV4()) return allowsV4(address.v4Value());
    const auto high = address.high();
    const auto low = address.low();
    // Loopback and IPv4-mapped addresses have a zero high half, so a nonzero one can be settled
    // here; 2001:db8::1 matches neither range and is refused.
    if (high != 0) {
        const bool linkLocal = (high >> 54) == 0x3FA;     // fe80::/10
        const bool uniqueLocal = (high >> 57) == 0x7E;    // fc00::/7
        return linkLocal || uniqueLocal;
    }
    if (low == 1) return true;                                             // ::1
    if (address.isV4Mapped()) return allowsV4(address.unmapped().v4Value());
    return false;
}

bool AddressPolicy::allows(std::span<const std::uint8_t> bytes) const noexcept {
    const auto address = IPAddress::fromBytes(bytes);
    return address && allows(*address);
}

bool AddressPolicy::allowsString(std::string_view text) const {
    const auto address = IPAddress::parse(text);
    return address && allows(*address);
}

}  // namespace velmor::transport
