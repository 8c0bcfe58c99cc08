/*
 * Signs moves for each channel and answers the host's challenges to them. Both move and answer go
 * through next, which takes the channel's next counter and remembers it with its time; answer
 * accepts a challenge only for a counter still remembered.
 */
#include "kit/away/move_sender.hpp"

#include <algorithm>

#include "kit/protocol/reach_crypto.hpp"

namespace velmor::away {

void MoveSender::prune(std::vector<Sent>& list, std::uint64_t now) {
    // Drops moves whose window has ended, and those dated later than now, as after a clock
    // restart.
    std::erase_if(list, [now](const Sent& s) { return !(s.at <= now && now < s.at + challengeWindowMillis); });
}

MoveSender::Bytes MoveSender::next(Channel channel, const protocol::MoveMessage::Cookie& cookie, std::uint64_t now) {
    // A new channel's counter starts from 0, so its first move carries 1.
    const std::uint64_t counter = counters_[channel] + 1;
    counters_[channel] = counter;
    auto& list = sent_[channel];
    prune(list, now);
    list.push_back({counter, now});
    // Newest moves are at the back, so the oldest are dropped from the front.
    if (list.size() > rememberedMoves) list.erase(list.begin(), list.end() - rememberedMoves);

    protocol::MoveMessage message;
    message.kind = protocol::MoveMessage::Kind::move;
    std::copy(token_.sessionID().begin(), token_.sessionID().end(), message.sessionID.begin());
    message.channel = channel;
    message.counter = counter;
    message.cookie = cookie;
    return message.signedBytes(token_.token());
}

MoveSender::Bytes MoveSender::move(Channel channel, std::uint64_t uptimeMillis) {
    return next(channel, protocol::MoveMessage::zeroCookie, uptimeMillis);
}

std::optional<MoveSender::Bytes> MoveSender::answer(std::span<const std::uint8_t> datagram, Channel channel,
                                                    std::uint64_t uptimeMillis) {
    using protocol::ReachBytes;
    // The cheap look at kind and session turns away unrelated datagrams before the signature is
    // checked; the verified fields are then tested again.
    const auto peeked = protocol::MoveMessage::peek(datagram);
    if (!peeked || peeked->first != protocol::MoveMessage::Kind::challenge) return std::nullopt;
    if (!ReachBytes::equal(peeked->second, token_.sessionID())) return std::nullopt;
    const auto verified = protocol::MoveMessage::verify(datagram, token_.token());
    if (!verified || verified->kind != protocol::MoveMessage::Kind::challenge ||
        !ReachBytes::equal(verified->sessionID, token_.sessionID()) || verified->channel != channel) {
        return std::nullopt;
    }
    auto& list = sent_[channel];
    prune(list, uptimeMillis);
    const auto found =
        std::find_if(list.begin(), list.end(), [&](const Sent& s) { return s.counter == verified->counter; });
    if (found == list.end()) return std::nullopt;
    // Forgetting the counter lets each move be answered once. The answer is itself a new move with
    // a higher counter, so it can be challenged in turn.
    list.erase(found);
    return next(channel, verified->cookie, uptimeMillis);
}

std::optional<std::uint64_t> MoveSender::lastCounter(Channel channel) const {
    const auto it = counters_.find(channel);
    // Looking up with find avoids creating a zero counter for a channel that has sent nothing.
    if (it == counters_.end()) return std::nullopt;
    return it->second;
}

}  // namespace velmor::away
