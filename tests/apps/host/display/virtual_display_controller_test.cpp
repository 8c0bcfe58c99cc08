/*
 * Runs the display controller against fake displays, a fake provider and a fake record, then
 * checks what it left in them: placements, the main display, call counts and the stored
 * arrangement. Requests are coroutines spawned on one io_context, and they move on when the test
 * runs the hand-driven clock, so each test decides how much time passes and can stop a request
 * halfway. An owner token ties a display to the session that asked for it: show gives the owner a
 * display, and release may keep it for another owner to take up. close and tearDownAtOnce are
 * plain calls that put the old arrangement back, after which further shows are superseded.
 */
#include "apps/host/display/virtual_display_controller.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "kit/support/log.hpp"
#include "tests/apps/host/display/display_fakes.hpp"

namespace velmor::hostdisplay::testing {
namespace {

using namespace std::chrono_literals;
using Outcome = Controller::Outcome;
using Kind = Outcome::Kind;

constexpr DisplayID A = 1, B = 2, C = 3;
const VirtualDisplaySpec phone{589, 1278, 60};
const VirtualDisplaySpec tablet{1024, 1366, 60};

class ControllerTest : public ::testing::Test {
  protected:
    // Tests that loop over cases call this again for a new controller. The fakes live on, so A, B
    // and C are added a second time and the caller must cut the list back to its first three
    // entries. It resets neither the provider's next id nor the refusal settings; a loop that
    // depends on those sets them itself.
    void SetUp() override {
        displays->add({A, 0, 0, {}});
        displays->add({B, 1920, 0, {}});
        displays->add({C, 0, 0, A});
        displays->main = A;
        // The layout is passed as a function, so a test can assign the layout member later and the
        // same controller sees the change.
        controller = std::make_unique<Controller>(io.get_executor(), provider, displays, record,
                                                  [this] { return layout; }, Controller::Timing{}, clock.waiting());
    }

    // Spawning runs nothing yet: the operation advances when the clock runs the io_context. The
    // slot stays empty until then, which lets a test assert that a request is still under way. It
    // is shared because the completion handler and the test both hold it. An exception from the
    // operation is rethrown out of the running io_context and so fails the test.
    template <typename T>
    std::shared_ptr<std::optional<T>> start(asio::awaitable<T> operation) {
        auto slot = std::make_shared<std::optional<T>>();
        asio::co_spawn(io, std::move(operation), [slot](std::exception_ptr e, T value) {
            if (e) {
                std::rethrow_exception(e);
            }
            *slot = value;
        });
        return slot;
    }
    std::shared_ptr<bool> start(asio::awaitable<void> operation) {
        auto done = std::make_shared<bool>(false);
        asio::co_spawn(io, std::move(operation), [done](std::exception_ptr e) {
            if (e) {
                std::rethrow_exception(e);
            }
            *done = true;
        });
        return done;
    }

    // For shows expected to end within 100 ms of clock time. One that has not ended fails the
    // expectation and comes back as failed, so the empty slot is never dereferenced. A test that
    // needs a longer or interrupted show uses start itself.
    Outcome show(VirtualDisplaySpec spec, Controller::Owner owner) {
        auto result = start(controller->show(spec, owner));
        clock.runFor(io, 100ms);
        EXPECT_TRUE(result->has_value());
        return result->value_or(Outcome::failed());
    }
    void finish(asio::awaitable<void> operation) {
        auto done = start(std::move(operation));
        clock.runFor(io, 100ms);
        EXPECT_TRUE(*done);
    }

    std::vector<DisplayPlacement> original() const {
        return {{A, 0, 0, {}}, {B, 1920, 0, {}}, {C, 0, 0, A}};
    }
    // Compares whole vectors, so order, positions and mirroring must all match, and a device
    // display still listed makes it false.
    bool onlyOriginalDisplays() {
        return displays->current() == original() && displays->main == A;
    }

