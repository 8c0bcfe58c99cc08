/*
 * Declares plain value types for input events (pointer, scroll, key, text) and for cursor state.
 * Every message pairs encode, which takes the caller's ByteWriter, with a static decode, which
 * builds a value from the caller's ByteReader, and compares member by member. Enumerations have
 * fixed byte values, and the FromRaw functions turn a raw byte back into an enumerator or into
 * nothing. Key events carry their modifiers as a bit set rather than an enumeration, so unknown
 * bits have a place to stay.
 */
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/protocol/byte_codec.hpp"

namespace velmor::protocol {

struct PointerMove {
    float x = 0;
    float y = 0;

    void encode(ByteWriter& into) const;
    static PointerMove decode(ByteReader& from);
    // Floats compare by value, so a message holding NaN is unequal even to itself, while 0.0 and
    // -0.0 are equal.
    bool operator==(const PointerMove&) const = default;
};

struct PointerButton {
    enum class Button : std::uint8_t { left = 0, right = 1, other = 2 };

    Button button = Button::left;
    bool isDown = false;
    // One byte wide: a larger count must be limited before it is stored, since 256 would convert
    // to 0.
    std::uint8_t clickCount = 0;
    float x = 0;
    float y = 0;

    void encode(ByteWriter& into) const;
    static PointerButton decode(ByteReader& from);
    bool operator==(const PointerButton&) const = default;
};
// Returns an optional because casting an unlisted byte, such as 3, would give a Button that
// matches no enumerator.
std::optional<PointerButton::Button> pointerButtonFromRaw(std::uint8_t raw) noexcept;
std::string_view name(PointerButton::Button button) noexcept;
// Kept in step with the enum by hand. If the size is raised without adding an initialiser, the
// spare element becomes value 0, a second `left`.
inline constexpr std::array<PointerButton::Button, 3> allPointerButtons{
    PointerButton::Button::left, PointerButton::Button::right, PointerButton::Button::other};

struct Scroll {
    enum class Phase : std::uint8_t {
        none = 0,
        mayBegin = 1,
        began = 2,
        changed = 3,
        ended = 4,
        cancelled = 5
    };
    // Numbered differently from Phase, so raw bytes of the two are not interchangeable: 3 is
    // `changed` there but `ended` here.
    enum class MomentumPhase : std::uint8_t { none = 0, began = 1, changed = 2, ended = 3 };

    float deltaX = 0;
    float deltaY = 0;
    Phase phase = Phase::none;
    MomentumPhase momentumPhase = MomentumPhase::none;

    void encode(ByteWriter& into) const;
    static Scroll decode(ByteReader& from);
    bool operator==(const Scroll&) const = default;
};
std::optional<Scroll::Phase> scrollPhaseFromRaw(std::uint8_t raw) noexcept;
std::optional<Scroll::MomentumPhase> scrollMomentumPhaseFromRaw(std::uint8_t raw) noexcept;
std::string_view name(Scroll::Phase phase) noexcept;
std::string_view name(Scroll::MomentumPhase phase) noexcept;
inline constexpr std::array<Scroll::Phase, 6> allScrollPhases{Scroll::Phase::none,  Scroll::Phase::mayBegin,
                                                              Scroll::Phase::began, Scroll::Phase::changed,
                                                              Scroll::Phase::ended, Scroll::Phase::cancelled};
inline constexpr std::array<Scroll::MomentumPhase, 4> allScrollMomentumPhases{
    Scroll::MomentumPhase::none, Scroll::MomentumPhase::began, Scroll::MomentumPhase::changed,
    Scroll::MomentumPhase::ended};

// Key modifier bits, laid out as the Mac's keyboard-event flag masks; unnamed bits are kept as sent.
struct ModifierFlags {
    std::uint32_t rawValue = 0;

    constexpr ModifierFlags() noexcept = default;
    constexpr explicit ModifierFlags(std::uint32_t raw) noexcept : rawValue(raw) {}

