#include "kit/video/sound/mac_playing_watch.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace velmor::video::sound {

std::shared_ptr<MacPlayingWatch> MacPlayingWatch::make(asio::any_io_executor executor,
                                                       std::shared_ptr<MacPlayingSource> source,
                                                       MacPlayingDebounce debounce, Now now, Wait wait) {
    return std::make_shared<MacPlayingWatch>(std::move(executor), std::move(source), debounce, std::move(now),
                                             std::move(wait));
}

MacPlayingWatch::MacPlayingWatch(asio::any_io_executor executor, std::shared_ptr<MacPlayingSource> source,
                                 MacPlayingDebounce debounce, Now now, Wait wait)
    : strand_(asio::make_strand(std::move(executor))),
      changes_(support::Buffering::newest(8)),
      source_(std::move(source)),
      now_(now ? std::move(now) : Now([] { return support::UptimeClock::now(); })),
      wait_(std::move(wait)),
      debounce_(debounce),
      timer_(strand_) {}

MacPlayingWatch::~MacPlayingWatch() {
    if (unwatch_) {
        unwatch_();
    }
    changes_.finish();
}

asio::awaitable<bool> MacPlayingWatch::isPlaying() {
    co_await asio::dispatch(strand_, asio::use_awaitable);
    co_return debounce_.isPlaying();
}

asio::awaitable<void> MacPlayingWatch::start() {
    co_await asio::dispatch(strand_, asio::use_awaitable);
    if (unwatch_ || isStopped_) {
        co_return;
    }
    std::weak_ptr<MacPlayingWatch> weak = weak_from_this();
    auto strand = strand_;
    unwatch_ = source_->watch([weak, strand] {
        asio::post(strand, [weak] {
            if (auto self = weak.lock(); self && !self->isStopped_) {
                self->changedOnStrand();
            }
        });
    });
    changedOnStrand();
}

asio::awaitable<void> MacPlayingWatch::sourceChanged() {
    co_await asio::dispatch(strand_, asio::use_awaitable);
    changedOnStrand();
}

asio::awaitable<void> MacPlayingWatch::stop() {
    co_await asio::dispatch(strand_, asio::use_awaitable);
    isStopped_ = true;
    if (auto unwatch = std::exchange(unwatch_, nullptr)) {
        unwatch();
    }
    cancelTimer();
    changes_.finish();
}

void MacPlayingWatch::changedOnStrand() {
    if (isStopped_) {
        return;
    }
    const bool running = source_->isRunning();
    if (auto state = debounce_.heard(running, now_())) {
        changes_.push(*state);
    }
    schedule();
}

void MacPlayingWatch::cancelTimer() {
    ++timerGeneration_;
    timer_.cancel();
}

void MacPlayingWatch::schedule() {
    cancelTimer();
    auto next = debounce_.nextCheck();
    if (!next) {
        return;
    }
    const Duration delay = std::max(*next - now_(), Duration::zero());
    const std::uint64_t generation = timerGeneration_;
    std::weak_ptr<MacPlayingWatch> weak = weak_from_this();
    if (!wait_) {
        timer_.expires_after(delay);
        timer_.async_wait([weak, generation](std::error_code error) {
            if (auto self = weak.lock(); self && !error) {
                self->timerFired(generation);
            }
        });
        return;
    }
    // A stale wait finds a newer generation and does nothing.
    asio::co_spawn(
        strand_,
        [weak, wait = wait_, delay, generation]() -> asio::awaitable<void> {
            try {
                co_await wait(delay);
            } catch (const std::system_error&) {
                co_return;
            }
            if (auto self = weak.lock()) {
                self->timerFired(generation);
            }
        },
        asio::detached);
}

void MacPlayingWatch::timerFired(std::uint64_t generation) {
    if (isStopped_ || generation != timerGeneration_) {
        return;
    }
    if (auto state = debounce_.check(now_())) {
        changes_.push(*state);
    }
    schedule();
}

}  // namespace velmor::video::sound
