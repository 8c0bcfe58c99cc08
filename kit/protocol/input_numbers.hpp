#pragma once
#include <chrono>
#include <cstdint>

namespace velmor::protocol {

// Pure numeric conversions of the host's input injection and cursor code. None of them fails: NaN,
// infinities and out-of-range values are clamped to something usable.
struct InputNumbers {
    // One scroll event in whole steps, and the fraction carried to the next event.
    struct ScrollStep {
        std::int32_t whole = 0;
        double remainder = 0;
        bool operator==(const ScrollStep&) const = default;
    };

    // A size in points.
    struct Size {
        double width = 0;
        double height = 0;
        bool operator==(const Size&) const = default;
    };

    // Truncated toward zero, saturated to the 32-bit range; NaN gives 0.
    static std::int32_t int32Clamping(double value) noexcept;
    // Rounded half away from zero into lower ... upper; NaN gives lower.
    static std::int64_t intClamping(double value, std::int64_t lower, std::int64_t upper) noexcept;
    static ScrollStep scrollStep(double remainder, float delta) noexcept;
    // to - from, or 0 when the later reading is the smaller.
    static std::uint64_t elapsed(std::uint64_t from, std::uint64_t to) noexcept;
    // Whole microseconds, 0 for a negative duration.
    static std::uint64_t microseconds(std::chrono::nanoseconds duration) noexcept;
    static Size clientSpace(std::int64_t widthPixels, std::int64_t heightPixels, std::uint8_t scale) noexcept;
    // A coordinate given in a space of size `space` mapped onto a display's origin and extent.
    static double displayCoordinate(float value, double space, double origin, double extent) noexcept;
};

}  // namespace velmor::protocol
