#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "kit/protocol/byte_codec.hpp"
#include "kit/protocol/display_messages.hpp"

namespace velmor::protocol {

// The screen a device asks for, in points.
struct ConfigureDisplay {
    std::uint16_t widthPoints = 0;
    std::uint16_t heightPoints = 0;
    std::uint8_t scale = 0;
    std::uint16_t maxFPS = 0;
    std::optional<DisplayOptions> options;

    void encode(ByteWriter& into) const;
    static ConfigureDisplay decode(ByteReader& from);
    bool operator==(const ConfigureDisplay&) const = default;
};

// The display the host made, in pixels.
struct DisplayConfigured {
    std::uint16_t widthPixels = 0;
    std::uint16_t heightPixels = 0;
    std::uint8_t scale = 0;
    std::uint16_t maxFPS = 0;
    std::optional<DisplayStatus> status;

    void encode(ByteWriter& into) const;
    static DisplayConfigured decode(ByteReader& from);
    bool operator==(const DisplayConfigured&) const = default;
};

// The receiver's view of the video flow, input to the host's rate control.
struct StatsReport {
    std::uint16_t lossBasisPoints = 0;  // hundredths of a per cent, at most 10,000
    std::uint32_t roundTripMicros = 0;
    std::uint16_t receivedFPS = 0;
    std::uint32_t arrivalKilobitsPerSecond = 0;
    std::int32_t delayTrendMicrosPerSecond = 0;

    void encode(ByteWriter& into) const;
    static StatsReport decode(ByteReader& from);
    bool operator==(const StatsReport&) const = default;
};

struct Ping {
    std::uint32_t sequence = 0;
    std::uint64_t sentAtMicros = 0;

    void encode(ByteWriter& into) const;
    static Ping decode(ByteReader& from);
    bool operator==(const Ping&) const = default;
};

// Round trip and the answering end's clock minus the pinging end's.
struct ClockEstimate {
    std::uint64_t roundTripMicros = 0;
    std::int64_t offsetMicros = 0;
    bool operator==(const ClockEstimate&) const = default;
};

struct Pong {
    std::uint32_t sequence = 0;
    std::uint64_t pingSentAtMicros = 0;  // the pinging end's clock
    std::uint64_t receivedAtMicros = 0;  // the answering end's clock
    std::uint64_t sentAtMicros = 0;      // the answering end's clock

    static Pong replyingTo(const Ping& ping, std::uint64_t receivedAtMicros,
                           std::uint64_t sentAtMicros) noexcept {
        return Pong{ping.sequence, ping.sentAtMicros, receivedAtMicros, sentAtMicros};
    }
    ClockEstimate clockEstimate(std::uint64_t pongReceivedAtMicros) const noexcept;

    void encode(ByteWriter& into) const;
    static Pong decode(ByteReader& from);
    bool operator==(const Pong&) const = default;
};

// Why a session ends.
struct Disconnect {
    enum class Reason : std::uint8_t {
        userRequested = 0,
        screenRecordingPermissionMissing = 1,
        accessibilityPermissionMissing = 2,
        notAuthenticated = 3,
        pairingRevoked = 4,
        protocolViolation = 5,
        replacedByAnotherClient = 6,
        hostShuttingDown = 7,
        internalError = 8,
        hostBusy = 9,
        tooManyDevices = 10,
    };

    Reason reason = Reason::userRequested;
    std::string detail;  // up to 512 bytes of UTF-8

    void encode(ByteWriter& into) const;
    static Disconnect decode(ByteReader& from);
    bool operator==(const Disconnect&) const = default;
};
std::optional<Disconnect::Reason> disconnectReasonFromRaw(std::uint8_t raw) noexcept;
std::string_view name(Disconnect::Reason reason) noexcept;
inline constexpr std::array<Disconnect::Reason, 11> allDisconnectReasons{
    Disconnect::Reason::userRequested,
    Disconnect::Reason::screenRecordingPermissionMissing,
    Disconnect::Reason::accessibilityPermissionMissing,
    Disconnect::Reason::notAuthenticated,
    Disconnect::Reason::pairingRevoked,
    Disconnect::Reason::protocolViolation,
    Disconnect::Reason::replacedByAnotherClient,
    Disconnect::Reason::hostShuttingDown,
    Disconnect::Reason::internalError,
    Disconnect::Reason::hostBusy,
    Disconnect::Reason::tooManyDevices,
};

// Clipboard contents, up to 1 MiB of UTF-8, either way.
struct ClipboardText {
    std::string text;

    void encode(ByteWriter& into) const;
    static ClipboardText decode(ByteReader& from);
    bool operator==(const ClipboardText&) const = default;
};

// Text the device wants pasted on the Mac; the same layout as clipboard text.
struct PasteText {
    std::string text;

    void encode(ByteWriter& into) const;
    static PasteText decode(ByteReader& from);
    bool operator==(const PasteText&) const = default;
};

// Whether text on the Mac's pasteboard may be sent to devices at all.
struct ClipboardPolicy {
    // The marker types of concealed, transient and generated pasteboard contents.
    static const std::unordered_set<std::string_view>& privateTypes();

    template <class Types>
    static bool maySend(const Types& types, std::size_t utf8Count) {
        if (!countAllowed(utf8Count)) return false;
        const auto& hidden = privateTypes();
        for (const auto& t : types) {
            if (hidden.contains(std::string_view(t))) return false;
        }
        return true;
    }

  private:
    static bool countAllowed(std::size_t utf8Count) noexcept;
};

}  // namespace velmor::protocol
