#include "apps/host/sound/mac_playing.hpp"

#include <atomic>
#include <stdexcept>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "apps/host/sound/desktop_sound.hpp"
#include "apps/host/sound/pulse_sound_outputs.hpp"
#include "kit/video/sound/quiet_record_file.hpp"
#include "tests/apps/host/sound/sound_fixture.hpp"

namespace velmor::hostsound {
namespace {

using namespace std::chrono_literals;
using video::sound::MacPlayingWatch;

// The next value a follower receives, waiting at most `limit`.
std::optional<bool> nextValue(MacPlaying::Updates& updates, std::chrono::milliseconds limit = 30s) {
    std::optional<bool> value;
    test::waitUntil([&] { return (value = updates.tryNext()).has_value(); }, limit);
    return value;
}

class FakeSource : public video::sound::MacPlayingSource {
  public:
    bool isRunning() override {
        ++reads;
        return running;
    }
    std::function<void()> watch(std::function<void()> handler) override {
        std::lock_guard guard(mutex);
        this->handler = std::move(handler);
        ++watches;
        return [this] {
            std::lock_guard guard(mutex);
            this->handler = nullptr;
            ++unwatches;
        };
    }
    void changed() {
        std::function<void()> copy;
        {
            std::lock_guard guard(mutex);
            copy = handler;
        }
        if (copy) {
            copy();
        }
    }
    int watchCount() {
        std::lock_guard guard(mutex);
        return watches;
    }
    int unwatchCount() {
        std::lock_guard guard(mutex);
        return unwatches;
    }

    std::atomic<bool> running = false;
    std::atomic<int> reads = 0;

  private:
    std::mutex mutex;
    std::function<void()> handler;
    int watches = 0;
    int unwatches = 0;
};

// Followers over a watch driven by hand: a clock moved by the test and readings the test reports.
class MacPlayingFollowersTest : public ::testing::Test {
  protected:
    MacPlayingFollowersTest() {
        thread = std::thread([this] { context.run(); });
        playing = MacPlaying::make(context.get_executor(), [this] {
            return MacPlayingWatch::make(
                context.get_executor(), source, {}, [this] { return MacPlayingWatch::Instant(clock.load()); },
                // No timer: every check comes from a reading the test reports.
                [](MacPlayingWatch::Duration) -> asio::awaitable<void> {
                    throw std::runtime_error("no timer here");
                    co_return;
                });
        });
    }
    ~MacPlayingFollowersTest() override {
        // Every follower has gone, so the watch stops and its runner ends: the context runs dry.
        playing.reset();
        guard.reset();
        thread.join();
    }
    // Reports a reading, then the same reading past the debounce: the state turns.
    void turn(bool running) {
        source->running = running;
        const int before = source->reads;
        source->changed();
        // The watch has read the first reading before the clock moves on.
        ASSERT_TRUE(test::waitUntil([&] { return source->reads > before; }, 30s));
        clock = clock.load() + std::chrono::seconds(6);
        source->changed();
    }

    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(context);
    std::thread thread;
    std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
    std::atomic<MacPlayingWatch::Duration> clock = MacPlayingWatch::Duration(std::chrono::hours(1));
    std::shared_ptr<MacPlaying> playing;
};

TEST_F(MacPlayingFollowersTest, FollowersHearTheCurrentStateFirstThenEveryChange) {
    auto first = playing->updates();
    EXPECT_EQ(nextValue(*first), false);
    ASSERT_TRUE(test::waitUntil([&] { return source->watchCount() == 1; }, 30s));
    turn(true);
    EXPECT_EQ(nextValue(*first), true);

    auto second = playing->updates();  // joins while playing
    EXPECT_EQ(nextValue(*second), true);
    turn(false);
    EXPECT_EQ(nextValue(*first), false);
    EXPECT_EQ(nextValue(*second), false);

    first.reset();  // one leaves, the other keeps hearing
    turn(true);
    EXPECT_EQ(nextValue(*second), true);
    EXPECT_EQ(source->watchCount(), 1);  // one watch for all followers
}

TEST_F(MacPlayingFollowersTest, TheLastFollowerStopsTheWatchAndALaterOneStartsFresh) {
    auto follower = playing->updates();
    EXPECT_EQ(nextValue(*follower), false);
    ASSERT_TRUE(test::waitUntil([&] { return source->watchCount() == 1; }, 30s));
    turn(true);
    EXPECT_EQ(nextValue(*follower), true);
    follower.reset();
    EXPECT_FALSE(playing->isWatching());
    EXPECT_FALSE(playing->isPlaying());
    EXPECT_TRUE(test::waitUntil([&] { return source->unwatchCount() == 1; }, 30s));

    auto later = playing->updates();
    EXPECT_EQ(nextValue(*later), false);  // a fresh watch starts from not playing
    EXPECT_TRUE(test::waitUntil([&] { return source->watchCount() == 2; }, 30s));
}

TEST_F(MacPlayingFollowersTest, ASlowFollowerSeesOnlyTheNewestValue) {
    auto slow = playing->updates();
    ASSERT_TRUE(test::waitUntil([&] { return source->watchCount() == 1; }, 30s));
    auto fast = playing->updates();
    EXPECT_EQ(nextValue(*fast), false);
    turn(true);
    EXPECT_EQ(nextValue(*fast), true);
    turn(false);
    EXPECT_EQ(nextValue(*fast), false);
    // The slow one missed false, true and false: only the last waits for it.
    EXPECT_EQ(slow->tryNext(), false);
    EXPECT_FALSE(slow->tryNext().has_value());
}

class MacPlayingLiveTest : public test::SoundServerTest {
  protected:
    void SetUp() override {
        SoundServerTest::SetUp();
        thread = std::thread([this] { context.run(); });
    }
    void TearDown() override {
        guard.reset();
        if (thread.joinable()) {
            thread.join();
        }
        SoundServerTest::TearDown();
    }
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(context);
    std::thread thread;
};

TEST_F(MacPlayingLiveTest, PlayingTurnsOnAfterTwoSecondsAndOffFiveSecondsAfterTheEndAlsoWhileQuiet) {
    auto playing = MacPlaying::live(context.get_executor(), connection);
    auto updates = playing->updates();
    EXPECT_EQ(nextValue(*updates), false);

    // Never before its two seconds; how much later is the machine's (a loaded one starts the tone late), and the
    // two and five seconds themselves are checked on a hand-moved clock with the debounce.
    auto started = std::chrono::steady_clock::now();
    auto tone = server->playTone("speakers");
    EXPECT_EQ(nextValue(*updates, 30s), true);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 1800ms);

    // The desktop's streams go to the private quiet sink: the real sink stands idle, yet the computer plays.
    auto outputs = PulseSoundOutputs::make(connection);
    auto file = std::make_shared<video::sound::QuietRecordFile>(dataFolder());
    DesktopSound sound(outputs, file);
    sound.start();
    const int owner = 0;
    ASSERT_EQ(test::await(sound.quiet(&owner)), DesktopSound::Outcome::quieted);
    ASSERT_TRUE(server->waitForLevel("speakers.monitor", test::silent, 30s));
    EXPECT_FALSE(nextValue(*updates, 6s).has_value()) << "playing turned off while the sound was only diverted";

    started = std::chrono::steady_clock::now();
    tone.reset();
    EXPECT_EQ(nextValue(*updates, 30s), false);
    took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 4800ms);
    sound.restore(&owner);
    sound.settle();
    updates.reset();
    EXPECT_FALSE(playing->isWatching());
}

}  // namespace
}  // namespace velmor::hostsound
