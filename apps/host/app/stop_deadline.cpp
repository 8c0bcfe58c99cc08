/*
 * Keeps a list of deadlines on one thread that sleeps in poll() until the earliest is due, a
 * signal record arrives or another thread wakes it. Callers change the list and the flags under
 * the mutex, then write to the eventfd so that the loop works out its timeout afresh. A deadline
 * that passes leads to expire(), which runs the last steps one by one and then exits.
 */
#include "apps/host/app/stop_deadline.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <future>
#include <memory>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace velmor::hostapp {

namespace {

// Runs the step on a thread of its own and waits at most `bound` for it; a step that hangs is left behind.
void runBounded(const std::function<void()>& step, std::chrono::milliseconds bound) {
    if (!step) return;
    // Shared with the worker, which may still set the promise after this function has given up and
    // returned. The step is copied into the thread for the same reason.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    std::thread worker([step, done] {
        try {
            step();
        } catch (...) {  // a step that throws must not end the process from this worker thread
        }
        // Reached after a throw too, so a failed step counts as finished and does not use up its
        // bound.
        done->set_value();
    });
    if (finished.wait_for(bound) == std::future_status::ready) {
        worker.join();
    } else {
        worker.detach();
    }
}

}  // namespace

StopDeadline::StopDeadline(LastSteps steps, int signals, std::function<void(int, Clock::time_point)> onSignal)
    : steps_(std::move(steps)),
      signals_(signals),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      onSignal_(std::move(onSignal)) {
    // _exit() skips exit handlers and static destructors, which could hang in their turn.
    if (!steps_.exit) steps_.exit = [](int status) { ::_exit(status); };
    // Started last, because the loop reads the members set up before it.
    thread_ = support::OwnedThread("velmor-deadline", [this] { loop(); });
}

StopDeadline::~StopDeadline() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_, &one, sizeof one);
    // The thread polls both descriptors, so they may be closed only after it has ended.
    thread_.join();
    ::close(wake_);
    if (signals_ >= 0) ::close(signals_);
}

std::string StopDeadline::signalLine() { return "the app did not stop within 2 s of a stop signal; exiting now"; }

StopDeadline::Clock::time_point StopDeadline::arm(std::chrono::nanoseconds after, std::string why) {
    const auto at = Clock::now() + after;
    {
        std::lock_guard lock(mutex_);
        armed_.push_back({at, std::move(why)});
    }
    // Without the wake, a poll() already sleeping towards a later deadline would miss a sooner
    // one.
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_, &one, sizeof one);
    return at;
}

void StopDeadline::quitFinished(std::chrono::nanoseconds exitGuard) {
    {
        std::lock_guard lock(mutex_);
        quitFinished_ = true;
        armed_.clear();
    }
    // arm() takes the mutex itself, so the block above must have released it.
    arm(exitGuard, "the host did not end after its quit had finished; exiting now");
}

void StopDeadline::processEnded() {
    {
        std::lock_guard lock(mutex_);
        quitFinished_ = true;
        armed_.clear();
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_, &one, sizeof one);
}

void StopDeadline::loop() {
    for (;;) {
        int timeout = -1;
        {
            std::unique_lock lock(mutex_);
            if (stopping_) return;
            if (!armed_.empty()) {
                const auto first = std::min_element(armed_.begin(), armed_.end(),
                                                    [](const Armed& a, const Armed& b) { return a.at < b.at; });
                const auto now = Clock::now();
                if (first->at <= now) {
                    // Copied out because the entry is erased and the list may change once the lock
                    // is released.
                    const Armed due = *first;
                    armed_.erase(first);
                    // Run without the lock: arming stays possible meanwhile.
                    lock.unlock();
                    expire(due);
                    continue;
                }
                // Rounded up, since 0.4 ms cut to 0 would make poll() return at once, over and
                // over. The cap keeps the value within an int; a deadline 90 s away is simply
                // waited for in two rounds.
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(first->at - now);
                timeout = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
            }
        }
        pollfd fds[2] = {{wake_, POLLIN, 0}, {signals_, POLLIN, 0}};
        // An ended signal descriptor is left out, as its hang-up would end each poll()
        // immediately.
        const int ready = ::poll(fds, signals_ >= 0 && !signalsEnded_ ? 2 : 1, timeout);
        if (ready < 0 && errno != EINTR) return;
        if (ready <= 0) continue;
        if (fds[0].revents & POLLIN) {
            // Reading resets the counter; otherwise the descriptor would stay readable and the
            // loop would spin.
            std::uint64_t count = 0;
            [[maybe_unused]] auto got = ::read(wake_, &count, sizeof count);
        }
        if (signals_ >= 0 && !(fds[1].revents & POLLIN) && (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL))) {
            signalsEnded_ = true;  // nothing more can come from it
        }
        if (signals_ >= 0 && (fds[1].revents & POLLIN)) {
            signalfd_siginfo info{};
            const auto got = ::read(signals_, &info, sizeof info);
            if (got != static_cast<ssize_t>(sizeof info)) continue;
            const int signal = static_cast<int>(info.ssi_signo);
            {
                std::lock_guard lock(mutex_);
                if (quitFinished_) continue;
            }
            const auto at = arm(afterSignal, signalLine());
            log_.notice("stopping on signal {}", signal);
            if (onSignal_) onSignal_(signal, at);
        }
    }
}

// The bounds add up to 200 + 400 + 300 ms, so a signal's deadline of 2 s ends the process after
// roughly 2.9 s even if all three steps hang.
void StopDeadline::expire(const Armed& armed) {
    if (steps_.releaseInput) {
        auto release = steps_.releaseInput;
        runBounded([release] { release(inputBound); }, inputBound);
    }
    if (steps_.restoreSound) {
        auto restore = steps_.restoreSound;
        // The restore is told to take 300 ms but is waited for 400 ms, which leaves it 100 ms to
        // return. The lambda holds its own copy, so a worker left behind does not depend on this
        // object.
        runBounded([restore] { restore(soundRestore); }, soundBound);
    }
    runBounded(steps_.closeDisplay, displayBound);
    log_.error("{}", armed.why);
    steps_.exit(exitStatus);
}

}  // namespace velmor::hostapp
