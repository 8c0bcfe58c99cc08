#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "kit/support/clocks.hpp"

namespace velmor::video::sound {

// Decides how long to hold each decoded video frame so that picture and sound line up, and gives up
// holding while the gap is too large. Ages are microseconds from capture; instants come from the
// device's monotonic clock. A plain value; its owner serialises calls.
class AVSyncController {
  public:
    using Instant = support::UptimeClock::time_point;
    enum class State : std::uint8_t { idle, aligned, gaveUp };

    std::chrono::microseconds maximumHold = std::chrono::milliseconds(120);
    std::chrono::microseconds resumeMargin = std::chrono::milliseconds(20);
    std::chrono::microseconds soundTimeout{400'000};
    double smoothing = 0.1;

    void soundPlayed(std::int64_t ageMicros, Instant now);
    void soundStopped();
    std::chrono::microseconds hold(std::int64_t frameAgeMicros, Instant now);

    State state() const { return state_; }
    std::optional<double> skewMicros() const;
    std::optional<double> soundAgeMicros() const { return soundAgeMicros_; }
    std::optional<double> frameAgeMicros() const { return frameAgeMicros_; }

  private:
    double averaged(std::optional<double> average, double sample) const;
    std::chrono::microseconds holdFor(std::int64_t frameAgeMicros);

    State state_ = State::idle;
    std::optional<double> soundAgeMicros_;
    std::optional<double> frameAgeMicros_;
    std::optional<Instant> soundSeenAt_;
};

}  // namespace velmor::video::sound
