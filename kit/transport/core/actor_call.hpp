#pragma once
// Running a coroutine on an actor's strand from elsewhere. The call is shielded from the caller's
// cancellation: an actor's operation runs to its end once started, so its state never stops half-changed.

#include <utility>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

namespace velmor::transport {

template <class T, class Executor>
asio::awaitable<T> onStrand(const Executor& strand, asio::awaitable<T> body) {
    co_return co_await asio::co_spawn(strand, std::move(body),
                                      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

template <class Executor>
asio::awaitable<void> onStrand(const Executor& strand, asio::awaitable<void> body) {
    co_await asio::co_spawn(strand, std::move(body),
                            asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

}  // namespace velmor::transport
