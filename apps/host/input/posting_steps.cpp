/*
 * Turns one input event into key posts for a desktop that knows modifiers by held keys alone.
 * match() compares the flags with down_, posts the difference and returns it. The caller then
 * posts its key and hands that difference to undo(). press() keeps down_ in step with what was
 * posted, so later comparisons rest on it. wheelClicks() and codePoints() use no shared state.
 */
#include "apps/host/input/posting_steps.hpp"

#include "apps/host/input/input_event_posting.hpp"

namespace velmor::hostinput {

namespace {

// Either key of a pair being held counts as the modifier being down.
struct ModifierClass {
    std::uint8_t left;
    std::uint8_t right;
};
constexpr ModifierClass shiftKeys{50, 62}, controlKeys{37, 105}, altKeys{64, 108}, superKeys{133, 134};

}  // namespace

void ModifierKeys::press(std::uint8_t keycode, bool down) {
    post_(keycode, down);
    if (down) {
        down_.insert(keycode);
    } else {
        down_.erase(keycode);
    }
}

// With right shift (62) held and no shift flag, 62 is released and recorded. With the flag set and
// neither key held, left shift (50) is pressed.
ModifierKeys::Temporary ModifierKeys::match(std::uint32_t flags) {
    const bool commandIsControl = table_.commandKeyIsControl();
    const std::pair<bool, ModifierClass> wanted[] = {
        {(flags & eventflags::shift) != 0, shiftKeys},
        {(flags & (commandIsControl ? eventflags::command : eventflags::control)) != 0, controlKeys},
        {(flags & eventflags::option) != 0, altKeys},
        {(flags & (commandIsControl ? eventflags::control : eventflags::command)) != 0, superKeys},
    };
    Temporary temporary;
    for (const auto& [want, keys] : wanted) {
        const bool has = down_.contains(keys.left) || down_.contains(keys.right);
        if (want && !has) {
            press(keys.left, true);
            temporary.pressed.push_back(keys.left);
        } else if (!want && has) {
            for (auto k : {keys.left, keys.right}) {
                if (down_.contains(k)) {
                    press(k, false);
                    temporary.released.push_back(k);
                }
            }
        }
    }
    return temporary;
}

void ModifierKeys::undo(const Temporary& temporary) {
    for (auto k : temporary.pressed) {
        press(k, false);
    }
    for (auto k : temporary.released) {
        press(k, true);
    }
}

void ModifierKeys::key(std::uint16_t macCode, bool isDown, std::uint32_t flags, bool flagsChanged) {
    const auto keycode = table_.xKeycode(macCode);
    if (!keycode) {
        return;
    }
    if (flagsChanged || !isDown) {
        press(*keycode, isDown);
        return;
    }
    const auto temporary = match(flags);
    press(*keycode, true);
    undo(temporary);
}

void ModifierKeys::tap(std::uint8_t keycode, bool shift) {
    const auto temporary = match(shift ? eventflags::shift : 0);
    // Posts past press(), so down_ still tells what the device itself holds.
    post_(keycode, true);
    post_(keycode, false);
    undo(temporary);
}

void ModifierKeys::character(bool isDown, std::uint32_t flags, const std::function<void()>& post) {
    if (!isDown) {
        post();
        return;
    }
    // Shift is masked out, so a held shift key is let go while the character is posted.
    const auto temporary = match(flags & ~eventflags::shift);
    post();
    undo(temporary);
}

// Division truncates towards zero, so the remainder keeps the sign: 30 carried plus 45 pixels at
// 50 a click gives 1 and leaves 25; -75 gives -1 and leaves -25.
std::int64_t wheelClicks(int& remainder, std::int32_t pixels, int pixelsPerClick) {
    const std::int64_t total = static_cast<std::int64_t>(remainder) + pixels;
    const std::int64_t whole = total / pixelsPerClick;
    remainder = static_cast<int>(total - whole * pixelsPerClick);
    return whole;
}

std::vector<char32_t> codePoints(const std::u16string& run) {
    std::vector<char32_t> result;
    for (std::size_t i = 0; i < run.size(); ++i) {
        char32_t c = run[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < run.size() && run[i + 1] >= 0xDC00 && run[i + 1] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (run[i + 1] - 0xDC00);
            ++i;
        }
        result.push_back(c);
    }
    return result;
}

}  // namespace velmor::hostinput
