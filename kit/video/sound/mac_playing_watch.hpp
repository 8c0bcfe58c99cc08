#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/strand.hpp>

#include "kit/support/event_stream.hpp"
#include "kit/support/one_shot.hpp"
#include "kit/video/sound/mac_playing_debounce.hpp"

namespace velmor::video::sound {

// Whether the desktop is playing sound: follows a playing source through the debounce and reports
// each change of the steady state on `changes` (the newest 8 kept). Runs on its own strand. Its wait for the
// next check ends at once when a newer one replaces it or the watch stops; stop() returns once it has ended.
class MacPlayingWatch : public std::enable_shared_from_this<MacPlayingWatch> {
  public:
    using Instant = MacPlayingDebounce::Instant;
    using Duration = MacPlayingDebounce::Duration;
    using Now = std::function<Instant()>;
    // Sleeps for the duration, ending early (throwing) when cancelled; tests inject one, a timer on the
    // uptime clock serves by default.
    using Wait = std::function<asio::awaitable<void>(Duration)>;

    // `now` defaults to the uptime clock, `wait` to a timer on that clock.
    static std::shared_ptr<MacPlayingWatch> make(asio::any_io_executor executor,
                                                 std::shared_ptr<MacPlayingSource> source,
                                                 MacPlayingDebounce debounce = {}, Now now = {},
                                                 Wait wait = {});

    asio::awaitable<bool> isPlaying();
    asio::awaitable<void> start();
    asio::awaitable<void> stop();
    asio::awaitable<void> sourceChanged();

    support::EventStream<bool> changes() const { return changes_; }

    MacPlayingWatch(asio::any_io_executor executor, std::shared_ptr<MacPlayingSource> source,
                    MacPlayingDebounce debounce, Now now, Wait wait);
    ~MacPlayingWatch();

  private:
    void changedOnStrand();
    void schedule();
    void cancelTimer();
    void timerFired(std::uint64_t generation);
    void waitEnded();

    asio::strand<asio::any_io_executor> strand_;
    support::EventStream<bool> changes_;
    std::shared_ptr<MacPlayingSource> source_;
    Now now_;
    Wait wait_;
    MacPlayingDebounce debounce_;
    std::uint64_t timerGeneration_ = 0;
    // The running wait's cancellation, how many waits have not ended yet, and the stops waiting for them.
    std::shared_ptr<asio::cancellation_signal> waitCancel_;
    int waitsRunning_ = 0;
    std::vector<std::shared_ptr<support::OneShot<bool>>> waitsEnded_;
    std::function<void()> unwatch_;
    bool isStopped_ = false;
};

}  // namespace velmor::video::sound
