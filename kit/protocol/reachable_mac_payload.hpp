#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmor::protocol {

// What the Mac publishes about how to reach it from anywhere: identity, name, reachability state,
// addresses and rendezvous regions, in a compact encoding of at most 512 bytes.
struct ReachableMacPayload {
    static constexpr std::uint8_t version = 1;
    static constexpr std::size_t maxBytes = 512;
    static constexpr std::uint64_t validity = 2700;     // seconds the publisher puts between write and expiry
    static constexpr std::uint64_t maxValidity = 3600;  // the longest span a check accepts
    static constexpr std::size_t maxIPv6Addresses = 4;
    static constexpr std::size_t maxVoruRegions = 4;
    static constexpr std::uint8_t maxRouterKind = 3;
    static constexpr std::size_t maxRegionBytes = 16;

    struct ReflectedIPv4 {
        std::array<std::uint8_t, 4> address{};
        std::uint16_t port = 0;
        friend bool operator==(const ReflectedIPv4&, const ReflectedIPv4&) = default;
    };

    std::array<std::uint8_t, 32> fingerprint{};  // SHA-256 of the Mac's certificate
    std::string name;                           // cleaned with MacName::cleaned
    std::uint64_t sequence = 0;
    std::uint64_t writtenAt = 0;   // Unix seconds
    std::uint64_t validUntil = 0;  // Unix seconds
    bool isReachOn = false;
    std::uint16_t port = 0;
    std::vector<std::array<std::uint8_t, 16>> ipv6Addresses;
    std::optional<ReflectedIPv4> reflectedIPv4;
    std::uint8_t routerKind = 0;  // raw RouterKind
    std::vector<std::string> voruRegions;

    // 1 to 16 of "a"-"z" and "0"-"9".
    static bool isValidRegion(std::string_view label) noexcept;
    // Every label valid and none twice; the empty list is valid.
    static bool isValidRegionList(const std::vector<std::string>& labels) noexcept;

    // Throws ProtocolError naming the first faulty field.
    std::vector<std::uint8_t> encoded() const;
    // Throws ProtocolError naming the first faulty field.
    static ReachableMacPayload parse(std::span<const std::uint8_t> bytes);

    friend bool operator==(const ReachableMacPayload&, const ReachableMacPayload&) = default;
};

}  // namespace velmor::protocol
