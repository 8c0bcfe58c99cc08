#pragma once
// The events an injector posts, in the desktop's own terms: mouse events with a type, a button, a point, a
// click state and modifier flags; pixel scrolls with phases; key events by Mac virtual key code with flags (a
// modifier key as a flags-changed event); runs of text. A live poster turns them into X input; a recording
// poster keeps them for tests.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace velmor::hostinput {

struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

enum class MouseEventType : std::uint8_t {
    leftDown = 1,
    leftUp = 2,
    rightDown = 3,
    rightUp = 4,
    moved = 5,
    leftDragged = 6,
    rightDragged = 7,
    otherDown = 25,
    otherUp = 26,
    otherDragged = 27,
};

// Modifier flag bits of key and mouse events (the device's ModifierFlags use the same bits).
namespace eventflags {
inline constexpr std::uint32_t capsLock = 0x10000;
inline constexpr std::uint32_t shift = 0x20000;
inline constexpr std::uint32_t control = 0x40000;
inline constexpr std::uint32_t option = 0x80000;
inline constexpr std::uint32_t command = 0x100000;
inline constexpr std::uint32_t numericPad = 0x200000;
inline constexpr std::uint32_t function = 0x800000;
// The bits a mouse event carries from the held modifiers.
inline constexpr std::uint32_t mouseMask = 0xDF20FF;
}  // namespace eventflags

class InputEventPosting {
  public:
    virtual ~InputEventPosting() = default;
    // `button` 0 left, 1 right, 2 other.
    virtual void postMouse(MouseEventType type, int button, Point at, int clickState, std::uint32_t flags) = 0;
    // Whole pixels; `scrollPhase` is the phase field's value (0, 128, 1, 2, 4, 8), `momentumPhase` 0 to 3.
    virtual void postScroll(std::int32_t pixelsY, std::int32_t pixelsX, Point at, int scrollPhase,
                            int momentumPhase, std::uint32_t flags) = 0;
    // A Mac virtual key code; `flagsChanged` for a modifier key.
    virtual void postKey(std::uint16_t keyCode, bool isDown, std::uint32_t flags, bool flagsChanged) = 0;
    // A press and a release typing the run (at most 20 UTF-16 units).
    virtual void postText(const std::u16string& run) = 0;
    // Whether this poster types a key by the character it carries, on whichever key of this computer's keymap
    // has it (then the injector needs no layout map of its own).
    virtual bool typesCharacters() const { return false; }
    // A key typing `character` (one code point) pressed or let go of: the desktop adds the shift or
    // third-level key the character needs, the other modifier keys follow `flags`. False, posting nothing, when
    // the character has no key symbol.
    virtual bool postCharacterKey(char32_t /*character*/, bool /*isDown*/, std::uint32_t /*flags*/) { return false; }
    // Where the pointer is now, when it can be read.
    virtual std::optional<Point> cursorLocation() = 0;
    // The device let go of everything (or its session ends): a poster puts back what it changed for typing.
    virtual void endOfInput() {}
    // Waits until what was posted so far has reached the desktop, at most `within`; what has not by then is
    // dropped. False when the bound cut it short. A poster that hands each event over as it is posted has
    // nothing to wait for.
    virtual bool flush(std::chrono::milliseconds /*within*/) { return true; }
};

}  // namespace velmor::hostinput
