// A device's input on GNOME on Wayland: a private headless mutter, the device's display as its virtual monitor,
// and a GTK window full screen on that monitor that reports what reaches it.
#include <chrono>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <systemd/sd-bus.h>

#include "apps/host/input/input_injector.hpp"
#include "apps/host/input/key_layout.hpp"
#include "tests/apps/host/input/gnome_desk.hpp"
#include "tests/servers/session_bus.hpp"
#include "tests/support/wait_until.hpp"

namespace velmor::hostinput {
namespace {

using namespace std::chrono_literals;
using velmor::testing::HeadlessGnome;

using testing::GnomeDesk;
using testing::joined;

// A private session bus on which a connection owns the compositor's name and never reads a call, and the
// host's own connection to it. The bus address the host reads is put back at the end.
struct SilentCompositor {
    static constexpr auto busLimit = 20s;
    velmor::testing::SessionBus bus;
    std::string kept;
    bool hadAddress = false;
    sd_bus* silent = nullptr;
    std::shared_ptr<hostsystem::MutterSessionBus> sessionBus;

    SilentCompositor() {
        if (const char* before = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
            kept = before;
            hadAddress = true;
        }
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
        if (sd_bus_new(&silent) < 0 || sd_bus_set_address(silent, bus.address().c_str()) < 0 ||
            sd_bus_set_bus_client(silent, 1) < 0 || sd_bus_start(silent) < 0 ||
            sd_bus_request_name(silent, hostsystem::mutter::remoteDesktopName, 0) < 0) {
            return;
        }
        sessionBus = hostsystem::MutterSessionBus::open(busLimit);
    }
    ~SilentCompositor() {
        if (silent) sd_bus_flush_close_unref(silent);
        if (sessionBus) sessionBus->close();
        if (hadAddress) ::setenv("DBUS_SESSION_BUS_ADDRESS", kept.c_str(), 1);
        else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    hostsystem::MutterRemoteSession session() const {
        return {sessionBus, "/org/gnome/Mutter/RemoteDesktop/Session/test", "/stream"};
    }
};

// A compositor too busy to answer: the stop path's bounded wait ends at its bound, the call under way gives up
// by then, and the calls still waiting are dropped, instead of each taking the bus's whole time limit.
TEST(MutterEventPoster, ABoundedFlushEndsAtItsBoundWhenTheCompositorNeverAnswers) {
    SilentCompositor compositor;
    ASSERT_TRUE(compositor.sessionBus);
    const auto began = std::chrono::steady_clock::now();
    {
        MutterEventPoster poster;
        poster.endCallsBy(began + 300ms);
        poster.attach(compositor.session(), {});
        poster.postKey(0, false, 0, false);
        poster.postMouse(MouseEventType::leftUp, 0, {5, 5}, 1, 0);
        EXPECT_FALSE(poster.flush(300ms));
    }
    // The poster has gone, and with it its worker: nothing waited for the bus's own limit.
    EXPECT_LT(std::chrono::steady_clock::now() - began, SilentCompositor::busLimit / 2);
}

// Calls the end of calls took out before they left did not reach the desktop, even when the bounded flush
// then finds nothing waiting (on a loaded machine the end and the flush's bound come together).
TEST(MutterEventPoster, CallsDroppedAtTheEndOfCallsMakeTheBoundedFlushFail) {
    SilentCompositor compositor;
    ASSERT_TRUE(compositor.sessionBus);
    MutterEventPoster poster;
    poster.endCallsBy(std::chrono::steady_clock::now());
    poster.attach(compositor.session(), {});
    poster.postKey(0, false, 0, false);
    poster.flush();  // the worker has dropped them
    EXPECT_FALSE(poster.flush(300ms));
    // A later flush, with nothing posted since, has nothing cut to tell of.
    EXPECT_TRUE(poster.flush(300ms));
}

TEST(MutterEventPoster, PointerButtonsAndScrollingLandOnTheDevicesDisplay) {
    if (!HeadlessGnome::isInstalled()) GTEST_SKIP() << "mutter, PipeWire or WirePlumber missing";
    GnomeDesk desk(true);
    ASSERT_TRUE(desk.ready()) << desk.failure;
    auto& poster = *desk.poster;
    struct Case {
        const char* name;
        MutterEventPoster::Placement placement;
        Point at;
        const char* lands;
    };
    const Case cases[] = {
        {"the display's origin away from the desktop's", {{1000, 20}, 1}, {1120, 100}, "120 80"},
        {"two pixels a unit", {{0, 0}, 2}, {200, 150}, "400 300"},
        {"the far corner", {{0, 0}, 1}, {799, 599}, "799 599"},
    };
    // The compositor places a new window with an animation, and the pointer lands on it where it is drawn:
    // the pointer goes back and forth until the window is where it stays.
    int step = 0;
    EXPECT_TRUE(velmor::testing::waitUntil([&] {
        const double at = 10 + (step++ % 2);
        poster.postMouse(MouseEventType::moved, 0, {at, at}, 0, 0);
        poster.flush();
        return desk.window->saw("pointer 10 10") || desk.window->saw("pointer 11 11");
    })) << joined(desk.window->lines());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        poster.attach(desk.monitor->remoteSession(), c.placement);
        poster.postMouse(MouseEventType::moved, 0, c.at, 0, 0);
        EXPECT_TRUE(desk.window->waitFor(std::string("pointer ") + c.lands)) << joined(desk.window->lines());
        EXPECT_EQ(poster.cursorLocation(), c.at);
    }

