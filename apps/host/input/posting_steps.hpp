#pragma once
// Steps both desktop posters take, for desktops whose input carries no modifier flags and knows no pixel
// scrolling: the keys a poster holds down (by X key code, the evdev code + 8), with the modifier keys pressed
// or let go of around one event until the desktop's state matches the event's flags; wheel clicks out of
// pixels; the code points of a typed run.
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "apps/host/input/mac_key_table.hpp"

namespace velmor::hostinput {

class ModifierKeys {
  public:
    // Posts one key press or release to the desktop.
    using Press = std::function<void(std::uint8_t keycode, bool down)>;

    ModifierKeys(MacKeyTable table, Press press) : table_(table), post_(std::move(press)) {}

    // Posts a key and records it as held or let go.
    void press(std::uint8_t keycode, bool down);
    // A device's key (Mac virtual key code): a key-down with the modifier keys following the event's flags for
    // this key only; a release or a modifier key (`flagsChanged`) as it is. Keys the table lacks are dropped.
    void key(std::uint16_t macCode, bool isDown, std::uint32_t flags, bool flagsChanged);
    // Presses and releases a key with or without shift, recording nothing.
    void tap(std::uint8_t keycode, bool shift);
    // A key the desktop picks for a character (`post` posts it): a press with the modifier keys following the
    // event's flags for this key only, except shift, which the desktop sets as the character needs; a release
    // as it is.
    void character(bool isDown, std::uint32_t flags, const std::function<void()>& post);

  private:
    struct Temporary {
        std::vector<std::uint8_t> pressed;
        std::vector<std::uint8_t> released;
    };
    Temporary match(std::uint32_t flags);
    void undo(const Temporary& temporary);

    MacKeyTable table_;
    Press post_;
    std::set<std::uint8_t> down_;
};

// Whole wheel clicks in `pixels` plus what `remainder` carried; keeps the rest in `remainder`.
std::int64_t wheelClicks(int& remainder, std::int32_t pixels, int pixelsPerClick);

// The code points of a run of UTF-16 units (an unpaired surrogate stands for itself).
std::vector<char32_t> codePoints(const std::u16string& run);

}  // namespace velmor::hostinput
