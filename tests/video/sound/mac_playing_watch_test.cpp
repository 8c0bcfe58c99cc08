/*
 * Tests how raw "is the output running" readings become a steady playing state, one layer at a
 * time. The debounce is fed readings at scripted instants; the watch, which combines a source, a
 * debounce and a timer, runs on an io_context against a fake source; and the source that follows
 * the default output runs over fake devices. Most watch tests replace the clock or the wait, so no
 * test sleeps for the two or five seconds it talks about.
 */
#include "kit/video/sound/mac_playing_watch.hpp"

#include <map>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace velmor::video::sound {
namespace {

using namespace std::chrono_literals;
using Instant = MacPlayingDebounce::Instant;

// Puts script time zero one hour past the clock's epoch, so it never equals a default-constructed
// Instant.
Instant watchAt(std::chrono::milliseconds offset) { return Instant(1h + offset); }

// A change is reported once, at the moment a reading that contradicts the current state has held
// long enough: 2 s to turn on, 5 s to turn off. A reading that agrees with the state again cancels
// the wait.
TEST(MacPlayingDebounceTest, TurnsOnAfterTwoSecondsAndOffAfterFive) {
    struct Reading {
        int ms;
        std::optional<bool> running;  // absent: a timer check
        // The expected return value; empty means that this reading or check changes nothing.
        std::optional<bool> change;
    };
    // In the flicker script the stop at 1900 cancels the first start, so the count begins again at
    // 2500 and playing turns on at 4500. In the gap script the silence from 3000 to 7000 lasts 4 s
    // and is forgotten; the one from 8000 is still too short at 12999 and turns playing off at
    // exactly 13000.
    const std::vector<std::pair<const char*, std::vector<Reading>>> scripts = {
        {"flicker under 2 s",
         {{0, true, {}}, {1900, false, {}}, {2100, std::nullopt, {}}, {2500, true, {}}, {4400, true, {}},
          {4500, std::nullopt, true}}},
        {"steady running, on through the timer", {{0, true, {}}, {1999, std::nullopt, {}}, {2000, std::nullopt, true}}},
        {"short gap keeps playing",
         {{0, true, {}}, {2000, true, true}, {3000, false, {}}, {7000, true, {}}, {8000, false, {}},
          {12999, std::nullopt, {}}, {13000, std::nullopt, false}}},
        {"repeated readings keep the older start", {{0, true, {}}, {1000, true, {}}, {2000, true, true}}},
    };
    for (const auto& [name, readings] : scripts) {
        SCOPED_TRACE(name);
        // State carries over between the readings of a script but must not leak into the next
        // script.
        MacPlayingDebounce debounce;
        for (const auto& r : readings) {
            SCOPED_TRACE(r.ms);
            const auto now = watchAt(std::chrono::milliseconds(r.ms));
            EXPECT_EQ(r.running ? debounce.heard(*r.running, now) : debounce.check(now), r.change);
        }
    }
    MacPlayingDebounce debounce;
    // With no contradicting reading there is no deadline, so a caller has no timer to arm.
    EXPECT_FALSE(debounce.nextCheck());
    debounce.heard(true, watchAt(0ms));
    EXPECT_EQ(debounce.nextCheck(), watchAt(2000ms));
    debounce.heard(false, watchAt(500ms));
    EXPECT_FALSE(debounce.nextCheck());  // matches the steady state: nothing to wait for
}

// Counts what the watch does to its source. Unwatching only counts and leaves the handler stored,
// and the returned closure points at this object, so the source must outlive it.
class FakeSource : public MacPlayingSource {
public:
    bool isRunning() override {
        ++readings;
        return running;
    }
    std::function<void()> watch(std::function<void()> h) override {
        ++watches;
        handler = std::move(h);
        return [this] { ++unwatches; };
    }

    bool running = false;
    int readings = 0;
    int watches = 0;
    int unwatches = 0;
    std::function<void()> handler;
};

// Runs a watch on fake time. The watch member comes last because its initializer uses io and
// source, and its callbacks refer to clock and waits.
struct WatchRig {
    asio::io_context io;
    std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
    Instant clock = watchAt(0ms);
    std::vector<MacPlayingWatch::Duration> waits;
    std::shared_ptr<MacPlayingWatch> watch = MacPlayingWatch::make(
        io.get_executor(), source, {}, [this] { return clock; },
        [this](MacPlayingWatch::Duration d) -> asio::awaitable<void> {
            waits.push_back(d);
            // Moving the clock by the requested time instead of sleeping makes the check that
            // follows run exactly when it is due.
            clock += d;
            co_return;
        });

