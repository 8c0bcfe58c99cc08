/*
 * Checks how raw doubles and floats from input become bounded integers, scroll steps, times and
 * coordinates, one test per conversion. Each call is static and takes what it needs as arguments,
 * the carried scroll remainder included. NaN, infinities and out-of-range values must each give a
 * defined result, because casting them straight to an integer is undefined behaviour in C++.
 */
#include "kit/protocol/input_numbers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velmor::protocol {
namespace {

constexpr double nanDouble = std::numeric_limits<double>::quiet_NaN();
constexpr double infDouble = std::numeric_limits<double>::infinity();

// Fractions are cut toward zero, unlike intClamping below, and large values stop at the int32
// limits. The lowest limit is written as a subtraction because 2147483648 does not fit an int.
TEST(InputNumbers, Int32Clamping) {
    struct Case {
        double in;
        std::int32_t out;
    } cases[] = {{nanDouble, 0},         {2.9, 2}, {-2.9, -2}, {3e9, 2147483647}, {-3e9, -2147483647 - 1},
                 {infDouble, 2147483647}};
    for (auto c : cases) EXPECT_EQ(InputNumbers::int32Clamping(c.in), c.out) << c.in;
}

// NaN gives the lower bound (3 for the range 3 to 9), since a fixed 0 could fall outside the
// range.
TEST(InputNumbers, IntClampingRoundsHalfAwayFromZero) {
    struct Case {
        double in;
        std::int64_t lower, upper, out;
    } cases[] = {
        {2.5, 0, 10, 3},    {-0.5, -10, 10, -1}, {-2.5, -10, 10, -3}, {nanDouble, 3, 9, 3},
        {1e300, 0, 10, 10}, {-infDouble, 0, 10, 0},    {9.6, 0, 10, 10},    {4.4, 0, 10, 4},
    };
    for (auto c : cases) EXPECT_EQ(InputNumbers::intClamping(c.in, c.lower, c.upper), c.out) << c.in;
}

// 0.75 + 0.5 = 1.25 gives one step and carries 0.25. Steps stop at 10000 either way and the excess
// is not carried. A NaN remainder counts as 0, and a NaN delta leaves the remainder as it was.
TEST(InputNumbers, ScrollStepCarriesTheFraction) {
    struct Case {
        double remainder;
        float delta;
        InputNumbers::ScrollStep out;
    } cases[] = {
        {0.75, 0.5F, {1, 0.25}},       {5.0, 0.5F, {0, 0.5}},  // a carried value not below 1 is dropped
        {0.0, 20000.0F, {10000, 0.0}}, {0.0, -20000.0F, {-10000, 0.0}},
        {nanDouble, 1.25F, {1, 0.25}},       {0.5, std::numeric_limits<float>::quiet_NaN(), {0, 0.5}},
        {-0.75, -0.5F, {-1, -0.25}},
    };
    for (auto c : cases) EXPECT_EQ(InputNumbers::scrollStep(c.remainder, c.delta), c.out) << c.remainder;
}

TEST(InputNumbers, ElapsedAndMicroseconds) {
    EXPECT_EQ(InputNumbers::elapsed(10, 25), 15u);
    // An end before the start gives 0, where plain unsigned subtraction would wrap to a huge
    // value.
    EXPECT_EQ(InputNumbers::elapsed(25, 10), 0u);
    using namespace std::chrono_literals;
    EXPECT_EQ(InputNumbers::microseconds(-1ns), 0u);
    EXPECT_EQ(InputNumbers::microseconds(1500ms), 1'500'000u);
    EXPECT_EQ(InputNumbers::microseconds(1999ns), 1u);
}

TEST(InputNumbers, ClientSpace) {
    EXPECT_EQ(InputNumbers::clientSpace(0, 0, 0), (InputNumbers::Size{1.0, 1.0}));
    EXPECT_EQ(InputNumbers::clientSpace(2732, 2048, 2), (InputNumbers::Size{1366.0, 1024.0}));
    EXPECT_EQ(InputNumbers::clientSpace(-5, 100, 1), (InputNumbers::Size{1.0, 100.0}));
}

// The result is origin + value / space * extent, held between origin and origin + extent - 1: 10 +
// 1920 = 1930 becomes 1929. An infinite value gives the origin, not the last pixel.
TEST(InputNumbers, DisplayCoordinate) {
    struct Case {
        float value;
        double space, origin, extent, out;
    } cases[] = {
        {50.0F, 100.0, 0.0, 1920.0, 960.0},
        {100.0F, 100.0, 10.0, 1920.0, 1929.0},  // value = space lands on the last pixel
        {-5.0F, 100.0, 10.0, 1920.0, 10.0},
        {50.0F, 0.0, 10.0, 1920.0, 10.0},
        {50.0F, 100.0, nanDouble, 1920.0, 0.0},
        {50.0F, 100.0, 10.0, 0.5, 10.0},
        {std::numeric_limits<float>::infinity(), 100.0, 7.0, 100.0, 7.0},
    };
    for (auto c : cases)
        EXPECT_EQ(InputNumbers::displayCoordinate(c.value, c.space, c.origin, c.extent), c.out);
}

}  // namespace
}  // namespace velmor::protocol
