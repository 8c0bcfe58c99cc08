/*
 * Drives the session's relay of pointer positions, cursor images and clipboard text between the
 * desktop and several scripted devices. Desktop-side changes are put into the rig's fields and
 * picked up when a test runs one of the relay's report calls; device-side changes go in as
 * messages through the session. What each device was sent is then read back from its connection,
 * which keeps the whole history, so expected lists grow over a test. Time moves only where a test
 * advances the rig's clock.
 */
#include <gtest/gtest.h>

#include "tests/apps/host/streaming/session_rig.hpp"

namespace velmor::hoststreaming::testing {
namespace {

using protocol::ClipboardText;
using protocol::CursorPosition;
using protocol::Message;

// A session whose pointer reader and clipboard the test steers: the pointer stands where `pointer` says,
// the clipboard lives in memory, and the helpers' work runs in place.
struct RelayRig {
    // These fields stand before `rig` because its callbacks read them through `this`: they are
    // initialised before it and destroyed after it.
    std::shared_ptr<MemoryPasteboard> pasteboard = std::make_shared<MemoryPasteboard>();
    bool sharing = true;
    std::optional<hostinput::Point> pointer;
    std::vector<protocol::CursorImage> images;
    int forgets = 0;
    SessionRig rig{[this](StreamSession::Platform& p) {
        SessionHelpers::Cursor cursor;
        cursor.location = [this] { return pointer; };
        // Hands out one queued image per call and nothing once the queue is empty, which stands
        // for a cursor that has not changed.
        cursor.changedImage = [this]() -> std::optional<protocol::CursorImage> {
            if (images.empty()) return std::nullopt;
            auto image = images.front();
            images.erase(images.begin());
            return image;
        };
        // Only counted. The queue is not refilled, so a test has to queue the image again itself.
        cursor.forget = [this] { ++forgets; };
        // The bridge and the session's platform read the same flag, so a test switches both with
        // one assignment.
        auto bridge = std::make_shared<hostinput::ClipboardBridge>(pasteboard, [this] { return sharing; });
        // The work runs inside the awaiting coroutine instead of on another thread, so its effects
        // are there as soon as the call returns.
        p.helpers = std::make_shared<SessionHelpers>(
            std::move(cursor), bridge, [](std::function<void()> work) -> asio::awaitable<void> {
                work();
                co_return;
            });
        p.sharesClipboard = [this] { return sharing; };
    }};

