#pragma once
// Entering an actor's strand from outside: the one way every actor runs a call on its strand.
//
// The rule: the call is shielded from the caller's cancellation. An actor's operation runs to its end
// once started, so the actor's state never stops half-changed; a caller that is cancelled meanwhile sees
// its cancellation at its next own wait. The caller resumes on its own executor with the result, or with
// the call's exception rethrown.
//
// Lifetimes, the one owner rule: every coroutine the host or a test spawns ends before its owner is
// destroyed, and nothing is left suspended when a loop or a process ends.
// - Whoever spawns a loop or a long wait (a renewal, a keepalive, a watch) keeps a way to end it: a
//   cancellation signal bound to the spawn, emitted when the owner stops. Its waits (timers, injected
//   sleeps, one-shot results) end on that cancellation at once, not at their next wake, and the loop then
//   ends; a step under way (a router or service call) is let finish, so the loop turns off throwing when
//   cancelled (`this_coro::throw_if_cancelled(false)`) and checks its own state after each wait.
// - The owner's stop waits until what it spawned has ended (a one-shot resolved by the spawn's
//   completion), so that nothing of it runs once the stop returns. OwnedTasks (owned_tasks.hpp) keeps
//   both halves for an owner that spawns several such tasks.
// - Calls over a connection end with it: closing the connection fails the calls still waiting for their
//   answer, and every call made after, at once.
// - Work on the blocking pool reports to the caller's context; that context's destruction waits until the
//   pool has handed over every result due to it (see BlockingResultsDue), so a waiter may end its loop and
//   destroy its context as soon as it resumed.

#include <concepts>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

namespace velmor::support {

// Runs the coroutine `body` on `strand`.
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

// Runs the plain function `body` on `strand` and hands back what it returns. `body` owns what it needs
// (capture a shared pointer to the actor when the actor may otherwise go away meanwhile).
template <class Executor, std::invocable Body>
asio::awaitable<std::invoke_result_t<Body&>> onStrand(const Executor& strand, Body body) {
    using Result = std::invoke_result_t<Body&>;
    // Named rather than temporary: g++ 12 may destroy temporaries of a co_await expression twice.
    auto call = [](Body f) -> asio::awaitable<Result> { co_return f(); };
    auto task = call(std::move(body));
    co_return co_await onStrand(strand, std::move(task));
}

}  // namespace velmor::support
