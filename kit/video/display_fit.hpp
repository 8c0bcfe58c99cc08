#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "kit/protocol/control_messages.hpp"
#include "kit/protocol/display_messages.hpp"
#include "kit/support/whole_micros.hpp"

namespace velmor::video {

// The virtual display made for a device: a display of this size in points and rate, at `backingScale` pixels
// per point (two unless the desktop draws at one pixel per point, see DisplayFit::plan).
struct VirtualDisplaySpec {
    static constexpr int standardBackingScale = 2;

    int widthPoints = 0;
    int heightPoints = 0;
    int framesPerSecond = 0;
    int backingScale = standardBackingScale;

    int widthPixels() const { return widthPoints * backingScale; }
    int heightPixels() const { return heightPoints * backingScale; }

    bool operator==(const VirtualDisplaySpec&) const = default;
};

struct DisplayPlan {
    VirtualDisplaySpec display;
    int videoWidth = 0;      // even, at least 64
    int videoHeight = 0;     // even, at least 64
    // The display's backing scale, reported to the device; the device's client space is the video's size
    // divided by it.
    std::uint8_t scale = 1;
    protocol::DisplayTextSize textSize = protocol::DisplayTextSize::standard;

    bool operator==(const DisplayPlan&) const = default;
};

// Sizes the virtual display and the encoded video for a device's display request.
struct DisplayFit {
    static constexpr int minimumShortSide = 540;
    static constexpr int minimumLongSide = 960;
    static constexpr int maximumPoints = 4096;
    static constexpr double maximumDisplayPoints = 6'000'000;
    static constexpr double maximumVideoPixels = 12'000'000;
    static constexpr int maximumFramesPerSecond = 60;

    // `backingScale` is the desktop's own pixels per point (1 or 2): text then has on the device the size it has
    // on this computer's screen.
    static DisplayPlan plan(const protocol::ConfigureDisplay& request, protocol::DisplayTextSize textSize,
                            int frameRateLimit, int backingScale = VirtualDisplaySpec::standardBackingScale);
    // Desktop points per device point for a text size.
    static double pointsFactor(protocol::DisplayTextSize textSize);
};

// Spaces out display changes: the first applies at once, later ones wait for the debounce and at
// least the spacing since the last applied change. Instants and the delay are monotonic microseconds.
class DisplayChangeGate {
  public:
    DisplayChangeGate(std::chrono::microseconds debounce, std::chrono::microseconds spacing)
        : debounceMicros_(support::wholeMicros(debounce)), spacingMicros_(support::wholeMicros(spacing)) {}

    std::uint64_t delayMicros(std::uint64_t nowMicros) const;
    void applied(std::uint64_t nowMicros) { lastAppliedMicros_ = nowMicros; }

    bool operator==(const DisplayChangeGate&) const = default;

  private:
    std::uint64_t debounceMicros_;
    std::uint64_t spacingMicros_;
    std::optional<std::uint64_t> lastAppliedMicros_;
};

}  // namespace velmor::video
