#pragma once
// Waiting from a plain thread (not one of the executor's) for a coroutine run on an executor.
//
// asio::use_future would do it, but hands the result over through asio's process-wide system executor and
// keeps that executor's context busy until after the waiter has woken: the executor's thread still
// releases it while the waiter may already be ending the process, whose exit destroys that context (a
// static). Here the coroutine's own completion handler owns the promise, so nothing outside the executor
// takes part in the hand-over.

#include <exception>
#include <future>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>

namespace velmor::support {

// Runs the coroutine `function()` returns on `executor` and blocks until it ends: what it returned, or what
// it threw rethrown. std::future_error (broken promise) when the executor's context drops it unrun. Never
// call it on one of the executor's own threads.
template <class Executor, class Function>
auto blockOn(const Executor& executor, Function function) {
    using Result = typename std::invoke_result_t<Function&>::value_type;
    std::promise<Result> promise;
    auto future = promise.get_future();
    if constexpr (std::is_void_v<Result>) {
        asio::co_spawn(executor, std::move(function),
                       [promise = std::move(promise)](std::exception_ptr failure) mutable {
                           if (failure) {
                               promise.set_exception(failure);
                           } else {
                               promise.set_value();
                           }
                       });
    } else {
        asio::co_spawn(executor, std::move(function),
                       [promise = std::move(promise)](std::exception_ptr failure, Result result) mutable {
                           if (failure) {
                               promise.set_exception(failure);
                           } else {
                               promise.set_value(std::move(result));
                           }
                       });
    }
    return future.get();
}

}  // namespace velmor::support
