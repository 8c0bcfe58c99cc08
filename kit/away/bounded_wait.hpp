#pragma once
// Awaiting work that may never finish (a relay provider's allocation, an HTTPS post) for at most a given
// time: the work runs on by itself, and past the limit the waiter goes on with nothing. A waiter that is
// cancelled goes on with nothing at once, and the work is cancelled with it.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "kit/support/error.hpp"
#include "kit/support/one_shot.hpp"
#include "kit/support/sleep.hpp"

namespace velmor::away {

template <class T>
asio::awaitable<std::optional<T>> withinLimit(asio::any_io_executor executor, support::Sleep sleep,
                                              std::chrono::nanoseconds limit,
                                              std::function<asio::awaitable<std::optional<T>>()> work) {
    auto shot = std::make_shared<support::OneShot<std::optional<T>>>();
    auto timerSignal = std::make_shared<asio::cancellation_signal>();
    auto workSignal = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(
        executor,
        [shot, work = std::move(work), keep = workSignal]() -> asio::awaitable<void> {
            std::optional<T> value;
            try {
                value = co_await work();
            } catch (const support::Error&) {
            } catch (const std::system_error&) {
            }
            shot->resolveValue(std::move(value));
        },
        asio::bind_cancellation_slot(workSignal->slot(), asio::detached));
    asio::co_spawn(
        executor,
        [shot, sleep = std::move(sleep), limit, keep = timerSignal]() -> asio::awaitable<void> {
            try {
                co_await sleep(limit);
            } catch (const std::system_error&) {
            }
            shot->resolveValue(std::nullopt);
        },
        asio::bind_cancellation_slot(timerSignal->slot(), asio::detached));
    const auto cancelWork = [executor, workSignal] {
        asio::post(executor, [workSignal] { workSignal->emit(asio::cancellation_type::terminal); });
    };
    shot->setCancelHandler([weak = std::weak_ptr(shot), cancelWork] {
        if (const auto waiting = weak.lock()) waiting->resolveValue(std::nullopt);
        cancelWork();
    });
    std::optional<T> result;
    try {
        result = co_await shot->value();
    } catch (...) {  // the waiter was cancelled before it waited
        timerSignal->emit(asio::cancellation_type::terminal);
        cancelWork();
        throw;
    }
    timerSignal->emit(asio::cancellation_type::terminal);
    co_return result;
}

}  // namespace velmor::away
