/*
 * The constructor maps and focuses the window and sets up XKB, all on one connection. After that
 * nothing runs in the background: events wait on the connection until read() pumps it through
 * waitFor(), which passes each one to handle(). Buttons are logged by number and keys by what
 * describe() makes of them, and read() hands over the log and empties it. The log has no lock, so
 * one thread should do the reading.
 */
#pragma once
// A small window on a test X server that holds the keyboard focus and logs the keys and buttons it gets:
// a key as its text ("a", "€"), or its keysym name for keys without text ("Tab", "Return"), prefixed with
// "Control+", "Alt+" or "Super+" while those are down; a button as "button N".
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <poll.h>
#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include "apps/host/system/x11/x_connection.hpp"

namespace velmor::hostinput::testing {

class XTestWindow {
  public:
    explicit XTestWindow(const std::string& displayName) : x_(hostsystem::XConnection::open(displayName)) {
        window_ = xcb_generate_id(x_->raw());
        const std::uint32_t mask = XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK;
        const std::uint32_t values[] = {x_->screen()->white_pixel,
                                        XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_BUTTON_PRESS |
                                            XCB_EVENT_MASK_STRUCTURE_NOTIFY};
        xcb_create_window(x_->raw(), XCB_COPY_FROM_PARENT, window_, x_->root(), 0, 0, 400, 400, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, x_->screen()->root_visual, mask, values);
        xcb_map_window(x_->raw(), window_);
        // waitFor() only reads, so requests still in the output buffer would never be answered
        // with the map event.
        xcb_flush(x_->raw());
        // X refuses the focus to a window that is not viewable yet, so the map event has to come
        // first.
        waitFor([](const xcb_generic_event_t* e) { return (e->response_type & 0x7f) == XCB_MAP_NOTIFY; });
        xcb_set_input_focus(x_->raw(), XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
        // The focus must be in force before the constructor returns, or a key sent right after by
        // another client could go elsewhere.
        x_->sync();
        // describe() reads the keymap through this extension, which has to be set up once on the
        // connection beforehand.
        xkb_x11_setup_xkb_extension(x_->raw(), 1, 0, XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr,
                                    nullptr);
    }
    ~XTestWindow() {
        // The context is made with the first key, so it is null if none came.
        if (context_) {
            xkb_context_unref(context_);
        }
    }

    // The entries logged until `count` are there or the time is up.
    std::vector<std::string> read(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // Entries already logged count too. Each turn handles one event and so adds at most one
        // entry; when the time runs out, the caller gets the fewer entries there are.
        while (log_.size() < count && std::chrono::steady_clock::now() < deadline) {
            waitFor([](const xcb_generic_event_t*) { return true; },
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
        }
        return std::exchange(log_, {});
    }

    hostsystem::XConnection& connection() { return *x_; }

  private:
    template <typename Condition>
    void waitFor(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // The queue is emptied before sleeping: xcb may already hold events in memory, and
            // poll() on the descriptor would not report those.
            while (auto* raw = xcb_poll_for_event(x_->raw())) {
                hostsystem::XReply<xcb_generic_event_t> event(raw);
                // Handled before the condition is tested, so a key or button that comes during a
                // wait for something else is still logged.
                handle(raw);
                if (condition(raw)) {
                    return;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || x_->hasFailed()) {
                return;
            }
            pollfd p{xcb_get_file_descriptor(x_->raw()), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
        }
    }

    void handle(const xcb_generic_event_t* event) {
        // The top bit only marks events sent by another client's request; the type is in the other
        // seven.
        const auto type = event->response_type & 0x7f;
        if (type == XCB_BUTTON_PRESS) {
            log_.push_back("button " + std::to_string(reinterpret_cast<const xcb_button_press_event_t*>(event)->detail));
        } else if (type == XCB_KEY_PRESS) {
            const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
            if (auto text = describe(key->detail, key->state); !text.empty()) {
                log_.push_back(text);
            }
        }
    }

    // The keymap is read again for every key: the host may have bound spare keys just before.
    std::string describe(xcb_keycode_t keycode, std::uint16_t state) {
        if (!context_) {
            context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        }
        const auto device = xkb_x11_get_core_keyboard_device_id(x_->raw());
        xkb_keymap* keymap = xkb_x11_keymap_new_from_device(context_, x_->raw(), device, XKB_KEYMAP_COMPILE_NO_FLAGS);
        if (!keymap) {
            // An unreadable keymap still leaves an entry, so the test sees a wrong text instead of
            // waiting for a missing one.
            return "?";
        }
        xkb_state* xkbState = xkb_state_new(keymap);
        // The low eight bits are the modifiers and bits 13 and 14 the layout group. A state of
        // 0x2004 is Control (0x04) on the second group (1).
        xkb_state_update_mask(xkbState, state & 0xff, 0, 0, 0, 0, (state >> 13) & 3);
        std::string prefix;
        // The prefixes have a fixed order, so Control and Alt together are "Control+Alt+". Shift
        // has none, as it shows in the symbol itself: "A" and not "a".
        if (state & XCB_MOD_MASK_CONTROL) {
            prefix += "Control+";
        }
        if (state & XCB_MOD_MASK_1) {
            prefix += "Alt+";
        }
        if (state & XCB_MOD_MASK_4) {
            prefix += "Super+";
        }
        // The text is made from this keysym and not from the key state, whose text for Control and
        // v would be a control character.
        const xkb_keysym_t sym = xkb_state_key_get_one_sym(xkbState, keycode);
        char text[64] = {};
        // Modifier keys themselves are not logged, only what they change.
        if ((sym >= XKB_KEY_Shift_L && sym <= XKB_KEY_Hyper_R) || sym == XKB_KEY_ISO_Level3_Shift) {
            // The state and the keymap are plain pointers, so each way out has to release both.
            xkb_state_unref(xkbState);
            xkb_keymap_unref(keymap);
            return {};
        }
        const std::uint32_t c = xkb_keysym_to_utf32(sym);
        // Tab (0x09), Return (0x0d) and Delete (0x7f) have a code but nothing to show, and an
        // arrow key gives 0: all of these are logged by name. A space counts as text.
        if (c >= 0x20 && c != 0x7f) {
            xkb_keysym_to_utf8(sym, text, sizeof text);
        } else {
            xkb_keysym_get_name(sym, text, sizeof text);
        }
        xkb_state_unref(xkbState);
        xkb_keymap_unref(keymap);
        return prefix + text;
    }

    std::unique_ptr<hostsystem::XConnection> x_;
    xcb_window_t window_ = 0;
    xkb_context* context_ = nullptr;
    std::vector<std::string> log_;
};

}  // namespace velmor::hostinput::testing
