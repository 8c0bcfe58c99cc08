/*
 * Queues XTest requests for pointer, wheel and key events and flushes them at the end of each
 * post. Key events go through keys_, which calls back into fake(). Text is first checked for
 * characters without a key, these get spare key codes where possible, and then the run is tapped
 * out in order. A watcher thread clears the spare codes once typing has been idle. It shares
 * bound_, lastTyped_ and stopping_ with the posting side under spareMutex_.
 */
#include "apps/host/input/system_event_poster.hpp"
#include "apps/host/input/posting_steps.hpp"
#include "apps/host/input/utf8.hpp"

#include <algorithm>

#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon.h>

namespace velmor::hostinput {

namespace {

// Limits the value before the cast, because converting a double outside the 16-bit range is
// undefined: 40000.0 becomes 32767.
std::int16_t coordinate(double v) {
    return static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
}

}  // namespace

SystemEventPoster::SystemEventPoster(std::unique_ptr<hostsystem::XConnection> connection,
                                     std::shared_ptr<KeyLayout> layout, MacKeyTable table)
    : x_(std::move(connection)),
      layout_(std::move(layout)),
      table_(table),
      keys_(table, [this](std::uint8_t keycode, bool down) {
          fake(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode);
      }) {
    // Checked before the watcher starts, so a throw here leaves no thread behind.
    if (!x_->hasExtension("XTEST")) {
        throw hostsystem::XConnectionError(
            "the X server has no XTEST extension; input from devices cannot be posted");
    }
    // Started last, since the thread at once uses the mutex and the other members.
    spareWatcher_ = support::OwnedThread("velmor-sparekeys", [this] { watchSpareKeys(); });
}

// The watcher is stopped and joined before the final restore, so it no longer touches the
// connection or the members when they are destroyed.
SystemEventPoster::~SystemEventPoster() {
    {
        std::lock_guard lock(spareMutex_);
        // Set under the mutex, so the watcher cannot miss it between its check and its wait.
        stopping_ = true;
    }
    spareChanged_.notify_all();
    spareWatcher_.join();
    restoreSpareKeys();
    xcb_flush(x_->raw());
}

// Only queues the request; the caller has to flush. A motion names the root window and a detail of
// 0, which makes x and y absolute positions on it.
void SystemEventPoster::fake(std::uint8_t type, std::uint8_t detail, std::int16_t x, std::int16_t y) {
    xcb_test_fake_input(x_->raw(), type, detail, XCB_CURRENT_TIME,
                        type == XCB_MOTION_NOTIFY ? x_->root() : XCB_NONE, x, y, 0);
}

void SystemEventPoster::postMouse(MouseEventType type, int button, Point at, int, std::uint32_t) {
    // The pointer moves first, so that a press or release lands at the event's position. Moves and
    // drags need nothing more and fall through to the default case.
    fake(XCB_MOTION_NOTIFY, 0, coordinate(at.x), coordinate(at.y));
    // X numbers the middle button 2 and the right one 3.
    const std::uint8_t xButton = button == 0 ? 1 : button == 1 ? 3 : 2;
    switch (type) {
        case MouseEventType::leftDown:
        case MouseEventType::rightDown:
        case MouseEventType::otherDown:
            fake(XCB_BUTTON_PRESS, xButton);
            break;
        case MouseEventType::leftUp:
        case MouseEventType::rightUp:
        case MouseEventType::otherUp:
            fake(XCB_BUTTON_RELEASE, xButton);
            break;
        default:
            break;
    }
    xcb_flush(x_->raw());
}

// A scroll of 120 pixels with nothing carried gives two clicks of 50 and keeps 20 for the next
// call. Each axis has its own remainder.
void SystemEventPoster::postScroll(std::int32_t pixelsY, std::int32_t pixelsX, Point at, int, int,
                                   std::uint32_t) {
    fake(XCB_MOTION_NOTIFY, 0, coordinate(at.x), coordinate(at.y));
    // Positive pixels scroll the content down: the wheel turned up (button 4), or to the left (button 6).
    const auto y = wheelClicks(scrollRemainderY_, pixelsY, pixelsPerWheelClick);
    const auto x = wheelClicks(scrollRemainderX_, pixelsX, pixelsPerWheelClick);
    // At most 100 clicks are posted per axis and call. Clicks beyond that are dropped, not carried
    // over.
    for (std::int64_t i = 0; i < std::min<std::int64_t>(std::abs(y), 100); ++i) {
        const std::uint8_t b = y > 0 ? 4 : 5;
        fake(XCB_BUTTON_PRESS, b);
        fake(XCB_BUTTON_RELEASE, b);
    }
    for (std::int64_t i = 0; i < std::min<std::int64_t>(std::abs(x), 100); ++i) {
        const std::uint8_t b = x > 0 ? 6 : 7;
        fake(XCB_BUTTON_PRESS, b);
        fake(XCB_BUTTON_RELEASE, b);
    }
    xcb_flush(x_->raw());
}

void SystemEventPoster::postKey(std::uint16_t keyCode, bool isDown, std::uint32_t flags, bool flagsChanged) {
    keys_.key(keyCode, isDown, flags, flagsChanged);
    xcb_flush(x_->raw());
}

// Stores the keymap as one flat table: key code minKeycode_ + i owns row i, which is
// keysymsPerKeycode_ entries wide.
void SystemEventPoster::readCoreMapping() {
    const auto* setup = xcb_get_setup(x_->raw());
    minKeycode_ = setup->min_keycode;
    const std::uint8_t count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    hostsystem::XReply<xcb_get_keyboard_mapping_reply_t> reply(xcb_get_keyboard_mapping_reply(
        x_->raw(), xcb_get_keyboard_mapping(x_->raw(), setup->min_keycode, count), nullptr));
    // Emptied before the reply is looked at, so that after a failed request lookups find nothing
    // instead of old symbols.
    keysyms_.clear();
    keysymsPerKeycode_ = 0;
    if (!reply) {
        return;
    }
    keysymsPerKeycode_ = reply->keysyms_per_keycode;
    const auto* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
    keysyms_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply.get()));
}

