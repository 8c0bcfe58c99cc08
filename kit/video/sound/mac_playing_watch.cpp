/*
 * Runs the debounce on a strand and supplies the timer it lacks. A source event is posted to the
 * strand, where changedOnStrand reads the source, pushes a changed state and calls schedule, which
 * replaces the pending wait with one for the next due check; timerFired does the same when that
 * wait ends. Waits hold the watch weakly and carry a generation number, so an outdated one has no
 * effect. stop shuts off events first, then cancels the wait and suspends until the count of
 * running waits reaches zero.
 */
#include "kit/video/sound/mac_playing_watch.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include <asio/basic_waitable_timer.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace velmor::video::sound {

namespace {

// The timer lives in the coroutine frame and so outlasts the suspension; cancellation makes
// async_wait throw, which is how schedule tells a cut-short wait from a finished one.
asio::awaitable<void> uptimeSleep(MacPlayingWatch::Duration duration) {
    asio::basic_waitable_timer<support::UptimeClock> timer(co_await asio::this_coro::executor);
    timer.expires_after(duration);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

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
      wait_(wait ? std::move(wait) : Wait(uptimeSleep)),
      debounce_(debounce) {}

MacPlayingWatch::~MacPlayingWatch() {
    if (unwatch_) {
        unwatch_();
    }
    // A watch dropped without stop() ends its wait too; the signal is emitted on the strand the wait runs on.
    if (auto cancel = std::exchange(waitCancel_, nullptr)) {
        asio::post(strand_, [cancel] { cancel->emit(asio::cancellation_type::terminal); });
    }
    changes_.finish();
}

asio::awaitable<bool> MacPlayingWatch::isPlaying() {
    co_await asio::dispatch(strand_, asio::use_awaitable);
    co_return debounce_.isPlaying();
}

asio::awaitable<void> MacPlayingWatch::start() {
    co_await asio::dispatch(strand_, asio::use_awaitable);
    // A second start does nothing, and a stopped watch cannot be started again because isStopped_
    // is never cleared.
    if (unwatch_ || isStopped_) {
        co_return;
    }
    // A strong pointer in the handler could keep the watch alive through its own source.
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
    // Suspending here frees the strand for the cancelled waits to finish on; each caller adds its
    // own one-shot, so several stops can wait together.
    if (waitsRunning_ > 0) {
        auto ended = std::make_shared<support::OneShot<bool>>();
        waitsEnded_.push_back(ended);
        co_await ended->value();
    }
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
    // The number rises before the signal is sent: a wait whose timer has already expired may
    // escape the cancellation, and timerFired then turns it away.
    ++timerGeneration_;
    if (auto cancel = std::exchange(waitCancel_, nullptr)) {
        cancel->emit(asio::cancellation_type::terminal);
    }
}

void MacPlayingWatch::schedule() {
    cancelTimer();
    auto next = debounce_.nextCheck();
    if (!next) {
        return;
    }
    // With a check due at 12 s, a call at 10.5 s waits 1.5 s and one at 13 s waits no time instead
    // of a negative one.
    const Duration delay = std::max(*next - now_(), Duration::zero());
    const std::uint64_t generation = timerGeneration_;
    std::weak_ptr<MacPlayingWatch> weak = weak_from_this();
    auto cancel = std::make_shared<asio::cancellation_signal>();
    waitCancel_ = cancel;
    // Counted before the spawn, so a stop that comes before the coroutine first runs still waits
    // for it.
    ++waitsRunning_;
    // A stale wait finds a newer generation and does nothing.
    asio::co_spawn(
        strand_,
        [weak, wait = wait_, delay, generation]() -> asio::awaitable<void> {
            bool fired = true;
            try {
                co_await wait(delay);
            } catch (const std::exception&) {
                fired = false;
            }
            if (auto self = weak.lock()) {
                // timerFired comes before waitEnded because it may start the next wait; the count
                // then does not touch zero in between.
                if (fired) {
                    self->timerFired(generation);
                }
                self->waitEnded();
            }
        },
        asio::bind_cancellation_slot(cancel->slot(), [cancel](std::exception_ptr) {}));
}

void MacPlayingWatch::waitEnded() {
    if (--waitsRunning_ > 0) {
        return;
    }
    for (auto& ended : std::exchange(waitsEnded_, {})) {
        ended->resolveValue(true);
    }
}

void MacPlayingWatch::timerFired(std::uint64_t generation) {
    if (isStopped_ || generation != timerGeneration_) {
        return;
    }
    if (auto state = debounce_.check(now_())) {
        changes_.push(*state);
    }
    // Nothing is due after a committed change; a wait that ended too early gets the remaining
    // time.
    schedule();
}

}  // namespace velmor::video::sound
