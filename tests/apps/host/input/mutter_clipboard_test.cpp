// The desktop's clipboard on GNOME on Wayland: a private headless mutter, and wl-copy and wl-paste as the
// desktop's programs.
#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

#include "apps/host/input/mutter_pasteboard.hpp"
#include "tests/apps/host/input/gnome_desk.hpp"
#include "tests/support/wait_until.hpp"

namespace velmor::hostinput {
namespace {

using namespace std::chrono_literals;
using velmor::testing::HeadlessGnome;
using velmor::testing::waitUntil;

// A headless GNOME with a keyboard (see GnomeDesk) and the clipboard's own session open.
struct ClipboardDesk : testing::GnomeDesk {
    std::shared_ptr<MutterPasteboard> pasteboard;
    ClipboardDesk() : GnomeDesk(false) {
        if (ready()) pasteboard = MutterPasteboard::open({10s, 10s});
    }
};

TEST(MutterPasteboard, TextGoesBothWaysAndTheDevicesOwnIsNotOfferedBack) {
    if (!HeadlessGnome::isInstalled()) GTEST_SKIP() << "mutter, PipeWire or WirePlumber missing";
    ClipboardDesk desk;
    ASSERT_TRUE(desk.pasteboard) << desk.failure;
    auto& gnome = desk.gnome;
    auto& pasteboard = desk.pasteboard;
    ClipboardBridge bridge(pasteboard, [] { return true; });

    // From a device to the desktop.
    ASSERT_TRUE(bridge.write("h\u00e9llo from the device"));
    EXPECT_EQ(gnome->paste(), "h\u00e9llo from the device");
    EXPECT_EQ(bridge.changedText(), std::nullopt) << "the device's own text is not offered back";

    // From the desktop to the devices, once.
    const auto before = pasteboard->changeCount();
    gnome->copy("from the desktop \u2713");
    ASSERT_TRUE(waitUntil([&] { return pasteboard->changeCount() != before; }));
    EXPECT_EQ(bridge.changedText(), "from the desktop \u2713");
    EXPECT_EQ(bridge.changedText(), std::nullopt);

    // Text over the limit is read only up to one byte past it, and refused.
    const std::string large(MutterPasteboard::readLimit + 10, 'x');
    const auto beforeLarge = pasteboard->changeCount();
    gnome->copy(large);
    ASSERT_TRUE(waitUntil([&] { return pasteboard->changeCount() != beforeLarge; }));
    EXPECT_EQ(pasteboard->text()->size(), MutterPasteboard::readLimit);
    EXPECT_EQ(bridge.changedText(), std::nullopt);
}

TEST(MutterPasteboard, AConcealedOfferCarriesTheHintAndOnlyOurOwnOfferIsTakenBack) {
    if (!HeadlessGnome::isInstalled()) GTEST_SKIP() << "mutter, PipeWire or WirePlumber missing";
    ClipboardDesk desk;
    ASSERT_TRUE(desk.pasteboard) << desk.failure;
    auto& gnome = desk.gnome;
    auto& pasteboard = desk.pasteboard;

    PairingLinkPasteboard link(pasteboard);
    link.copy("velmor://pair/abc");
    EXPECT_EQ(gnome->paste(), "velmor://pair/abc");
    const auto types = gnome->pasteTypes();
    EXPECT_NE(std::find(types.begin(), types.end(), HostPasteboard::passwordManagerHint), types.end());
    link.takeBack();
    EXPECT_EQ(gnome->paste().value_or(""), "") << "the link is gone from the desktop";

    // Taking back after the owner copied something else leaves the clipboard alone.
    link.copy("velmor://pair/def");
    const auto before = pasteboard->changeCount();
    gnome->copy("the owner's own");
    ASSERT_TRUE(waitUntil([&] { return pasteboard->changeCount() != before; }));
    link.takeBack();
    EXPECT_EQ(gnome->paste(), "the owner's own");

}

}  // namespace
}  // namespace velmor::hostinput
