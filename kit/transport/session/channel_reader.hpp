#pragma once
// The reader of one session channel, shared by both ends: pulls the channel's chunks in order, has the
// session cut each into messages and handles them one after another (each awaited before the next),
// drops what arrives once the session is closed and reports the stream's end once.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>

#include "kit/protocol/message.hpp"
#include "kit/transport/core/transport.hpp"

namespace velmor::transport {

struct ChannelReader {
    // The session's tasks were stopped: the reader ends without a report.
    std::function<bool()> stopped;
    // The session is closed: chunks, and the rest of a chunk's messages, are dropped.
    std::function<bool()> closed;
    // The messages a chunk completes; nothing when the bytes do not form frames.
    std::function<std::optional<std::vector<protocol::Message>>(std::span<const std::uint8_t>)> decode;
    std::function<asio::awaitable<void>()> malformed;
    std::function<asio::awaitable<void>(protocol::Message)> handle;
    // The stream ended (`failed` false) or threw (`failed` true) while the session's tasks ran.
    std::function<asio::awaitable<void>(bool failed)> ended;
};

// Reads `channel` with `reader` until the stream ends or `stop` is emitted.
asio::awaitable<void> readChannel(ChannelReader reader, std::shared_ptr<ByteChannel> channel,
                                  std::shared_ptr<asio::cancellation_signal> stop);

}  // namespace velmor::transport
