#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/basic_waitable_timer.hpp>
#include <asio/strand.hpp>

#include "kit/support/event_stream.hpp"
#include "kit/video/sound/mac_playing_debounce.hpp"

namespace velmor::video::sound {

// Whether the desktop is playing sound: follows a playing source through the debounce and reports
// each change of the steady state on `changes` (the newest 8 kept). Runs on its own strand.
class MacPlayingWatch : public std::enable_shared_from_this<MacPlayingWatch> {
  public:
    using Instant = MacPlayingDebounce::Instant;
    using Duration = MacPlayingDebounce::Duration;
    using Now = std::function<Instant()>;
    // Sleeps for the duration (tests inject one); a timer on the watch's strand serves by default.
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

    asio::strand<asio::any_io_executor> strand_;
    support::EventStream<bool> changes_;
    std::shared_ptr<MacPlayingSource> source_;
    Now now_;
    Wait wait_;
    MacPlayingDebounce debounce_;
    std::uint64_t timerGeneration_ = 0;
    asio::basic_waitable_timer<support::UptimeClock> timer_;
    std::function<void()> unwatch_;
    bool isStopped_ = false;
};

}  // namespace velmor::video::sound
