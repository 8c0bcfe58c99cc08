#pragma once
// The host's last resort when stopping hangs. A thread of its own reads the stop signals (SIGTERM, SIGINT,
// SIGHUP, blocked in every thread and read from a signalfd) and keeps the armed deadlines: a signal arms
// 2 s first and only then is handed on, so a stuck executor cannot keep the deadline from being armed. When a
// deadline passes, the thread releases held input, puts the sound output back (0.3 s), puts the displays
// back, logs and ends the process with status 1 at once. Each of those steps has its own bound: an X or sound
// call that hangs, the case the deadline exists for, must not keep the process alive.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apps/host/app/put_back_steps.hpp"
#include "kit/support/clocks.hpp"
#include "kit/support/log.hpp"
#include "kit/support/owned_thread.hpp"

namespace velmor::hostapp {

class StopDeadline {
  public:
    using Clock = support::ContinuousClock;

    static constexpr auto afterSignal = std::chrono::seconds(2);
    // A quit no signal started (the tray's Quit, a relaunch, the session manager) gets longer.
    static constexpr auto afterQuit = std::chrono::seconds(10);
    static constexpr auto soundRestore = std::chrono::milliseconds(300);
    // How long each last step may take before the thread goes on without it.
    static constexpr auto inputBound = std::chrono::milliseconds(200);
    static constexpr auto soundBound = std::chrono::milliseconds(400);
    static constexpr auto displayBound = std::chrono::milliseconds(300);
    static constexpr int exitStatus = 1;

    struct LastSteps : PutBackSteps {
        // Ends the process; tests record it instead.
        std::function<void(int)> exit;
    };

    // `signals` is a descriptor of signalfd records (owned and closed here), or -1. `onSignal` runs on the
    // deadline thread after the signal's deadline is armed; it must hand the stop on without blocking.
    StopDeadline(LastSteps steps, int signals = -1,
                 std::function<void(int signal, Clock::time_point deadline)> onSignal = {});
    ~StopDeadline();
    StopDeadline(const StopDeadline&) = delete;
    StopDeadline& operator=(const StopDeadline&) = delete;

    // Any thread. Arms a deadline `after` from now; answers when it passes. Every call arms its own.
    Clock::time_point arm(std::chrono::nanoseconds after, std::string why);

    // The orderly quit has finished and the process is ending: the deadlines armed so far are dropped and
    // later signals arm none, since the quit they would guard is over. One guard stays, of `exitGuard`, for
    // an exit that hangs.
    void quitFinished(std::chrono::nanoseconds exitGuard);

    // Everything the host's own code does has ended (its threads joined, its pools idle): the exit guard is
    // dropped and later signals arm nothing. What is left is the C runtime's exit, whose leak check in a
    // leak-checking build takes seconds under load; cutting that short would report a finished stop as failed.
    void processEnded();

    // The line logged for a deadline armed by a stop signal.
    static std::string signalLine();

  private:
    struct Armed {
        Clock::time_point at;
        std::string why;
    };
    void loop();
    void expire(const Armed& armed);

    LastSteps steps_;
    int signals_;
    bool signalsEnded_ = false;  // the loop's own
    int wake_;
    std::function<void(int, Clock::time_point)> onSignal_;
    support::Logger log_{"com.dalvon.velmor.host", "connections"};
    std::mutex mutex_;
    std::vector<Armed> armed_;
    bool stopping_ = false;
    bool quitFinished_ = false;
    support::OwnedThread thread_;
};

}  // namespace velmor::hostapp
