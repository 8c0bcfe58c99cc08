#pragma once
// Small steps the streaming session's files share.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <system_error>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include "kit/support/error.hpp"

namespace velmor::hoststreaming {

inline std::uint16_t clamp16(std::int64_t value) {
    return static_cast<std::uint16_t>(std::clamp<std::int64_t>(value, 0, 65535));
}

// Whether the running coroutine's task has been cancelled.
inline asio::awaitable<bool> isCancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

// A call to one device or to the capture whose failure changes nothing for the others (a device that went
// away meanwhile, a connection already closing): its result, or nothing when it failed.
template <class T>
asio::awaitable<std::optional<T>> bestEffort(asio::awaitable<T> call) {
    try {
        co_return co_await std::move(call);
    } catch (const support::Error&) {
    } catch (const std::system_error&) {
    }
    co_return std::nullopt;
}

// Whether the call went through.
inline asio::awaitable<bool> bestEffort(asio::awaitable<void> call) {
    try {
        co_await std::move(call);
        co_return true;
    } catch (const support::Error&) {
    } catch (const std::system_error&) {
    }
    co_return false;
}

}  // namespace velmor::hoststreaming