// Searches the whole unshifted column before the shifted one, so a key that needs no shift wins.
// With 4 symbols per key and a minimum code of 8, a match at index 121 is row 30, column 1: key
// code 38 with shift.
std::optional<SystemEventPoster::Found> SystemEventPoster::keyInKeymap(std::uint32_t keysym) {
    // Zero marks an empty entry, so looking it up would match an unused key.
    if (keysym == 0 || keysymsPerKeycode_ == 0) {
        return std::nullopt;
    }
    for (int column = 0; column < std::min<int>(2, keysymsPerKeycode_); ++column) {
        for (std::size_t i = 0; i * keysymsPerKeycode_ < keysyms_.size(); ++i) {
            if (keysyms_[i * keysymsPerKeycode_ + static_cast<std::size_t>(column)] == keysym) {
                return Found{static_cast<std::uint8_t>(minKeycode_ + i), column == 1};
            }
        }
    }
    return std::nullopt;
}

// Works in two passes: the first collects the characters that need a spare key, the second types
// the whole run in order. Binding them together costs one mapping change however many there are.
void SystemEventPoster::postText(const std::u16string& run) {
    const auto characters = codePoints(run);
    std::vector<char32_t> unbound;
    bool mappingRead = false;
    for (char32_t c : characters) {
        if (layout_ && layout_->key(utf8(c))) {
            continue;
        }
        // The keymap is read at most once per run, and not at all when the layout has every
        // character.
        if (!mappingRead) {
            readCoreMapping();
            mappingRead = true;
        }
        // A repeated character is listed once, so it takes up one spare key.
        if (!keyInKeymap(xkb_utf32_to_keysym(c)) &&
            std::find(unbound.begin(), unbound.end(), c) == unbound.end()) {
            unbound.push_back(c);
        }
    }
    std::map<char32_t, std::uint8_t> spare;
    if (!unbound.empty()) {
        std::lock_guard lock(spareMutex_);
        // Free key codes: no symbol at all, or bound by us before. The highest block is taken.
        std::vector<std::uint8_t> free;
        // Without the check for zero symbols per key the size condition would hold forever.
        for (std::size_t i = 0; keysymsPerKeycode_ && (i + 1) * keysymsPerKeycode_ <= keysyms_.size(); ++i) {
            const auto code = static_cast<std::uint8_t>(minKeycode_ + i);
            const bool empty = std::all_of(keysyms_.begin() + static_cast<long>(i * keysymsPerKeycode_),
                                           keysyms_.begin() + static_cast<long>((i + 1) * keysymsPerKeycode_),
                                           [](std::uint32_t s) { return s == 0; });
            if (empty || std::find(bound_.begin(), bound_.end(), code) != bound_.end()) {
                free.push_back(code);
            }
        }
        std::vector<std::uint8_t> block;
        // One mapping request covers consecutive codes, so a gap starts the block afresh. With
        // 247, 248 and 255 free and two needed, 255 is given up at the gap and 248, 247 are taken.
        for (auto it = free.rbegin(); it != free.rend() && block.size() < unbound.size(); ++it) {
            if (!block.empty() && *it + 1 != block.back()) {
                block.clear();
            }
            block.push_back(*it);
        }
        // All or nothing: when no block is long enough nothing is bound, and characters without
        // another key are skipped later.
        if (block.size() == unbound.size()) {
            std::reverse(block.begin(), block.end());
            std::vector<std::uint32_t> syms;
            for (std::size_t i = 0; i < block.size(); ++i) {
                const std::uint32_t sym = xkb_utf32_to_keysym(unbound[i]);
                // Unshifted and shifted alike, as two columns: the server makes a one-group key of it.
                syms.insert(syms.end(), 2, sym);
                spare[unbound[i]] = block[i];
            }
            // Told before the request goes out, because the server announces mapping changes to
            // its clients.
            if (layout_) {
                layout_->ignoreMappingOf(block.front(), block.back());
            }
            xcb_change_keyboard_mapping(x_->raw(), static_cast<std::uint8_t>(block.size()), block.front(), 2,
                                        syms.data());
            // Waits until the server has the new mapping before a key that relies on it is tapped.
            x_->sync();
            boundKeysymsPerKeycode_ = 2;
            // Restarts the idle time now, so the watcher does not take the new keys for idle
            // before they are typed.
            lastTyped_ = std::chrono::steady_clock::now();
            for (auto code : block) {
                if (std::find(bound_.begin(), bound_.end(), code) == bound_.end()) {
                    bound_.push_back(code);
                }
            }
        }
    }
    for (char32_t c : characters) {
        typeCodePoint(c, spare);
    }
    xcb_flush(x_->raw());
    {
        std::lock_guard lock(spareMutex_);
        // Counts the idle time from the end of the run. The wake-up below matters when the watcher
        // sleeps with nothing bound, as that wait has no time limit.
        lastTyped_ = std::chrono::steady_clock::now();
    }
    spareChanged_.notify_all();
}

