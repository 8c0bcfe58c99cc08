#pragma once
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/protocol/reach_crypto.hpp"
#include "kit/protocol/video_flow_messages.hpp"
#include "kit/support/error.hpp"

namespace velmor::protocol {

// Which way a video-flow datagram travels; each direction of each flow has its own key and nonce space.
enum class VideoFlowDirection : std::uint8_t {
    hostToClient = 1,
    clientToHost = 2,
    hostPathChallenge = 3,
    hostAudio = 4,
};

std::optional<VideoFlowDirection> videoFlowDirectionFromRaw(std::uint8_t raw) noexcept;
std::string_view name(VideoFlowDirection direction) noexcept;
inline constexpr VideoFlowDirection allVideoFlowDirections[] = {
    VideoFlowDirection::hostToClient, VideoFlowDirection::clientToHost, VideoFlowDirection::hostPathChallenge,
    VideoFlowDirection::hostAudio};
// 2^63 for sound, so a receiver can route a datagram before opening it; 0 for the others.
std::uint64_t firstCounter(VideoFlowDirection direction) noexcept;
// The key-derivation label of the direction.
std::string_view keyLabel(VideoFlowDirection direction) noexcept;

// The fixed sizes of a sealed datagram: 12-byte header (flow ID, counter), ciphertext, 16-byte tag.
struct VideoFlowWire {
    static constexpr std::size_t headerLength = 12;
    static constexpr std::size_t tagLength = 16;
    static constexpr std::size_t overhead = 28;
    static constexpr std::size_t maxDatagramLength = 1200;
    static constexpr std::size_t maxPlaintextLength = 1172;
    static constexpr std::uint64_t soundCounterBase = 0x8000000000000000ULL;

    // Whether the counter's top bit is set, i.e. a sound datagram; false for fewer than 12 bytes.
    static bool isSound(std::span<const std::uint8_t> datagram) noexcept;
};

// Which counters a receiver has accepted: the highest so far and a bitmap of the `size` counters below it.
class ReplayWindow {
public:
    // Requests below 2 become 1, then the size is rounded up to a multiple of 64; requests above
    // maxSize are held to it.
    explicit ReplayWindow(std::int64_t requested);

    static constexpr std::uint64_t maxSize = std::uint64_t{1} << 20;

    std::uint64_t size() const noexcept { return size_; }
    std::optional<std::uint64_t> highest() const noexcept { return highest_; }
    // Whether the counter's bit is set (meaningful only within the window).
    bool contains(std::uint64_t counter) const noexcept;
    // Records an accepted counter; true when it is above every counter before it.
    bool record(std::uint64_t counter) noexcept;

private:
    void set(std::uint64_t counter) noexcept;
    void clear(std::uint64_t counter) noexcept;

    std::uint64_t size_;
    std::optional<std::uint64_t> highest_;
    std::vector<std::uint64_t> bits_;
};

// A datagram that could not be sealed. The sealer is unchanged.
class VideoDatagramSealError : public support::Error {
public:
    enum class Kind : std::uint8_t { plaintextTooLarge, counterExhausted, sealingFailed };

    static VideoDatagramSealError plaintextTooLarge(std::size_t length, std::size_t limit);
    static VideoDatagramSealError counterExhausted() { return VideoDatagramSealError(Kind::counterExhausted); }
    static VideoDatagramSealError sealingFailed() { return VideoDatagramSealError(Kind::sealingFailed); }

    Kind kind() const noexcept { return kind_; }
    std::size_t length() const noexcept { return length_; }
    std::size_t limit() const noexcept { return limit_; }
    const char* what() const noexcept override;

    friend bool operator==(const VideoDatagramSealError& a, const VideoDatagramSealError& b) noexcept {
        return a.kind_ == b.kind_ && a.length_ == b.length_ && a.limit_ == b.limit_;
    }

private:
    explicit VideoDatagramSealError(Kind kind, std::size_t length = 0, std::size_t limit = 0) noexcept
        : kind_(kind), length_(length), limit_(limit) {}
    Kind kind_;
    std::size_t length_;
    std::size_t limit_;
};

// Why a received datagram was dropped. The opener is unchanged.
class VideoDatagramRejection : public support::Error {
public:
    enum class Kind : std::uint8_t { badLength, wrongFlow, replayed, tooOld, authenticationFailed };

