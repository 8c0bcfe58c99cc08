#pragma once
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/protocol/byte_codec.hpp"

namespace velmor::protocol {

enum class AudioCodec : std::uint8_t { opus = 1 };
std::optional<AudioCodec> audioCodecFromRaw(std::uint8_t raw) noexcept;
std::string_view name(AudioCodec codec) noexcept;

// The audio codecs a device takes; unnamed bits are kept as received.
struct AudioCodecSet {
    std::uint8_t rawValue = 0;

    constexpr AudioCodecSet() noexcept = default;
    constexpr explicit AudioCodecSet(std::uint8_t raw) noexcept : rawValue(raw) {}

    static const AudioCodecSet opus;

    constexpr bool contains(AudioCodecSet o) const noexcept { return (rawValue & o.rawValue) == o.rawValue; }
    constexpr bool isEmpty() const noexcept { return rawValue == 0; }
    friend constexpr AudioCodecSet operator|(AudioCodecSet a, AudioCodecSet b) noexcept {
        return AudioCodecSet(static_cast<std::uint8_t>(a.rawValue | b.rawValue));
    }
    friend constexpr AudioCodecSet operator&(AudioCodecSet a, AudioCodecSet b) noexcept {
        return AudioCodecSet(static_cast<std::uint8_t>(a.rawValue & b.rawValue));
    }
    constexpr bool operator==(const AudioCodecSet&) const = default;
};
inline constexpr AudioCodecSet AudioCodecSet::opus{std::uint8_t{0x01}};

// The one sound format of both ends.
struct AudioFormat {
    static constexpr int sampleRate = 48'000;
    static constexpr int channelCount = 2;
    static constexpr int framesPerPacket = 960;  // 20 ms
    static constexpr std::uint64_t packetMicros = 20'000;
};

// Whether a device wants the Mac's sound, whether the Mac keeps playing it too, and the codecs it takes.
struct SoundSettings {
    bool playsOnDevice = false;
    bool keepsMacPlaying = false;
    AudioCodecSet codecs;

    void encode(ByteWriter& into) const;
    static SoundSettings decode(ByteReader& from);
    bool operator==(const SoundSettings&) const = default;
};

// What the Mac's own output is doing.
struct SoundStatus {
    bool isMacQuiet = false;
    bool isMacPlaying = false;

    void encode(ByteWriter& into) const;
    static SoundStatus decode(ByteReader& from);
    bool operator==(const SoundStatus&) const = default;
};

// The plaintext of one sound datagram: a 15-byte header and one Opus packet. Its description never
// shows payload bytes.
struct AudioPacket {
    static constexpr std::size_t headerLength = 15;
    static constexpr std::size_t maxPayloadLength = 1157;

    AudioCodec codec = AudioCodec::opus;
    bool followsPause = false;
    std::uint32_t sequence = 0;
    std::uint64_t captureTimestampMicros = 0;
    std::vector<std::uint8_t> payload;

    std::vector<std::uint8_t> encoded() const;
    static AudioPacket decoding(std::span<const std::uint8_t> bytes);
    std::string description() const;
    bool operator==(const AudioPacket&) const = default;
};
std::ostream& operator<<(std::ostream& out, const AudioPacket& packet);

}  // namespace velmor::protocol
