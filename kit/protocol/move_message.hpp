#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "kit/protocol/reach_endpoint.hpp"

namespace velmor::protocol {

// A device telling the Mac that one of its flows now comes from a new address, and the Mac's challenge
// to it; authenticated with the session's move token.
struct MoveMessage {
    enum class Kind : std::uint8_t { move, challenge };
    enum class Channel : std::uint8_t { quic = 1, video = 2 };
    using SessionID = std::array<std::uint8_t, 16>;
    using Cookie = std::array<std::uint8_t, 16>;
    using Bytes = std::array<std::uint8_t, 77>;

    static constexpr std::size_t length = 77;
    static constexpr Cookie zeroCookie{};
    // Mixed into every move cookie.
    static constexpr std::string_view cookieLabel = "velmor-move-cookie-v1";
    static_assert(cookieLabel.size() == 21);

    static constexpr std::string_view magic(Kind kind) noexcept { return kind == Kind::move ? "VMV1" : "VMC1"; }
    static std::optional<Channel> channelFromRaw(std::uint8_t raw) noexcept;

    Kind kind = Kind::move;
    SessionID sessionID{};
    Channel channel = Channel::quic;
    std::uint64_t counter = 0;
    Cookie cookie{};

    // The 77 bytes, tagged with HMAC-SHA256 under the move token.
    Bytes signedBytes(std::span<const std::uint8_t> token) const;

    // The kind and session of a 77-byte move or challenge, without checking its tag.
    static std::optional<std::pair<Kind, SessionID>> peek(std::span<const std::uint8_t> datagram) noexcept;
    // The message when the length, magic, channel and tag are all good. Counter, cookie and kind are
    // the caller's to judge.
    static std::optional<MoveMessage> verify(std::span<const std::uint8_t> datagram,
                                             std::span<const std::uint8_t> token);

    // The Mac's challenge cookie for one source in one wall-clock minute.
    static Cookie makeCookie(std::span<const std::uint8_t> key, const SessionID& sessionID, Channel channel,
                             const ReachEndpoint& source, std::uint32_t minute);
    // Good in the minute it was made and the whole next one; compared in constant time.
    static bool cookieIsValid(std::span<const std::uint8_t> cookie, std::span<const std::uint8_t> key,
                              const SessionID& sessionID, Channel channel, const ReachEndpoint& source,
                              std::uint32_t minute);

    friend bool operator==(const MoveMessage&, const MoveMessage&) = default;
};

}  // namespace velmor::protocol
