#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kit/protocol/message.hpp"

namespace velmor::protocol {

// Cuts complete frames off the front of one stream's bytes. A header of an unknown type, of the other
// stream's type or announcing an over-long payload is refused as soon as its five bytes are in, so a peer
// can make the decoder hold at most one frame of its type's limit. The first failure is final.
class FrameDecoder {
  public:
    // Bound to one stream, or to none to accept the types of both.
    explicit FrameDecoder(std::optional<Channel> channel = std::nullopt) noexcept : channel_(channel) {}

    // Bytes received but not yet decoded.
    std::size_t bufferedByteCount() const noexcept { return buffer_.size() - readIndex_; }
    // Adds bytes without decoding; ignored once failed.
    void append(std::span<const std::uint8_t> bytes);
    // Adds the bytes and returns every message now complete, in stream order. Throws ProtocolError; the
    // messages of a call that fails are not returned.
    std::vector<Message> consume(std::span<const std::uint8_t> bytes);
    // The next complete message, or nothing. Throws ProtocolError.
    std::optional<Message> next();

    std::optional<Channel> channel() const noexcept { return channel_; }
    const std::optional<ProtocolError>& failure() const noexcept { return failure_; }
    std::size_t readIndex() const noexcept { return readIndex_; }
    std::size_t bufferCapacity() const noexcept { return buffer_.capacity(); }

  private:
    // The whole frame length when the header is in and acceptable, nothing when fewer than five bytes are.
    std::optional<std::size_t> frameLength(std::span<const std::uint8_t> bytes) const;
    // One frame off the front of `bytes`, with its length, or nothing when it is not complete.
    std::optional<Message> decodeOne(std::span<const std::uint8_t> bytes, std::size_t& used) const;
    std::span<const std::uint8_t> pending() const noexcept {
        return std::span<const std::uint8_t>(buffer_).subspan(readIndex_);
    }
    void compact();
    [[noreturn]] void fail(const ProtocolError& error);

    std::vector<std::uint8_t> buffer_;
    std::size_t readIndex_ = 0;
    std::optional<ProtocolError> failure_;
    std::optional<Channel> channel_;
};

}  // namespace velmor::protocol
