#pragma once
// The one address value of the transport and wiring code: IPv4 or IPv6, no port, no zone.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::transport {

class IPAddress {
public:
    enum class Family : std::uint8_t { v4, v6 };

    // The four bytes read big-endian: 192.168.1.2 is 0xC0A80102.
    static constexpr IPAddress v4(std::uint32_t value) noexcept { return IPAddress(Family::v4, 0, value); }
    // Bytes 0-7 and 8-15, each read big-endian.
    static constexpr IPAddress v6(std::uint64_t high, std::uint64_t low) noexcept {
        return IPAddress(Family::v6, high, low);
    }
    static const IPAddress loopback;  // 127.0.0.1

    // 4 bytes give IPv4, 16 give IPv6 (an IPv4-mapped form stays IPv6); any other count gives nothing.
    static std::optional<IPAddress> fromBytes(std::span<const std::uint8_t> bytes) noexcept;
    // Strict dotted quad, or IPv6 text with an optional zone that only a link-local address may carry
    // (the zone is dropped).
    static std::optional<IPAddress> parse(std::string_view text);

    Family family() const noexcept { return family_; }
    bool isV4() const noexcept { return family_ == Family::v4; }
    bool isV6() const noexcept { return family_ == Family::v6; }
    std::uint32_t v4Value() const noexcept { return static_cast<std::uint32_t>(low_); }
    std::uint64_t high() const noexcept { return high_; }
    std::uint64_t low() const noexcept { return low_; }

    // Network order: 4 bytes for IPv4, 16 for IPv6.
    std::vector<std::uint8_t> bytes() const;
    // The 16 bytes of the IPv6 form, without allocating: an IPv4 address IPv4-mapped.
    std::array<std::uint8_t, 16> v6Bytes() const noexcept;
    // Dotted decimal, or eight lower-case hexadecimal groups without "::" compression.
    std::string description() const;
    // ::ffff:a.b.c.d, the form a dual-stack socket gives an IPv4 peer.
    bool isV4Mapped() const noexcept { return isV6() && high_ == 0 && (low_ >> 32) == 0xFFFF; }
    // The IPv4 address an IPv4-mapped one stands for; any other address unchanged.
    IPAddress unmapped() const noexcept { return isV4Mapped() ? v4(static_cast<std::uint32_t>(low_)) : *this; }
    // fe80::/10; false for every IPv4 address.
    bool isIPv6LinkLocal() const noexcept { return isV6() && (high_ >> 54) == 0x3FA; }

    friend constexpr bool operator==(const IPAddress&, const IPAddress&) noexcept = default;

private:
    constexpr IPAddress(Family family, std::uint64_t high, std::uint64_t low) noexcept
        : family_(family), high_(high), low_(low) {}

    Family family_;
    std::uint64_t high_;
    std::uint64_t low_;
};

inline constexpr IPAddress IPAddress::loopback = IPAddress::v4(0x7F000001);

std::ostream& operator<<(std::ostream& out, const IPAddress& address);

// Which peer addresses count as local and may talk to the host at all: private, link-local,
// carrier-grade NAT and loopback IPv4, and loopback, link-local and unique-local IPv6 (an IPv4-mapped
// address is judged as IPv4). Stateless.
struct AddressPolicy {
    bool allows(const IPAddress& address) const noexcept;
    bool allows(std::span<const std::uint8_t> bytes) const noexcept;
    bool allowsString(std::string_view text) const;

    friend constexpr bool operator==(const AddressPolicy&, const AddressPolicy&) noexcept { return true; }
};

}  // namespace velmor::transport

template <>
struct std::hash<velmor::transport::IPAddress> {
    std::size_t operator()(const velmor::transport::IPAddress& a) const noexcept {
        std::size_t h = std::hash<std::uint64_t>{}(a.isV4() ? 0 : 1);
        const auto mix = [&h](std::uint64_t v) { h ^= std::hash<std::uint64_t>{}(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
        if (a.isV4()) {
            mix(a.v4Value());
        } else {
            mix(a.high());
            mix(a.low());
        }
        return h;
    }
};
