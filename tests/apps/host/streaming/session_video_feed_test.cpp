// The streaming session's video feed: frames to every ready member, keyframes, the shared bitrate.
#include "apps/host/streaming/session_video_feed.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "tests/apps/host/streaming/session_rig.hpp"

namespace velmor::hoststreaming::testing {
namespace {

TEST(SessionVideoFeed, OneAskingDeviceGetsAtMostTwoKeyframesASecond) {
    SessionRig rig;
    auto [a, ma] = rig.member();
    a->videoReady = true;
    // Never cleared, so every frame's answer asks for a keyframe and only the feed's limit holds
    // them back.
    a->wantsKeyframe = true;  // its receiver keeps asking
    rig.asks(ma, tinyMacDisplay());  // small pictures keep the test quick
    rig.spawn(rig.session->video().forwardFrames());
    const auto start = rig.clock.now();
    while (rig.clock.now() - start < 2'000'000) {
        rig.nextPicture(16'667);
    }
    auto keyframes = std::count_if(a->frames.begin(), a->frames.end(), [](const auto& f) { return f.isKeyframe; });
    // Two seconds at 16,667 microseconds a picture are about 120 pictures; the lower bound leaves
    // room for a few that are dropped.
    EXPECT_GE(a->frames.size(), 100u);
    // One keyframe opens the stream and one each half second may follow: at most 1 + 4 = 5.
    EXPECT_LE(keyframes, 5);
    EXPECT_GE(keyframes, 4);
}

TEST(SessionVideoFeed, SharedBitrateSurvivesTheListEmptyingWhileItWaits) {
    SessionRig rig;
    auto [a, ma] = rig.member();
    a->bitrate = 3'000'000;
    // The weak pointer keeps the callback, which the connection stores, from prolonging the
    // member's life.
    a->onVideoReady = [&, m = std::weak_ptr<SessionMember>(ma)] {
        if (auto member = m.lock()) rig.session->memberLeft(member);
    };
    // The rate had been asked of a member no longer in the list, and its answer still counts.
    EXPECT_EQ(rig.run(rig.session->video().sharedBitrate()), 3'000'000);
    EXPECT_EQ(rig.session->unreleased()->value(), 0) << "the only member left while the rate was asked";
}

TEST(SessionVideoFeed, TheSharedRateFollowsTheSlowestReadyMember) {
    SessionRig rig;
    // Keeps the wait for the owner's device under way; otherwise it would pass at once and the
    // place would no longer be held.
    rig.holdsLongSleeps = true;
    // Joined first, so it owns the session; its video is not ready, so it has no say in the rate
    // while others are ready.
    auto owner = join(rig, sharing, deviceNumber(1));
    auto [a, ma] = rig.member();
    auto [b, mb] = rig.member();
    a->videoReady = b->videoReady = true;
    a->bitrate = 6'000'000;
    b->bitrate = 3'000'000;
    EXPECT_EQ(rig.run(rig.session->video().sharedBitrate()), 3'000'000);
    b->videoReady = false;  // the slower one's video drops
    EXPECT_EQ(rig.run(rig.session->video().sharedBitrate()), 6'000'000);
    a->videoReady = false;
    // Marks the leaving connection as one being replaced, which is what makes the session hold the
    // place.
    owner.connection->replaced = true;
    rig.run(rig.session->leave(owner.connection));  // its place is held while its device reconnects
    EXPECT_EQ(rig.run(rig.session->video().sharedBitrate()), 0) << "no one ready while the owner's place is held";
}

TEST(SessionVideoFeed, AMemberWhoseVideoBecomesReadyMidRunWaitsForAKeyframe) {
    SessionRig rig;
    auto [a, ma] = rig.member();
    auto [b, mb] = rig.member();
    a->videoReady = true;
    rig.asks(ma, tinyMacDisplay());
    rig.spawn(rig.session->video().forwardFrames());
    auto picture = [&] { rig.nextPicture(300'000); };  // pictures further apart than the keyframe limit
    for (int i = 0; i < 3; ++i) picture();
    ASSERT_EQ(a->frames.size(), 3u);
    b->videoReady = true;
    picture();  // a delta: B gets nothing, and a keyframe is asked for
    EXPECT_TRUE(b->frames.empty());
    // This picture answers the keyframe need raised by the one before, so B's first frame can be
    // decoded without earlier ones.
    picture();
    ASSERT_FALSE(b->frames.empty());
    EXPECT_TRUE(b->frames.front().isKeyframe);
    EXPECT_EQ(a->frames.size(), 5u) << "A keeps receiving every frame";
}

TEST(SessionVideoFeed, EachFrameIsOneCallPerMemberWhoseAnswerShapesTheNextFrame) {
    SessionRig rig;
    auto [a, ma] = rig.member();
    auto [b, mb] = rig.member();
    a->videoReady = b->videoReady = true;
    a->bitrate = 6'000'000;
    b->bitrate = 3'000'000;
    rig.asks(ma, tinyMacDisplay());
    rig.spawn(rig.session->video().forwardFrames());
    const auto encoderRate = [&] { return rig.engine.log->encoders.back()->bitrate(); };
    const auto lastForced = [&] { return rig.engine.log->forced.back(); };
    // Configuring may ask the connections questions of its own, so only those after this point
    // count against the frames.
    const int askedWhileConfiguring = a->questions + b->questions;

    rig.nextPicture(300'000);
    EXPECT_EQ(encoderRate(), 3'000'000) << "the slower member's rate";
    b->bitrate = 2'000'000;  // its sender lowers its rate
    // This frame's offer brings back B's new rate, and the encoder has it by the time the picture
    // is done.
    rig.nextPicture(300'000);
    EXPECT_EQ(encoderRate(), 2'000'000) << "the lowered rate, told with the frame before";
    a->wantsKeyframe = true;  // its sender lost a frame
    rig.nextPicture(300'000);
    // The frame was already encoded when A's answer to it told of the loss, so it could not be
    // forced.
    EXPECT_FALSE(lastForced());
    // Cleared before the next picture, so a forced frame there can only come from the remembered
    // answer.
    a->wantsKeyframe = false;
    rig.nextPicture(300'000);
    EXPECT_TRUE(lastForced()) << "the keyframe need told with the frame before";
    EXPECT_EQ(a->offers, 4);
    EXPECT_EQ(b->offers, 4);
    EXPECT_EQ(a->questions + b->questions, askedWhileConfiguring) << "nothing asked besides the frames";
}

}  // namespace
}  // namespace velmor::hoststreaming::testing
