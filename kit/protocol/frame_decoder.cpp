/*
 * Turns one stream's bytes, cut at arbitrary points, back into whole messages; a frame is a type
 * byte, a big-endian 32-bit payload length and the payload. consume() decodes straight from the
 * chunk it is given and buffers only an unfinished frame, while append() and next() work through
 * the buffer. Both routes share buffer_ and readIndex_: bytes before readIndex_ are already
 * decoded. A ProtocolError on either route ends in fail(), after which consume() and next() throw
 * the same error again.
 */
#include "kit/protocol/frame_decoder.hpp"

#include <algorithm>

#include "kit/protocol/big_endian.hpp"

namespace velmor::protocol {

namespace {
constexpr std::size_t compactionThreshold = 65'536;

// Room for `needed` bytes, grown with what arrived (doubling) but never past the end the frame announced:
// a header alone never makes the decoder hold its announced length.
void growFor(std::vector<std::uint8_t>& buffer, std::size_t needed, std::size_t frameEnd) {
    if (buffer.capacity() >= needed) return;
    // With a capacity of 4,096, 5,000 bytes needed and a frame ending at 1,000,000, this reserves
    // 8,192; with the end at 6,000 it reserves 6,000.
    buffer.reserve(std::min(frameEnd, std::max(needed, 2 * buffer.capacity())));
}
}  // namespace

void FrameDecoder::append(std::span<const std::uint8_t> bytes) {
    if (failure_) return;
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::optional<std::size_t> FrameDecoder::frameLength(std::span<const std::uint8_t> bytes) const {
    if (bytes.size() < Message::frameHeaderLength) return std::nullopt;
    const auto type = messageTypeFromRaw(bytes[0]);
    if (!type) throw ProtocolError::unknownMessageType(bytes[0]);
    if (channel_ && protocol::channel(*type) != *channel_)
        throw ProtocolError::unexpectedChannel(*type, *channel_);
    const auto length = loadBigEndian<std::uint32_t>(bytes.data() + 1);
    const std::uint32_t limit = maxPayloadLength(*type);
    // Refused before the sum below, so a caller never waits for, or reserves, more than the type's
    // limit.
    if (length > limit) throw ProtocolError::payloadTooLarge(*type, length, limit);
    return Message::frameHeaderLength + length;
}

std::optional<Message> FrameDecoder::decodeOne(std::span<const std::uint8_t> bytes, std::size_t& used) const {
    const auto total = frameLength(bytes);
    if (!total || bytes.size() < *total) return std::nullopt;
    used = *total;
    // The cast needs no check here: frameLength has already thrown for a byte that names no type.
    return Message::decode(static_cast<MessageType>(bytes[0]),
                           bytes.subspan(Message::frameHeaderLength, *total - Message::frameHeaderLength));
}

void FrameDecoder::compact() {
    if (readIndex_ == buffer_.size()) {
        if (buffer_.capacity() > compactionThreshold) {
            // clear() would keep the capacity, so a buffer grown by a large frame is swapped for
            // an empty one to give its memory back.
            std::vector<std::uint8_t>().swap(buffer_);
        } else {
            buffer_.clear();
        }
        readIndex_ = 0;
    } else if (readIndex_ >= compactionThreshold) {
        // Moving the unread rest costs time, so it waits until at least 65,536 decoded bytes lie
        // in front of it.
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(readIndex_));
        readIndex_ = 0;
    }
}

void FrameDecoder::fail(const ProtocolError& error) {
    failure_ = error;
    std::vector<std::uint8_t>().swap(buffer_);
    readIndex_ = 0;
    throw error;
}

std::vector<Message> FrameDecoder::consume(std::span<const std::uint8_t> bytes) {
    if (failure_) throw *failure_;
    std::vector<Message> out;
    try {
        std::size_t used = 0;
        // Finish what is buffered first, taking from the chunk only what the pending frame still needs.
        while (bufferedByteCount() > 0) {
            if (auto m = decodeOne(pending(), used)) {
                out.push_back(std::move(*m));
                readIndex_ += used;
                continue;
            }
            if (bytes.empty()) break;
            const auto have = bufferedByteCount();
            // With 3 bytes buffered, 2 more complete the header. The next pass reads the length
            // from it and asks for the rest of the frame.
            std::size_t want = Message::frameHeaderLength > have ? Message::frameHeaderLength - have : 0;
            std::size_t frameEnd = 0;
            if (want == 0) {
                const auto total = *frameLength(pending());
                // More than zero, because decodeOne has just found this frame incomplete; each
                // pass therefore takes bytes from the chunk and the loop ends.
                want = total - have;
                frameEnd = readIndex_ + total;
            }
            const auto n = std::min(want, bytes.size());
            if (frameEnd != 0) growFor(buffer_, buffer_.size() + n, frameEnd);
            buffer_.insert(buffer_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
            bytes = bytes.subspan(n);
        }
        if (bufferedByteCount() > 0) {
            compact();
            return out;
        }
        // Everything buffered is decoded at this point, so this resets readIndex_ to 0, which the
        // assign of the tail below relies on.
        compact();
        // Nothing pending: whole frames are decoded straight from the chunk, and only a partial tail is kept.
        std::size_t at = 0;
        while (auto m = decodeOne(bytes.subspan(at), used)) {
            out.push_back(std::move(*m));
            at += used;
        }
        const auto tail = bytes.subspan(at);
        if (!tail.empty()) {
            frameLength(tail);  // a header that is refused is refused now
            buffer_.assign(tail.begin(), tail.end());
        }
    } catch (const ProtocolError& e) {
        fail(e);
    }
    return out;
}

std::optional<Message> FrameDecoder::next() {
    if (failure_) throw *failure_;
    try {
        std::size_t used = 0;
        if (auto m = decodeOne(pending(), used)) {
            // Only the index moves here; decoded bytes stay in the buffer until a call finds no
            // complete frame and compacts.
            readIndex_ += used;
            return m;
        }
        compact();
        return std::nullopt;
    } catch (const ProtocolError& e) {
        fail(e);
    }
}

}  // namespace velmor::protocol
