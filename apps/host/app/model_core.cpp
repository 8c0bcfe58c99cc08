/*
 * Starts the model's background work on one strand and ties it to the life of the owning model.
 * spawn() and later() both lead to spawnWait(), which hands coroutines to waits_ until endWaits()
 * sets the flag and stops them.
 */
#include "apps/host/app/model_core.hpp"

#include <exception>

#include <asio/dispatch.hpp>
#include <asio/this_coro.hpp>

#include "kit/support/actor_call.hpp"

namespace velmor::hostapp {

void ModelCore::spawn(std::function<asio::awaitable<void>()> work) {
    auto owner = owner_.lock();
    if (!owner) return;
    // Dispatch may run this at once when already on the strand and queues it otherwise; the
    // captured owner keeps the model alive in either case.
    asio::dispatch(strand_, [this, owner = std::move(owner), work = std::move(work)]() mutable {
        spawnWait([](std::function<asio::awaitable<void>()> work, std::shared_ptr<void>) -> asio::awaitable<void> {
            co_await work();
        }(std::move(work), std::move(owner)));
    });
}

void ModelCore::later(support::Sleep sleep, std::chrono::nanoseconds delay,
                      std::function<asio::awaitable<void>()> work) {
    // Only a weak pointer is held during the sleep, so a pending timer does not keep the model
    // alive.
    spawnWait([](ModelCore* core, std::weak_ptr<void> weak, support::Sleep sleep, std::chrono::nanoseconds delay,
                 std::function<asio::awaitable<void>()> work) -> asio::awaitable<void> {
        try {
            co_await sleep(delay);
        } catch (const std::exception&) {
            // An interrupted wait goes on all the same, unless it was cancelled.
        }
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
        auto owner = weak.lock();
        if (!owner) co_return;
        co_await support::onStrand(core->strand_, work());
    }(this, owner_, std::move(sleep), delay, std::move(work)));
}

void ModelCore::spawnWait(asio::awaitable<void> work) {
    if (waitsEnded_) return;
    waits_.spawn(strand_, std::move(work));
}

asio::awaitable<void> ModelCore::endWaits() {
    waitsEnded_ = true;
    co_await waits_.stop();
}

}  // namespace velmor::hostapp
