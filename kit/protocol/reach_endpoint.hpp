#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace velmor::protocol {

class ByteReader;

// The one rule of the whole system for "may be reached across the internet", over raw address bytes
// (4, or 16 of which IPv4-mapped ones count as their IPv4 address); any other length is false.
bool isGlobalUnicastAddress(std::span<const std::uint8_t> address) noexcept;
// A private or shared address of a local network (loopback and IPv4 link-local are not).
bool isPrivateAddress(std::span<const std::uint8_t> address) noexcept;

// A raw IPv4 or IPv6 address in one normal form: IPv4-mapped IPv6 is always kept as its 4-byte IPv4.
class ReachAddress {
public:
    // Exactly 4 bytes, or 16 that are not IPv4-mapped; nothing otherwise.
    static std::optional<ReachAddress> fromBytes(std::span<const std::uint8_t> bytes) noexcept;
    // Like fromBytes, but an IPv4-mapped address becomes its last 4 bytes.
    static std::optional<ReachAddress> normalizing(std::span<const std::uint8_t> bytes) noexcept;
    // Reads an address of the given family (4 or 6); throws ProtocolError ("family", "address", truncated).
    static ReachAddress decode(std::uint8_t family, ByteReader& reader);
    static bool isMapped(std::span<const std::uint8_t> bytes) noexcept;

    std::span<const std::uint8_t> bytes() const noexcept { return {storage_.data(), size_}; }
    bool isV4() const noexcept { return size_ == 4; }
    bool isGlobalUnicast() const noexcept { return isGlobalUnicastAddress(bytes()); }
    bool isPrivate() const noexcept { return isPrivateAddress(bytes()); }

    friend bool operator==(const ReachAddress& a, const ReachAddress& b) noexcept {
        return a.size_ == b.size_ && a.storage_ == b.storage_;
    }
    std::size_t hash() const noexcept;

private:
    ReachAddress() = default;
    std::array<std::uint8_t, 16> storage_{};
    std::uint8_t size_ = 0;
};

// An address with a non-zero UDP port: the unit in which reach from anywhere speaks of peers.
class ReachEndpoint {
public:
    static constexpr std::size_t encodedLengthV4 = 7;
    static constexpr std::size_t encodedLengthV6 = 19;

    // Nothing for port 0.
    static std::optional<ReachEndpoint> make(const ReachAddress& address, std::uint16_t port) noexcept;
    // From socket address bytes (4 or 16, IPv4-mapped becomes IPv4); nothing for other lengths or port 0.
    static std::optional<ReachEndpoint> normalizing(std::span<const std::uint8_t> address,
                                                    std::uint16_t port) noexcept;
    // A whole byte string: family, address, port; throws ProtocolError.
    static ReachEndpoint decodeWhole(std::span<const std::uint8_t> encoded);
    // Reads one endpoint from the reader and leaves the rest; throws ProtocolError.
    static ReachEndpoint decode(ByteReader& reader);

    const ReachAddress& address() const noexcept { return address_; }
    std::uint16_t port() const noexcept { return port_; }
    // Family byte (4 or 6), address bytes, port big-endian: 7 or 19 bytes.
    std::vector<std::uint8_t> encoded() const;
    // "ReachEndpoint(v4)" or "ReachEndpoint(v6)": never the address or port.
    std::string description() const { return address_.isV4() ? "ReachEndpoint(v4)" : "ReachEndpoint(v6)"; }

    friend bool operator==(const ReachEndpoint& a, const ReachEndpoint& b) noexcept {
        return a.port_ == b.port_ && a.address_ == b.address_;
    }
    friend std::ostream& operator<<(std::ostream& out, const ReachEndpoint& e) { return out << e.description(); }
    std::size_t hash() const noexcept;

private:
    ReachEndpoint(const ReachAddress& address, std::uint16_t port) noexcept : address_(address), port_(port) {}
    ReachAddress address_;
    std::uint16_t port_;
};

}  // namespace velmor::protocol

template <>
struct std::hash<velmor::protocol::ReachAddress> {
    std::size_t operator()(const velmor::protocol::ReachAddress& a) const noexcept { return a.hash(); }
};
template <>
struct std::hash<velmor::protocol::ReachEndpoint> {
    std::size_t operator()(const velmor::protocol::ReachEndpoint& e) const noexcept { return e.hash(); }
};
