/*
 * Feeds device input to an InputInjector and compares the lines a recording poster collects with
 * the expected desktop events. The injector maps points, picks keys and records what is held
 * before it posts; the process-wide HeldInputRegistry can let go of that held input from outside.
 * Since the registry is shared, tests that leave something in it affect later ones. The last tests
 * cover the registry's own release path and the guard that holds off other members while one types
 * a password.
 */
#include "apps/host/input/input_injector.hpp"

#include <gtest/gtest.h>

#include "apps/host/input/held_input_registry.hpp"
#include "apps/host/input/password_guard.hpp"
#include "kit/support/log.hpp"
#include "tests/apps/host/input/recording_poster.hpp"

namespace velmor::hostinput::testing {
namespace {

using namespace std::chrono_literals;
using protocol::KeyEvent;
using protocol::ModifierFlags;
using protocol::PointerButton;
using protocol::PointerMove;
using protocol::Scroll;
using Strings = std::vector<std::string>;

// The display has two pixels for each device unit and starts at x = 100, so a device point x,y
// lands on 100 + 2x, 2y. The mapping and poster are declared before the injector because its
// initializer uses them.
class InjectorTest : public ::testing::Test {
  protected:
    // A 1178x2556 display right of the origin, the device reporting in a 589x1278 space.
    DisplayMapping mapping{{100, 0, 1178, 2556}, 589, 1278};
    std::shared_ptr<RecordingPoster> poster = std::make_shared<RecordingPoster>();
    // Microseconds, moved only by the tests, so time limits need no waiting.
    std::uint64_t now = 1'000'000;
    InputInjector injector{mapping, poster, [this] { return now; }};

