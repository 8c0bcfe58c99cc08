#pragma once
// Posting a result back to the executor that waits for it, from another thread.
//
// The waiter's executor is held with outstanding work (so its context does not run dry while it waits).
// That hold must end on the waiter's own side: released on the posting thread after the post, it could
// end after the waiter has already resumed and its context is gone. So the hold moves into the posted
// handler and ends when the handler has run, or when its context destroys it unrun.

#include <utility>

#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>

namespace velmor::support {

template <class TrackedExecutor, class Body>
void postTracked(TrackedExecutor home, Body body) {
    auto target = asio::prefer(home, asio::execution::outstanding_work.untracked);
    asio::post(target, [body = std::move(body), home = std::move(home)]() mutable {
        const auto held = std::move(home);
        std::move(body)();
    });
}

}  // namespace velmor::support
