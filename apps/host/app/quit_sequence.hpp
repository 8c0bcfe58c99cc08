#pragma once
// The host model's quit sequence: the ordered quit, stop signals and the stop deadline they arm, the
// terminate answer, the last put-back as the program ends, quit and reopen, and putting back what an earlier
// run left. A part of the model: it runs on the model's strand and publishes `quitting` and `couldNotReopen`.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "apps/host/app/host_model_state.hpp"
#include "apps/host/app/model_core.hpp"
#include "apps/host/app/put_back_steps.hpp"
#include "apps/host/app/stream_session_handle.hpp"
#include "apps/host/system/session/host_system.hpp"
#include "kit/support/log.hpp"
#include "kit/support/one_shot.hpp"
#include "kit/support/thread_safety.hpp"

namespace velmor::hostapp {

// What the stop paths put back, the process's stop deadline and the quit's own seams. Blocking steps run
// off the model's strand.
struct HostStopServices : PutBackSteps {
    // Starts the sound service, which also puts back what an earlier run left quiet.
    std::function<void()> startSound;
    // Puts back a display arrangement a crashed earlier run left behind.
    std::function<asio::awaitable<void>()> putBackDisplays;
    // Arms the process's stop deadline: when it passes, the process ends with status 1.
    std::function<void(std::chrono::nanoseconds after, std::string why)> armDeadline;
    // The orderly quit has finished: the deadlines it was given are over. What comes after (the windows
    // closing, the loops ending) is the process's own ending, under a guard of its own.
    std::function<void()> quitFinished;
    // Whether the setup guide's window is open now (quit and reopen brings it back).
    std::function<bool()> isSetupGuideOpen;
    // Test only: a step of the quit that never ends, to show the stop deadline.
    std::function<asio::awaitable<void>()> quitStall;
};

class QuitSequence {
  public:
    using TimePoint = support::ContinuousClock::time_point;
    // Input release limits of the quit: a stop signal's, and every other one's.
    static constexpr auto signalInputLimit = std::chrono::seconds(1);
    static constexpr auto quitInputLimit = std::chrono::seconds(2);
    static constexpr auto sessionEndLimit = std::chrono::seconds(1);
    static constexpr auto pollInterval = std::chrono::milliseconds(10);
    static constexpr auto signalSoundLimit = std::chrono::milliseconds(500);
    static constexpr auto quitSoundLimit = std::chrono::seconds(1);
    static constexpr auto terminateSoundLimit = std::chrono::seconds(1);
    // How long letting go of held input through the desktop may take (a busy compositor answers late): a
    // stop signal's, which comes first, and every later one's. Each is cut to what the stop deadline's
    // budget leaves, but never below the deadline thread's own bound, which fits inside the reserve.
    static constexpr auto signalReleaseLimit = std::chrono::milliseconds(500);
    static constexpr auto quitReleaseLimit = std::chrono::seconds(1);
    // What the waits of a quit leave for the steps after them before the stop deadline passes, and what those
    // steps leave for the program's own end (the Qt loop's end, the last put-back), which must also come
    // before the deadline.
    static constexpr auto deadlineReserve = std::chrono::milliseconds(500);
    static constexpr auto endReserve = std::chrono::milliseconds(300);

    // What the quit asks of the rest of the model.
    struct Model {
        // Whether this model starts a server (one that does not is terminated at once).
        bool startsServer = true;
        // The quit's first step: the control socket closes.
        std::function<void()> closeControl;
        // Ends what serves devices, in order: pairing, reach from anywhere, the model's waits, the server
        // and the loops following it.
        std::function<asio::awaitable<void>()> stopServing;
        // Saves the paired devices when they changed.
        std::function<asio::awaitable<void>()> saveDevices;
        // The streaming session now; none without one.
        std::function<std::shared_ptr<StreamSessionHandle>()> session;
        // Lets go of the keep-awake hold.
        std::function<asio::awaitable<void>()> letGoOfKeepAwake;
        // Until every streaming session's run has ended (on the strand).
        std::function<asio::awaitable<void>()> sessionsEnded;
        // Opens a new copy of the program with these arguments (blocking).
        std::shared_ptr<hostsystem::HostSystem> system;
        HostModelClock clock;
    };