    // Drives one coroutine to its end. The body parameter lives until io.run() returns, which a
    // lambda coroutine needs because it reads its captures from the closure object.
    void run(std::function<asio::awaitable<void>()> body) {
        bool finished = false;
        asio::co_spawn(io, body(), [&](std::exception_ptr error) {
            finished = true;
            // Stops the loop even if the watch still has work pending, which could otherwise keep
            // io.run() from returning.
            io.stop();
            if (error) {
                // Leaves through io.run(), so an exception in the body fails the test instead of
                // being lost.
                std::rethrow_exception(error);
            }
        });
        io.run();
        // If the body waits for something that never comes, the loop runs out of work and this
        // fails instead of hanging.
        EXPECT_TRUE(finished);
    }
};

TEST(MacPlayingWatchTest, TimerTurnsPlayingOnWithoutAnotherReading) {
    WatchRig rig;
    rig.source->running = true;
    rig.run([&]() -> asio::awaitable<void> {
        co_await rig.watch->start();
        auto changes = rig.watch->changes();
        // The reading at 0 ms arms a 2 s wait, the fake wait moves the clock to 2000 ms, and the
        // check then turns playing on.
        const auto first = co_await changes.next();
        EXPECT_EQ(first, true);
        EXPECT_EQ(rig.clock, watchAt(2000ms));
        EXPECT_TRUE(co_await rig.watch->isPlaying());
        co_await rig.watch->stop();
    });
    // One reading and one wait show that the timer alone made the change, without asking the
    // source again.
    EXPECT_EQ(rig.source->readings, 1);
    EXPECT_EQ(rig.waits, (std::vector<MacPlayingWatch::Duration>{2s}));
}

TEST(MacPlayingWatchTest, SourceChangesReachTheWatchAndStopEndsItForGood) {
    WatchRig rig;
    rig.run([&]() -> asio::awaitable<void> {
        co_await rig.watch->start();
        co_await rig.watch->start();  // already watching
        EXPECT_EQ(rig.source->watches, 1);
        EXPECT_EQ(rig.source->readings, 1);
        rig.source->running = true;
        rig.source->handler();  // as the platform would, from any thread
        auto changes = rig.watch->changes();
        EXPECT_EQ(co_await changes.next(), true);
        // One reading came from start and one from the handler; the timer's check added none.
        EXPECT_EQ(rig.source->readings, 2);

        co_await rig.watch->stop();
        EXPECT_EQ(rig.source->unwatches, 1);
        // Stopping ends the stream of changes, so a consumer waiting in a loop gets nullopt and
        // can leave it.
        EXPECT_EQ(co_await changes.next(), std::nullopt);
        // A stopped watch cannot be restarted: neither call below installs a handler or reads the
        // source.
        co_await rig.watch->start();
        co_await rig.watch->sourceChanged();
        EXPECT_EQ(rig.source->watches, 1);
        EXPECT_EQ(rig.source->readings, 2);
    });
}

// Stopping does not wait for the pending check's time: its wait ends at once, and has ended when stop returns.
TEST(MacPlayingWatchTest, StopEndsThePendingWaitAtOnce) {
    asio::io_context io;
    auto source = std::make_shared<FakeSource>();
    source->running = true;
    int waits = 0;
    int waitsEnded = 0;
    auto watch = MacPlayingWatch::make(io.get_executor(), source, {}, {},
                                       [&](MacPlayingWatch::Duration) -> asio::awaitable<void> {
                                           // A day-long timer can end within the test only by
                                           // being cancelled.
                                           asio::steady_timer never(co_await asio::this_coro::executor, 24h);
                                           ++waits;
                                           try {
                                               co_await never.async_wait(asio::use_awaitable);
                                           } catch (const std::system_error&) {
                                               // Cancelling an awaited timer throws system_error
                                               // here. It is counted and passed on, so the watch
                                               // still sees its wait as cancelled.
                                               ++waitsEnded;
                                               throw;
                                           }
                                       });
    int endedAtStop = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await watch->start();
            co_await watch->sourceChanged();  // a newer check replaces the first wait
            co_await watch->stop();
            // Taken right after stop returns. Reading waitsEnded after io.run() would also count a
            // wait that ended too late.
            endedAtStop = waitsEnded;
        },
        [&](std::exception_ptr) { io.stop(); });
    io.run();
    EXPECT_EQ(waits, 2);
    // One wait was ended by the newer check and the other by stop.
    EXPECT_EQ(endedAtStop, 2);
}

