/*
 * Wraps a sound payload in an audio packet, encodes it and seals it as a datagram for the
 * host-audio direction of one flow. The sequence number and the sent counters move only after
 * sealing succeeds, so they describe datagrams that were handed back to the caller. An encoding
 * failure costs just that packet, while a sealing failure ends all later sealing.
 */
#include "kit/video/sound_sender_core.hpp"

#include "kit/protocol/protocol_error.hpp"
#include "kit/protocol/sound_messages.hpp"

namespace velmor::video {

SoundSenderCore::SoundSenderCore(const protocol::VideoFlowKey& key, std::uint32_t flowID)
    : sealer_(key, flowID, protocol::VideoFlowDirection::hostAudio) {}

std::optional<std::vector<std::uint8_t>> SoundSenderCore::seal(std::span<const std::uint8_t> payload,
                                                               std::uint64_t captureTimestampMicros,
                                                               bool followsPause) {
    if (isClosed_) return std::nullopt;
    protocol::AudioPacket packet;
    packet.codec = protocol::AudioCodec::opus;
    packet.followsPause = followsPause;
    packet.sequence = sequence_;
    packet.captureTimestampMicros = captureTimestampMicros;
    packet.payload.assign(payload.begin(), payload.end());
    std::vector<std::uint8_t> plaintext;
    try {
        plaintext = packet.encoded();
    } catch (const protocol::ProtocolError&) {
        ++stats_.packetsFailed;
        return std::nullopt;
    }
    try {
        auto datagram = sealer_.seal(plaintext);
        ++sequence_;
        ++stats_.packetsSent;
        // Counts the sealed datagram, so packet and sealing overhead is included, not just the
        // payload.
        stats_.bytesSent += static_cast<std::int64_t>(datagram.size());
        return datagram;
    } catch (const protocol::VideoDatagramSealError&) {
        isClosed_ = true;
        return std::nullopt;
    }
}

}  // namespace velmor::video
