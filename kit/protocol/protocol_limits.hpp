/*
 * Collects the bounds for wire fields as compile-time constants and adds a small closed-range test
 * for float fields. The ranges for coordinates and scrolling are built from the limits above them,
 * so changing a limit moves both ends of its range.
 */
#pragma once
#include <cstddef>
#include <cstdint>

namespace velmor::protocol {

// Byte limits of wire fields and payloads (bytes of UTF-8 or raw bytes, never characters) and the numeric
// bounds of display, frame-rate and cursor fields.
struct ProtocolLimits {
    static constexpr std::size_t appVersionBytes = 64;
    static constexpr std::size_t deviceNameBytes = 128;
    static constexpr std::size_t publicKeyBytes = 256;
    static constexpr std::size_t signatureBytes = 256;
    // Separate from signatureBytes because a pairing signature has exactly this size, whereas the
    // signature of an AuthResponse may have any length up to 256.
    static constexpr std::size_t pairingSignatureBytes = 64;
    static constexpr std::size_t disconnectDetailBytes = 512;
    static constexpr std::size_t textInputBytes = 4096;
    // 1024 * 1024 bytes; the cursor image limit below is 256 * 1024 and the video frame limit 16 *
    // 1024 * 1024.
    static constexpr std::size_t clipboardTextBytes = 1'048'576;
    static constexpr std::size_t cursorImageBytes = 262'144;
    static constexpr std::size_t pairingTokenBytes = 16;
    static constexpr std::size_t clientIDBytes = 16;
    static constexpr std::size_t authNonceBytes = 32;
    static constexpr std::size_t smallPayloadBytes = 1024;
    static constexpr std::size_t videoFramePayloadBytes = 16'777'216;
    static constexpr std::size_t videoFlowKeyBytes = 32;
    static constexpr std::size_t videoNackRanges = 128;
    static constexpr float pointerCoordinate = 65536.0F;
    static constexpr float scrollDelta = 10000.0F;
    static constexpr std::uint16_t displayPoints = 16384;
    static constexpr std::uint8_t displayScale = 8;
    static constexpr std::uint16_t framesPerSecond = 240;
    static constexpr std::uint16_t cursorPoints = 1024;
};

// A closed range that a 32-bit float field must lie in.
struct FieldRange {
    float lower;
    float upper;

    // Both ends count as inside. NaN fails both comparisons and the infinities fail one, so
    // neither passes for a finite range.
    constexpr bool contains(float v) const noexcept { return v >= lower && v <= upper; }

    // Only declared here, because FieldRange is still incomplete inside its own body; the inline
    // constexpr definitions follow the struct.
    static const FieldRange coordinate;
    static const FieldRange scrollDelta;
    static const FieldRange cursorHotspot;
};

inline constexpr FieldRange FieldRange::coordinate{-ProtocolLimits::pointerCoordinate,
                                                   ProtocolLimits::pointerCoordinate};
inline constexpr FieldRange FieldRange::scrollDelta{-ProtocolLimits::scrollDelta,
                                                    ProtocolLimits::scrollDelta};
// The upper end is a literal of its own and does not follow cursorPoints when that changes.
inline constexpr FieldRange FieldRange::cursorHotspot{0.0F, 1024.0F};

}  // namespace velmor::protocol
