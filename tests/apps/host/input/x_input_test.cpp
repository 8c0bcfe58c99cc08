// Input reaching a real X server (Xvfb) through XTest, as a window sees it.
#include <cstdlib>

#include <gtest/gtest.h>

#include "apps/host/input/held_input_registry.hpp"
#include "apps/host/input/input_injector.hpp"
#include "apps/host/input/key_layout.hpp"
#include "apps/host/input/system_event_poster.hpp"
#include "tests/apps/host/input/x_test_window.hpp"
#include "tests/servers/x_server.hpp"

namespace velmor::hostinput::testing {
namespace {

using namespace std::chrono_literals;
using protocol::KeyEvent;
using Strings = std::vector<std::string>;

// Each test gets its own X server. The server is declared first and so destroyed last, after the
// layout and the window that connect to it.
class XInputTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string failure;
        server = velmor::testing::XServer::startXvfb({}, &failure);
        // A fatal failure in SetUp keeps the test body from running, so the tests can use the
        // members without checking them.
        ASSERT_TRUE(server) << failure;
        layout = std::make_shared<KeyLayout>(server->displayName());
        layout->start();
        window = std::make_unique<XTestWindow>(server->displayName());
    }

    // Each poster gets a connection of its own and shares the one layout map, so two posters are
    // two separate clients to the server.
    std::shared_ptr<SystemEventPoster> makePoster() {
        return std::make_shared<SystemEventPoster>(hostsystem::XConnection::open(server->displayName()), layout);
    }

