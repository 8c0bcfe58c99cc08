#pragma once
// Blocking work and strands, the rule beside the owner rule of actor_call.hpp (threads: owned_thread.hpp).
//
// Blocking, the strand rule: a strand never waits on another process. A round trip to the X server (RandR,
// XFixes' cursor image, a clipboard selection), a D-Bus call, a file write with fsync, DNS or an HTTP request
// runs on the blocking pool (`runBlocking`, blocking_pool.hpp, or a component's `support::RunBlocking` seam)
// while the strand's coroutine suspends; the strand stays free for every other message meanwhile. A coroutine
// that resumes after such a wait checks the state it read before (the session may be ending, a member may
// have left). Plain in-memory work and posting to a queue stay on the strand.
//
// A component that takes its blocking runner as a seam holds a RunBlocking: the shared pool in the program,
// the work run in place in tests that drive their loop by hand.
#include <functional>

#include <asio/awaitable.hpp>

#include "kit/support/blocking_pool.hpp"

namespace velmor::support {

using RunBlocking = std::function<asio::awaitable<void>(std::function<void()>)>;

// The shared pool as a RunBlocking.
inline RunBlocking sharedRunBlocking() {
    return [](std::function<void()> work) -> asio::awaitable<void> {
        auto blocking = runBlocking(std::move(work));
        co_await std::move(blocking);
    };
}

}  // namespace velmor::support
