#pragma once
// An event loop on an owned thread (owned_thread.hpp), for a component whose work runs apart from the host's
// executors: a library that calls back on its own thread, blocking calls kept in order, a private bus.

#include <cstdint>
#include <memory>
#include <string_view>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "kit/support/owned_thread.hpp"

namespace velmor::support {

// An Asio event loop run by one owned thread: what is posted to its executor runs there, one handler after
// another. Stopping it (stop() or destruction) ends the loop after the handler that runs now, dropping the
// handlers not yet run, or, for a loop made with `Queued::run`, once every handler posted before has run.
// The loop itself lives as long as its thread, so that the last owner may be let go of inside one of its
// handlers.
class LoopThread {
  public:
    using Executor = asio::io_context::executor_type;
    enum class Queued : std::uint8_t { dropped, run };

    explicit LoopThread(std::string_view name, Queued atStop = Queued::dropped)
        : loop_(std::make_shared<Loop>()),
          atStop_(atStop),
          thread_(name, [loop = loop_] { loop->context.run(); }) {}
    ~LoopThread() { stop(); }
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    Executor executor() const { return loop_->context.get_executor(); }
    asio::io_context& context() const { return loop_->context; }
    bool isCurrent() const { return thread_.isCurrent(); }

    // Stops the loop and waits for its thread (on the loop's own thread: returns at once, and the thread
    // ends by itself).
    void stop() {
        loop_->guard.reset();
        if (atStop_ == Queued::dropped) loop_->context.stop();
        thread_.join();
    }

  private:
    struct Loop {
        asio::io_context context;
        asio::executor_work_guard<Executor> guard{asio::make_work_guard(context)};
    };
    std::shared_ptr<Loop> loop_;
    Queued atStop_;
    OwnedThread thread_;  // after the loop it runs
};

}  // namespace velmor::support
