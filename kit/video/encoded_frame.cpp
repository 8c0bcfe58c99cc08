/*
 * Cuts encoded frames into datagram-sized fragments and extends wrapping frame numbers to 64 bits.
 * For a frame, the fragment count is settled first, which also rejects bad sizes, then the frame
 * header and payload are sliced as one continuous stream. Size violations surface as exceptions
 * carrying the value and its bound. The unwrapper is the stateful part: it measures each number
 * against the highest one seen so far.
 */
#include "kit/video/encoded_frame.hpp"

#include <algorithm>

namespace velmor::video {

// The text is built here and stored, so what() can return a pointer into it without allocating.
VideoPacketizationError::VideoPacketizationError(Kind kind, std::int64_t value, std::int64_t bound)
    : kind_(kind), value_(value), bound_(bound) {
    message_ = std::string("video packetization: ") + name(kind) + " (" + std::to_string(value) + ", limit " +
               std::to_string(bound) + ")";
}

const char* name(VideoPacketizationError::Kind kind) {
    switch (kind) {
        case VideoPacketizationError::Kind::payloadTooLarge:
            return "payloadTooLarge";
        case VideoPacketizationError::Kind::datagramSizeTooSmall:
            return "datagramSizeTooSmall";
        case VideoPacketizationError::Kind::tooManyFragments:
            return "tooManyFragments";
    }
    return "unknown";
}

protocol::VideoFrameHeader EncodedFrame::header() const {
    const auto length = static_cast<std::int64_t>(payload.size());
    // Checked before the length is narrowed to the header's 32 bits.
    if (length > maximumPayloadLength)
        throw VideoPacketizationError::payloadTooLarge(length, maximumPayloadLength);
    protocol::VideoFrameHeader h;
    h.frameNumber = frameNumber;
    h.captureTimestampMicros = captureTimestampMicros;
    h.isKeyframe = isKeyframe;
    h.codec = codec;
    h.payloadLength = static_cast<std::uint32_t>(length);
    return h;
}

FramePacketizer::FramePacketizer(int maxDatagramSize) : maxDatagramSize_(maxDatagramSize) {
    if (maxDatagramSize < minimumDatagramSize) {
        throw VideoPacketizationError::datagramSizeTooSmall(maxDatagramSize, minimumDatagramSize);
    }
}

// Rounds up the frame header plus payload over the room left in each datagram. A payload of 3000
// at 1200 bytes gives 3018 over 1192, so 3 fragments. An empty payload still needs one fragment
// for the header, and a negative length counts as empty.
int FramePacketizer::fragmentCount(std::int64_t payloadLength, int maxDatagramSize) {
    if (payloadLength > EncodedFrame::maximumPayloadLength) {
        throw VideoPacketizationError::payloadTooLarge(payloadLength, EncodedFrame::maximumPayloadLength);
    }
    // Repeated from the constructor because static callers never pass through it; it also keeps
    // the divisor at 19 or more.
    if (maxDatagramSize < minimumDatagramSize) {
        throw VideoPacketizationError::datagramSizeTooSmall(maxDatagramSize, minimumDatagramSize);
    }
    const std::int64_t slice = maxDatagramSize - fragmentHeaderLength;
    const std::int64_t count =
        (std::max<std::int64_t>(payloadLength, 0) + frameHeaderLength + slice - 1) / slice;
    // Index and count travel as 16-bit fields, so a larger count would be cut off in fragments().
    if (count < 1 || count > maximumFragmentCount) {
        throw VideoPacketizationError::tooManyFragments(count, maximumFragmentCount);
    }
    return static_cast<int>(count);
}

std::vector<std::vector<std::uint8_t>> FramePacketizer::fragments(const EncodedFrame& frame) const {
    return fragments(frame, maxDatagramSize_);
}

std::vector<std::vector<std::uint8_t>> FramePacketizer::fragments(const EncodedFrame& frame,
                                                                  int maxDatagramSize) {
    // The count assumes an encoded header of frameHeaderLength bytes, while the slicing below uses
    // its actual size. The two must agree, or the slices would not cover the stream exactly.
    const int count = fragmentCount(static_cast<std::int64_t>(frame.payload.size()), maxDatagramSize);
    const auto header = frame.header().encoded();
    const std::size_t slice = static_cast<std::size_t>(maxDatagramSize - fragmentHeaderLength);
    const std::size_t streamLength = header.size() + frame.payload.size();

    std::vector<std::vector<std::uint8_t>> out;
    out.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const std::size_t from = static_cast<std::size_t>(i) * slice;
        // The last slice ends with the stream. For the 3018-byte stream at 1200 the slices end at
        // 1192, 2384 and 3018, giving datagrams of 1200, 1200 and 642 bytes.
        const std::size_t to = std::min(from + slice, streamLength);
        protocol::VideoFragmentHeader fh;
        fh.frameNumber = frame.frameNumber;
        fh.fragmentIndex = static_cast<std::uint16_t>(i);
        fh.fragmentCount = static_cast<std::uint16_t>(count);
        const auto fhBytes = fh.encoded();
        std::vector<std::uint8_t> fragment;
        fragment.reserve(fhBytes.size() + (to - from));
        fragment.insert(fragment.end(), fhBytes.begin(), fhBytes.end());
        // The stream is the header then the payload; copy whichever parts this slice covers.
        if (from < header.size()) {
            const std::size_t headerEnd = std::min(to, header.size());
            fragment.insert(fragment.end(), header.begin() + static_cast<std::ptrdiff_t>(from),
                            header.begin() + static_cast<std::ptrdiff_t>(headerEnd));
        }
        if (to > header.size()) {
            // Stream offsets become payload offsets by taking off the header. In that example
            // fragment 0 carries payload bytes 0 to 1173 and fragment 1 starts at 1174.
            const std::size_t payloadFrom = std::max(from, header.size()) - header.size();
            const std::size_t payloadTo = to - header.size();
            fragment.insert(fragment.end(), frame.payload.begin() + static_cast<std::ptrdiff_t>(payloadFrom),
                            frame.payload.begin() + static_cast<std::ptrdiff_t>(payloadTo));
        }
        out.push_back(std::move(fragment));
    }
    return out;
}

// Returns a number's place in the 64-bit sequence. Only numbers ahead of the highest move it; late
// ones are placed behind it and leave the state alone, so reordering does not disturb later
// results.
std::uint64_t FrameNumberUnwrapper::unwrap(std::uint32_t n) {
    if (!highest_) {
        highest_ = (std::uint64_t{1} << 32) + n;
        return *highest_;
    }
    const auto low = static_cast<std::uint32_t>(*highest_);
    // The unsigned difference wraps and is then read as signed, which carries the sequence over
    // the 32-bit end. After 4294967295, a 1 gives +2 and 4294967294 gives -1. A distance of
    // exactly 2^31 reads as behind.
    const auto delta = static_cast<std::int32_t>(n - low);
    if (delta >= 0) {
        *highest_ += static_cast<std::uint64_t>(delta);
        return *highest_;
    }
    // Widened before negating, because the lowest 32-bit value has no positive counterpart in 32
    // bits.
    const std::uint64_t back = static_cast<std::uint64_t>(-static_cast<std::int64_t>(delta));
    return *highest_ < back ? 0 : *highest_ - back;
}

}  // namespace velmor::video