    // Empties the log as well, so each expectation covers only what was posted since the last
    // call.
    Strings take() { return std::exchange(poster->events, {}); }
};

KeyEvent keyEvent(std::uint16_t code, bool down, std::optional<std::string> character = std::nullopt,
                  std::uint32_t modifiers = 0) {
    return KeyEvent{code, down, ModifierFlags(modifiers), std::move(character)};
}

TEST_F(InjectorTest, PointerEventsLandOnTheMappedPointAndDragWhileHeld) {
    // No pointer event has come yet, so the position is the poster's cursor location.
    EXPECT_EQ(injector.position(), (Point{10, 20}));
    // 100 + 2 * 294.5 = 689 and 2 * 639 = 1278.
    injector.move(PointerMove{294.5f, 639});
    injector.button(PointerButton{PointerButton::Button::left, true, 2, 0, 0});
    // The far corner maps to 1278,2556, one pixel outside the display, and is held to 1277,2555.
    // With the left button down it is posted as a drag, type 6 instead of 5.
    injector.move(PointerMove{589, 1278});
    // A click count of 0 is posted as 1.
    injector.button(PointerButton{PointerButton::Button::left, false, 0, 0, 0});
    // A release without a press posts nothing, so seven calls give six events.
    injector.button(PointerButton{PointerButton::Button::left, false, 0, 0, 0});  // never pressed again
    injector.button(PointerButton{PointerButton::Button::right, true, 1, 1, 1});
    injector.button(PointerButton{PointerButton::Button::right, true, 1, 1, 1});  // a second press posts again
    EXPECT_EQ(take(), (Strings{"mouse 5 b0 689,1278 c0 f0", "mouse 1 b0 100,0 c2 f0", "mouse 6 b0 1277,2555 c0 f0",
                               "mouse 2 b0 100,0 c1 f0", "mouse 3 b1 102,2 c1 f0", "mouse 3 b1 102,2 c1 f0"}));
}

TEST_F(InjectorTest, ScrollsCarryFractionsAndPhases) {
    // Puts the pointer at 100,0, where the scrolls below are posted, and drops the move itself
    // from the log.
    injector.move(PointerMove{0, 0});
    take();
    struct Case {
        Scroll scroll;
        Strings posted;
    };
    // The cases run in order on one injector because fractions carry over: 0.4 posts nothing, then
    // 0.7 makes 1.1 and posts 1. A phase change is posted even with no distance, -2.5 is cut
    // toward zero to -2, and 20000 is limited to 10000. The posted line has the vertical distance
    // first.
    const Case cases[] = {
        {{0, 0.4f, Scroll::Phase::none, Scroll::MomentumPhase::none}, {}},
        {{0, 0.7f, Scroll::Phase::none, Scroll::MomentumPhase::none}, {"scroll 1 0 at 100,0 p0 m0 f0"}},
        {{0, 0, Scroll::Phase::ended, Scroll::MomentumPhase::none}, {"scroll 0 0 at 100,0 p4 m0 f0"}},
        {{-2.5f, 0, Scroll::Phase::mayBegin, Scroll::MomentumPhase::changed}, {"scroll 0 -2 at 100,0 p128 m2 f0"}},
        {{0, 20000, Scroll::Phase::changed, Scroll::MomentumPhase::none}, {"scroll 10000 0 at 100,0 p2 m0 f0"}},
    };
    for (const auto& c : cases) {
        injector.scroll(c.scroll);
        EXPECT_EQ(take(), c.posted);
    }
    // Half a second after the last pointer event the scroll goes where the pointer really is.
    now += 500'000;
    injector.scroll({0, 1, Scroll::Phase::changed, Scroll::MomentumPhase::none});
    EXPECT_EQ(take(), (Strings{"scroll 1 0 at 10,20 p2 m0 f0"}));
}

TEST_F(InjectorTest, TextIsTypedInRunsOfTwentyWithReturnAndTabAsKeys) {
    struct Case {
        const char* name;
        std::string text;
        Strings posted;
    };
    // One visible character made of 26 UTF-16 units: the letter and 25 combining accents, each two
    // bytes in UTF-8 but one unit.
    const std::string longCharacter = "e" + [] {
        std::string marks;
        for (int i = 0; i < 25; ++i) {
            marks += "\xCC\x81";  // U+0301
        }
        return marks;
    }();
    // Lengths in brackets are UTF-16 units, so the euro sign's three bytes count as one. The long
    // character is kept apart from its neighbours: it starts a run of its own, is split into 20
    // and 6 only because it exceeds a whole run, and the last z does not join the 6.
    const Case cases[] = {
        {"tab", "ab\tc", {"text ab [2]", "key 48 down f0", "key 48 up f0", "text c [1]"}},
        {"CR LF once", "x\r\ny", {"text x [1]", "key 36 down f0", "key 36 up f0", "text y [1]"}},
        {"25 letters", std::string(25, 'q'), {"text qqqqqqqqqqqqqqqqqqqq [20]", "text qqqqq [5]"}},
        {"a character of 26 units", "z" + longCharacter + "z",
         {"text z [1]", "text e??????????????????? [20]", "text ?????? [6]", "text z [1]"}},
        {"euro", "d\xE2\x82\xAC", {"text d? [2]"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        injector.text({c.text, false});
        EXPECT_EQ(take(), c.posted);
    }
}

TEST_F(InjectorTest, KeysGoThroughTheLayoutAndAreReleasedOnTheKeyThatWasPressed) {
    std::map<std::string, KeyLayoutMap::Key> layout{{"a", {12, false}}, {"q", {0, false}}, {"1", {18, true}},
                                                    {"&", {18, false}}};
    // Looks in the local map at each call, so the edits to layout below act like a layout change
    // on a running desktop.
    injector.setCharacterKeys([&](const std::string& c) -> std::optional<KeyLayoutMap::Key> {
        auto it = layout.find(c);
        return it == layout.end() ? std::nullopt : std::optional(it->second);
    });
    injector.key(keyEvent(0, true, "a"));
    layout["a"] = {0, false};  // the layout changed while the key was down
    // The release must use the key stored at the press, 12. Looking the character up again would
    // give 0 and leave 12 down.
    injector.key(keyEvent(0, false, "a"));
    EXPECT_EQ(take(), (Strings{"key 12 down f0", "key 12 up f0"}));

    // Shift comes from the layout key; a device modifier key is never translated.
    injector.key(keyEvent(18, true, "1"));
    injector.key(keyEvent(18, false, "1"));
    injector.key(keyEvent(56, true, "a"));
    injector.key(keyEvent(0, true, "A"));  // no layout entry: the device's code, shift from the held key
    injector.key(keyEvent(0, false, "A"));
    injector.key(keyEvent(56, false));
    EXPECT_EQ(take(), (Strings{"key 18 down f20000", "key 18 up f20000", "flags 56 down f20000", "key 0 down f20000",
                               "key 0 up f20000", "flags 56 up f0"}));

    // Auto-repeat of a key whose character changed: the key pressed first is let go before the new one.
    injector.key(keyEvent(18, true, "&"));
    // Both characters sit on key 18 and differ only in shift, so this is a repeat with new flags
    // and needs no release in between.
    injector.key(keyEvent(18, true, "1"));
    injector.key(keyEvent(18, false, "1"));
    EXPECT_EQ(take(), (Strings{"key 18 down f0", "key 18 down f20000", "key 18 up f20000"}));
    // Since the edit above, a and q are both on key 0, so the change of character is not a change
    // of key.
    injector.key(keyEvent(0, true, "q"));
    injector.key(keyEvent(0, true, "a"));
    injector.key(keyEvent(0, false, "a"));
    EXPECT_EQ(take(), (Strings{"key 0 down f0", "key 0 down f0", "key 0 up f0"}));
    injector.key(keyEvent(6, true, "z"));
    // The first press went by the device's code, 6. With this entry the repeat resolves to 13, so
    // 6 must go up before 13 goes down.
    layout["z"] = {13, false};
    injector.key(keyEvent(6, true, "z"));
    injector.key(keyEvent(6, false, "z"));
    EXPECT_EQ(take(), (Strings{"key 6 down f0", "key 6 up f0", "key 13 down f0", "key 13 up f0"}));
    // Anything left here would be a key the desktop still sees as pressed.
    EXPECT_TRUE(injector.held()->drain().isEmpty());
}

// On a desktop that types keys by their character (GNOME on Wayland), a key whose character the layout map
// lacks goes as that character, so a German keymap types the device's z as z; it is let go of as that
// character too, also when the device lets go of everything.
TEST_F(InjectorTest, KeysTheLayoutMapLacksGoAsTheirCharacterWhereTheDesktopTypesCharacters) {
    poster->typesCharacterKeys = true;
    injector.setCharacterKeys([](const std::string& c) -> std::optional<KeyLayoutMap::Key> {
        return c == "a" ? std::optional(KeyLayoutMap::Key{12, false}) : std::nullopt;
    });
    struct Case {
        const char* name;
        std::vector<KeyEvent> keys;
        Strings posted;
    };
    // The layout map is asked first, which is why a goes as key 12. Failing that, a single visible
    // character goes as itself unless Option is held, and the rest goes by the device's code.
    // Characters are counted, not bytes: the accented letter is two bytes long and still
    // qualifies.
    const Case cases[] = {
        {"a character", {keyEvent(6, true, "z"), keyEvent(6, false, "z")}, {"char z down f0", "char z up f0"}},
        {"one the layout map has", {keyEvent(0, true, "a"), keyEvent(0, false, "a")}, {"key 12 down f0", "key 12 up f0"}},
        {"with shift held: the desktop gives the character its shift",
         {keyEvent(56, true), keyEvent(6, true, "Z"), keyEvent(6, false, "Z"), keyEvent(56, false)},
         {"flags 56 down f20000", "char Z down f20000", "char Z up f20000", "flags 56 up f0"}},
        {"with Control held: a shortcut on the character's key",
         {keyEvent(55, true), keyEvent(6, true, "z"), keyEvent(6, false, "z"), keyEvent(55, false)},
         {"flags 55 down f100000", "char z down f100000", "char z up f100000", "flags 55 up f0"}},
        {"with Option held: by place",
         {keyEvent(58, true), keyEvent(0, true, "\u00e5"), keyEvent(0, false, "\u00e5"), keyEvent(58, false)},
         {"flags 58 down f80000", "key 0 down f80000", "key 0 up f80000", "flags 58 up f0"}},
        {"an accented letter", {keyEvent(14, true, "\u00e9"), keyEvent(14, false, "\u00e9")},
         {"char \u00e9 down f0", "char \u00e9 up f0"}},
        {"no character, white space, a control, two characters: by place",
         {keyEvent(123, true), keyEvent(123, false), keyEvent(49, true, " "), keyEvent(49, false, " "),
          keyEvent(51, true, "\b"), keyEvent(51, false, "\b"), keyEvent(7, true, "xy"), keyEvent(7, false, "xy")},
         {"key 123 down f0", "key 123 up f0", "key 49 down f0", "key 49 up f0", "key 51 down f0", "key 51 up f0",
          "key 7 down f0", "key 7 up f0"}},
        {"held down: the same character again, then another one after letting go of the first",
         {keyEvent(18, true, "1"), keyEvent(18, true, "1"), keyEvent(18, true, "!"), keyEvent(18, false, "!")},
         {"char 1 down f0", "char 1 down f0", "char 1 up f0", "char ! down f0", "char ! up f0"}},
        {"from a character to the layout map's key", {keyEvent(0, true, "q"), keyEvent(0, true, "a"), keyEvent(0, false, "a")},
         {"char q down f0", "char q up f0", "key 12 down f0", "key 12 up f0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& k : c.keys) injector.key(k);
        EXPECT_EQ(take(), c.posted);
        // The cases share one injector, so a key left down would change the flags or releases of
        // the next case.
        EXPECT_TRUE(injector.held()->drain().isEmpty());
    }

    // Letting go of everything lets go of the character, not of the key at the device's place.
    injector.key(keyEvent(6, true, "z"));
    injector.key(keyEvent(56, true));
    take();
    // Comes last for this injector, because it refuses presses afterwards.
    injector.releaseAll();
    EXPECT_EQ(take(), (Strings{"char z up f0", "flags 56 up f0"}));

    // A device that sends no characters with its keys (no layout lookup set) goes by place.
    InputInjector plain{mapping, poster, [this] { return now; }};
    plain.key(keyEvent(6, true, "z"));
    EXPECT_EQ(take(), (Strings{"key 6 down f0"}));
}

TEST_F(InjectorTest, StaleDeviceFlagsDoNotKeepShiftDown) {
    // The posted shift flag comes from the key going down, not from the 0 the device sends.
    injector.key(keyEvent(56, true, std::nullopt, 0));  // the device reports the state before the press
    injector.key(keyEvent(56, false, std::nullopt, eventflags::shift));
    // Shift was let go above, so the device's shift flag is dropped, but caps lock is taken from
    // the device: only 10000 remains.
    injector.key(keyEvent(11, true, "b", eventflags::shift | eventflags::capsLock));
    EXPECT_EQ(take(), (Strings{"flags 56 down f20000", "flags 56 up f0", "key 11 down f10000"}));
}

TEST_F(InjectorTest, PasteShortcutPostsCommandVOnTheLayoutsV) {
    injector.pasteShortcut(false);
    EXPECT_EQ(take(), (Strings{"flags 55 down f100000", "key 9 down f100000", "key 9 up f100000", "flags 55 up f0"}));
    // With true only the V is posted, still carrying the Command flag.
    injector.pasteShortcut(true);
    EXPECT_EQ(take(), (Strings{"key 9 down f100000", "key 9 up f100000"}));
    // Dvorak: the V is where the US layout has the full stop.
    injector.setLayoutKeys([](const std::string& c) -> std::optional<KeyLayoutMap::Key> {
        return c == "v" ? std::optional(KeyLayoutMap::Key{47, false}) : std::nullopt;
    });
    // With the device holding Command itself, the shortcut must not press it again, and above all
    // not release it under the user's finger.
    injector.key(keyEvent(55, true));
    take();
    injector.pasteShortcut(false);
    EXPECT_EQ(take(), (Strings{"key 47 down f100000", "key 47 up f100000"}));
}

TEST_F(InjectorTest, ReleaseAllLetsGoAndRefusesLaterPresses) {
    injector.button(PointerButton{PointerButton::Button::other, true, 1, 0, 0});
    injector.key(keyEvent(56, true));
    injector.key(keyEvent(0, true));
    take();
    // Taken relative to the current count because the registry may hold injectors from elsewhere
    // in the process.
    const auto registered = HeldInputRegistry::shared().count();
    injector.releaseAll();
    EXPECT_EQ(HeldInputRegistry::shared().count(), registered - 1);
    // Buttons go first, then keys, and modifiers last. The key goes up with flags 0 although shift
    // is still down at that moment.
    EXPECT_EQ(take(), (Strings{"mouse 26 b2 100,0 c1 f0", "key 0 up f0", "flags 56 up f0"}));
    // A press arriving after the release would stay down with nobody left to let go of it, so
    // presses, text and the paste shortcut post nothing.
    injector.key(keyEvent(1, true));
    injector.button(PointerButton{PointerButton::Button::left, true, 1, 0, 0});
    injector.text({"abc", false});
    injector.pasteShortcut(false);
    EXPECT_EQ(take(), Strings{});
    // Moves and key releases still pass, since they cannot leave anything held. The key release is
    // posted even though its press was refused, unlike an unmatched button release.
    injector.move(PointerMove{0, 0});
    injector.key(keyEvent(1, false));
    EXPECT_EQ(take(), (Strings{"mouse 5 b0 100,0 c0 f0", "key 1 up f0"}));
}

TEST_F(InjectorTest, APressPostedAfterTheStopPathLetGoIsReleasedAgain) {
    // The stop path runs between recording the press and posting it.
    auto releaser = std::make_shared<RecordingPoster>();
    // Puts the stop path inside the post of the press: the registry already knows the button, but
    // the press is not finished.
    poster->duringPost = [&] { HeldInputRegistry::shared().releaseEverything(*releaser); };
    injector.button(PointerButton{PointerButton::Button::left, true, 1, 0, 0});
    EXPECT_EQ(releaser->events, (Strings{"mouse 2 b0 10,20 c1 f0"}));
    // The other poster's release may reach the desktop before the press does, so the injector must
    // follow its press with a release of its own, or the button stays down.
    EXPECT_EQ(take(), (Strings{"mouse 1 b0 100,0 c1 f0", "mouse 2 b0 100,0 c1 f0"}));

    // The stop path took the first injector out of the registry, so the modifier key is tried on a
    // newly registered one.
    InputInjector second{mapping, poster, [this] { return now; }};
    poster->duringPost = [&] { HeldInputRegistry::shared().releaseEverything(*releaser); };
    second.key(keyEvent(56, true));
    EXPECT_EQ(take(), (Strings{"flags 56 down f20000", "flags 56 up f0"}));
}

TEST(HeldInputRegistryTest, ReleaseEverythingLetsGoOfEveryDevicesHeldInput) {
    auto poster = std::make_shared<RecordingPoster>();
    DisplayMapping mapping{{0, 0, 100, 100}, 100, 100};
    InputInjector one{mapping, poster};
    InputInjector two{mapping, poster};
    one.key(KeyEvent{60, true, {}, {}});
    two.button(PointerButton{PointerButton::Button::left, true, 1, 5, 5});
    RecordingPoster fresh;
    // With no cursor location to be had, the button is released at 0,0 and not skipped.
    fresh.cursor.reset();
    HeldInputRegistry::shared().releaseEverything(fresh);
    // Makes the comparison independent of the order in which the registry visits the two devices.
    std::sort(fresh.events.begin(), fresh.events.end());
    EXPECT_EQ(fresh.events, (Strings{"flags 60 up f0", "mouse 2 b0 0,0 c1 f0"}));
    EXPECT_EQ(HeldInputRegistry::shared().count(), 0u);
}

// A desktop that never takes the releases: the wait for them ends at its bound, and people are told.
TEST(HeldInputRegistryTest, AReleaseTheDesktopDoesNotTakeInTimeIsCutShortAndLogged) {
    std::vector<std::string> lines;
    // The capture is global and its lambda refers to the local vector, so it has to be taken off
    // again before the test returns.
    support::captureLogLines([&](support::LogLevel, std::string_view category, std::string_view line) {
        if (category == "input") lines.emplace_back(line);
    });
    auto poster = std::make_shared<RecordingPoster>();
    DisplayMapping mapping{{0, 0, 100, 100}, 100, 100};
    InputInjector device{mapping, poster};
    device.key(KeyEvent{60, true, {}, {}});
    RecordingPoster silent;
    // The poster still records what is posted, but reports that the desktop did not take it.
    silent.answers = false;
    EXPECT_FALSE(HeldInputRegistry::shared().releaseEverything(silent, 300ms));
    EXPECT_EQ(silent.events, Strings{"flags 60 up f0"});
    // The caller's bound is handed on unchanged as the limit of the one flush.
    EXPECT_EQ(silent.flushes, std::vector<std::chrono::milliseconds>{300ms});
    // Nothing left to let go of: nothing to wait for.
    EXPECT_TRUE(HeldInputRegistry::shared().releaseEverything(silent, 300ms));
    // The first call emptied the registry even though it failed, so the second returns true
    // without a flush, on the same unanswering poster.
    EXPECT_EQ(silent.flushes.size(), 1u);
    support::captureLogLines(nullptr);
    EXPECT_EQ(lines, Strings{"the desktop did not take the release of held keys and buttons within 300 ms; the rest "
                             "were dropped"});
}

TEST(HeldInputRegistryTest, WithNothingRegisteredNothingIsPostedOrRead) {
    // Counts cursor reads, to show that an idle stop path does not even ask the desktop where the
    // pointer is.
    class CountingPoster final : public RecordingPoster {
      public:
        int reads = 0;
        std::optional<Point> cursorLocation() override {
            ++reads;
            return RecordingPoster::cursorLocation();
        }
    };
    // An injector left over from another test would make the checks below fail for the wrong
    // reason, so the test stops here.
    ASSERT_EQ(HeldInputRegistry::shared().count(), 0u);
    CountingPoster poster;
    HeldInputRegistry::shared().releaseEverything(poster);
    EXPECT_TRUE(poster.events.empty());
    EXPECT_EQ(poster.reads, 0);
}

TEST(PasswordGuardTest, OnlyTheTyperGetsThroughForTwoSeconds) {
    using Input = PasswordGuard::Input;
    PasswordGuard guard;
    // Member 1's password at 1'000'000 starts a hold that lasts until 3'000'000 microseconds.
    EXPECT_TRUE(guard.admits(1, Input::text, false, true, true, 1'000'000));
    struct Case {
        PasswordGuard::Member member;
        Input input;
        bool isRelease;
        std::uint64_t now;
        bool admitted;
    };
    // The end is exclusive: member 2 is refused at 2'999'999 and admitted at 3'000'000. Releases
    // pass during the hold, since refusing one would leave a key or button stuck down, and input
    // of the kind other is not held back.
    const Case cases[] = {
        {1, Input::pointerMove, false, 1'500'000, true},  {2, Input::pointerMove, false, 1'500'000, false},
        {2, Input::scroll, false, 1'500'000, false},      {2, Input::text, false, 1'500'000, false},
        {2, Input::pasteText, false, 1'500'000, false},   {2, Input::key, false, 1'500'000, false},
        {2, Input::key, true, 1'500'000, true},           {2, Input::pointerButton, true, 1'500'000, true},
        {2, Input::pointerButton, false, 2'999'999, false}, {2, Input::other, false, 1'500'000, true},
        {2, Input::pointerMove, false, 3'000'000, true},
    };
    for (const auto& c : cases) {
        // Each case starts from the same state, so a call to admits() cannot influence the next
        // case.
        PasswordGuard copy = guard;
        EXPECT_EQ(copy.admits(c.member, c.input, c.isRelease, false, true, c.now), c.admitted)
            << c.member << " " << static_cast<int>(c.input) << " at " << c.now;
    }
    // A password from a member that does not announce passwords changes nothing.
    PasswordGuard other;
    EXPECT_TRUE(other.admits(3, Input::text, false, true, false, 0));
    EXPECT_FALSE(other.typer);
}

}  // namespace
}  // namespace velmor::hostinput::testing
