/*
 * Converts sound settings, sound status and audio datagrams to and from their wire bytes. Settings
 * and status are written into and read from a buffer the caller supplies, so the order of the
 * calls is the wire format. An audio packet is a whole datagram with no payload length field:
 * whatever follows the header is the payload.
 */
#include "kit/protocol/sound_messages.hpp"

#include <ostream>

#include "kit/protocol/video_packet_header.hpp"

namespace velmor::protocol {

std::optional<AudioCodec> audioCodecFromRaw(std::uint8_t raw) noexcept {
    if (raw != 1) return std::nullopt;
    return AudioCodec::opus;
}

// The argument is ignored because the enum has a single codec; adding another means changing this
// and audioCodecFromRaw.
std::string_view name(AudioCodec) noexcept {
    return "opus";
}

void SoundSettings::encode(ByteWriter& into) const {
    into.boolean(playsOnDevice);
    into.boolean(keepsMacPlaying);
    into.integer(codecs.rawValue);
}

SoundSettings SoundSettings::decode(ByteReader& from) {
    SoundSettings s;
    s.playsOnDevice = from.boolean("playsOnDevice");
    s.keepsMacPlaying = from.boolean("keepsMacPlaying");
    s.codecs = AudioCodecSet(from.integer<std::uint8_t>());
    return s;
}

void SoundStatus::encode(ByteWriter& into) const {
    // Quiet is bit 0 and playing is bit 1, so a Mac that is playing and not quiet sends 2.
    into.integer(static_cast<std::uint8_t>((isMacQuiet ? 1 : 0) + (isMacPlaying ? 2 : 0)));
}

SoundStatus SoundStatus::decode(ByteReader& from) {
    auto flags = from.integer<std::uint8_t>();
    // Values above 3 set a bit that has no meaning here, so they are refused rather than dropped.
    if (flags > 3) detail::throwInvalidValue("flags");
    return SoundStatus{(flags & 1) != 0, (flags & 2) != 0};
}

std::vector<std::uint8_t> AudioPacket::encoded() const {
    if (payload.empty()) detail::throwInvalidValue("payload");
    if (payload.size() > maxPayloadLength)
        detail::throwFieldTooLong("payload", payload.size(), maxPayloadLength);
    ByteWriter w(headerLength + payload.size());
    // Kind, codec and flags take one byte each, the sequence 4 and the timestamp 8, which makes
    // the 15 of headerLength.
    w.integer(static_cast<std::uint8_t>(VideoPacketKind::audio));
    w.integer(static_cast<std::uint8_t>(codec));
    w.integer(static_cast<std::uint8_t>(followsPause ? 1 : 0));
    w.integer(sequence);
    w.integer(captureTimestampMicros);
    w.raw(payload);
    return w.take();
}

AudioPacket AudioPacket::decoding(std::span<const std::uint8_t> bytes) {
    ByteReader r(bytes);
    if (r.enumeration("kind", videoPacketKindFromRaw) != VideoPacketKind::audio)
        detail::throwInvalidValue("kind");
    AudioPacket p;
    p.codec = r.enumeration("codec", audioCodecFromRaw);
    auto flags = r.integer<std::uint8_t>();
    if (flags > 1) detail::throwInvalidValue("flags");
    p.followsPause = flags == 1;
    p.sequence = r.integer<std::uint32_t>();
    p.captureTimestampMicros = r.integer<std::uint64_t>();
    // A header with nothing after it counts as truncated, matching encoded, which refuses an empty
    // payload. With the limit below, the largest datagram accepted is 15 + 1157 = 1172 bytes.
    if (r.atEnd()) detail::throwTruncated();
    if (r.remaining() > maxPayloadLength)
        detail::throwFieldTooLong("payload", r.remaining(), maxPayloadLength);
    auto rest = r.take(r.remaining());
    p.payload.assign(rest.begin(), rest.end());
    return p;
}

std::string AudioPacket::description() const {
    return "AudioPacket(sequence: " + std::to_string(sequence) + ", " + std::to_string(payload.size()) +
           " bytes)";
}

std::ostream& operator<<(std::ostream& out, const AudioPacket& packet) {
    return out << packet.description();
}

}  // namespace velmor::protocol
