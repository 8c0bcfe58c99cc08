#pragma once
// Cutting one channel's bytes into the messages of a session.

#include <optional>
#include <span>
#include <vector>

#include "kit/protocol/frame_decoder.hpp"

namespace velmor::transport {

// The messages `bytes` complete; nothing once the stream does not form frames (the decoder stays failed).
inline std::optional<std::vector<protocol::Message>> decodeFrames(protocol::FrameDecoder& decoder,
                                                                  std::span<const std::uint8_t> bytes) {
    try {
        return decoder.consume(bytes);
    } catch (const protocol::ProtocolError&) {
        return std::nullopt;
    }
}

}  // namespace velmor::transport
