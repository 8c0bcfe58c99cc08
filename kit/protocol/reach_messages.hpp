#pragma once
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

#include "kit/protocol/byte_codec.hpp"

namespace velmor::protocol {

struct ReachCapability {
    static constexpr std::string_view name = "reach1";
};

// A device's own 32-byte reach key, the root of its knock keys and rendezvous secrets. It compares in
// constant time, hashes alike for every key and never shows its bytes.
class ReachKey {
  public:
    static constexpr std::size_t byteCount = 32;

    // Nothing unless there are exactly 32 bytes.
    static std::optional<ReachKey> fromBytes(std::span<const std::uint8_t> bytes);
    static ReachKey random();

    std::span<const std::uint8_t, byteCount> bytes() const noexcept { return bytes_; }
    std::string description() const { return "ReachKey(redacted)"; }

    void encode(ByteWriter& into) const;
    static ReachKey decode(ByteReader& from);

    friend bool operator==(const ReachKey& a, const ReachKey& b) noexcept;

  private:
    ReachKey() = default;
    std::array<std::uint8_t, byteCount> bytes_{};
};
std::ostream& operator<<(std::ostream& out, const ReachKey& key);

// What lets a device move its session to a new address: the session identifier and a secret token.
class MoveToken {
  public:
    static constexpr std::size_t fieldBytes = 16;

    // Nothing unless both have exactly 16 bytes.
    static std::optional<MoveToken> make(std::span<const std::uint8_t> sessionID,
                                         std::span<const std::uint8_t> token);
    static MoveToken random();

    std::span<const std::uint8_t, fieldBytes> sessionID() const noexcept { return sessionID_; }
    std::span<const std::uint8_t, fieldBytes> token() const noexcept { return token_; }
    std::string description() const { return "MoveToken(redacted)"; }

    void encode(ByteWriter& into) const;
    static MoveToken decode(ByteReader& from);

    friend bool operator==(const MoveToken& a, const MoveToken& b) noexcept;

  private:
    MoveToken() = default;
    std::array<std::uint8_t, fieldBytes> sessionID_{};
    std::array<std::uint8_t, fieldBytes> token_{};
};
std::ostream& operator<<(std::ostream& out, const MoveToken& token);

// The host's reach-from-anywhere state as a device needs it.
struct ReachInfo {
    using IPv6Address = std::array<std::uint8_t, 16>;
    static constexpr std::size_t maxAddresses = 4;
    static constexpr std::size_t maxRegions = 4;
    static constexpr std::size_t regionLabelBytes = 16;

    bool isOn = false;
    std::uint16_t port = 0;  // 0 exactly when off
    std::vector<IPv6Address> ipv6Addresses;
    std::vector<std::string> voruRegions;
    std::vector<std::string> relayRegions;

    static ReachInfo off() { return ReachInfo{}; }
    // 1 to 16 bytes, each a-z or 0-9.
    static bool isRegionLabel(std::string_view label) noexcept;
    // Throws `invalidValue` ("port", "ipv6" or "region") for a value that breaks the rules.
    void validate() const;

    void encode(ByteWriter& into) const;
    static ReachInfo decode(ByteReader& from);
    bool operator==(const ReachInfo&) const = default;
};

}  // namespace velmor::protocol

template <>
struct std::hash<velmor::protocol::ReachKey> {
    // Only the byte count, never the key: every key hashes alike.
    std::size_t operator()(const velmor::protocol::ReachKey&) const noexcept {
        return std::hash<std::size_t>{}(velmor::protocol::ReachKey::byteCount);
    }
};
