#pragma once
// Small steps the streaming session's files share.
#include <algorithm>
#include <cstdint>

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

namespace velmor::hoststreaming {

inline std::uint16_t clamp16(std::int64_t value) {
    return static_cast<std::uint16_t>(std::clamp<std::int64_t>(value, 0, 65535));
}

// Whether the running coroutine's task has been cancelled.
inline asio::awaitable<bool> isCancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace velmor::hoststreaming
