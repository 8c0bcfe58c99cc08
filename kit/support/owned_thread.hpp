#pragma once
// A thread with one owner: the thread rule below as a type. LoopThread (loop_thread.hpp) runs an event loop
// on one.
//
// Threads, the rule beside the strand rule (off_strand.hpp): a thread has one owner, and it ends before its
// owner does.
// - Who may own a thread: a component whose work cannot wait on a strand, because a library calls back on
//   its own thread or blocks by design (an X event loop, a netlink socket, a signal descriptor, an encoder
//   or converter at work, the clock of sound playout), or because it keeps blocking calls in order apart
//   from the shared pool (a router's mapping calls, a private D-Bus connection, the sound server's events).
//   Anything else runs on a strand or on the blocking pool. A thread is an OwnedThread, a loop on a thread
//   a LoopThread; the program's own loop threads are OwnedThreads too.
// - How it ends: the owner tells it to stop in the thread's own way (a flag and a wake-up on its
//   descriptor, a stopped loop) and then lets go of it, which waits until the body has returned. Nothing
//   the thread uses goes before that. When the last owner is let go of on the thread itself (a callback
//   running there drops it), the thread ends by itself after its body returns: a body that can reach that
//   point owns what it uses afterwards (it captures shared state, never only `this`).
// - Not through the helpers, and why: the blocking pool's threads (an asio::thread_pool, blocking_pool.hpp,
//   joined when the pool goes); threads libraries own and end themselves (the sound server's threaded main
//   loop, PipeWire's thread loop, Avahi's threaded poll), which call in under their own lock; and the stop
//   deadline's last steps (stop_deadline.cpp), each run on a thread that is waited for at most its bound and
//   left behind when it hangs, since the process ends right after. Tests start plain threads they join.

#include <concepts>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <pthread.h>

namespace velmor::support {

class OwnedThread {
  public:
    // The kernel keeps at most this many characters of a thread's name.
    static constexpr std::size_t longestName = 15;

    OwnedThread() = default;
    // Starts `body` on a new thread named `name` (cut to `longestName` characters). A body that throws
    // ends the process, as any thread's does: it catches what it can recover from.
    template <std::invocable Body>
    OwnedThread(std::string_view name, Body body)
        : thread_([name = std::string(name.substr(0, longestName)), body = std::move(body)]() mutable {
              ::pthread_setname_np(::pthread_self(), name.c_str());
              body();
          }) {}
    ~OwnedThread() { join(); }
    OwnedThread(OwnedThread&&) noexcept = default;
    // Lets go of the thread held so far (as join()) and takes the other.
    OwnedThread& operator=(OwnedThread&& other) noexcept {
        if (this != &other) {
            join();
            thread_ = std::move(other.thread_);
        }
        return *this;
    }
    OwnedThread(const OwnedThread&) = delete;
    OwnedThread& operator=(const OwnedThread&) = delete;

    // A thread was started and not yet let go of.
    bool holdsThread() const { return thread_.joinable(); }
    // The caller runs on this thread.
    bool isCurrent() const { return thread_.joinable() && thread_.get_id() == std::this_thread::get_id(); }

    // Waits until the body has returned; on the thread itself, lets it end by itself instead. Afterwards
    // the object holds no thread.
    void join() {
        if (!thread_.joinable()) return;
        if (isCurrent()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }

  private:
    std::thread thread_;
};

}  // namespace velmor::support
