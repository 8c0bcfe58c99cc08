/*
 * Derives a virtual display size in points and an encoded video size in pixels from a device's
 * request, and times how soon a display change may apply. The plan first settles the display, then
 * fits the video to that display and the device's pixels, so limits on the display carry through
 * to the video. The change gate is separate and depends on its caller reporting each applied
 * change.
 */
#include "kit/video/display_fit.hpp"

#include <algorithm>
#include <cmath>

namespace velmor::video {

namespace {

struct Size {
    int width;
    int height;
    bool operator==(const Size&) const = default;
};

// Scales both sides together through each limit, minimums first and maximums after, so the
// maximums win. A device of 844x390 at factor 1 grows by 540/390 to 1168x540.
Size displaySize(double w, double h, protocol::DisplayTextSize textSize) {
    const double f = DisplayFit::pointsFactor(textSize);
    double W = w * f;
    double H = h * f;

    const double shortSide = H < W ? H : W;
    const double up =
        std::max(DisplayFit::minimumShortSide / shortSide, DisplayFit::minimumLongSide / std::max(W, H));
    if (up > 1) {
        W *= up;
        H *= up;
    }
    const double down = DisplayFit::maximumPoints / std::max(W, H);
    if (down < 1) {
        W *= down;
        H *= down;
    }
    // The square root spreads the area excess over both sides: 4096x4096 shrinks to 2449x2449.
    const double s = std::sqrt(DisplayFit::maximumDisplayPoints / (W * H));
    if (s < 1) {
        W *= s;
        H *= s;
    }
    // The small addend keeps a side that rounding left just under a whole number, such as
    // 539.9999999, from losing a point.
    const double width = std::floor(W + 0.0001);
    const double height = std::floor(H + 0.0001);

    // Scaling down can push the short side of a very long shape under its minimum again. This
    // raises it at the cost of the aspect ratio: 10000x100 at factor 1 ends as 4096x540.
    auto clampSide = [](double value, int minimum) {
        if (value >= DisplayFit::maximumPoints) {
            return DisplayFit::maximumPoints;
        }
        if (value < minimum) {
            return minimum;
        }
        return static_cast<int>(value);
    };
    const bool landscape = W >= H;
    const int minWidth = landscape ? DisplayFit::minimumLongSide : DisplayFit::minimumShortSide;
    const int minHeight = landscape ? DisplayFit::minimumShortSide : DisplayFit::minimumLongSide;
    return {clampSide(width, minWidth), clampSide(height, minHeight)};
}

Size videoSize(Size display, int backingScale, double regionWidthPixels, double regionHeightPixels) {
    const double Dw = static_cast<double>(backingScale) * display.width;
    const double Dh = static_cast<double>(backingScale) * display.height;
    double fit = std::min({1.0, regionWidthPixels / Dw, regionHeightPixels / Dh});
    // A near fit keeps the display's pixels unscaled, so the video may exceed the region by about
    // two percent.
    if (fit >= 0.98) {
        fit = 1;
    }
    // Falls below 1 only past the pixel limit: 6,000,000 points at backing scale 2 are 24,000,000
    // pixels, giving about 0.71.
    const double cap = std::sqrt(DisplayFit::maximumVideoPixels / (Dw * Dh));
    const double k = std::min(fit, cap);
    auto side = [](double value) {
        const auto pixels = static_cast<int>(std::floor(value));
        return pixels < 64 ? 64 : pixels - pixels % 2;
    };
    return {side(Dw * k), side(Dh * k)};
}

}  // namespace

double DisplayFit::pointsFactor(protocol::DisplayTextSize textSize) {
    switch (textSize) {
        case protocol::DisplayTextSize::moreSpace:
            return 2.0;
        case protocol::DisplayTextSize::standard:
            return 1.5;
        case protocol::DisplayTextSize::larger:
            return 1.25;
        case protocol::DisplayTextSize::largest:
            return 1.0;
    }
    return 1.5;
}

DisplayPlan DisplayFit::plan(const protocol::ConfigureDisplay& request, protocol::DisplayTextSize textSize,
                             int frameRateLimit, int backingScale) {
    backingScale = std::clamp(backingScale, 1, VirtualDisplaySpec::standardBackingScale);
    // At least 1, since displaySize divides by the sides.
    const double width = std::max<double>(request.widthPoints, 1);
    const double height = std::max<double>(request.heightPoints, 1);
    const double deviceScale = request.scale == 0 ? 1.0 : static_cast<double>(request.scale);

    const Size display = displaySize(width, height, textSize);
    const Size video = videoSize(display, backingScale, width * deviceScale, height * deviceScale);

    // The device is told the display's own pixels per point, not the video's pixels per device point: that
    // ratio sits near 1.5 for phones at the standard text size, and rounding it made nearly equal phones
    // flip between 1 and 2.
    const auto scale = static_cast<std::uint8_t>(backingScale);

    const int fps =
        std::clamp(std::min(frameRateLimit, static_cast<int>(request.maxFPS)), 1, maximumFramesPerSecond);

    // When the minimum size swallows the difference, "largest" is reported as "larger". A 400x300
    // device gets 960x720 either way.
    auto reported = textSize;
    if (textSize == protocol::DisplayTextSize::largest &&
        displaySize(width, height, protocol::DisplayTextSize::larger) == display) {
        reported = protocol::DisplayTextSize::larger;
    }
    return DisplayPlan{{display.width, display.height, fps, backingScale}, video.width, video.height, scale, reported};
}

// With a debounce of 100 and a spacing of 1000, a change 300 after the last one waits 700, and one
// 1000 after it waits 100. Until applied() is called the answer stays 0.
std::uint64_t DisplayChangeGate::delayMicros(std::uint64_t nowMicros) const {
    if (!lastAppliedMicros_) {
        return 0;
    }
    // A time before the last change counts as no time elapsed, where the unsigned subtraction
    // would wrap to a huge value.
    const std::uint64_t elapsed = nowMicros > *lastAppliedMicros_ ? nowMicros - *lastAppliedMicros_ : 0;
    if (elapsed >= spacingMicros_) {
        return debounceMicros_;
    }
    return std::max(debounceMicros_, spacingMicros_ - elapsed);
}

}  // namespace velmor::video
