#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "kit/support/clocks.hpp"

namespace velmor::video::sound {

// Turns flickering "output running" readings into a steady playing state: on after 2 s of running,
// off after 5 s of not running. A plain value.
class MacPlayingDebounce {
  public:
    using Instant = support::UptimeClock::time_point;
    using Duration = support::UptimeClock::duration;

    Duration onAfter = std::chrono::seconds(2);
    Duration offAfter = std::chrono::seconds(5);

    // The new debounced state when it changes.
    std::optional<bool> heard(bool running, Instant now);
    std::optional<bool> check(Instant now);

    bool isPlaying() const { return isPlaying_; }
    std::optional<Instant> nextCheck() const;

  private:
    bool isPlaying_ = false;
    bool isHeard_ = false;
    std::optional<Instant> heardSince_;
};

// Where running readings come from.
class MacPlayingSource {
  public:
    virtual ~MacPlayingSource() = default;
    virtual bool isRunning() = 0;
    // Installs a change handler (called from any thread); returns the function that stops watching.
    virtual std::function<void()> watch(std::function<void()> handler) = 0;
};

// What an output-device listener listens to: one device's running state, or the default output.
struct MacOutputEvent {
    enum class Kind : std::uint8_t { running, defaultOutput };
    Kind kind = Kind::defaultOutput;
    std::uint32_t device = 0;

    static MacOutputEvent running(std::uint32_t device) { return {Kind::running, device}; }
    static MacOutputEvent defaultOutput() { return {Kind::defaultOutput, 0}; }
    bool operator==(const MacOutputEvent&) const = default;
};

struct MacOutputListener {
    std::function<void()> remove;
};

// The platform's output devices, as far as the playing watch needs them.
class MacOutputDevices {
  public:
    virtual ~MacOutputDevices() = default;
    virtual std::optional<std::uint32_t> defaultOutput() = 0;
    virtual bool isRunning(std::uint32_t device) = 0;
    // Nothing when the listener cannot be installed.
    virtual std::optional<MacOutputListener> listen(MacOutputEvent event, std::function<void()> handler) = 0;
};

// A playing source over output devices: follows the default output, listening to whether it runs
// and moving that listener when the default changes. One watcher at a time. Thread-safe; it never
// calls the devices or the handler while holding its lock.
class OutputDevicesPlayingSource : public MacPlayingSource {
  public:
    explicit OutputDevicesPlayingSource(MacOutputDevices& devices) : devices_(devices) {}

    bool isRunning() override;
    std::function<void()> watch(std::function<void()> handler) override;

  private:
    bool follow(const std::function<void()>& handler);
    void unwatch();

    MacOutputDevices& devices_;
    std::mutex mutex_;
    std::uint64_t watchGeneration_ = 0;
    bool isWatching_ = false;
    std::uint64_t moveGeneration_ = 0;
    std::optional<std::uint32_t> device_;
    std::optional<MacOutputListener> running_;
    std::optional<MacOutputListener> defaultOutput_;
};

}  // namespace velmor::video::sound