    explicit VideoDatagramRejection(Kind kind) noexcept : kind_(kind) {}
    Kind kind() const noexcept { return kind_; }
    const char* what() const noexcept override;

    friend bool operator==(const VideoDatagramRejection& a, const VideoDatagramRejection& b) noexcept {
        return a.kind_ == b.kind_;
    }

private:
    Kind kind_;
};

std::string_view name(VideoDatagramRejection::Kind kind) noexcept;

// What an opened datagram yields.
struct OpenedVideoDatagram {
    std::uint64_t counter = 0;
    std::vector<std::uint8_t> plaintext;
    bool isNewest = false;
    bool operator==(const OpenedVideoDatagram&) const = default;
};

// Seals one direction of one flow. Owned by one sender; the key schedule is made once here.
class VideoDatagramSealer {
public:
    VideoDatagramSealer(const VideoFlowKey& flowKey, std::uint32_t flowID, VideoFlowDirection direction)
        : VideoDatagramSealer(std::span<const std::uint8_t>(flowKey.bytes()), flowID, direction) {}
    // The key must be the flow's 32-byte secret (std::invalid_argument otherwise).
    VideoDatagramSealer(std::span<const std::uint8_t> flowKey, std::uint32_t flowID, VideoFlowDirection direction);

    // The sealed datagram: header, ciphertext, tag. Throws VideoDatagramSealError.
    std::vector<std::uint8_t> seal(std::span<const std::uint8_t> plaintext);
    // The same into a caller's buffer of at least plaintext + 28 bytes, without allocating; the plaintext
    // may sit at out + 12 exactly. Returns the datagram's length. Throws VideoDatagramSealError
    // (sealingFailed also when out is too small).
    std::size_t seal(std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out);

    std::uint32_t flowID() const noexcept { return flowID_; }
    VideoFlowDirection direction() const noexcept { return direction_; }
    std::uint64_t nextCounter() const noexcept { return nextCounter_; }
    bool isExhausted() const noexcept { return nextCounter_ == ~std::uint64_t{0}; }

private:
    // Tests reach the ends of the counter space through it; a counter is never set back in use.
    friend struct VideoDatagramSealerTestAccess;

    std::uint32_t flowID_;
    VideoFlowDirection direction_;
    std::uint64_t nextCounter_;
    ChaChaPolyKey key_;
};

// Opens one direction of one flow and drops replays. Owned by one receiver.
class VideoDatagramOpener {
public:
    // What openInto reports for an accepted datagram.
    struct Opened {
        std::uint64_t counter = 0;
        std::size_t plaintextLength = 0;
        bool isNewest = false;
    };

    VideoDatagramOpener(const VideoFlowKey& flowKey, std::uint32_t flowID, VideoFlowDirection direction,
                        std::int64_t replayWindow)
        : VideoDatagramOpener(std::span<const std::uint8_t>(flowKey.bytes()), flowID, direction, replayWindow) {}
    // The key must be the flow's 32-byte secret (std::invalid_argument otherwise).
    VideoDatagramOpener(std::span<const std::uint8_t> flowKey, std::uint32_t flowID, VideoFlowDirection direction,
                        std::int64_t replayWindow);

    // Throws VideoDatagramRejection.
    OpenedVideoDatagram open(std::span<const std::uint8_t> datagram);
    // The same without allocating or throwing: the plaintext goes to out (at least datagram - 28 bytes;
    // it may begin exactly at datagram + 12), and a rejection is returned instead of thrown. An out
    // that is too small counts as authenticationFailed; after a rejection out's bytes are unspecified.
    std::optional<VideoDatagramRejection::Kind> openInto(std::span<const std::uint8_t> datagram,
                                                         std::span<std::uint8_t> out, Opened& opened);

    std::uint32_t flowID() const noexcept { return flowID_; }
    VideoFlowDirection direction() const noexcept { return direction_; }
    std::optional<std::uint64_t> highestCounter() const noexcept { return window_.highest(); }
    const ReplayWindow& window() const noexcept { return window_; }

private:
    std::uint32_t flowID_;
    VideoFlowDirection direction_;
    ChaChaPolyKey key_;
    ReplayWindow window_;
};

}  // namespace velmor::protocol

template <>
struct std::hash<velmor::protocol::VideoDatagramRejection> {
    std::size_t operator()(const velmor::protocol::VideoDatagramRejection& r) const noexcept {
        return static_cast<std::size_t>(r.kind());
    }
};