    // Members with a capture running on the main display (1920×1080 at 0, 0).
    void capture() { rig.run(rig.session->configureInTurn(false)); }
    // Settling afterwards lets the sends that the message set off reach the connections before the
    // test looks.
    void handle(protocol::Message message, const std::shared_ptr<SessionMember>& from) {
        rig.run(rig.session->handle(std::move(message), from));
        rig.settle();
    }
    std::vector<std::string> clipboardTexts(const ScriptedConnection& c) {
        std::vector<std::string> out;
        for (const auto& t : c.sentOf<ClipboardText>()) out.push_back(t.text);
        return out;
    }
};

// A device that moves the pointer draws it itself, so an echo is held back by two rules: the time
// since its move and the distance from where it put the pointer.
TEST(SessionRelay, CursorPositionsSkipTheDeviceThatMovesThePointerItself) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> movedAgoMicros;  // the device posted a pointer move this long ago
        double pointsAway;                            // the pointer now, from where the device put it
        bool reported;
    };
    // Up to and including 150 ms even 50 points make no difference. From 151 ms on the distance
    // decides: 0.9 points stay unreported, 1.5 and 50 are reported.
    const Case cases[] = {
        {"no own movement", std::nullopt, 0, true},
        {"own move 100 ms ago", 100'000, 50, false},
        {"own move exactly 150 ms ago", 150'000, 50, false},
        {"own move 151 ms ago, 50 points away", 151'000, 50, true},
        {"own move long ago, within a point", 5'000'000, 0.9, false},
        {"own move long ago, 1.5 points away", 5'000'000, 1.5, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RelayRig r;
        auto [connection, member] = r.rig.member();
        r.capture();
        // A quarter of the way across and down the 1920×1080 display, used when the device has
        // made no move.
        hostinput::Point at{480, 270};
        if (c.movedAgoMicros) {
            member->injector->move(protocol::PointerMove{100, 100});
            // The injector turns the picture position (100, 100) into a desktop one, so the
            // landing point is read back rather than assumed. The clock advances after the move,
            // which puts the move that far in the past.
            at = member->injector->lastPointer()->first;
            r.rig.clock.advance(*c.movedAgoMicros);
        }
        r.pointer = hostinput::Point{at.x + c.pointsAway, at.y};
        r.rig.run(r.rig.session->relay().reportCursor());
        auto positions = connection->sentOf<CursorPosition>();
        ASSERT_EQ(positions.size(), c.reported ? 1u : 0u);
        if (!c.reported) continue;
        // In the device's picture, in points.
        ASSERT_FALSE(connection->configured().empty());
        const auto shown = connection->configured().back();
        // Positions are sent in points, so the configured pixels are divided by the scale. A
        // pointer at x = 480 is then expected at a quarter of that width. The display starts at
        // (0, 0), so no offset is needed.
        const double width = static_cast<double>(shown.widthPixels) / shown.scale;
        const double height = static_cast<double>(shown.heightPixels) / shown.scale;
        EXPECT_TRUE(positions[0].isVisible);
        EXPECT_FLOAT_EQ(positions[0].x, static_cast<float>(width * r.pointer->x / 1920));
        EXPECT_FLOAT_EQ(positions[0].y, static_cast<float>(height * r.pointer->y / 1080));
    }
}

TEST(SessionRelay, APointerOffTheShownDisplayIsHiddenOnceAndANewMappingReportsAgain) {
    RelayRig r;
    auto [a, ma] = r.rig.member();
    r.pointer = hostinput::Point{2000, 100};  // on the display to the right
    r.rig.run(r.rig.session->relay().reportCursor());
    EXPECT_TRUE(a->sentOf<CursorPosition>().empty()) << "nothing before a capture runs";
    r.capture();
    r.rig.run(r.rig.session->relay().reportCursor());
    r.rig.run(r.rig.session->relay().reportCursor());
    // Two reports of the same hidden pointer give one message.
    ASSERT_EQ(a->sentOf<CursorPosition>(), (std::vector<CursorPosition>{CursorPosition{0, 0, false}}));
    // The capture is configured again: the same pointer is reported again against the new mapping.
    r.capture();
    r.rig.run(r.rig.session->relay().reportCursor());
    EXPECT_EQ(a->sentOf<CursorPosition>().size(), 2u);
    // The corner has the same coordinates as the hidden message, so only the visible flag tells
    // the two apart.
    r.pointer = hostinput::Point{0, 0};
    r.rig.run(r.rig.session->relay().reportCursor());
    auto positions = a->sentOf<CursorPosition>();
    ASSERT_EQ(positions.size(), 3u);
    EXPECT_EQ(positions[2], (CursorPosition{0, 0, true}));
}

TEST(SessionRelay, TheCursorImageGoesToEveryMemberAndAJoiningDeviceGetsItAgain) {
    RelayRig r;
    auto [a, ma] = r.rig.member();
    r.capture();
    protocol::CursorImage arrow{16, 16, 1, 1, {1, 2, 3}};
    r.images = {arrow};
    r.rig.run(r.rig.session->relay().reportCursorImage());
    // The queue is empty by now, so this call sends nothing.
    r.rig.run(r.rig.session->relay().reportCursorImage());
    EXPECT_EQ(a->sentOf<protocol::CursorImage>().size(), 1u);
    auto b = std::make_shared<ScriptedConnection>(VideoCodecSet::h264 | VideoCodecSet::severalDevices);
    // This device joins through the session directly, so its connection is added to the rig by
    // hand.
    r.rig.connections.push_back(b);
    EXPECT_TRUE(r.rig.run(r.rig.session->join(b, nullptr, std::nullopt)));
    // Forgetting makes the reader give the current image again, which the newcomer has not seen
    // yet.
    EXPECT_EQ(r.forgets, 1);
    r.images = {arrow};
    r.rig.run(r.rig.session->relay().reportCursorImage());
    EXPECT_EQ(a->sentOf<protocol::CursorImage>().size(), 2u);
    EXPECT_EQ(b->sentOf<protocol::CursorImage>(), std::vector<protocol::CursorImage>{arrow});
}

TEST(SessionRelay, DesktopClipboardTextGoesOutOnceAndNotAfterSharingWasOff) {
    RelayRig r;
    auto [a, ma] = r.rig.member();
    auto [b, mb] = r.rig.member();
    r.pasteboard->copy("from the desktop");
    r.rig.run(r.rig.session->relay().reportClipboard());
    // The second report finds the same copy and stays silent.
    r.rig.run(r.rig.session->relay().reportClipboard());
    EXPECT_EQ(r.clipboardTexts(*a), std::vector<std::string>{"from the desktop"});
    EXPECT_EQ(r.clipboardTexts(*b), std::vector<std::string>{"from the desktop"});
    r.sharing = false;
    r.pasteboard->copy("copied while off");
    // This report while sharing is off uses up the change, so the text stays private when sharing
    // comes back on.
    r.rig.run(r.rig.session->relay().reportClipboard());
    r.sharing = true;
    r.rig.run(r.rig.session->relay().reportClipboard());
    EXPECT_EQ(r.clipboardTexts(*a).size(), 1u);
}

TEST(SessionRelay, OffersReachEachDeviceInOrderAndOnlyTheNewestWaitsBehindASlowOne) {
    RelayRig r;
    auto [a, ma] = r.rig.member();
    auto [slow, mslow] = r.rig.member();
    auto [quick, mquick] = r.rig.member();
    // The timer never expires by itself, so sends to this device hang until release().
    slow->stall = std::make_shared<asio::steady_timer>(r.rig.context, asio::steady_timer::time_point::max());
    // For the slow device "1" is already being sent, "2" waits behind it and "3" takes the place
    // of "2". The quick one gets all three.
    for (const char* text : {"1", "2", "3"}) r.handle(Message(ClipboardText{text}), ma);
    EXPECT_EQ(r.clipboardTexts(*quick), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(r.pasteboard->text(), "3");
    slow->release();
    r.rig.settle();
    EXPECT_EQ(r.clipboardTexts(*slow), (std::vector<std::string>{"1", "3"})) << "2 was replaced while 1 was stuck";
    EXPECT_TRUE(r.clipboardTexts(*a).empty()) << "a device's own text is not offered back";

    // Sharing switched off while an offer waits: the waiting text is not sent.
    slow->stall = std::make_shared<asio::steady_timer>(r.rig.context, asio::steady_timer::time_point::max());
    // "4" is on its way and "5" waits when sharing goes off. After the release "4" completes and
    // "5" is dropped. The quick device had "5" before the switch, and "6" reaches neither device.
    r.handle(Message(ClipboardText{"4"}), ma);
    r.handle(Message(ClipboardText{"5"}), ma);
    r.sharing = false;
    r.handle(Message(ClipboardText{"6"}), ma);
    slow->release();
    r.rig.settle();
    EXPECT_EQ(r.clipboardTexts(*slow), (std::vector<std::string>{"1", "3", "4"}));
    EXPECT_EQ(r.clipboardTexts(*quick), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
    EXPECT_EQ(r.pasteboard->text(), "5") << "text from a device is not written while sharing is off";
    r.sharing = true;
    // The clipboard holds "5", which came from a device. The desktop report must not take it for a
    // new desktop copy and send it back.
    r.rig.run(r.rig.session->relay().reportClipboard());
    EXPECT_TRUE(r.clipboardTexts(*a).empty());
}

// One member pastes while another watches. Each case checks the keys posted, the text offered to
// the other member and the state of the clipboard.
TEST(SessionRelay, PastePressesTheShortcutAndOffersTheText) {
    constexpr std::uint16_t command = 55, v = 9;
    using Keys = std::vector<std::pair<std::uint16_t, bool>>;
    struct Case {
        const char* name;
        std::string text;
        bool sharing;
        bool otherHoldsCommand;
        bool typesPassword;
        Keys keys;
        bool offered;
        bool concealed;
    };
    const Keys full{{command, true}, {v, true}, {v, false}, {command, false}};
    // When another member already holds Command, only V is pressed, since releasing Command would
    // end that member's hold. A password is still pasted with the full shortcut, but it is marked
    // concealed and not offered.
    const Case cases[] = {
        {"a plain paste", "hello", true, false, false, full, true, false},
        {"another member holds Command", "hello", true, true, false, Keys{{v, true}, {v, false}}, true, false},
        {"sharing is off", "hello", false, false, false, Keys{}, false, false},
        {"an empty paste", "", true, false, false, Keys{}, false, false},
        {"a paste while the device types a password", "s3cret", true, false, true, full, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RelayRig r;
        auto [a, ma] = r.rig.member();
        auto [b, mb] = r.rig.member();
        r.sharing = c.sharing;
        if (c.otherHoldsCommand) r.handle(Message(protocol::KeyEvent{command, true, {}, std::nullopt}), ma);
        if (c.typesPassword) {
            r.rig.sendsPasswords(b, mb);
            r.handle(Message(protocol::TextInput{"pass", true}), mb);
        }
        // Holding Command or typing the password may have posted keys, so the record is cleared to
        // leave those of the paste alone.
        r.rig.poster->keys.clear();
        auto before = r.pasteboard->count;
        r.handle(Message(protocol::PasteText{c.text}), mb);
        EXPECT_EQ(r.rig.poster->keys, c.keys);
        EXPECT_EQ(r.clipboardTexts(*a), c.offered ? std::vector<std::string>{c.text} : std::vector<std::string>{});
        EXPECT_TRUE(r.clipboardTexts(*b).empty());
        if (c.keys.empty()) {
            EXPECT_EQ(r.pasteboard->count, before) << "the clipboard is left alone";
            continue;
        }
        EXPECT_EQ(r.pasteboard->text(), c.text);
        // Checked both ways: a password must carry the hint and an ordinary paste must not.
        EXPECT_EQ(r.pasteboard->data(hostinput::HostPasteboard::passwordManagerHint).has_value(), c.concealed);
    }
}

// What marks the paste as a password has to follow the device, not the connection: the new
// connection has typed nothing itself.
TEST(SessionRelay, APasswordPastedRightAfterItsDeviceReconnectedStaysConcealed) {
    RelayRig r;
    r.rig.holdsLongSleeps = true;
    auto a = join(r.rig, sharing, deviceNumber(1));
    auto b = join(r.rig, sharing, deviceNumber(2));
    auto typer = r.rig.session->member(a.connection.get());
    r.rig.sendsPasswords(a.connection, typer);
    r.handle(Message(protocol::TextInput{"pass", true}), typer);

    a.connection->replaced = true;
    r.rig.run(r.rig.session->leave(a.connection));
    // The same device number under a new connection. The old member is gone, so the paste below
    // looks the member up again.
    auto again = join(r.rig, sharing, deviceNumber(1));
    // 0.3 s on the rig's clock between the reconnection and the paste.
    r.rig.clock.advance(300'000);
    r.handle(Message(protocol::PasteText{"s3cret"}), r.rig.session->member(again.connection.get()));
    EXPECT_EQ(r.pasteboard->text(), "s3cret");
    EXPECT_TRUE(r.pasteboard->data(hostinput::HostPasteboard::passwordManagerHint).has_value());
    EXPECT_TRUE(r.clipboardTexts(*b.connection).empty()) << "not offered to the other device";
}

TEST(SessionRelay, AChangedClipboardSettingIsToldOnlyToTheDevicesThatShowIt) {
    // Declared before the rig, whose callback refers to it.
    bool clipboardShared = true;
    SessionRig rig([&](StreamSession::Platform& p) { p.sharesClipboard = [&] { return clipboardShared; }; });
    // The two devices differ only in clipboardState, so that flag alone accounts for the different
    // outcome.
    auto [shows, ms] = rig.member(VideoCodecSet::h264 | VideoCodecSet::clipboardState | VideoCodecSet::displayOptions);
    auto [plain, mp] = rig.member(VideoCodecSet::h264 | VideoCodecSet::displayOptions);
    // Gives each device one configuration as the baseline. The change then brings the first to two
    // and leaves the other at one.
    rig.run(rig.session->configureInTurn(false));
    ASSERT_EQ(shows->configured().size(), 1u);
    ASSERT_EQ(plain->configured().size(), 1u);
    clipboardShared = false;
    rig.run(rig.session->relay().clipboardSettingChanged());
    ASSERT_EQ(shows->configured().size(), 2u);
    ASSERT_TRUE(shows->configured().back().status);
    EXPECT_EQ(shows->configured().back().status->isClipboardShared, false);
    EXPECT_EQ(plain->configured().size(), 1u) << "a device that does not show the setting is not told";
}

}  // namespace
}  // namespace velmor::hoststreaming::testing
