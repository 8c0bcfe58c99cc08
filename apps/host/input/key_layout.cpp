/*
 * Reads the core keyboard's keymap from the X server, turns it into a character-to-key map and
 * keeps that map current. start() builds once on the caller's thread, then starts the watcher,
 * which rebuilds on its own thread after XKB events. Both go through rebuild(), which swaps the
 * new map in under mapMutex_, the lock key() and map() read under. watchMutex_ covers starting and
 * stopping; the watcher never takes it, so stop() can hold it while joining.
 */
#include "apps/host/input/key_layout.hpp"
#include "apps/host/input/utf8.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

// xcb/xkb.h names a field "explicit", which C++ reserves.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include "apps/host/system/x11/x_connection.hpp"

namespace velmor::hostinput {

namespace {

struct KeymapDeleter {
    void operator()(xkb_keymap* k) const { xkb_keymap_unref(k); }
    void operator()(xkb_state* s) const { xkb_state_unref(s); }
    void operator()(xkb_context* c) const { xkb_context_unref(c); }
};

// Dead keys wait for the next key instead of typing a character, so they cannot stand for one in
// the map. Both ends of the range count.
bool isDead(xkb_keysym_t sym) {
    return sym >= 0xfe50 && sym <= 0xfe93;
}

struct CurrentKeymap {
    std::unique_ptr<xkb_keymap, KeymapDeleter> keymap;
    std::uint32_t group = 0;
};

// The XKB setup has to come first, as the other xkb_x11 calls rely on it for this connection.
// Gives nothing when the extension, context, device or keymap cannot be had; without a state the
// keymap is still returned, at group 0.
std::optional<CurrentKeymap> readKeymap(const hostsystem::XConnection& x) {
    if (!xkb_x11_setup_xkb_extension(x.raw(), XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                     XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr,
                                     nullptr)) {
        return std::nullopt;
    }
    std::unique_ptr<xkb_context, KeymapDeleter> context(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
    const std::int32_t device = xkb_x11_get_core_keyboard_device_id(x.raw());
    if (!context || device < 0) {
        return std::nullopt;
    }
    CurrentKeymap current;
    current.keymap.reset(
        xkb_x11_keymap_new_from_device(context.get(), x.raw(), device, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!current.keymap) {
        return std::nullopt;
    }
    std::unique_ptr<xkb_state, KeymapDeleter> state(
        xkb_x11_state_new_from_device(current.keymap.get(), x.raw(), device));
    if (state) {
        current.group = xkb_state_serialize_layout(state.get(), XKB_STATE_LAYOUT_EFFECTIVE);
    }
    return current;
}

}  // namespace

KeyLayout::KeyLayout(std::optional<std::string> displayName, MacKeyTable table)
    : displayName_(std::move(displayName)), table_(table) {}

// The watcher is joined before its event is closed; the other way round it could be polling a
// closed or reused descriptor.
KeyLayout::~KeyLayout() {
    stop();
    if (stopEvent_ >= 0) {
        ::close(stopEvent_);
    }
}

void KeyLayout::stop() {
    std::lock_guard lock(watchMutex_);
    // Set even when nothing was started, so that a later start() returns at once.
    isWatching_ = true;
    // A call on the watcher's own thread does not join, since a thread cannot wait for its own
    // end.
    if (watcher_.holdsThread() && !watcher_.isCurrent()) {
        // The count is never read back, so the event stays readable and a watcher busy rebuilding
        // still finds it at its next poll.
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(stopEvent_, &one, sizeof one);
        watcher_.join();
    }
}

KeyLayoutMap KeyLayout::build(xkb_keymap* keymap, std::uint32_t group, const MacKeyTable& table) {
    KeyLayoutMap result;
    std::unique_ptr<xkb_state, KeymapDeleter> state(xkb_state_new(keymap));
    if (!state) {
        return result;
    }
    const xkb_mod_index_t shiftIndex = xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_SHIFT);
    // A keymap without Shift gets mask 0: its shift passes see the same characters again and add
    // nothing.
    const xkb_mod_mask_t shiftMask = shiftIndex == XKB_MOD_INVALID ? 0 : (1u << shiftIndex);
    for (bool keypad : {false, true}) {
        for (bool shift : {false, true}) {
            // Only Shift and the group are set, so a Caps Lock or Num Lock that is on at the
            // desktop does not alter the map.
            xkb_state_update_mask(state.get(), shift ? shiftMask : 0, 0, 0, 0, 0, group);
            for (std::uint16_t mac = 0; mac < 128; ++mac) {
                if ((mac >= 54 && mac <= 63) || MacKeyTable::isKeypad(mac) != keypad) {
                    continue;
                }
                const auto code = table.xKeycode(mac);
                if (!code) {
                    continue;
                }
                const xkb_keysym_t sym = xkb_state_key_get_one_sym(state.get(), *code);
                if (sym == XKB_KEY_NoSymbol || isDead(sym)) {
                    continue;
                }
                const char32_t c = xkb_keysym_to_utf32(sym);
                if (c == 0 || isControlOrSpace(c)) {
                    continue;
                }
                // emplace keeps an entry that is already there, so the order of the passes
                // decides. On a US layout "+" is found as Shift with key 24 in the second pass,
                // and keypad key 69 does not replace it later.
                result.keys.emplace(utf8(c), KeyLayoutMap::Key{mac, shift});
            }
        }
    }
    return result;
}

void KeyLayout::rebuild() {
    // Stays empty when the layout cannot be read, which clears the former map: key() then finds
    // nothing instead of answering from a layout that may have changed.
    std::optional<KeyLayoutMap> built;
    try {
        auto x = hostsystem::XConnection::open(displayName_);
        if (auto current = readKeymap(*x)) {
            built = build(current->keymap.get(), current->group, table_);
        }
    } catch (const std::exception& error) {
        log_.error("the keyboard layout cannot be read: {}", error.what());
    }
    {
        // Taken for the swap alone, so lookups do not wait while the X server is asked.
        std::lock_guard lock(mapMutex_);
        map_ = std::move(built);
    }
    ++builds_;
}

void KeyLayout::start() {
    // Held throughout, so that a stop meanwhile waits for the watcher this call starts.
    std::lock_guard lock(watchMutex_);
    if (std::exchange(isWatching_, true)) {
        return;
    }
    // Done before the thread starts, so the first map is in place, if it could be read, when
    // start() returns.
    rebuild();
    stopEvent_ = ::eventfd(0, EFD_CLOEXEC);
    // Without the event a watcher could not be woken to stop, so none is started and the map stays
    // as first built.
    if (stopEvent_ >= 0) {
        watcher_ = support::OwnedThread("velmor-keylayout", [this] { watch(); });
    }
}

std::optional<KeyLayoutMap::Key> KeyLayout::key(const std::string& character) const {
    std::lock_guard lock(mapMutex_);
    if (!map_) {
        return std::nullopt;
    }
    auto it = map_->keys.find(character);
    if (it == map_->keys.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::optional<KeyLayoutMap> KeyLayout::map() const {
    std::lock_guard lock(mapMutex_);
    return map_;
}

void KeyLayout::ignoreMappingOf(std::uint8_t first, std::uint8_t last) {
    // Both ends share one atomic value, so the watcher never sees a new first with an old last.
    // Keys 200 to 207 become 0xC8CF; 0 means no range is set.
    ignoredRange_ = static_cast<std::uint16_t>((first << 8) | last);
}

void KeyLayout::watch() {
    std::unique_ptr<hostsystem::XConnection> x;
    try {
        x = hostsystem::XConnection::open(displayName_);
    } catch (const std::exception&) {
        return;
    }
    std::uint8_t firstEvent = 0;
    if (!xkb_x11_setup_xkb_extension(x->raw(), XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                     XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, &firstEvent,
                                     nullptr)) {
        return;
    }
    const std::uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY |
                                 XCB_XKB_EVENT_TYPE_STATE_NOTIFY;
    const std::uint16_t mapParts = XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS |
                                   XCB_XKB_MAP_PART_MODIFIER_MAP | XCB_XKB_MAP_PART_EXPLICIT_COMPONENTS |
                                   XCB_XKB_MAP_PART_KEY_ACTIONS | XCB_XKB_MAP_PART_VIRTUAL_MODS |
                                   XCB_XKB_MAP_PART_VIRTUAL_MOD_MAP;
    xcb_xkb_select_events_details_t details{};
    details.affectNewKeyboard = XCB_XKB_NKN_DETAIL_KEYCODES;
    details.newKeyboardDetails = XCB_XKB_NKN_DETAIL_KEYCODES;
    // Group parts only: with modifiers selected too, each press of Shift would bring an event.
    details.affectState =
        XCB_XKB_STATE_PART_GROUP_BASE | XCB_XKB_STATE_PART_GROUP_LATCH | XCB_XKB_STATE_PART_GROUP_LOCK;
    details.stateDetails = details.affectState;
    x->check(xcb_xkb_select_events_aux_checked(x->raw(), XCB_XKB_ID_USE_CORE_KBD, events, 0, 0, mapParts,
                                               mapParts, &details));
    pollfd waits[2] = {{xcb_get_file_descriptor(x->raw()), POLLIN, 0}, {stopEvent_, POLLIN, 0}};
    for (;;) {
        bool changed = false;
        // The queue is emptied before polling, because events xcb has already read no longer make
        // the descriptor readable. Several events in one batch lead to one rebuild.
        while (auto* raw = xcb_poll_for_event(x->raw())) {
            hostsystem::XReply<xcb_generic_event_t> event(raw);
            // The top bit marks an event sent by another client and is masked off. XKB's events
            // share one event code and are told apart by xkbType.
            if ((event->response_type & 0x7f) != firstEvent) {
                continue;
            }
            const auto xkbType = reinterpret_cast<xcb_xkb_new_keyboard_notify_event_t*>(raw)->xkbType;
            if (xkbType == XCB_XKB_NEW_KEYBOARD_NOTIFY) {
                changed = true;
            } else if (xkbType == XCB_XKB_MAP_NOTIFY) {
                const auto* map = reinterpret_cast<xcb_xkb_map_notify_event_t*>(raw);
                const std::uint16_t ignored = ignoredRange_;
                const int first = ignored >> 8, last = ignored & 0xff;
                // The changed keys must lie wholly within the ignored range. With 200 to 207
                // ignored, 3 keys from 202 end at 204 and are skipped; 3 keys from 206 end at 208
                // and cause a rebuild.
                const bool ours = ignored != 0 && map->nKeySyms > 0 && map->firstKeySym >= first &&
                                  map->firstKeySym + map->nKeySyms - 1 <= last;
                changed = changed || !ours;
            } else if (xkbType == XCB_XKB_STATE_NOTIFY) {
                // Only group changes are selected.
                const auto* state = reinterpret_cast<xcb_xkb_state_notify_event_t*>(raw);
                changed = changed ||
                          (state->changed & (XCB_XKB_STATE_PART_GROUP_BASE | XCB_XKB_STATE_PART_GROUP_LATCH |
                                             XCB_XKB_STATE_PART_GROUP_LOCK | XCB_XKB_STATE_PART_GROUP_STATE));
            }
        }
        if (changed) {
            rebuild();
        }
        // Checked before polling, as a broken connection brings no more events to wait for.
        if (x->hasFailed()) {
            return;
        }
        const int n = ::poll(waits, 2, -1);
        if (n < 0 && errno != EINTR) {
            return;
        }
        if (waits[1].revents) {
            return;
        }
    }
}

}  // namespace velmor::hostinput
