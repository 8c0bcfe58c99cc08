#pragma once
// The one pool of threads for work that blocks: file writes with fsync, D-Bus and Secret Service calls,
// DNS, libcurl, libnatpmp, miniupnpc. A strand awaits `runBlocking(...)` and never blocks itself; the
// result (or the exception) comes back on the awaiting coroutine's executor.

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <asio/prefer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "kit/support/post_tracked.hpp"

namespace velmor::support {

// The results the pool still has to hand to one execution context (a loop, a thread pool), kept in that
// context: the context's destruction waits in its shutdown until the last of them has been posted. Posting
// wakes the context's threads after the handler is queued, so a waiter that resumed on that handler and
// destroyed its context at once would otherwise leave the pool's thread inside freed memory.
class BlockingResultsDue final : public asio::execution_context::service {
  public:
    inline static asio::execution_context::id id;

    explicit BlockingResultsDue(asio::execution_context& context) : service(context) {}

    void add() {
        std::lock_guard lock(mutex_);
        ++due_;
    }
    // Called by the pool's thread after its post to the context has returned.
    void posted() {
        std::lock_guard lock(mutex_);
        --due_;
        allPosted_.notify_all();  // under the lock: the context cannot go before this returns
    }

  private:
    void shutdown() override {
        std::unique_lock lock(mutex_);
        allPosted_.wait(lock, [this] { return due_ == 0; });
    }

    std::mutex mutex_;
    std::condition_variable allPosted_;
    std::size_t due_ = 0;
};

class BlockingPool {
  public:
    explicit BlockingPool(std::size_t threads = 4) : pool_(threads) {}
    ~BlockingPool() { pool_.join(); }
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // The process-wide pool.
    static BlockingPool& shared();

    asio::thread_pool::executor_type executor() { return pool_.get_executor(); }

    // Work handed to the pool whose result is not yet posted back to its caller.
    std::size_t inFlight() const {
        std::lock_guard lock(idleMutex_);
        return inFlight_;
    }
    // Blocks until nothing is in flight: every result has been posted to its caller's executor. For tests
    // that run a loop until it is quiet (work on the pool is not quiet). A caller's context need not call it
    // before it is destroyed: its destruction waits for the results due to it (BlockingResultsDue).
    void waitUntilIdle() {
        std::unique_lock lock(idleMutex_);
        idle_.wait(lock, [this] { return inFlight_ == 0; });
    }

    // Runs `work` on the pool and resumes the caller on its own executor with the result (or rethrows the
    // work's exception there). The work runs to its end even when the caller is cancelled meanwhile.
    // Name work that owns heap members (a lambda capturing a string or a shared pointer) before awaiting:
    // g++ 12 destroys such a temporary twice when it stands inside a co_await expression.
    template <typename Work>
    asio::awaitable<std::invoke_result_t<Work&>> run(Work work) {
        using Result = std::invoke_result_t<Work&>;
        if constexpr (std::is_void_v<Result>) {
            return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
                [this](auto handler, Work work) { this->start(std::move(handler), std::move(work)); },
                asio::use_awaitable, std::move(work));
        } else {
            return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Result)>(
                [this](auto handler, Work work) { this->start(std::move(handler), std::move(work)); },
                asio::use_awaitable, std::move(work));
        }
    }

  private:
    // The pool's threads outlive the library's exit-time clean-up: OpenSSL's per-thread state (error
    // queue, random generators) made by a piece of work is freed when the work ends, before its caller
    // resumes (a caller that then ends the process must find nothing of it left).
    struct ThreadStateRelease {
        ThreadStateRelease() = default;
        ThreadStateRelease(const ThreadStateRelease&) = delete;
        ThreadStateRelease& operator=(const ThreadStateRelease&) = delete;
        ~ThreadStateRelease();
    };

    template <typename Handler, typename Work>
    void start(Handler handler, Work work) {
        // Keeps the caller's context from running dry while its coroutine waits on the pool.
        auto home =
            asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        auto& due = asio::use_service<BlockingResultsDue>(asio::query(home, asio::execution::context));
        due.add();
        {
            std::lock_guard lock(idleMutex_);
            ++inFlight_;
        }
        asio::post(pool_, [this, handler = std::move(handler), work = std::move(work), home, &due]() mutable {
            using Result = std::invoke_result_t<Work&>;
            std::exception_ptr failure;
            if constexpr (std::is_void_v<Result>) {
                {
                    const ThreadStateRelease release;
                    try {
                        work();
                    } catch (...) {  // handed to the awaiting coroutine as it is, whatever it is
                        failure = std::current_exception();
                    }
                    dropWork(std::move(work));
                }
                // The failure moves into the handler: the pool's thread must not hold the exception's last
                // reference while the caller reads it.
                postTracked(std::move(home), [handler = std::move(handler), failure = std::move(failure)]() mutable {
                    std::move(handler)(std::move(failure));
                });
                finished(due);
            } else {
                std::optional<Result> result;
                {
                    const ThreadStateRelease release;
                    try {
                        result.emplace(work());
                    } catch (...) {  // handed to the awaiting coroutine as it is, whatever it is
                        failure = std::current_exception();
                    }
                    dropWork(std::move(work));
                }
                postTracked(std::move(home),
                            [handler = std::move(handler), failure = std::move(failure),
                             result = std::move(result)]() mutable {
                                std::move(handler)(std::move(failure), result ? std::move(*result) : Result{});
                            });
                finished(due);
            }
        });
    }

    // The work's own captures end here, on the pool, before its caller resumes.
    template <typename Work>
    static void dropWork(Work work) {
        (void)work;
    }

    // After the post: the pool's own count first, the context's last (its destruction may follow at once).
    void finished(BlockingResultsDue& due) {
        {
            std::lock_guard lock(idleMutex_);
            if (--inFlight_ == 0) idle_.notify_all();
        }
        due.posted();
    }

    mutable std::mutex idleMutex_;
    std::condition_variable idle_;
    std::size_t inFlight_ = 0;
    asio::thread_pool pool_;  // last: joined before the members above go
};

// BlockingPool::shared().run(work).
template <typename Work>
asio::awaitable<std::invoke_result_t<Work&>> runBlocking(Work work) {
    return BlockingPool::shared().run(std::move(work));
}

}  // namespace velmor::support
