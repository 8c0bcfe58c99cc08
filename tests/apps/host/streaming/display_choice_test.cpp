/*
 * Tests the size of the video for a display, the menu of displays offered to a device, the
 * tracking of a picked display, and a debounce that keeps just the newest job. The first three are
 * checked by plain calls on hand-built display lists, with no event loop. The debounce tests need
 * time, so they share a hand-moved clock between the job scheduler and a fake sleep: moving the
 * clock ends the waits that are due, then polls the context so the resumed coroutines run before
 * the test goes on.
 */
#include "apps/host/streaming/display_choice.hpp"

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "apps/host/streaming/latest_only.hpp"
#include "tests/apps/host/streaming/capture_fakes.hpp"

namespace velmor::hoststreaming::testing {
namespace {

protocol::ConfigureDisplay request(std::uint16_t w, std::uint16_t h, std::uint8_t scale) {
    protocol::ConfigureDisplay r;
    r.widthPoints = w;
    r.heightPoints = h;
    r.scale = scale;
    r.maxFPS = 60;
    return r;
}

TEST(DisplayGeometry, FitsTheWantedSizeWithoutScalingUp) {
    struct Case {
        video::DisplayPixelSize display;
        std::optional<protocol::ConfigureDisplay> request;
        DisplayGeometry::VideoSize expected;
    };
    // A display fits into 1920x1200, or into the request's points times its scale, keeping its
    // shape and rounding down to even numbers. 3024x1964 shrinks by 1200/1964 to 1847.7x1200,
    // hence 1846x1200. 393 points at scale 3 allow 1179 pixels, so 1920x1080 becomes 1179x663.2,
    // hence 1178x662. Scale 0 counts as 1, and neither side goes below 64.
    const Case cases[] = {
        {{5120, 2880}, std::nullopt, {1920, 1080}},
        {{3024, 1964}, std::nullopt, {1846, 1200}},
        {{1280, 800}, std::nullopt, {1280, 800}},
        {{2560, 1440}, request(390, 844, 3), {1170, 658}},
        {{1920, 1080}, request(393, 852, 3), {1178, 662}},
        {{40, 30}, std::nullopt, {64, 64}},
        {{1920, 1080}, request(393, 852, 0), {392, 220}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DisplayGeometry::videoSize(c.display, c.request), c.expected)
            << c.display.width << "x" << c.display.height;
    }
}

TEST(DisplayMenu, ChoosesAtMostEightWithTheDeviceDesktopThenTheMainDisplayFirst) {
    std::vector<MacDisplay> ten;
    // Ten displays exceed the limit of eight, and the main one sits mid-list, so its first place
    // has to come from reordering.
    for (DisplayID id = 1; id <= 10; ++id) ten.push_back(display(id, id * 100.0, 0, 100, 100, id == 5));
    auto menu = DisplayMenu::list(ten, 5, std::nullopt, false, std::nullopt);
    ASSERT_TRUE(menu);
    ASSERT_EQ(menu->displays.size(), 8u);
    EXPECT_EQ(menu->displays.front().id, 5u) << "the main display comes first";
    EXPECT_EQ(menu->shownID, 5u);

    auto withDesktop = DisplayMenu::list(ten, 5, 9, false, std::nullopt);
    ASSERT_TRUE(withDesktop);
    EXPECT_EQ(withDesktop->displays[0].id, 9u);
    EXPECT_TRUE(withDesktop->displays[0].isDeviceDesktop);
    EXPECT_EQ(withDesktop->displays[0].key, DisplayMenu::zeroKey());
    EXPECT_EQ(withDesktop->displays[1].id, 5u);

    // A size with no existing desktop yields a placeholder with id 0 for a desktop still to be
    // made. It takes one of the eight places, leaving seven for real displays.
    auto toMake = DisplayMenu::list(ten, 5, std::nullopt, false, DisplayMenu::Size{393, 852});
    ASSERT_TRUE(toMake);
    ASSERT_EQ(toMake->displays.size(), 8u);
    const auto& placeholder = toMake->displays.front();
    EXPECT_EQ(placeholder.id, 0u);
    EXPECT_TRUE(placeholder.isDeviceDesktop);
    EXPECT_EQ(placeholder.widthPoints, 393);
    EXPECT_EQ(placeholder.heightPoints, 852);

    // The shared form is for other devices: the desktop stays in its place but loses its flag and
    // gets a neutral name. A placeholder has no display behind it yet, so it is left out, giving 8
    // - 1 = 7.
    auto shared = DisplayMenu::sharedList(*withDesktop);
    EXPECT_FALSE(shared.displays[0].isDeviceDesktop);
    EXPECT_EQ(shared.displays[0].name, "Another device's desktop");
    EXPECT_EQ(shared.displays.size(), withDesktop->displays.size());
    EXPECT_EQ(DisplayMenu::sharedList(*toMake).displays.size(), 7u) << "the placeholder is not shared";
}

TEST(DisplayMenu, LeavesOutMirrorsAndEmptyFramesAndCutsNamesAtCharacters) {
    auto mirror = display(2, 0, 0, 800, 600);
    mirror.mirrorsAnother = true;
    std::string longName;
    // Two-byte characters fill 60 bytes and the first three-byte one brings 63. The second would
    // reach 66, so the cut falls at 63 and not in the middle of a character at 64.
    for (int i = 0; i < 30; ++i) longName += "é";  // 60 bytes
    longName += "€€";                              // 66 bytes
    std::vector<MacDisplay> displays{display(1, 0, 0, 1920, 1080, true, {}, longName), mirror,
                                     display(3, 1920, 0, 0, 1080)};
    auto menu = DisplayMenu::list(displays, 1, std::nullopt, false, std::nullopt);
    ASSERT_TRUE(menu);
    ASSERT_EQ(menu->displays.size(), 1u);
    EXPECT_EQ(menu->displays[0].name.size(), 63u) << "cut before the character that would pass 64 bytes";
    EXPECT_EQ(menu->displays[0].key, DisplayMenu::zeroKey());
    auto shownMirror = DisplayMenu::list(displays, 2, std::nullopt, false, std::nullopt);
    ASSERT_TRUE(shownMirror) << "a mirror is listed while it is the shown display";
    EXPECT_EQ(shownMirror->displays.size(), 2u);
    // Being shown rescues a mirror but not a display of zero width, and a menu that can't contain
    // its shown display is not made at all.
    EXPECT_FALSE(DisplayMenu::list(displays, 3, std::nullopt, false, std::nullopt)) << "shown display not listed";
}

TEST(DisplayPick, ToleratesOneMissedPollAndFollowsTheKey) {
    std::vector<std::uint8_t> key(16, 7);
    std::vector<MacDisplay> both{display(1, 0, 0, 1920, 1080, true), display(2, 1920, 0, 1280, 800, false, key)};
    std::vector<MacDisplay> mainOnly{both[0]};
    DisplayPick pick;
    pick.pick(2, key);
    EXPECT_EQ(pick.resolve(both, std::nullopt, 1, true), 2u);
    EXPECT_EQ(pick.resolve(mainOnly, std::nullopt, 1, true), 2u) << "one missed poll is tolerated";
    EXPECT_FALSE(pick.wentAway);
    // The second miss in a row uses up the tolerance: the pick falls back to the main display, 1,
    // and reports that it went away.
    EXPECT_EQ(pick.resolve(mainOnly, std::nullopt, 1, true), 1u);
    EXPECT_TRUE(pick.wentAway);

    DisplayPick atOnce;
    atOnce.pick(2, key);
    EXPECT_EQ(atOnce.resolve(mainOnly, std::nullopt, 1, false), 1u) << "not a poll: no tolerance";
    EXPECT_TRUE(atOnce.wentAway);

    // The pick outlives the fallback. When a display with the same key returns under another id,
    // it is chosen again, and the stored id moves from 2 to 7 so later lookups match.
    auto renumbered = both;
    renumbered[1].id = 7;
    EXPECT_EQ(atOnce.resolve(renumbered, std::nullopt, 1, false), 7u) << "found again by its key";
    EXPECT_FALSE(atOnce.wentAway);
    EXPECT_EQ(atOnce.choice->id, 7u);

    DisplayPick missing;
    missing.pick(2, key);
    EXPECT_TRUE(missing.missesOnce(mainOnly, std::nullopt, 1));
    EXPECT_FALSE(missing.missesOnce(mainOnly, std::nullopt, 1));
}

// A manual sleep: each wait ends when the test moves time past it.
struct ManualSleeps {
    struct Waiter {
        // On the clock's microsecond scale, the moment from which advanceTo may end this wait.
        std::uint64_t until;
        std::shared_ptr<asio::steady_timer> timer;
    };
    ManualClock& clock;
    asio::io_context& context;
    std::vector<Waiter> waiters;