// A layout key whose code the table cannot translate falls through to the other sources. A
// character with no key at all is skipped and the rest of the run goes on.
void SystemEventPoster::typeCodePoint(char32_t c, const std::map<char32_t, std::uint8_t>& spare) {
    std::optional<Found> key;
    if (layout_) {
        if (auto layoutKey = layout_->key(utf8(c))) {
            if (auto code = table_.xKeycode(layoutKey->code)) {
                key = Found{*code, layoutKey->shift};
            }
        }
    }
    if (!key) {
        // keysyms_ was read before this run's binding, so the new keys are found through this map.
        // They need no shift, as both columns hold the same symbol.
        if (auto it = spare.find(c); it != spare.end()) {
            key = Found{it->second, false};
        } else {
            key = keyInKeymap(xkb_utf32_to_keysym(c));
        }
    }
    if (!key) {
        return;
    }
    keys_.tap(key->keycode, key->shift);
}

// Blocks for the server's answer; a failed query gives nothing.
std::optional<Point> SystemEventPoster::cursorLocation() {
    hostsystem::XReply<xcb_query_pointer_reply_t> reply(
        xcb_query_pointer_reply(x_->raw(), xcb_query_pointer(x_->raw(), x_->root()), nullptr));
    if (!reply) {
        return std::nullopt;
    }
    return Point{static_cast<double>(reply->root_x), static_cast<double>(reply->root_y)};
}

// Takes spareMutex_ itself, so a caller must not hold it. Emptying bound_ makes a repeated call do
// nothing.
void SystemEventPoster::restoreSpareKeys() {
    std::lock_guard lock(spareMutex_);
    if (bound_.empty() || boundKeysymsPerKeycode_ == 0) {
        return;
    }
    // Clears as many columns as were bound.
    const std::vector<std::uint32_t> none(boundKeysymsPerKeycode_, 0);
    for (auto code : bound_) {
        xcb_change_keyboard_mapping(x_->raw(), 1, code, boundKeysymsPerKeycode_, none.data());
    }
    x_->sync();
    bound_.clear();
}

std::vector<std::uint8_t> SystemEventPoster::boundSpareKeys() {
    std::lock_guard lock(spareMutex_);
    return bound_;
}

// Each wake-up starts the loop again and rechecks all conditions, so a spurious one does no harm.
// Typing at 10.0 s makes the keys due at 11.0 s; more typing at 10.6 s moves that to 11.6 s.
void SystemEventPoster::watchSpareKeys() {
    std::unique_lock lock(spareMutex_);
    for (;;) {
        if (stopping_) {
            return;
        }
        if (bound_.empty()) {
            spareChanged_.wait(lock);
            continue;
        }
        const auto due = lastTyped_ + spareKeysIdle;
        if (std::chrono::steady_clock::now() < due) {
            spareChanged_.wait_until(lock, due);
            continue;
        }
        // Released because restoreSpareKeys() locks the same mutex.
        lock.unlock();
        restoreSpareKeys();
        lock.lock();
    }
}

}  // namespace velmor::hostinput
