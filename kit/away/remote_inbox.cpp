/*
 * Parks coroutines until a wanted datagram, a timeout or a cancellation arrives. An id begins in
 * the set of starting ids and moves to the waiter map once its coroutine is suspended; delivery,
 * timer and cancellation then compete to take it out under one mutex. Whoever removes the entry
 * resumes it, so a waiter completes once.
 */
#include "kit/away/remote_inbox.hpp"

#include <system_error>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace velmor::away {

std::shared_ptr<RemoteInbox> RemoteInbox::make(support::Sleep sleep) {
    return std::make_shared<RemoteInbox>(std::move(sleep));
}

asio::awaitable<std::optional<RemoteDatagram>> RemoteInbox::next(std::chrono::nanoseconds within, Match matches,
                                                                 std::function<void()> registration) {
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
        co_return std::nullopt;
    }
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        id = ++nextID_;
        // Until the entry reaches waiters_, a timer that fires early, for example with a zero
        // limit, finds the id here and leaves a mark in over_ instead of being lost.
        starting_.insert(id);
    }
    const auto executor = co_await asio::this_coro::executor;
    std::weak_ptr<RemoteInbox> weak = weak_from_this();

    auto timerSignal = std::make_shared<asio::cancellation_signal>();
    // The task keeps the signal alive because its cancellation slot belongs to that signal; it
    // holds the inbox only weakly, so a long sleep does not extend the inbox's life.
    asio::co_spawn(
        executor,
        [weak, id, within, sleep = sleep_, keep = timerSignal]() -> asio::awaitable<void> {
            try {
                co_await sleep(within);
            } catch (const std::system_error&) {
                co_return;
            }
            if (const auto self = weak.lock()) self->cancel(id);
        },
        asio::bind_cancellation_slot(timerSignal->slot(), asio::detached));

    auto result = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<RemoteDatagram>)>(
        [&](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto handlerExecutor = asio::get_associated_executor(handler, executor);
            // The handler can only be moved, while std::function needs a copyable callable, so it
            // is shared.
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            auto resume = [shared, handlerExecutor, slot](std::optional<RemoteDatagram> datagram) mutable {
                // Posting keeps the coroutine from resuming on the stack of deliver or cancel. The
                // slot is cleared first because the coroutine's next operation uses it again.
                asio::post(handlerExecutor, [shared, slot, datagram = std::move(datagram)]() mutable {
                    if (slot.is_connected()) slot.clear();
                    std::move (*shared)(std::move(datagram));
                });
            };
            if (slot.is_connected()) {
                slot.assign([weak, id](asio::cancellation_type) {
                    if (const auto self = weak.lock()) self->cancel(id);
                });
            }
            bool cancelledEarly = false;
            {
                std::lock_guard lock(mutex_);
                starting_.erase(id);
                // Leaving starting_, testing over_ and entering waiters_ under one lock leaves no
                // gap in which a cancel could miss the waiter.
                if (over_.erase(id) > 0) {
                    cancelledEarly = true;
                } else {
                    waiters_.emplace(id, Waiter{std::move(matches), resume});
                }
            }
            if (cancelledEarly) {
                resume(std::nullopt);
                return;
            }
            if (registration) registration();
        },
        asio::use_awaitable);
    timerSignal->emit(asio::cancellation_type::terminal);
    co_return result;
}

void RemoteInbox::deliver(RemoteDatagram datagram) {
    std::function<void(std::optional<RemoteDatagram>)> resume;
    {
        std::lock_guard lock(mutex_);
        // Ids only grow and the map is ordered by them, so when waiters 3 and 5 both match, 3
        // takes the datagram and 5 keeps waiting.
        for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
            if (it->second.matches && it->second.matches(datagram)) {
                resume = std::move(it->second.resume);
                waiters_.erase(it);
                break;
            }
        }
    }
    if (resume) resume(std::move(datagram));
}

void RemoteInbox::cancel(std::uint64_t id) {
    std::function<void(std::optional<RemoteDatagram>)> resume;
    {
        std::lock_guard lock(mutex_);
        // An id found in neither place has already finished, so a late timer changes nothing and
        // leaves no mark.
        if (const auto it = waiters_.find(id); it != waiters_.end()) {
            resume = std::move(it->second.resume);
            waiters_.erase(it);
        } else if (starting_.contains(id)) {
            over_.insert(id);
        }
    }
    if (resume) resume(std::nullopt);
}

}  // namespace velmor::away