    // Members are destroyed from the bottom up, so the controller goes first, while the executor,
    // the clock and the fakes it was built with still exist. Keep it last.
    asio::io_context io;
    HandClock clock;
    std::shared_ptr<FakeDisplays> displays = std::make_shared<FakeDisplays>();
    std::shared_ptr<FakeProvider> provider = std::make_shared<FakeProvider>(displays);
    std::shared_ptr<FakeRecord> record = std::make_shared<FakeRecord>();
    Controller::Layout layout = Controller::Layout::main;
    std::unique_ptr<Controller> controller;
};

// With the phone's 1178 pixels in front, A goes from 0 to 1178 and B from 1920 to 1920 + 1178 =
// 3098; C follows A. The mirror layout gives the same positions but makes all three mirror display
// 100, C included, which mirrored A before. The record must hold the arrangement from before the
// show, since close restores from it.
TEST_F(ControllerTest, ShowsTheDeviceDisplayAsMainWithTheOthersBesideOrMirroring) {
    struct Case {
        Controller::Layout layout;
        std::vector<DisplayPlacement> expected;
    };
    // Root pixels: the others move right by the display's pixel width (2 x 589).
    const Case cases[] = {
        {Controller::Layout::main, {{A, 1178, 0, {}}, {B, 3098, 0, {}}, {C, 1178, 0, A}, {100, 0, 0, {}}}},
        {Controller::Layout::mirror, {{A, 1178, 0, 100}, {B, 3098, 0, 100}, {C, 1178, 0, 100}, {100, 0, 0, {}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Controller::rawValue(c.layout));
        SetUp();
        displays->displays.erase(displays->displays.begin() + 3, displays->displays.end());
        layout = c.layout;
        const auto owner = Controller::newOwner();
        EXPECT_EQ(show(phone, owner), Outcome::shown(100));
        EXPECT_EQ(displays->current(), c.expected);
        EXPECT_EQ(displays->main, DisplayID(100));
        EXPECT_EQ(record->stored, original());
        EXPECT_EQ(controller->displayID(owner), DisplayID(100));
        EXPECT_EQ(controller->displayID(Controller::newOwner()), std::nullopt);

        controller->close();
        EXPECT_TRUE(onlyOriginalDisplays());
        EXPECT_FALSE(record->stored);
        // The id is wound back so that the next round's display is 100 again, as the expected
        // placements say.
        provider->nextID = 100;
    }
}

// Made or resized, a display is arranged at once when its provider returns only once the display is listed
// (each look costs a bus call on GNOME); otherwise the controller looks for it first.
TEST_F(ControllerTest, ADisplayListedOnceMadeIsArrangedWithoutLookingForIt) {
    for (const bool listed : {false, true}) {
        SCOPED_TRACE(listed ? "listed once made" : "looked for");
        SetUp();
        displays->displays.erase(displays->displays.begin() + 3, displays->displays.end());
        provider->listsOnceMade = listed;
        provider->nextID = 100;
        const auto owner = Controller::newOwner();
        ASSERT_EQ(show(phone, owner), Outcome::shown(100));
        ASSERT_EQ(show(tablet, owner), Outcome::shown(100));
        const auto& trail = displays->trail;
        // The trail holds one letter per step. The text from the first 'm' or 'r' up to the next
        // 'a' is searched for an 'o': "moa" means the display was looked for before it was
        // arranged, "ma" that it was not. The second show, with another spec and the same owner,
        // supplies the 'r'.
        for (const char step : {'m', 'r'}) {
            const auto from = trail.find(step);
            ASSERT_NE(from, std::string::npos) << trail;
            const auto looks = trail.substr(from, trail.find('a', from) - from).find('o') != std::string::npos;
            EXPECT_EQ(looks, !listed) << step << " in " << trail;
        }
        controller->close();
        EXPECT_TRUE(onlyOriginalDisplays());
        // Cleared after close, so that the next round's search cannot find this round's letters.
        displays->trail.clear();
    }
}

TEST(ControllerLayoutTest, OnlyMainChoosesTheMainLayout) {
    EXPECT_EQ(Controller::chosenLayout(std::string("main")), Controller::Layout::main);
    EXPECT_EQ(Controller::chosenLayout(std::string("mirror")), Controller::Layout::mirror);
    // The match is exact, case included; whatever does not match, or is not set, falls back to
    // mirror. layoutFromRaw has no such fallback and gives nothing for an unknown name.
    EXPECT_EQ(Controller::chosenLayout(std::string("Main")), Controller::Layout::mirror);
    EXPECT_EQ(Controller::chosenLayout(std::nullopt), Controller::Layout::mirror);
    EXPECT_EQ(Controller::layoutFromRaw("other"), std::nullopt);
}

// Repeating a spec must not arrange again, make a second display or save again. A second save
// would store an arrangement that already contains the device's display.
TEST_F(ControllerTest, TheSameSpecAgainChangesNothing) {
    const auto owner = Controller::newOwner();
    ASSERT_EQ(show(phone, owner), Outcome::shown(100));
    const int applies = displays->applyCount;
    EXPECT_EQ(show(phone, owner), Outcome::unchanged(100));
    EXPECT_EQ(displays->applyCount, applies);
    EXPECT_EQ(provider->made, 1);
    EXPECT_EQ(record->saves, 1);
}

// Both shows are spawned before the io_context runs, so the second is already waiting when the
// first could begin. The tablet still gets the first id, 100.
TEST_F(ControllerTest, ANewerRequestWinsAndTheOlderOneIsSuperseded) {
    const auto first = Controller::newOwner();
    const auto second = Controller::newOwner();
    auto a = start(controller->show(phone, first));
    auto b = start(controller->show(tablet, second));
    clock.runFor(io, 100ms);
    ASSERT_TRUE(a->has_value() && b->has_value());
    EXPECT_EQ(**a, Outcome::superseded());
    EXPECT_EQ(**b, Outcome::shown(100));
    EXPECT_EQ(controller->displayID(first), std::nullopt);
    EXPECT_EQ(controller->displayID(second), DisplayID(100));

    // Racing while the first is already arranging: its display is torn down, the newer one starts afresh.
    const auto third = Controller::newOwner();
    // Three refused arrangements keep the third show retrying past the 60 ms mark, which the
    // assertion below confirms; without them it would have ended before the newer request came.
    // The four displays at the end are A, B, C and 101.
    displays->failApplies = 3;
    auto c = start(controller->show(phone, third));
    clock.runFor(io, 60ms);
    ASSERT_FALSE(c->has_value());
    auto d = start(controller->show(tablet, Controller::newOwner()));
    clock.runFor(io, 100ms);
    ASSERT_TRUE(c->has_value() && d->has_value());
    EXPECT_EQ((*c)->kind, Kind::superseded);
    EXPECT_EQ(**d, Outcome::shown(101));
    EXPECT_FALSE(displays->find(100));
    EXPECT_EQ(displays->displays.size(), 4u);
}

TEST_F(ControllerTest, AfterCloseEveryShowIsSuperseded) {
    const auto owner = Controller::newOwner();
    ASSERT_EQ(show(phone, owner), Outcome::shown(100));
    controller->close();
    EXPECT_TRUE(onlyOriginalDisplays());
    EXPECT_EQ(show(phone, owner), Outcome::superseded());
    EXPECT_EQ(show(phone, Controller::newOwner()), Outcome::superseded());
    EXPECT_EQ(provider->made, 1);
}

// The first release comes about 0.1 s in and the second about 4.3 s in. After the 2 s run the
// clock is near 6.4 s, past the first keep's end at 5.1 s, yet the display is there; after 4 s
// more it is past the second's end at 9.3 s and the display is gone. keptCount counts keeps made
// so far, so it is 2 for one display.
TEST_F(ControllerTest, AReleasedDisplayIsKeptFiveSecondsForAReturningDevice) {
    const auto first = Controller::newOwner();
    ASSERT_EQ(show(phone, first), Outcome::shown(100));
    finish(controller->release(first, {"device-1"}));
    EXPECT_TRUE(displays->find(100));

    clock.runFor(io, 4s);
    const auto returning = Controller::newOwner();
    EXPECT_EQ(show(phone, returning), Outcome::unchanged(100));
    finish(controller->release(returning, {"device-1"}));
    EXPECT_EQ(controller->keptCount(), 2);

    // The later keep ended the first keep's wait at once; the display stays until 5 s after the later release.
    EXPECT_EQ(clock.sleeping(), 1u);
    clock.runFor(io, 2s);
    EXPECT_TRUE(displays->find(100));
    clock.runFor(io, 4s);
    EXPECT_FALSE(displays->find(100));
    EXPECT_TRUE(onlyOriginalDisplays());
    EXPECT_FALSE(record->stored);
}

// Quitting, or dropping the controller, does not leave a kept display's wait for its five seconds: it ends at
// once, with nothing of it still waiting on the clock.
TEST_F(ControllerTest, AKeptDisplaysWaitEndsAtOnceWhenTheControllerCloses) {
    for (const bool closed : {true, false}) {
        SCOPED_TRACE(closed ? "closed" : "dropped");
        SetUp();
        displays->displays.erase(displays->displays.begin() + 3, displays->displays.end());
        const auto owner = Controller::newOwner();
        ASSERT_EQ(show(phone, owner), Outcome::shown(100));
        finish(controller->release(owner, {"device-1"}));
        ASSERT_EQ(clock.sleeping(), 1u);
        if (closed) {
            controller->close();
            EXPECT_TRUE(onlyOriginalDisplays());
        } else {
            controller.reset();
        }
        // Running for no time lets the cancelled wait finish its handlers without bringing its
        // five seconds any nearer.
        clock.runFor(io, 0s);
        EXPECT_EQ(clock.sleeping(), 0u);
        provider->nextID = 100;
    }
}

// Release compares the layout in force now with the one the display was shown in. A kept display
// would come back in the wrong layout, so it is torn down instead and not counted as kept.
TEST_F(ControllerTest, ALayoutChangeEndsTheDisplayAtRelease) {
    const auto owner = Controller::newOwner();
    ASSERT_EQ(show(phone, owner), Outcome::shown(100));
    layout = Controller::Layout::mirror;
    finish(controller->release(owner, {"device-1"}));
    EXPECT_FALSE(displays->find(100));
    EXPECT_TRUE(onlyOriginalDisplays());
    EXPECT_EQ(controller->keptCount(), 0);
}

TEST_F(ControllerTest, UnpairingRemovesAKeptDisplayOnlyWithItsLastDevice) {
    struct Case {
        const char* name;
        std::set<std::string> keptFor;
        std::vector<std::string> unpaired;
        bool removed;
    };
    // A kept display goes when an unpairing empties its set of devices. One kept for no device has
    // no last device to lose, so unpairing d9 leaves it. Each call runs 100 ms, far less than the
    // five seconds of a keep, so a removal seen here is not the keep running out.
    const Case cases[] = {
        {"one of two", {"d1", "d2"}, {"d1"}, false},
        {"both", {"d1", "d2"}, {"d1", "d2"}, true},
        {"an unrelated device", {"d1"}, {"d9"}, false},
        {"an unrelated device, kept for none", {}, {"d9"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        displays->displays.resize(3);
        provider->nextID = 100;
        const auto owner = Controller::newOwner();
        ASSERT_EQ(show(phone, owner), Outcome::shown(100));
        finish(controller->release(owner, c.keptFor));
        for (const auto& device : c.unpaired) {
            finish(controller->removeKept(std::nullopt, device));
        }
        EXPECT_EQ(displays->find(100) == nullptr, c.removed);
        controller->close();
    }
    // The layout setting changed: a kept display goes at once.
    SetUp();
    displays->displays.resize(3);
    provider->nextID = 100;
    const auto owner = Controller::newOwner();
    ASSERT_EQ(show(phone, owner), Outcome::shown(100));
    finish(controller->release(owner, {"d1"}));
    // With no device named, the kept display is removed whichever devices it was kept for.
    finish(controller->removeKept(std::nullopt, std::nullopt));
    EXPECT_FALSE(displays->find(100));
}

// Release uses an owner up: its later show is superseded and its remove does nothing, both while
// the display is kept and after a new owner has taken it. Otherwise a late message from the old
// session could resize or remove the display under the returning device.
TEST_F(ControllerTest, ASessionThatLetGoCannotTakeTheKeptDisplayBackOrRemoveIt) {
    const auto ended = Controller::newOwner();
    ASSERT_EQ(show(phone, ended), Outcome::shown(100));
    finish(controller->release(ended, {"d1"}));

    // A late reconfiguration of the ended session.
    EXPECT_EQ(show(tablet, ended), Outcome::superseded());
    finish(controller->remove(ended));
    EXPECT_TRUE(displays->find(100));

    const auto returning = Controller::newOwner();
    EXPECT_EQ(show(phone, returning), Outcome::unchanged(100));
    finish(controller->remove(ended));
    EXPECT_EQ(controller->displayID(returning), DisplayID(100));
}

// When the resize fails, 100 is torn down and 101 made in its place, but the first saved
// arrangement is carried over, hence one save in all.
TEST_F(ControllerTest, AFailedResizeMakesTheDisplayAfresh) {
    const auto owner = Controller::newOwner();
    ASSERT_EQ(show(phone, owner), Outcome::shown(100));
    provider->resizeWorks = false;
    EXPECT_EQ(show(tablet, owner), Outcome::shown(101));
    EXPECT_FALSE(displays->find(100));
    EXPECT_TRUE(displays->isShowing(tablet, 101));
    // The saved arrangement is the one from before the first display, not one with it.
    EXPECT_EQ(record->stored, original());
    EXPECT_EQ(record->saves, 1);
    controller->close();
    EXPECT_TRUE(onlyOriginalDisplays());
}

TEST_F(ControllerTest, ADisplayThatCannotBeMadeOrArrangedFailsAndLeavesTheArrangement) {
    provider->canMake = false;
    EXPECT_EQ(show(phone, Controller::newOwner()), Outcome::failed());
    EXPECT_TRUE(onlyOriginalDisplays());

    provider->canMake = true;
    // More refusals than the controller has tries, so it gives up. That takes longer than the 100
    // ms of the show helper, hence start and a 10 s run.
    displays->failApplies = 1000;
    auto result = start(controller->show(phone, Controller::newOwner()));
    clock.runFor(io, 10s);
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ(**result, Outcome::failed());
    displays->failApplies = 0;
    EXPECT_FALSE(displays->find(100));
    EXPECT_FALSE(record->stored);
}

// The display stays listed after its removal. close waits at least 1 s of clock time for it to go,
// then still moves A back to the origin and clears the record.
TEST_F(ControllerTest, ADisplayThatLingersDoesNotStopTheTearDown) {
    const auto owner = Controller::newOwner();
    ASSERT_EQ(show(phone, owner), Outcome::shown(100));
    displays->lingering.insert(100);
    const auto before = clock.now();
    controller->close();
    EXPECT_GE(clock.now() - before, 1s);
    EXPECT_FALSE(record->stored);
    EXPECT_EQ(displays->find(A)->placement, (DisplayPlacement{A, 0, 0, {}}));
}

// Display 9 is in the record but no longer online: it is skipped, and A and B still return to
// their saved places.
TEST_F(ControllerTest, PutBackAfterACrashRestoresWhateverIsStillOnline) {
    // The crashed run left A and B moved right of its display, and C has been unplugged since.
    record->stored = std::vector<DisplayPlacement>{{A, 0, 0, {}}, {B, 1920, 0, {}}, {9, 3840, 0, {}}};
    displays->displays.resize(2);
    displays->find(A)->placement = {A, 1178, 0, {}};
    displays->find(B)->placement = {B, 3098, 0, {}};
    displays->main.reset();
    std::vector<std::string> lines;
    support::captureLogLines([&](support::LogLevel, std::string_view category, std::string_view line) {
        if (category == "display") {
            lines.emplace_back(line);
        }
    });
    EXPECT_EQ(record->loads, 0);  // not read before the start-up asks
    finish(controller->putBackWhatWasLeftBehind());
    // The sink holds a reference to the local lines, so it must be taken out before they go out of
    // scope.
    support::captureLogLines(nullptr);
    EXPECT_EQ(provider->sweeps, 1);
    EXPECT_EQ(displays->current(), (std::vector<DisplayPlacement>{{A, 0, 0, {}}, {B, 1920, 0, {}}}));
    EXPECT_FALSE(record->stored);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "the displays were put back as they were before Velmor last stopped"),
              lines.end());

    // Only the first call does anything.
    record->stored = std::vector<DisplayPlacement>{{A, 0, 0, {}}};
    finish(controller->putBackWhatWasLeftBehind());
    EXPECT_TRUE(record->stored);
}

// An arrangement the display system refuses once (another client changed the screen in between) is tried
// again; one it refuses every time is reported as not put back, and its record stays for the next start.
TEST_F(ControllerTest, PutBackAfterACrashTriesARefusedArrangementAgain) {
    struct Case {
        int refusals;
        bool putBack;
    };
    for (const auto& [refusals, putBack] : {Case{1, true}, Case{1000, false}}) {
        SCOPED_TRACE(refusals);
        const std::vector<DisplayPlacement> left{{A, 0, 0, {}}, {B, 1920, 0, {}}};
        record->stored = left;
        displays->find(A)->placement = {A, 1178, 0, {}};
        displays->find(B)->placement = {B, 3098, 0, {}};
        displays->failApplies = refusals;
        std::vector<std::string> lines;
        support::captureLogLines([&](support::LogLevel, std::string_view category, std::string_view line) {
            if (category == "display") {
                lines.emplace_back(line);
            }
        });
        // A static call on the three fakes; the fixture's controller takes no part, so the rounds
        // need no new SetUp.
        Controller::putBackLeftBehindNow(*provider, *displays, *record);
        support::captureLogLines(nullptr);
        EXPECT_EQ(displays->find(A)->placement == left[0] && displays->find(B)->placement == left[1], putBack);
        EXPECT_EQ(record->stored.has_value(), !putBack);
        const auto said = [&](const std::string& line) {
            return std::find(lines.begin(), lines.end(), line) != lines.end();
        };
        EXPECT_EQ(said("the displays were put back as they were before Velmor last stopped"), putBack);
        EXPECT_EQ(said("the displays could not be put back as they were before Velmor last stopped"), !putBack);
    }
}

// A log-out ends the display server under the host: the arrangement went with it, so there is nothing to
// put back and no failure to tell; a server still there that refuses the arrangement is a failure.
TEST_F(ControllerTest, ATearDownAfterTheDisplayServerWentSaysNoFailure) {
    struct Case {
        const char* name;
        bool gone;
        bool saysFailure;
    };
    for (const auto& c :
         {Case{"the server refuses", false, true}, Case{"the server has gone", true, false}}) {
        SCOPED_TRACE(c.name);
        SetUp();
        displays->displays.erase(displays->displays.begin() + 3, displays->displays.end());
        // SetUp leaves these two as the last round set them, and the refusals left over would make
        // this show fail.
        displays->failApplies = 0;
        displays->gone = false;
        ASSERT_EQ(show(phone, Controller::newOwner()), Outcome::shown(100));
        displays->failApplies = 1000;
        displays->gone = c.gone;
        std::vector<std::string> lines;
        support::captureLogLines([&](support::LogLevel, std::string_view category, std::string_view line) {
            if (category == "display") lines.emplace_back(line);
        });
        controller->close();
        support::captureLogLines(nullptr);
        EXPECT_EQ(
            std::count(lines.begin(), lines.end(), "the displays could not be put back exactly as they were"),
            c.saysFailure ? 1 : 0);
        // The record is cleared even when the server refused, unlike at start-up, where a refused
        // arrangement keeps its record for another try.
        EXPECT_FALSE(record->stored);
        provider->nextID = 100;
    }
}

// The same lingering display that makes close wait must not move the clock here. It may still be
// listed, so A and B are checked one by one and not as a whole arrangement.
TEST_F(ControllerTest, TearDownAtOnceRestoresWithoutWaiting) {
    const auto owner = Controller::newOwner();
    ASSERT_EQ(show(phone, owner), Outcome::shown(100));
    displays->lingering.insert(100);
    const auto before = clock.now();
    controller->tearDownAtOnce();
    EXPECT_EQ(clock.now(), before);
    EXPECT_EQ(displays->find(A)->placement, (DisplayPlacement{A, 0, 0, {}}));
    EXPECT_EQ(displays->find(B)->placement, (DisplayPlacement{B, 1920, 0, {}}));
    EXPECT_FALSE(record->stored);
    EXPECT_EQ(show(phone, owner), Outcome::superseded());
}

}  // namespace
}  // namespace velmor::hostdisplay::testing