    // Switches the layout with setxkbmap and waits until the map was built again for it (the server reports a
    // new layout in several steps, so the map's contents tell when it is complete).
    void switchLayout(const std::string& name, const std::string& character, KeyLayoutMap::Key key) {
        const std::string command = "setxkbmap -display " + server->displayName() + " " + name;
        ASSERT_EQ(std::system(command.c_str()), 0);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // The awaited key must differ from the one the old layout gives, or the loop ends at once:
        // going from us to fr, "a" moves from 0 to 12. After ten seconds the assertion below
        // reports what the map holds instead.
        while (layout->key(character) != key && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        ASSERT_EQ(layout->key(character), key);
    }

    std::unique_ptr<velmor::testing::XServer> server;
    std::shared_ptr<KeyLayout> layout;
    std::unique_ptr<XTestWindow> window;
    // A device area of 960 by 540 on a root of 1920 by 1080: each device unit is two pixels.
    DisplayMapping mapping{{0, 0, 1920, 1080}, 960, 540};
};

TEST_F(XInputTest, TheLayoutMapFollowsTheKeyboardLayout) {
    // A key is its code by US position and whether Shift is needed, so "a" and "A" share code 0.
    EXPECT_EQ(layout->key("a"), (KeyLayoutMap::Key{0, false}));
    EXPECT_EQ(layout->key("A"), (KeyLayoutMap::Key{0, true}));
    EXPECT_EQ(layout->key("1"), (KeyLayoutMap::Key{18, false}));
    EXPECT_EQ(layout->key(" "), std::nullopt);
    EXPECT_EQ(layout->key("\t"), std::nullopt);
    EXPECT_EQ(layout->key("*"), (KeyLayoutMap::Key{28, true}));  // the main key, not the keypad's
    switchLayout("fr", "a", {12, false});
    EXPECT_EQ(layout->key("a"), (KeyLayoutMap::Key{12, false}));
    // The French layout has digits on the shifted level: the same key 18 gives "&" alone and "1"
    // with Shift.
    EXPECT_EQ(layout->key("1"), (KeyLayoutMap::Key{18, true}));
    EXPECT_EQ(layout->key("&"), (KeyLayoutMap::Key{18, false}));
    EXPECT_EQ(layout->key("^"), std::nullopt);  // a dead key on this layout
    EXPECT_EQ(KeyLayout().key("a"), std::nullopt);  // not started
}

// The quit stops the process-wide map's watcher; a start that comes after it (an input session racing the
// quit) must not start another thread that nothing would end.
TEST_F(XInputTest, AStoppedLayoutKeepsItsMapAndStartsNoMore) {
    layout->stop();
    // Counted after the stop, so a rebuild from before it cannot be taken for one made by the
    // second start.
    const auto builds = layout->builds();
    layout->start();
    EXPECT_EQ(layout->builds(), builds);
    EXPECT_EQ(layout->key("a"), (KeyLayoutMap::Key{0, false}));
    // Stopping again, after a start that did nothing, must return too.
    layout->stop();
}

TEST_F(XInputTest, KeysAndTextReachAWindowThroughTheLayout) {
    switchLayout("fr", "a", {12, false});
    auto poster = makePoster();
    InputInjector injector(mapping, poster);
    injector.setCharacterKeys(layout->lookup());
    injector.setLayoutKeys(layout->lookup());
    // The device's "a" key (US position) typed "a": on this layout that is the key at the US Q position.
    injector.key(KeyEvent{0, true, {}, "a"});
    injector.key(KeyEvent{0, false, {}, "a"});
    EXPECT_EQ(window->read(1), (Strings{"a"}));

    switchLayout("us", "a", {0, false});
    // The euro sign is given as UTF-8 bytes. The carriage return and line feed together must give
    // one Return, which is why seven entries are expected and not eight.
    injector.text({"ab\tc\r\nd\xE2\x82\xAC", false});
    EXPECT_EQ(window->read(7), (Strings{"a", "b", "Tab", "c", "Return", "d", "\xE2\x82\xAC"}));
    // Only the euro sign is off the US layout, so a single spare key was bound. The window has
    // already read it: unbinding earlier could change what the window makes of the key.
    EXPECT_EQ(poster->boundSpareKeys().size(), 1u);
    injector.releaseAll();
    // releaseAll() unbinds at once, without the idle second that the next test waits for.
    EXPECT_TRUE(poster->boundSpareKeys().empty());

    // This injector first gets the layout lookup alone, which shows that the paste shortcut does
    // not need the character lookup. That one is added only for the typed keys below.
    InputInjector second(mapping, poster);
    second.setLayoutKeys(layout->lookup());
    second.pasteShortcut(false);
    EXPECT_EQ(window->read(1), (Strings{"Control+v"}));
    // The same typed on the device's keyboard.
    second.setCharacterKeys(layout->lookup());
    // The device's command key has to arrive as Control. Its own press is not logged by the
    // window, so one entry is all there is to read.
    second.key(KeyEvent{55, true, protocol::ModifierFlags::command, {}});
    second.key(KeyEvent{9, true, protocol::ModifierFlags::command, "v"});
    second.key(KeyEvent{9, false, protocol::ModifierFlags::command, "v"});
    second.key(KeyEvent{55, false, {}, {}});
    EXPECT_EQ(window->read(1), (Strings{"Control+v"}));
}

TEST_F(XInputTest, SpareKeysAreUnboundAfterASecondWithoutTyping) {
    auto poster = makePoster();
    InputInjector injector(mapping, poster);
    injector.text({"\xE2\x82\xAC\xC3\xB1", false});  // € and ñ: neither on the US layout
    EXPECT_EQ(window->read(2), (Strings{"\xE2\x82\xAC", "\xC3\xB1"}));
    // A copy, kept because the poster's list is empty by the time the key code is needed for the
    // question to the server.
    const auto bound = poster->boundSpareKeys();
    ASSERT_EQ(bound.size(), 2u);
    // Thirty seconds is only the limit for a slow machine; the loop ends as soon as the list is
    // empty.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!poster->boundSpareKeys().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(poster->boundSpareKeys().empty());
    // Asks the server over the window's connection, so the check does not rest on the poster's own
    // account of what it unbound.
    auto& x = window->connection();
    hostsystem::XReply<xcb_get_keyboard_mapping_reply_t> map(
        xcb_get_keyboard_mapping_reply(x.raw(), xcb_get_keyboard_mapping(x.raw(), bound[0], 1), nullptr));
    ASSERT_TRUE(map);
    const auto* syms = xcb_get_keyboard_mapping_keysyms(map.get());
    // A key code holds one keysym for each group and level, and zero means no symbol. The key is
    // free again only if all of them are zero.
    for (int i = 0; i < xcb_get_keyboard_mapping_keysyms_length(map.get()); ++i) {
        EXPECT_EQ(syms[i], 0u);
    }
}

TEST_F(XInputTest, AMoveLandsAtTheMappedRootPosition) {
    auto poster = makePoster();
    InputInjector injector(mapping, poster);
    injector.move({480, 270});
    // Twice the device position on both axes: 480 gives 960 and 270 gives 540.
    EXPECT_EQ(poster->cursorLocation(), (Point{960, 540}));
    injector.move({100, 50});
    injector.button({protocol::PointerButton::Button::right, true, 1, 100, 50});
    injector.button({protocol::PointerButton::Button::right, false, 1, 100, 50});
    // X numbers the right button 3. The window asks for presses only, so the release adds no
    // entry.
    EXPECT_EQ(window->read(1), (Strings{"button 3"}));
}

// What the server itself reports as held, whichever client pressed it.
struct HeldState {
    std::uint16_t buttonMask = 0;
    int keysDown = 0;
};

HeldState serverHeldState(hostsystem::XConnection& x) {
    HeldState state;
    hostsystem::XReply<xcb_query_pointer_reply_t> pointer(
        xcb_query_pointer_reply(x.raw(), xcb_query_pointer(x.raw(), x.root()), nullptr));
    hostsystem::XReply<xcb_query_keymap_reply_t> keymap(xcb_query_keymap_reply(x.raw(), xcb_query_keymap(x.raw()), nullptr));
    // The mask keeps the bits of buttons 1 to 5 and drops the modifiers. A failed query gives
    // 0xffff, which matches neither "button 1" nor "nothing held", so it cannot pass for a result.
    state.buttonMask = pointer ? pointer->mask & 0x1f00 : 0xffff;
    // The reply has one bit for each key code, so the bits set in all its bytes are the number of
    // keys down.
    for (auto byte : keymap->keys) {
        state.keysDown += __builtin_popcount(byte);
    }
    return state;
}

TEST_F(XInputTest, ReleasingLetsGoOfShiftAndTheButtonOnTheServer) {
    auto& x = window->connection();
    // Both rounds use the same server: the second counts on the first having left nothing held,
    // which the checks at the end of the round confirm.
    for (bool throughRegistry : {false, true}) {
        SCOPED_TRACE(throughRegistry ? "registry on a fresh poster" : "releaseAll");
        auto poster = makePoster();
        InputInjector injector(mapping, poster);
        injector.key(KeyEvent{56, true, {}, {}});
        injector.button({protocol::PointerButton::Button::left, true, 1, 100, 100});
        // The state is asked for on another connection, and X keeps no order between clients.
        // Without this the question could overtake the presses.
        poster->sync();
        auto held = serverHeldState(x);
        EXPECT_EQ(held.buttonMask, XCB_BUTTON_MASK_1);
        // Only Shift (56) counts here; a pointer button is not part of the keymap.
        EXPECT_EQ(held.keysDown, 1);
        if (throughRegistry) {
            // The fresh poster has pressed nothing itself, so what it releases can only come from
            // what the shared registry remembers. The poster that pressed is still there and is
            // not asked.
            auto fresh = makePoster();
            HeldInputRegistry::shared().releaseEverything(*fresh);
            fresh->sync();
        } else {
            injector.releaseAll();
            poster->sync();
        }
        held = serverHeldState(x);
        EXPECT_EQ(held.buttonMask, 0);
        EXPECT_EQ(held.keysDown, 0);
    }
}

}  // namespace
}  // namespace velmor::hostinput::testing
