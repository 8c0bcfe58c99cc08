#include "kit/video/sound/av_sync_controller.hpp"

#include <gtest/gtest.h>

namespace velmor::video::sound {
namespace {

using namespace std::chrono_literals;
using State = AVSyncController::State;

AVSyncController::Instant at(std::chrono::milliseconds offset) { return AVSyncController::Instant(1h + offset); }

TEST(AVSyncControllerTest, HoldsFramesToMeetTheSound) {
    AVSyncController sync;
    sync.soundPlayed(90'000, at(0ms));
    EXPECT_EQ(sync.hold(30'000, at(1ms)), 0us);  // the first frame only records its age
    EXPECT_EQ(sync.state(), State::idle);
    EXPECT_EQ(sync.hold(30'000, at(17ms)), 60ms);
    EXPECT_EQ(sync.state(), State::aligned);
    EXPECT_EQ(sync.skewMicros(), 60'000.0);
    // A frame older than the sound is shown at once.
    EXPECT_EQ(sync.hold(100'000, at(33ms)), 0us);
    EXPECT_EQ(sync.state(), State::aligned);
}

TEST(AVSyncControllerTest, HoldNeverExceedsTheBound) {
    AVSyncController sync;
    sync.soundPlayed(150'000, at(0ms));
    sync.hold(40'000, at(1ms));
    // The gap is 110 ms, within the bound; a much younger frame is held at most 120 ms.
    EXPECT_EQ(sync.hold(20'000, at(2ms)), 120ms);
    EXPECT_EQ(sync.state(), State::aligned);
}

TEST(AVSyncControllerTest, GivesUpOnLargeGapsAndResumesBelowTheMargin) {
    AVSyncController sync;
    sync.soundPlayed(300'000, at(0ms));
    sync.hold(30'000, at(1ms));
    EXPECT_EQ(sync.hold(30'000, at(2ms)), 0us);
    EXPECT_EQ(sync.state(), State::gaveUp);
    // The smoothed sound age falls; holding resumes only once the gap is under 100 ms.
    std::vector<std::pair<std::int64_t, State>> seen;
    for (int i = 0; i < 40; ++i) {
        sync.soundPlayed(100'000, at(std::chrono::milliseconds(3 + i)));
        const auto hold = sync.hold(30'000, at(std::chrono::milliseconds(3 + i)));
        const double gap = *sync.skewMicros();
        if (sync.state() == State::gaveUp) {
            EXPECT_EQ(hold, 0us);
            EXPECT_GE(gap, 100'000.0);
        } else {
            EXPECT_EQ(sync.state(), State::aligned);
            EXPECT_LT(gap, 100'000.0);
            EXPECT_GT(hold, 0us);
            EXPECT_LE(hold, 120ms);
            return;
        }
    }
    FAIL() << "never resumed";
}

TEST(AVSyncControllerTest, StaleOrStoppedSoundGoesIdle) {
    AVSyncController sync;
    sync.soundPlayed(90'000, at(0ms));
    sync.hold(30'000, at(1ms));
    EXPECT_EQ(sync.hold(30'000, at(399ms)), 60ms);
    EXPECT_EQ(sync.hold(30'000, at(400ms)), 0us);  // 0.4 s without a sound age
    EXPECT_EQ(sync.state(), State::idle);

    sync.soundPlayed(90'000, at(500ms));
    EXPECT_GT(sync.hold(30'000, at(501ms)), 0us);
    sync.soundStopped();
    EXPECT_EQ(sync.state(), State::idle);
    EXPECT_EQ(sync.hold(30'000, at(502ms)), 0us);
    EXPECT_FALSE(sync.skewMicros());
}

TEST(AVSyncControllerTest, ScriptedStreamShowsPictureWithItsSound) {
    // Sound is heard about 85 ms after capture (jitter buffer and output), frames reach the screen
    // about 25 ms after capture; both wobble by a few milliseconds.
    AVSyncController sync;
    int aligned = 0;
    std::int64_t heard = 0;
    for (int tick = 0; tick < 600; ++tick) {  // 10 s of 60 frames per second
        const auto now = at(std::chrono::milliseconds(tick * 50 / 3));
        if (tick % 2 == 0) {
            heard = 85'000 + (tick * 7919) % 6'000 - 3'000;
            sync.soundPlayed(heard, now);
        }
        const std::int64_t frameAge = 25'000 + (tick * 104'729) % 4'000 - 2'000;
        const auto hold = sync.hold(frameAge, now);
        EXPECT_LE(hold, 120ms);
        if (tick >= 10) {
            ASSERT_EQ(sync.state(), State::aligned) << tick;
            // Shown after the hold, the frame is as old as the sound being heard, within the wobble.
            EXPECT_NEAR(static_cast<double>(frameAge + hold.count()), static_cast<double>(heard), 4'000.0) << tick;
            ++aligned;
        }
    }
    EXPECT_EQ(aligned, 590);
}

}  // namespace
}  // namespace velmor::video::sound