    poster.attach(desk.monitor->remoteSession(), {{0, 0}, 1});
    poster.postMouse(MouseEventType::leftDown, 0, {300, 200}, 1, 0);
    poster.postMouse(MouseEventType::leftUp, 0, {300, 200}, 1, 0);
    poster.postMouse(MouseEventType::rightDown, 1, {310, 210}, 1, 0);
    poster.postMouse(MouseEventType::rightUp, 1, {310, 210}, 1, 0);
    EXPECT_TRUE(desk.window->waitFor("button 1 300 200")) << joined(desk.window->lines());
    EXPECT_TRUE(desk.window->waitFor("button 3 310 210")) << joined(desk.window->lines());

    // Without gesture phases: a wheel, two clicks up (the content moves down); a finger's scroll is smooth.
    poster.postScroll(60, 0, {310, 210}, 0, 0, 0);
    poster.postScroll(40, 0, {310, 210}, 0, 0, 0);
    EXPECT_TRUE(desk.window->waitFor("scroll up")) << joined(desk.window->lines());
    poster.postScroll(-50, 0, {310, 210}, 1, 0, 0);
    EXPECT_TRUE(desk.window->waitFor("scroll smooth 0.00 1.00")) << joined(desk.window->lines());
}

TEST(MutterEventPoster, KeysFollowTheFlagsAndTextTheKeymapHoldsArrives) {
    if (!HeadlessGnome::isInstalled()) GTEST_SKIP() << "mutter, PipeWire or WirePlumber missing";
    GnomeDesk desk(true);
    ASSERT_TRUE(desk.ready()) << desk.failure;
    auto& poster = *desk.poster;
    constexpr std::uint16_t macA = 0, macC = 8;
    // A headless compositor has no keyboard until the session's first key: the window learns of it (and
    // takes the focus) only after that key is gone. The poster spends a key nobody sees, so the device's
    // very first key arrives.
    ASSERT_TRUE(desk.window->waitFor("focus")) << joined(desk.window->lines());
    poster.postKey(macA, true, 0, false);
    poster.postKey(macA, false, 0, false);
    EXPECT_TRUE(desk.window->waitFor("key a")) << joined(desk.window->lines());
    poster.postKey(macA, true, eventflags::shift, false);
    poster.postKey(macA, false, 0, false);
    EXPECT_TRUE(desk.window->waitFor("key A")) << joined(desk.window->lines());

    // é is not on the US keymap: the compositor drops it, the rest of the run is typed.
    poster.postText(u"b\u20ac\u00e9d");
    poster.postKey(macC, true, 0, false);
    poster.postKey(macC, false, 0, false);
    ASSERT_TRUE(desk.window->waitFor("key c")) << joined(desk.window->lines());

    const auto lines = desk.window->lines();
    std::vector<std::string> keys;
    for (const auto& line : lines) {
        if (line.starts_with("key ") && !line.starts_with("key Shift")) keys.push_back(line);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"key a", "key A", "key b", "key EuroSign", "key d", "key c"}));
}

// A German layout, set as GNOME's owner sets it (the session's input sources): a device's keys type the
// characters it sends with them, where the layout has them on other keys or needs the third level, not the
// characters at the keys' places. The host reads no layout of its own on GNOME: its layout map stays empty.
TEST(MutterEventPoster, ADevicesKeysTypeTheirCharactersOnAGermanLayout) {
    using Keyboard = HeadlessGnome::Keyboard;
    if (!HeadlessGnome::isInstalled(Keyboard::inputSources))
        GTEST_SKIP() << "mutter, PipeWire, WirePlumber, python3-gi or gir1.2-mutter-11 missing";
    GnomeDesk desk(false, Keyboard::inputSources);
    ASSERT_TRUE(desk.ready()) << desk.failure;
    ASSERT_TRUE(desk.gnome->setInputSources("[('xkb', 'de')]", "de")) << "the compositor did not take the layout";
    std::string failure;
    const auto window = velmor::testing::GtkTestWindow::openWithEntry(*desk.gnome, 800, 600, 1, &failure);
    ASSERT_TRUE(window) << failure;
    ASSERT_TRUE(window->waitFor("focus")) << joined(window->lines());

    KeyLayout layout;
    InputInjector injector({{0, 0, 800, 600}, 800, 600},
                           std::shared_ptr<InputEventPosting>(desk.poster.get(), [](InputEventPosting*) {}));
    injector.setCharacterKeys(layout.lookup());
    auto type = [&](std::uint16_t code, std::optional<std::string> character, std::uint32_t modifiers = 0) {
        injector.key({code, true, protocol::ModifierFlags(modifiers), character});
        injector.key({code, false, protocol::ModifierFlags(modifiers), character});
    };
    // A US keyboard's key codes: z 6, y 16, q 12, 2 19; left Shift 56.
    constexpr std::uint16_t macZ = 6, macY = 16, macQ = 12, mac2 = 19, macShift = 56;
    // Without its character a key goes by its place: the German layout has y where the US one has z.
    type(macZ, std::nullopt);
    ASSERT_TRUE(window->waitFor("text y")) << joined(window->lines());
    type(macZ, "z");
    type(macY, "y");
    type(macQ, "q");
    EXPECT_TRUE(window->waitFor("text yzyq")) << joined(window->lines());
    // With Shift held: a capital, and the @ that the German layout types with AltGr and Q.
    injector.key({macShift, true, protocol::ModifierFlags(0), std::nullopt});
    type(macZ, "Z", eventflags::shift);
    type(mac2, "@", eventflags::shift);
    injector.key({macShift, false, protocol::ModifierFlags(eventflags::shift), std::nullopt});
    type(macQ, "q");
    EXPECT_TRUE(window->waitFor("text yzyqZ@q")) << joined(window->lines());
}

}  // namespace
}  // namespace velmor::hostinput
