/*
 * Turns untrusted or awkward numbers into values that can be used directly, without state and
 * without failing. The clamping functions test for NaN and range before any cast, because
 * converting an out-of-range double to an integer is undefined. Scrolling is a chain: the
 * remainder returned by one step is meant to be passed into the next. clientSpace yields positive
 * sizes, which is what displayCoordinate needs as its divisor.
 */
#include "kit/protocol/input_numbers.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmor::protocol {

std::int32_t InputNumbers::int32Clamping(double value) noexcept {
    // NaN must be caught first: it fails both comparisons below and would reach the cast.
    if (std::isnan(value)) return 0;
    if (value >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (value <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

std::int64_t InputNumbers::intClamping(double value, std::int64_t lower, std::int64_t upper) noexcept {
    // Crossed bounds collapse onto the lower one, so 5 ... 2 gives 5; std::clamp requires ordered
    // bounds.
    if (upper < lower) upper = lower;
    if (std::isnan(value)) return lower;
    if (value >= static_cast<double>(upper)) return upper;
    if (value <= static_cast<double>(lower)) return lower;
    // Strictly inside a 64-bit range here, so the conversion is defined.
    auto rounded = static_cast<std::int64_t>(std::round(value));
    return std::clamp(rounded, lower, upper);
}

// Adds the carried fraction to the new delta and splits off the whole part. With remainder 0.6 and
// delta 0.7 the total is about 1.3, giving 1 step and about 0.3 to carry. Truncating toward zero
// keeps the remainder below 1 in size and with the sign of the total, so slow scrolling in either
// direction adds up.
InputNumbers::ScrollStep InputNumbers::scrollStep(double remainder, float delta) noexcept {
    double d = std::isnan(delta) ? 0.0 : std::clamp(static_cast<double>(delta), -10000.0, 10000.0);
    // A remainder that no earlier step could have produced is dropped. The total thus stays within
    // 10001 either way, far inside the 32-bit range.
    double carried = (std::isfinite(remainder) && std::fabs(remainder) < 1.0) ? remainder : 0.0;
    double total = carried + d;
    double truncated = std::trunc(total);
    return ScrollStep{int32Clamping(truncated), total - truncated};
}

std::uint64_t InputNumbers::elapsed(std::uint64_t from, std::uint64_t to) noexcept {
    // The test comes first because unsigned subtraction would wrap: from 8 to 5 would be close to
    // 2^64.
    return to < from ? 0 : to - from;
}

std::uint64_t InputNumbers::microseconds(std::chrono::nanoseconds duration) noexcept {
    auto count = duration.count();
    if (count < 0) return 0;
    return static_cast<std::uint64_t>(count) / 1000;
}

// Scale 0 counts as 1 and each dimension is raised to at least 1, so the result is never zero or
// negative. 2880 x 1800 at scale 2 gives 1440 x 900.
InputNumbers::Size InputNumbers::clientSpace(std::int64_t widthPixels, std::int64_t heightPixels,
                                             std::uint8_t scale) noexcept {
    double s = scale == 0 ? 1.0 : static_cast<double>(scale);
    double w = static_cast<double>(std::max<std::int64_t>(widthPixels, 1));
    double h = static_cast<double>(std::max<std::int64_t>(heightPixels, 1));
    return Size{w / s, h / s};
}

double InputNumbers::displayCoordinate(float value, double space, double origin, double extent) noexcept {
    // An extent of at least 1 keeps the upper limit from falling below the origin.
    if (std::isfinite(space) && space > 0 && std::isfinite(extent) && extent >= 1 && std::isfinite(origin) &&
        std::isfinite(value)) {
        double p = origin + extent * (static_cast<double>(value) / space);
        // The last position is one short of the far edge. With space 1440, origin 100 and extent
        // 1920, value 720 maps to 1060, while 1440 maps to 2020 and is held at 2019.
        double upper = origin + extent - 1;
        if (p > upper) return upper;
        if (p < origin) return origin;
        return p;
    }
    return std::isfinite(origin) ? origin : 0.0;
}

}  // namespace velmor::protocol
