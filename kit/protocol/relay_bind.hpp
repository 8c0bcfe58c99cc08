#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kit/protocol/move_message.hpp"

namespace velmor::protocol {

// The bind, cookie and acknowledgement messages by which either end of a session binds one of its flows
// at a relay; authenticated with the relay's bind key.
struct RelayBind {
    enum class Kind : std::uint8_t { bind, cookie, ack };
    enum class Side : std::uint8_t { mac = 1, client = 2 };
    using SessionID = MoveMessage::SessionID;
    using Cookie = MoveMessage::Cookie;

    static constexpr std::size_t length = 78;     // bind and cookie
    static constexpr std::size_t ackLength = 62;  // ack carries no cookie

    static constexpr std::string_view magic(Kind kind) noexcept {
        return kind == Kind::bind ? "VRB1" : kind == Kind::cookie ? "VRC1" : "VRA1";
    }
    static std::optional<Side> sideFromRaw(std::uint8_t raw) noexcept;

    Kind kind = Kind::bind;
    SessionID sessionID{};
    Side side = Side::mac;
    MoveMessage::Channel channel = MoveMessage::Channel::quic;
    std::uint64_t counter = 0;
    Cookie cookie{};  // not sent in an ack, which reads back with the zero cookie

    // The message followed by HMAC-SHA256 of it under the bind key: 78 bytes, or 62 for an ack.
    std::vector<std::uint8_t> signedBytes(std::span<const std::uint8_t> bindKey) const;
    // The message when magic, length, side, channel and tag are all good.
    static std::optional<RelayBind> verify(std::span<const std::uint8_t> datagram,
                                           std::span<const std::uint8_t> bindKey);

    friend bool operator==(const RelayBind&, const RelayBind&) = default;
};

}  // namespace velmor::protocol