    // Only declared here, because the type is still incomplete inside its own body; the constexpr
    // definitions follow the struct.
    static const ModifierFlags capsLock;
    static const ModifierFlags shift;
    static const ModifierFlags control;
    static const ModifierFlags option;
    static const ModifierFlags command;
    static const ModifierFlags numericPad;
    static const ModifierFlags function;

    // True only when every bit of `o` is set. 0x00120000 (shift and command) contains shift, but
    // not shift|option, as option's bit is missing. An empty `o` is always contained.
    constexpr bool contains(ModifierFlags o) const noexcept { return (rawValue & o.rawValue) == o.rawValue; }
    constexpr bool isEmpty() const noexcept { return rawValue == 0; }
    constexpr void insert(ModifierFlags o) noexcept { rawValue |= o.rawValue; }
    constexpr void remove(ModifierFlags o) noexcept { rawValue &= ~o.rawValue; }
    friend constexpr ModifierFlags operator|(ModifierFlags a, ModifierFlags b) noexcept {
        return ModifierFlags(a.rawValue | b.rawValue);
    }
    friend constexpr ModifierFlags operator&(ModifierFlags a, ModifierFlags b) noexcept {
        return ModifierFlags(a.rawValue & b.rawValue);
    }
    // Leaves the bits that differ, which shows what changed between two states: 0x00120000 ^
    // 0x00020000 is 0x00100000, command.
    friend constexpr ModifierFlags operator^(ModifierFlags a, ModifierFlags b) noexcept {
        return ModifierFlags(a.rawValue ^ b.rawValue);
    }
    // Compares unnamed bits too, so two values with the same named modifiers can still be unequal;
    // mask with & first to compare named keys only.
    constexpr bool operator==(const ModifierFlags&) const = default;
};

inline constexpr ModifierFlags ModifierFlags::capsLock{0x00010000U};
inline constexpr ModifierFlags ModifierFlags::shift{0x00020000U};
inline constexpr ModifierFlags ModifierFlags::control{0x00040000U};
inline constexpr ModifierFlags ModifierFlags::option{0x00080000U};
inline constexpr ModifierFlags ModifierFlags::command{0x00100000U};
inline constexpr ModifierFlags ModifierFlags::numericPad{0x00200000U};
inline constexpr ModifierFlags ModifierFlags::function{0x00800000U};

struct KeyEvent {
    static constexpr std::size_t characterBytes = 32;

    std::uint16_t keyCode = 0;  // a Mac virtual key code
    bool isDown = false;
    ModifierFlags modifiers;
    // An absent character and an empty string are different values to operator==.
    std::optional<std::string> character;  // when present, 1 to 32 bytes of UTF-8

    void encode(ByteWriter& into) const;
    static KeyEvent decode(ByteReader& from);
    bool operator==(const KeyEvent&) const = default;
};

// The text limit counts bytes, not characters: 4096 bytes hold only 1024 characters of four bytes
// each.
struct TextInput {
    std::string text;  // up to 4096 bytes of UTF-8
    bool isPassword = false;

    void encode(ByteWriter& into) const;
    static TextInput decode(ByteReader& from);
    bool operator==(const TextInput&) const = default;
};

// Equality includes x and y even when the cursor is hidden, so two hidden cursors at different
// places differ.
struct CursorPosition {
    float x = 0;
    float y = 0;
    bool isVisible = false;

    void encode(ByteWriter& into) const;
    static CursorPosition decode(ByteReader& from);
    bool operator==(const CursorPosition&) const = default;
};

// The size is held in points, separately from whatever pixel size the PNG has. Equality compares
// the PNG bytes, so the same picture encoded in two ways is unequal.
struct CursorImage {
    std::uint16_t widthPoints = 0;
    std::uint16_t heightPoints = 0;
    float hotspotX = 0;
    float hotspotY = 0;
    std::vector<std::uint8_t> png;  // not examined

    void encode(ByteWriter& into) const;
    static CursorImage decode(ByteReader& from);
    bool operator==(const CursorImage&) const = default;
};

}  // namespace velmor::protocol
