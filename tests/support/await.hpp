#pragma once
// Runs one coroutine to its end on a private io_context and gives what it returned, or throws what it
// threw. For code under test whose work all runs on the executor it is handed.
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace velmor::testing {

template <typename T>
T await(asio::awaitable<T> work) {
    asio::io_context io;
    std::exception_ptr failure;
    std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> out;
    auto body = [&]() -> asio::awaitable<void> {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(work);
            out.emplace();
        } else {
            out.emplace(co_await std::move(work));
        }
    };
    asio::co_spawn(io, body(), [&](std::exception_ptr thrown) { failure = thrown; });
    io.run();
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>) return std::move(*out);
}

}  // namespace velmor::testing
