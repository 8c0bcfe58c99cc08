#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/protocol/reach_endpoint.hpp"
#include "kit/protocol/router_kind.hpp"

namespace velmor::protocol {

// One address at which an away device can be reached, and which of its sockets listens there.
struct KnockCandidate {
    enum class Kind : std::uint8_t { quic = 1, video = 2 };
    static std::optional<Kind> kindFromRaw(std::uint8_t raw) noexcept;

    Kind kind;
    ReachEndpoint endpoint;

    friend bool operator==(const KnockCandidate&, const KnockCandidate&) = default;
};

// A relay the device has allocated for the Mac. Prints as "KnockRelayBlock(redacted)".
struct KnockRelayBlock {
    std::array<std::uint8_t, 16> sessionID{};
    std::array<std::uint8_t, 32> macBindKey{};  // signs the Mac's relay binds
    std::uint16_t macQuicPort = 0;
    std::uint16_t macVideoPort = 0;
    std::vector<ReachAddress> addresses;  // 1 or 2, at most one per family

    std::string description() const { return "KnockRelayBlock(redacted)"; }
    friend std::ostream& operator<<(std::ostream& out, const KnockRelayBlock& block) {
        return out << block.description();
    }
    friend bool operator==(const KnockRelayBlock&, const KnockRelayBlock&) = default;
};

// The sealed body of a knock: the device's router kind, 1 to 8 candidates with distinct endpoints, and
// perhaps a relay; always padded with zeros to 528 bytes.
struct KnockPlaintext {
    static constexpr std::size_t length = 528;
    static constexpr std::size_t maxCandidates = 8;
    using Bytes = std::array<std::uint8_t, length>;

    RouterKind routerKind = RouterKind::unknown;
    std::vector<KnockCandidate> candidates;
    std::optional<KnockRelayBlock> relay;

    // Throws ProtocolError: "candidates" or "relay" for a value that breaks the rules above.
    Bytes encoded() const;
    // Throws ProtocolError naming the first faulty field.
    static KnockPlaintext decode(std::span<const std::uint8_t> bytes);

    friend bool operator==(const KnockPlaintext&, const KnockPlaintext&) = default;
};

// A parsed 600-byte knock: clear header (magic, voru identifier, send time, nonce), route tag and sealed
// body. Parsing checks only the size and magic; the route tag and the box are checked on request.
class KnockEnvelope {
public:
    static constexpr std::size_t length = 600;
    static constexpr std::size_t headerLength = 40;
    static constexpr std::size_t aadLength = 56;
    static constexpr std::string_view magic = "VKN1";
    using Tag = std::array<std::uint8_t, 16>;
    using Nonce = std::array<std::uint8_t, 12>;
    using Datagram = std::array<std::uint8_t, length>;

    // Nothing unless exactly 600 bytes beginning with `expectedMagic`.
    static std::optional<KnockEnvelope> parse(std::span<const std::uint8_t> datagram,
                                              std::string_view expectedMagic = magic);

    // The route tag (bytes 40-55) against HMAC-SHA256 of the clear header under the route key, in
    // constant time.
    bool routeTagIsValid(std::span<const std::uint8_t> routeKey) const;
    // The 528 plaintext bytes when the box opens under the knock key.
    std::optional<KnockPlaintext::Bytes> open(std::span<const std::uint8_t> knockKey) const;

    // Nothing when the magic is not 4 bytes or the knock key is not 32 bytes.
    static std::optional<Datagram> seal(std::string_view magic, const Tag& tag, std::span<const std::uint8_t> routeKey,
                                        std::span<const std::uint8_t> knockKey, std::uint64_t sentAt,
                                        const Nonce& nonce, const KnockPlaintext::Bytes& plaintext);

    const Tag& tag() const noexcept { return tag_; }
    std::uint64_t sentAt() const noexcept { return sentAt_; }
    const Nonce& nonce() const noexcept { return nonce_; }
    const Datagram& datagram() const noexcept { return datagram_; }

private:
    KnockEnvelope() = default;
    Tag tag_{};
    std::uint64_t sentAt_ = 0;
    Nonce nonce_{};
    Datagram datagram_{};
};

}  // namespace velmor::protocol

template <>
struct std::hash<velmor::protocol::KnockCandidate> {
    std::size_t operator()(const velmor::protocol::KnockCandidate& c) const noexcept {
        return c.endpoint.hash() * 31 + static_cast<std::size_t>(c.kind);
    }
};
