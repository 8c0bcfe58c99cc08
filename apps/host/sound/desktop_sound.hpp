#pragma once
// The one process-wide service that keeps this computer's own sound quiet while a device plays it: quiets
// for one owner (the streaming session), puts back on that owner's word or when the host stops (waiting
// only a bounded time), follows a change of the default output and a wake from sleep, and puts back at
// start what a crashed run left quiet. Every call into the quieter runs on the service's own thread, where
// blocking round trips to the sound server are allowed.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "kit/support/log.hpp"
#include "kit/support/loop_thread.hpp"
#include "kit/support/thread_safety.hpp"
#include "kit/video/sound/host_sound_status.hpp"
#include "kit/video/sound/mac_quieter.hpp"
#include "kit/video/sound/quiet_record_file.hpp"

namespace velmor::hostsound {

class DesktopSound {
  public:
    using Owner = const void*;
    using Outcome = video::sound::MacQuieter::Outcome;

    // What the service needs of the platform beyond the output control.
    struct Platform {
        // Installs a handler for good: called (from any thread) when the default output changes.
        std::function<void(std::function<void()>)> onDefaultOutputChange;
        // Installs a handler for good: called (from any thread) when the computer wakes from sleep.
        std::function<void(std::function<void()>)> onWake;
        // Called on the service's thread at start when no record is left to put back: clears what an
        // earlier run may have left behind without a record.
        std::function<void()> clearLeftovers;
    };

    static constexpr auto retryEvery = std::chrono::seconds(1);

    // The service over the live sound server and the record file in the data folder; its owner keeps it to
    // the process's end (threads still restore the sound while exit() runs).
    static std::unique_ptr<DesktopSound> live(std::shared_ptr<class PulseConnection> connection,
                                              std::shared_ptr<class PulseSoundOutputs> outputs);
    // The live platform: default-output changes from the sound server; at start, a quiet sink left without
    // a record (and not held by another running copy) is removed.
    static Platform pulsePlatform(std::shared_ptr<class PulseConnection> connection,
                                  std::shared_ptr<video::sound::QuietRecordFile> file);

    DesktopSound(std::shared_ptr<video::sound::SoundOutputControlling> device,
             std::shared_ptr<video::sound::QuietMacRecordStoring> store, Platform platform = {},
             video::sound::MacQuieter::WallClock wallClock = {});
    ~DesktopSound();
    DesktopSound(const DesktopSound&) = delete;
    DesktopSound& operator=(const DesktopSound&) = delete;

    // Reads the records and puts back what an earlier run left quiet, then follows output changes. Call
    // once, after any wait for an earlier copy of the program to end: records are read here, not before.
    void start();
    // The restore watchdog's sound step, run in the watchdog after the host ended: when the host's record
    // file (in `folder`) still lists quieted outputs, puts them back over a connection of its own and
    // removes the private quiet sink (the server sends whatever still plays there to the default output).
    // Nothing when the record is empty (an orderly stop) or held by another running copy.
    static void putBackAfterHost(const std::filesystem::path& folder);

    // The default output may have changed behind the server's back (a wake from sleep): follow it.
    void defaultOutputMayHaveChanged();
    // Quiets the default output for the owner, who replaces any earlier owner.
    asio::awaitable<Outcome> quiet(Owner owner);
    // Puts back when the owner holds the quiet; returns at once.
    void restore(Owner owner);
    // For the stop paths: no quiet after this; puts everything back and waits at most the given time.
    // True when the put-back finished in time.
    bool restoreNow(std::chrono::milliseconds waitingAtMost);

    // The sound part of the control status: written by the streaming session while it serves sound, cleared
    // when it ends and by `restoreNow`.
    void setStatus(std::optional<video::sound::HostSoundStatus> status);
    std::optional<video::sound::HostSoundStatus> status();

    // Waits until the work queued so far has run (tests, and callers that need the result of start()).
    void settle();
    // Read on the service's thread: whether a quiet is in force and the records not yet put back.
    bool isQuiet();
    std::vector<video::sound::QuietedOutput> quieted();

  private:
    template <typename Work>
    auto onWork(Work work) -> decltype(work());
    void makeQuieter();
    void defaultOutputStep();
    void restoreOnWork();
    void scheduleRetry();

    std::shared_ptr<video::sound::SoundOutputControlling> device_;
    std::shared_ptr<video::sound::QuietMacRecordStoring> store_;
    Platform platform_;
    video::sound::MacQuieter::WallClock wallClock_;
    support::Logger log_{"com.dalvon.velmor.host", "connections"};

    // Touched only on the work thread.
    std::unique_ptr<video::sound::MacQuieter> quieter_;
    bool isStarted_ = false;

    // Never held across a call into the quieter.
    support::Mutex mutex_;
    Owner owner_ VELMOR_GUARDED_BY(mutex_) = nullptr;
    std::optional<video::sound::HostSoundStatus> status_ VELMOR_GUARDED_BY(mutex_);
    bool isStopping_ VELMOR_GUARDED_BY(mutex_) = false;

    support::LoopThread work_{"velmor-macsound"};
    asio::steady_timer retry_{work_.executor()};
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmor::hostsound