    QuitSequence(ModelCore& core, HostStopServices services, Model model);
    QuitSequence(const QuitSequence&) = delete;
    QuitSequence& operator=(const QuitSequence&) = delete;

    // The ordered quit; returns at once, ignored once a quit has started.
    void quit(std::chrono::nanoseconds inputReleaseLimit);
    // Quits (2 s for input) unless a quit runs, and returns once it has finished; safe to call twice.
    asio::awaitable<void> stop();
    // Any thread: the answer to a terminate request.
    TerminateReply shouldTerminate();
    // Any thread: a stop signal arrived and armed the deadline it names; releases input, puts the sound
    // back and quits with the signal's input limit.
    void stopSignal(int signal, TimePoint deadline);
    // Any thread, blocking: the last put-back as the program ends (input, sound, the device display).
    void willTerminate();
    // Any thread but the model's, blocking: until every streaming session has ended, or `limit` has passed
    // (false then). The quit waits for a session's end only as long as its budget leaves; the program's end
    // waits for the rest, so that no session is left half-ended when the loops stop.
    bool waitForSessionsToEnd(std::chrono::milliseconds limit);
    // Quit and reopen.
    void relaunch();

    // For the model, on the strand.
    bool hasStarted() const;
    void start(std::chrono::nanoseconds inputReleaseLimit);
    // Puts back what an earlier run may have left: the display arrangement, the sound (as the program starts).
    void putBackWhatAnEarlierRunLeft();

  private:
    void setQuitting(const std::function<void(QuitProgress&)>& change);
    asio::awaitable<void> quitBody(std::chrono::nanoseconds inputReleaseLimit);
    asio::awaitable<std::shared_ptr<support::OneShot<bool>>> stopBody();
    asio::awaitable<void> stopSignalBody();
    asio::awaitable<void> relaunchBody();
    // The quit's waits: until the session holds no input, and until the model has no session, or the deadline.
    asio::awaitable<void> waitForInputRelease(std::shared_ptr<StreamSessionHandle> session, TimePoint deadline);
    asio::awaitable<void> waitForSessionEnd(TimePoint deadline);
    // Closes the device display off the strand, waiting for it at most the limit.
    asio::awaitable<void> closeDisplayWithin(std::chrono::milliseconds limit);
    // Lets go of held input within what the deadline leaves of `releaseLimit`, then puts the sound back within
    // what it leaves of `soundLimit`; both off the strand.
    asio::awaitable<void> releaseInputAndRestoreSound(std::chrono::milliseconds releaseLimit,
                                                      std::chrono::milliseconds soundLimit);
    // The bound of one release of held input.
    std::chrono::milliseconds releaseBound(std::chrono::milliseconds limit) const;
    asio::awaitable<void> sleep(std::chrono::nanoseconds duration);
    // How much of `limit` the stop deadline leaves for a bounded step, keeping the program's end its reserve.
    std::chrono::milliseconds left(std::chrono::milliseconds limit) const;
    // Where the quit's waits end, and where its steps after them end; none without a deadline.
    TimePoint budgetEnd(std::chrono::milliseconds reserve = deadlineReserve) const;

    ModelCore& core_;
    PublishedState& published_;
    HostStopServices services_;
    Model model_;
    support::Logger log_{"com.dalvon.velmor.host", "connections"};
    support::Logger storageLog_{"com.dalvon.velmor.host", "storage"};

    // The earliest armed stop deadline: written on the strand, read anywhere under the mutex.
    mutable support::Mutex mutex_;
    std::optional<TimePoint> deadline_ VELMOR_GUARDED_BY(mutex_);
    std::atomic<bool> displayClosing_ = false;  // the device display's close has been started
    std::vector<std::shared_ptr<support::OneShot<bool>>> quitWaiters_;
};

}  // namespace velmor::hostapp
