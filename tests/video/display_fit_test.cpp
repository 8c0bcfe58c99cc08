#include "kit/video/display_fit.hpp"

#include <gtest/gtest.h>

namespace velmor::video {
namespace {

using namespace std::chrono_literals;
using protocol::ConfigureDisplay;
using protocol::DisplayTextSize;

struct PlanCase {
    const char* name;
    ConfigureDisplay request;
    DisplayTextSize textSize;
    int frameRateLimit;
    DisplayPlan expected;
};

TEST(DisplayFitTest, PlansMatchTheWorkedExamples) {
    const PlanCase cases[] = {
        {"phone at standard", {393, 852, 3, 60, {}}, DisplayTextSize::standard, 60,
         {{589, 1278, 60}, 1178, 2556, 2, DisplayTextSize::standard}},
        {"tablet with more space", {1024, 768, 2, 60, {}}, DisplayTextSize::moreSpace, 60,
         {{2048, 1536, 60}, 2048, 1536, 2, DisplayTextSize::moreSpace}},
        {"empty request", {0, 0, 0, 0, {}}, DisplayTextSize::standard, 60,
         {{960, 960, 1}, 64, 64, 2, DisplayTextSize::standard}},
        {"largest reported as larger when equal", {393, 852, 3, 60, {}}, DisplayTextSize::largest, 60,
         {{540, 1170, 60}, 1080, 2340, 2, DisplayTextSize::larger}},
        {"larger keeps its name", {393, 852, 3, 60, {}}, DisplayTextSize::larger, 60,
         {{540, 1170, 60}, 1080, 2340, 2, DisplayTextSize::larger}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DisplayFit::plan(c.request, c.textSize, c.frameRateLimit), c.expected);
    }
}

TEST(DisplayFitTest, ADesktopAtOnePixelPerPointGetsADisplayAndVideoOfOnePixelPerPoint) {
    struct Case {
        int backingScale;
        DisplayPlan expected;
    };
    // The phone at standard: 589 × 1278 points either way; pixels and video follow the desktop's scale.
    const Case cases[] = {
        {1, {{589, 1278, 60, 1}, 588, 1278, 1, DisplayTextSize::standard}},
        {2, {{589, 1278, 60, 2}, 1178, 2556, 2, DisplayTextSize::standard}},
        {0, {{589, 1278, 60, 1}, 588, 1278, 1, DisplayTextSize::standard}},
        {4, {{589, 1278, 60, 2}, 1178, 2556, 2, DisplayTextSize::standard}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.backingScale);
        const auto plan = DisplayFit::plan({393, 852, 3, 60, {}}, DisplayTextSize::standard, 60, c.backingScale);
        EXPECT_EQ(plan, c.expected);
        EXPECT_EQ(plan.display.widthPixels(), 589 * plan.display.backingScale);
    }
    EXPECT_NE((VirtualDisplaySpec{589, 1278, 60, 1}), (VirtualDisplaySpec{589, 1278, 60, 2}));
}

TEST(DisplayFitTest, TheScaleToldIsTheDisplaysBackingScaleForEveryPhoneSize) {
    // Phones a few points apart once got 1 or 2 on a desktop at one pixel per point (588 px for 393 points
    // against 600 px for 400), as the video's pixels per device point sat on 1.5.
    for (const int backingScale : {1, 2}) {
        for (const std::uint16_t width : {375, 390, 393, 396, 400, 402, 414, 430, 440}) {
            for (const std::uint8_t deviceScale : {2, 3}) {
                SCOPED_TRACE(testing::Message()
                             << width << " points @" << int(deviceScale) << ", backing " << backingScale);
                const auto plan = DisplayFit::plan({width, 852, deviceScale, 60, {}},
                                                   DisplayTextSize::standard, 60, backingScale);
                EXPECT_EQ(plan.scale, backingScale);
                // Whenever the video is not shrunk to the device, the device's client space is the display's
                // size in points.
                if (plan.videoWidth + 1 >= plan.display.widthPixels()) {
                    EXPECT_NEAR(double(plan.videoWidth) / plan.scale, plan.display.widthPoints, 1.0);
                }
            }
        }
    }
}

TEST(DisplayFitTest, LargestStaysWhenItGivesADifferentDisplay) {
    // A big tablet: at 1.0 and 1.25 points per point the displays differ, so the choice stands.
    const auto plan = DisplayFit::plan({1366, 1024, 2, 60, {}}, DisplayTextSize::largest, 60);
    EXPECT_EQ(plan.textSize, DisplayTextSize::largest);
    EXPECT_EQ(plan.display, (VirtualDisplaySpec{1366, 1024, 60}));
}

TEST(DisplayFitTest, FrameRateIsTheLowerLimitKeptWithinOneToSixty) {
    struct Case {
        int limit;
        std::uint16_t maxFPS;
        int expected;
    };
    const Case cases[] = {{0, 60, 1}, {60, 0, 1}, {120, 120, 60}, {30, 120, 30}, {120, 24, 24}, {-5, 60, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.limit << " / " << c.maxFPS);
        EXPECT_EQ(DisplayFit::plan({393, 852, 3, c.maxFPS, {}}, DisplayTextSize::standard, c.limit)
                      .display.framesPerSecond,
                  c.expected);
    }
}

TEST(DisplayFitTest, HugeRequestsStayWithinTheCaps) {
    const auto plan = DisplayFit::plan({65535, 65535, 255, 65535, {}}, DisplayTextSize::moreSpace, 1000);
    EXPECT_LE(plan.display.widthPoints, DisplayFit::maximumPoints);
    EXPECT_LE(plan.display.heightPoints, DisplayFit::maximumPoints);
    EXPECT_LE(static_cast<double>(plan.display.widthPoints) * plan.display.heightPoints,
              DisplayFit::maximumDisplayPoints);
    EXPECT_LE(static_cast<double>(plan.videoWidth) * plan.videoHeight, DisplayFit::maximumVideoPixels);
    EXPECT_EQ(plan.videoWidth % 2, 0);
    EXPECT_EQ(plan.videoHeight % 2, 0);
    EXPECT_GE(plan.scale, 1);
    EXPECT_EQ(plan.display.framesPerSecond, 60);
    // A very wide strip keeps its minimum short side.
    const auto strip = DisplayFit::plan({4000, 1, 1, 60, {}}, DisplayTextSize::largest, 60);
    EXPECT_EQ(strip.display.widthPoints, 4096);
    EXPECT_EQ(strip.display.heightPoints, 540);
}

TEST(DisplayFitTest, PointsFactors) {
    EXPECT_EQ(DisplayFit::pointsFactor(DisplayTextSize::moreSpace), 2.0);
    EXPECT_EQ(DisplayFit::pointsFactor(DisplayTextSize::standard), 1.5);
    EXPECT_EQ(DisplayFit::pointsFactor(DisplayTextSize::larger), 1.25);
    EXPECT_EQ(DisplayFit::pointsFactor(DisplayTextSize::largest), 1.0);
    EXPECT_EQ((VirtualDisplaySpec{589, 1278, 60}.widthPixels()), 1178);
    EXPECT_EQ((VirtualDisplaySpec{589, 1278, 60}.heightPixels()), 2556);
}

TEST(DisplayChangeGateTest, SpacesChanges) {
    struct Step {
        std::uint64_t now;
        bool apply;
        std::uint64_t expectedDelay;
    };
    DisplayChangeGate gate(300ms, 1s);
    const Step steps[] = {
        {5'000'000, true, 0},            // the first change goes at once
        {5'200'000, false, 800'000},     // 200 ms after: the rest of the spacing
        {5'900'000, false, 300'000},     // 900 ms after: the debounce is longer than what is left
        {6'500'000, false, 300'000},     // 1.5 s after: the debounce
        {4'000'000, false, 1'000'000},   // a clock that went backwards counts as no time elapsed
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.now);
        EXPECT_EQ(gate.delayMicros(step.now), step.expectedDelay);
        if (step.apply) {
            gate.applied(step.now);
        }
    }
}

}  // namespace
}  // namespace velmor::video
