#pragma once
// What the host model's parts share: the strand they all run on, the published state, and the model's own
// waits (the refresh timer, the anywhere status loop, one-off steps). A part's work runs only while the
// model that owns the parts lives, and holds it for as long as it runs: the parts need not be owned on
// their own.

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "apps/host/app/published_state.hpp"
#include "kit/support/clocks.hpp"
#include "kit/support/owned_tasks.hpp"
#include "kit/support/sleep.hpp"

namespace velmor::hostapp {

// The model's clock: the continuous clock and sleeping on it; tests move time by hand.
struct HostModelClock {
    std::function<support::ContinuousClock::time_point()> now = support::ContinuousClock::now;
    support::Sleep sleep = support::sleepContinuous;
};

class ModelCore {
  public:
    using Strand = asio::strand<asio::any_io_executor>;

    explicit ModelCore(asio::any_io_executor executor) : strand_(asio::make_strand(std::move(executor))) {}
    ModelCore(const ModelCore&) = delete;
    ModelCore& operator=(const ModelCore&) = delete;

    const Strand& strand() const { return strand_; }
    PublishedState& published() { return published_; }
    const PublishedState& published() const { return published_; }
    HostModelState state() const { return published_.snapshot(); }

    // The model that owns the parts; set once it is made.
    void setOwner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }
    std::shared_ptr<void> owner() const { return owner_.lock(); }
    const std::weak_ptr<void>& weakOwner() const { return owner_; }

    // Runs the work on the strand, while the owner still exists. From any thread.
    template <typename F>
    void onStrand(F work) {
        asio::post(strand_, [weak = owner_, work = std::move(work)]() mutable {
            if (auto owner = weak.lock()) work();
        });
    }
    // Runs a one-off step (a notice, a window's end, a token's cancel) as one of the model's waits, so that
    // the quit ends it and waits for it. From any thread.
    void spawn(std::function<asio::awaitable<void>()> work);
    // Runs the work on the strand after `delay` of `sleep`, while the owner still exists.
    void later(support::Sleep sleep, std::chrono::nanoseconds delay, std::function<asio::awaitable<void>()> work);
    // Each wait is cancelled through a signal of its own and ends at once, a step under way finishing first.
    // After endWaits(), none starts. On the strand.
    void spawnWait(asio::awaitable<void> work);
    asio::awaitable<void> endWaits();

  private:
    Strand strand_;
    PublishedState published_;
    std::weak_ptr<void> owner_;
    support::OwnedTasks waits_;
    bool waitsEnded_ = false;
};

}  // namespace velmor::hostapp