    support::Sleep sleep() {
        return [this](std::chrono::nanoseconds span) -> asio::awaitable<void> {
            // The expiry lies at the end of time, so real time never ends the wait; only a cancel
            // does.
            auto timer = std::make_shared<asio::steady_timer>(context, asio::steady_timer::time_point::max());
            waiters.push_back({clock.now() + ManualClock::countOf(span), timer});
            // Cancelling makes the await throw. Swallowing that turns it into a normal end of the
            // sleep, so the caller goes on to its job.
            try {
                co_await timer->async_wait(asio::use_awaitable);
            } catch (...) {
            }
        };
    }
    void advanceTo(std::uint64_t micros) {
        // The clock moves before anything resumes, so woken coroutines read the new time.
        clock.micros = micros;
        for (auto& w : waiters) {
            if (w.timer && w.until <= micros) {
                w.timer->cancel();
                // Marks the waiter as done, so later moves skip it; the coroutine holds its own
                // reference to the timer.
                w.timer.reset();
            }
        }
        // A context that ran out of work stays stopped, and poll would run nothing without a
        // restart. Cancelled waits resume here, after the loop, so a new sleep can't grow the
        // vector while it is being walked.
        context.restart();
        context.poll();
    }
};

TEST(LatestOnly, RunsOnlyTheNewestJob) {
    asio::io_context context;
    ManualClock clock;
    ManualSleeps sleeps{clock, context, {}};
    auto strand = asio::make_strand(context.get_executor());
    LatestOnly debounce(strand, sleeps.sleep());
    std::vector<int> ran;
    const auto start = clock.now();
    for (int i = 1; i <= 3; ++i) {
        sleeps.advanceTo(start + (i - 1) * 100'000);
        asio::post(strand, [&, i] {
            debounce.schedule(std::chrono::milliseconds(300), clock.now(), [&ran, i]() -> asio::awaitable<void> {
                ran.push_back(i);
                co_return;
            });
        });
        context.restart();
        context.poll();
    }
    // The last request came at 200 ms and falls due at 500 ms. Going on to 2 s gives a replaced
    // job every chance to show up wrongly.
    for (std::uint64_t t = start + 200'000; t <= start + 2'000'000; t += 50'000) sleeps.advanceTo(t);
    EXPECT_EQ(ran, std::vector<int>{3});
}

TEST(LatestOnly, NeverPostponesPastASecondAfterTheOldestWaitingRequest) {
    // A device flipping between two hidden displays every 200 ms with a 300 ms debounce would hold the
    // change back for as long as it flips.
    asio::io_context context;
    ManualClock clock;
    ManualSleeps sleeps{clock, context, {}};
    auto strand = asio::make_strand(context.get_executor());
    LatestOnly debounce(strand, sleeps.sleep());
    std::vector<std::uint64_t> ranAt;
    const auto start = clock.now();
    for (std::uint64_t t = start; t <= start + 3'000'000; t += 50'000) {
        sleeps.advanceTo(t);
        // Requests come closer together than the 300 ms delay, so a plain debounce would never
        // fire. The 50 ms steps hit both the 300 ms and the 1 s marks exactly, so the stepping
        // adds no lateness to the bounds below.
        if ((t - start) % 200'000 == 0) {
            asio::post(strand, [&] {
                debounce.schedule(std::chrono::milliseconds(300), clock.now(), [&]() -> asio::awaitable<void> {
                    ranAt.push_back(clock.now());
                    co_return;
                });
            });
            context.restart();
            context.poll();
        }
    }
    ASSERT_FALSE(ranAt.empty());
    EXPECT_LE(ranAt.front() - start, 1'000'000u);
    // After a run, the next request is at most 200 ms away and may then wait up to 1 s, which
    // gives 1.2 s between runs.
    for (std::size_t i = 1; i < ranAt.size(); ++i) EXPECT_LE(ranAt[i] - ranAt[i - 1], 1'200'000u);
}

}  // namespace
}  // namespace velmor::hoststreaming::testing
