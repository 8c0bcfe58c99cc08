/*
 * Lays out the plaintext headers of video packets and the path response as fixed-size byte arrays,
 * integers big-endian, and reads them back. Encoding checks nothing and cannot fail; the field
 * limits are enforced on decoding, where a bad value throws before a header is returned. The
 * header decoders ignore bytes after their own header, so a caller can pass a span that goes on
 * with payload. The path response is stricter about its length and reports a mismatch as an empty
 * result instead of throwing.
 */
#include "kit/protocol/video_packet_header.hpp"

#include <algorithm>

#include "kit/protocol/big_endian.hpp"
#include "kit/protocol/byte_codec.hpp"
#include "kit/protocol/protocol_error.hpp"
#include "kit/protocol/protocol_limits.hpp"

namespace velmor::protocol {
std::optional<VideoPacketKind> videoPacketKindFromRaw(std::uint8_t raw) noexcept {
    // The bounds match the first and last enumerator; a new kind needs the upper one raised, or it
    // is taken for unknown.
    if (raw < 1 || raw > 5) return std::nullopt;
    return static_cast<VideoPacketKind>(raw);
}

std::string_view name(VideoPacketKind kind) noexcept {
    switch (kind) {
        case VideoPacketKind::video: return "video";
        case VideoPacketKind::hello: return "hello";
        case VideoPacketKind::pathChallenge: return "pathChallenge";
        case VideoPacketKind::pathResponse: return "pathResponse";
        case VideoPacketKind::audio: return "audio";
    }
    return "unknown";
}

std::array<std::uint8_t, VideoPacketHeader::encodedLength> VideoPacketHeader::encoded() const noexcept {
    std::array<std::uint8_t, encodedLength> out{};
    out[0] = static_cast<std::uint8_t>(VideoPacketKind::video);
    // Bit 0 marks a keyframe and bit 1 a retransmission, so a resent keyframe fragment carries 1 +
    // 2 = 3.
    out[1] = static_cast<std::uint8_t>((isKeyframe ? 1 : 0) | (isRetransmission ? 2 : 0));
    storeBigEndian(out.data() + 2, sendTimeMicros);
    return out;
}

VideoPacketHeader VideoPacketHeader::decode(std::span<const std::uint8_t> bytes) {
    // first() must not be asked for more bytes than the span has, so the length is tested before
    // it.
    if (bytes.size() < encodedLength) throw ProtocolError::truncated();
    ByteReader reader(bytes.first(encodedLength));
    const auto kind = reader.enumeration("kind", videoPacketKindFromRaw);
    // Kinds 2 to 5 pass the conversion above, so they have to be turned away here.
    if (kind != VideoPacketKind::video) throw ProtocolError::invalidValue("kind");
    const auto flags = reader.integer<std::uint8_t>();
    // The two known bits reach 3 at most; 4 or more means that some other bit is set.
    if (flags > 3) throw ProtocolError::invalidValue("flags");
    VideoPacketHeader header;
    header.isKeyframe = (flags & 1) != 0;
    header.isRetransmission = (flags & 2) != 0;
    header.sendTimeMicros = reader.integer<std::uint32_t>();
    return header;
}

std::array<std::uint8_t, VideoFragmentHeader::encodedLength> VideoFragmentHeader::encoded() const noexcept {
    std::array<std::uint8_t, encodedLength> out{};
    storeBigEndian(out.data(), frameNumber);
    storeBigEndian(out.data() + 4, fragmentIndex);
    storeBigEndian(out.data() + 6, fragmentCount);
    return out;
}

VideoFragmentHeader VideoFragmentHeader::decode(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < encodedLength) throw ProtocolError::truncated();
    ByteReader reader(bytes.first(encodedLength));
    VideoFragmentHeader header;
    header.frameNumber = reader.integer<std::uint32_t>();
    header.fragmentIndex = reader.integer<std::uint16_t>();
    header.fragmentCount = reader.integer<std::uint16_t>();
    // Tested first, because with a count of 0 no index could pass the next test and the error
    // would name the wrong field.
    if (header.fragmentCount == 0) throw ProtocolError::invalidValue("fragmentCount");
    // The index starts at 0, so a count of 3 allows 0, 1 and 2.
    if (header.fragmentIndex >= header.fragmentCount) throw ProtocolError::invalidValue("fragmentIndex");
    return header;
}

// Bytes 0-3 hold the frame number, 4-11 the capture time, 12 the keyframe flag, 13 the codec and
// 14-17 the payload length, 18 in all; decode reads them in this order.
std::array<std::uint8_t, VideoFrameHeader::encodedLength> VideoFrameHeader::encoded() const noexcept {
    std::array<std::uint8_t, encodedLength> out{};
    storeBigEndian(out.data(), frameNumber);
    storeBigEndian(out.data() + 4, captureTimestampMicros);
    out[12] = isKeyframe ? 1 : 0;
    out[13] = static_cast<std::uint8_t>(codec);
    storeBigEndian(out.data() + 14, payloadLength);
    return out;
}

VideoFrameHeader VideoFrameHeader::decode(std::span<const std::uint8_t> bytes) {
    // Field by field, so a short input fails at the first field that does not fit.
    ByteReader reader(bytes.first(std::min(bytes.size(), encodedLength)));
    VideoFrameHeader header;
    header.frameNumber = reader.integer<std::uint32_t>();
    header.captureTimestampMicros = reader.integer<std::uint64_t>();
    header.isKeyframe = reader.boolean("flags");
    header.codec = reader.enumeration("codec", videoCodecFromRaw);
    header.payloadLength = reader.integer<std::uint32_t>();
    // Bounds the claimed length alone; whether that many bytes follow is left to the caller.
    if (header.payloadLength > ProtocolLimits::videoFramePayloadBytes) {
        throw ProtocolError::fieldTooLong("payloadLength", header.payloadLength,
                                          ProtocolLimits::videoFramePayloadBytes);
    }
    return header;
}

std::array<std::uint8_t, 9> VideoPathValidation::responsePlaintext(std::uint64_t toChallenge) noexcept {
    std::array<std::uint8_t, 9> out{};
    out[0] = static_cast<std::uint8_t>(VideoPacketKind::pathResponse);
    storeBigEndian(out.data() + 1, toChallenge);
    return out;
}

std::optional<std::uint64_t> VideoPathValidation::challengeCounter(std::span<const std::uint8_t> inResponse) noexcept {
    // The size is tested first, so an empty span is never indexed.
    if (inResponse.size() != 9 || inResponse[0] != static_cast<std::uint8_t>(VideoPacketKind::pathResponse)) {
        return std::nullopt;
    }
    return loadBigEndian<std::uint64_t>(inResponse.data() + 1);
}

}  // namespace velmor::protocol
