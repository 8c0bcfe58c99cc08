#pragma once
// The device's numbering of signed move messages per flow and its answers to the host's move challenges.
// A plain value: no socket, no clock; its owner passes the time in and sends the bytes.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "kit/protocol/move_message.hpp"
#include "kit/protocol/reach_messages.hpp"

namespace velmor::away {

class MoveSender {
public:
    using Channel = protocol::MoveMessage::Channel;
    using Bytes = protocol::MoveMessage::Bytes;

    static constexpr std::uint64_t silenceMillis = 1000;
    static constexpr std::uint64_t refreshMillis = 15'000;
    static constexpr std::uint64_t challengeWindowMillis = 60'000;
    static constexpr std::size_t rememberedMoves = 64;

    explicit MoveSender(protocol::MoveToken token) : token_(std::move(token)) {}

    const protocol::MoveToken& token() const noexcept { return token_; }
    // The next move on the channel, with the zero cookie.
    Bytes move(Channel channel, std::uint64_t uptimeMillis);
    // The answering move for a valid challenge to a recent move of this sender on this channel.
    std::optional<Bytes> answer(std::span<const std::uint8_t> datagram, Channel channel, std::uint64_t uptimeMillis);
    std::optional<std::uint64_t> lastCounter(Channel channel) const;

private:
    struct Sent {
        std::uint64_t counter;
        std::uint64_t at;
    };
    Bytes next(Channel channel, const protocol::MoveMessage::Cookie& cookie, std::uint64_t now);
    static void prune(std::vector<Sent>& list, std::uint64_t now);

    protocol::MoveToken token_;
    std::map<Channel, std::uint64_t> counters_;
    std::map<Channel, std::vector<Sent>> sent_;
};

}  // namespace velmor::away