TEST(MacPlayingWatchTest, LiveTimerFiresOnTheUptimeClock) {
    asio::io_context io;
    auto source = std::make_shared<FakeSource>();
    source->running = true;
    MacPlayingDebounce quick;
    // Shortens the turn-on delay, because this test uses the default clock and timer and really
    // waits.
    quick.onAfter = 5ms;
    auto watch = MacPlayingWatch::make(io.get_executor(), source, quick);
    std::optional<bool> seen;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await watch->start();
            auto changes = watch->changes();
            seen = co_await changes.next();
            co_await watch->stop();
        },
        asio::detached);
    // Nothing calls io.stop() here, so run returns only once the stopped watch has left no work
    // pending.
    io.run();
    EXPECT_EQ(seen, true);
}

class FakeDevices : public MacOutputDevices {
public:
    std::optional<std::uint32_t> defaultOutput() override { return current; }
    // Looks before indexing, since operator[] would insert the device; an unknown device counts as
    // not running.
    bool isRunning(std::uint32_t device) override { return running.contains(device) && running[device]; }
    std::optional<MacOutputListener> listen(MacOutputEvent event, std::function<void()> handler) override {
        const int id = nextID++;
        // Ids only grow and the map is ordered by them, so installed() lists the listeners in the
        // order they were added.
        listeners[id] = {event, std::move(handler)};
        return MacOutputListener{[this, id] { listeners.erase(id); }};
    }

    std::vector<MacOutputEvent> installed() const {
        std::vector<MacOutputEvent> events;
        for (const auto& [id, entry] : listeners) {
            events.push_back(entry.first);
        }
        return events;
    }
    void fire(MacOutputEvent event) {
        // Handlers may add and remove listeners while they run, as a change of default output
        // does, so the loop walks a copy.
        auto copy = listeners;
        for (auto& [id, entry] : copy) {
            if (entry.first == event) {
                entry.second();
            }
        }
    }

    std::optional<std::uint32_t> current = 10;
    std::map<std::uint32_t, bool> running;
    std::map<int, std::pair<MacOutputEvent, std::function<void()>>> listeners;
    int nextID = 0;
};

TEST(OutputDevicesPlayingSourceTest, FollowsTheDefaultOutput) {
    FakeDevices devices;
    devices.running[10] = true;
    OutputDevicesPlayingSource source(devices);
    EXPECT_TRUE(source.isRunning());

    int calls = 0;
    auto unwatch = source.watch([&] { ++calls; });
    EXPECT_EQ(devices.installed(),
              (std::vector<MacOutputEvent>{MacOutputEvent::defaultOutput(), MacOutputEvent::running(10)}));
    // One watcher at a time.
    auto second = source.watch([&] { calls += 100; });
    EXPECT_EQ(devices.listeners.size(), 2u);
    // The second watch added no listeners, and ending it must not take away those of the first.
    second();
    EXPECT_EQ(devices.listeners.size(), 2u);

    devices.fire(MacOutputEvent::running(10));
    // The result would be 100 or 101 if the second handler had been installed.
    EXPECT_EQ(calls, 1);

    devices.current = 20;
    devices.fire(MacOutputEvent::defaultOutput());
    EXPECT_EQ(calls, 2);
    // The running listener moved from device 10 to 20, while the listener for the default output
    // stayed.
    EXPECT_EQ(devices.installed(),
              (std::vector<MacOutputEvent>{MacOutputEvent::defaultOutput(), MacOutputEvent::running(20)}));
    EXPECT_FALSE(source.isRunning());

    devices.current.reset();
    devices.fire(MacOutputEvent::defaultOutput());
    EXPECT_EQ(calls, 3);
    // With no default output there is no device to listen to, but the remaining listener still
    // notices when one appears.
    EXPECT_EQ(devices.installed(), (std::vector<MacOutputEvent>{MacOutputEvent::defaultOutput()}));
    EXPECT_FALSE(source.isRunning());

    unwatch();
    EXPECT_TRUE(devices.listeners.empty());
    // Watching again after an unwatch works.
    devices.current = 10;
    auto again = source.watch([] {});
    EXPECT_EQ(devices.listeners.size(), 2u);
    again();
}

}  // namespace
}  // namespace velmor::video::sound
