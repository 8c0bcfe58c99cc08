#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/protocol/byte_codec.hpp"

namespace velmor::protocol {

enum class PeerRole : std::uint8_t { host = 0, client = 1 };
std::optional<PeerRole> peerRoleFromRaw(std::uint8_t raw) noexcept;
std::string_view name(PeerRole role) noexcept;

enum class VideoCodec : std::uint8_t { hevc = 1, h264 = 2 };
std::optional<VideoCodec> videoCodecFromRaw(std::uint8_t raw) noexcept;
std::string_view name(VideoCodec codec) noexcept;

// The codec and feature bits a peer announces in its hello: bits 0 and 1 are codecs it decodes, bits 2 to 7
// features it understands.
struct VideoCodecSet {
    std::uint8_t rawValue = 0;

    constexpr VideoCodecSet() noexcept = default;
    constexpr explicit VideoCodecSet(std::uint8_t raw) noexcept : rawValue(raw) {}
    constexpr VideoCodecSet(VideoCodec codec) noexcept  // NOLINT: a codec is a one-flag set
        : rawValue(codec == VideoCodec::hevc ? 0x01 : 0x02) {}

    static const VideoCodecSet hevc;
    static const VideoCodecSet h264;
    static const VideoCodecSet severalDevices;
    static const VideoCodecSet multipleDisplays;
    static const VideoCodecSet macSound;
    static const VideoCodecSet clipboardState;
    static const VideoCodecSet clientDrawsPointer;
    static const VideoCodecSet displayOptions;

    constexpr bool contains(VideoCodecSet other) const noexcept {
        return (rawValue & other.rawValue) == other.rawValue;
    }
    constexpr bool isEmpty() const noexcept { return rawValue == 0; }
    constexpr bool isSubset(VideoCodecSet of) const noexcept { return (rawValue & ~of.rawValue) == 0; }
    constexpr bool isDisjoint(VideoCodecSet with) const noexcept { return (rawValue & with.rawValue) == 0; }
    constexpr void insert(VideoCodecSet other) noexcept { rawValue |= other.rawValue; }
    constexpr void remove(VideoCodecSet other) noexcept {
        rawValue &= static_cast<std::uint8_t>(~other.rawValue);
    }
    // HEVC when the set holds it, else H.264 when it holds that, else nothing.
    constexpr std::optional<VideoCodec> preferred() const noexcept {
        if (rawValue & 0x01) return VideoCodec::hevc;
        if (rawValue & 0x02) return VideoCodec::h264;
        return std::nullopt;
    }

    friend constexpr VideoCodecSet operator|(VideoCodecSet a, VideoCodecSet b) noexcept {
        return VideoCodecSet(static_cast<std::uint8_t>(a.rawValue | b.rawValue));
    }
    friend constexpr VideoCodecSet operator&(VideoCodecSet a, VideoCodecSet b) noexcept {
        return VideoCodecSet(static_cast<std::uint8_t>(a.rawValue & b.rawValue));
    }
    friend constexpr VideoCodecSet operator^(VideoCodecSet a, VideoCodecSet b) noexcept {
        return VideoCodecSet(static_cast<std::uint8_t>(a.rawValue ^ b.rawValue));
    }
    constexpr bool operator==(const VideoCodecSet&) const = default;
};

inline constexpr VideoCodecSet VideoCodecSet::hevc{std::uint8_t{0x01}};
inline constexpr VideoCodecSet VideoCodecSet::h264{std::uint8_t{0x02}};
inline constexpr VideoCodecSet VideoCodecSet::severalDevices{std::uint8_t{0x04}};
inline constexpr VideoCodecSet VideoCodecSet::multipleDisplays{std::uint8_t{0x08}};
inline constexpr VideoCodecSet VideoCodecSet::macSound{std::uint8_t{0x10}};
inline constexpr VideoCodecSet VideoCodecSet::clipboardState{std::uint8_t{0x20}};
inline constexpr VideoCodecSet VideoCodecSet::clientDrawsPointer{std::uint8_t{0x40}};
inline constexpr VideoCodecSet VideoCodecSet::displayOptions{std::uint8_t{0x80}};

// What a peer can take: its codec and feature flags and its highest frame rate.
struct Capabilities {
    VideoCodecSet codecs;
    std::uint16_t maxFPS = 0;

    // What both ends can take: the common flags and the smaller frame rate.
    Capabilities intersection(const Capabilities& other) const noexcept;
    bool operator==(const Capabilities&) const = default;
};

// Why a peer refuses the other's hello.
struct VersionReject {
    enum class Reason : std::uint8_t {
        hostTooOld = 1,
        clientTooOld = 2,
        noCommonCodec = 3,
        invalidHello = 4
    };

    Reason reason = Reason::invalidHello;
    std::uint16_t protocolVersion = 0;

    void encode(ByteWriter& into) const;
    static VersionReject decode(ByteReader& from);
    bool operator==(const VersionReject&) const = default;
};
std::optional<VersionReject::Reason> versionRejectReasonFromRaw(std::uint8_t raw) noexcept;
std::string_view name(VersionReject::Reason reason) noexcept;

// The outcome of comparing two hellos; `agreed` is meaningful for `compatible` only.
struct VersionCompatibility {
    enum class Kind : std::uint8_t {
        compatible,
        updateHostApp,
        updateClientApp,
        noCommonCodec,
        invalidRoles
    };

    Kind kind = Kind::invalidRoles;
    Capabilities agreed;

    static VersionCompatibility compatible(Capabilities agreed) noexcept {
        return {Kind::compatible, agreed};
    }
    // The reason to send in a version reject, nothing when the hellos match.
    std::optional<VersionReject::Reason> rejectReason() const noexcept;
    bool operator==(const VersionCompatibility&) const = default;
};
std::string_view name(VersionCompatibility::Kind kind) noexcept;

// A named capability token carried in the hello's version text: 1 to 16 bytes of a-z and 0-9.
class PeerCapability {
  public:
    static std::optional<PeerCapability> named(std::string_view name);
    static bool isValidName(std::string_view name) noexcept;

    static PeerCapability reach();
    static PeerCapability keys();
    static PeerCapability password();
    static PeerCapability playing();
    // The tokens the host application announces, in its order.
    static std::vector<PeerCapability> standard();

    const std::string& name() const noexcept { return name_; }
    bool operator==(const PeerCapability&) const = default;

  private:
    explicit PeerCapability(std::string name) : name_(std::move(name)) {}
    std::string name_;
};

// The first message of each end of a session.
struct Hello {
    std::uint16_t protocolVersion = 0;
    PeerRole role = PeerRole::client;
    std::string appVersion;
    Capabilities capabilities;

    void encode(ByteWriter& into) const;
    static Hello decode(ByteReader& from);

    // Version negotiation; the result does not depend on which hello is which.
    VersionCompatibility compatibility(const Hello& with) const noexcept;

    // The text for `appVersion`: the display text followed by " +name" per capability, shortened to fit.
    static std::string makeAppVersion(std::string_view display,
                                      const std::vector<PeerCapability>& capabilities);

    bool operator==(const Hello&) const = default;
};

// The display text and capability tokens read back from a peer's version text. A malformed token list
// counts as announcing nothing.
struct PeerCapabilities {
    std::string display;
    std::vector<std::string> names;
    bool isWellFormed = true;

    explicit PeerCapabilities(std::string_view appVersion);

    bool contains(const PeerCapability& capability) const noexcept;
    bool isReachCapable() const noexcept;
};

}  // namespace velmor::protocol
