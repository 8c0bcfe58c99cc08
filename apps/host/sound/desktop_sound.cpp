/*
 * Drives one quieter from a single work thread, so its state needs no lock; the mutex guards just
 * the owner, the status and the stop flag, which other threads touch. Requests record their intent
 * under the mutex, then queue the work, which checks that the intent still holds when it runs. A
 * put-back that leaves records behind arms a one-second timer and is tried again until the records
 * are gone or a new quiet takes over. Output changes reach the same thread through the platform's
 * hooks, which start() installs after recovering old records.
 */
#include "apps/host/sound/desktop_sound.hpp"

#include <future>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "apps/host/sound/pulse_connection.hpp"
#include "apps/host/sound/pulse_sound_outputs.hpp"
#include "kit/support/data_folder.hpp"
#include "kit/video/sound/quiet_record_file.hpp"

namespace velmor::hostsound {

using video::sound::MacQuieter;

DesktopSound::Platform DesktopSound::pulsePlatform(std::shared_ptr<PulseConnection> connection,
                                           std::shared_ptr<video::sound::QuietRecordFile> file) {
    Platform platform;
    // The handler is stored inside the connection, so it holds the connection weakly; a strong
    // pointer there would make the connection keep itself alive.
    platform.onDefaultOutputChange = [weak = std::weak_ptr<PulseConnection>(connection)](std::function<void()> handler) {
        auto connection = weak.lock();
        if (!connection) {
            return;
        }
        // The name known at installation is the baseline, shared by later calls of the listener.
        // It is read before listening starts, and it may be none when the server does not answer.
        auto last = std::make_shared<std::optional<std::string>>(connection->defaultSinkName());
        connection->listen([weak, last, handler](const PulseEvent& event) {
            if (event.facility != PulseEvent::Facility::server && event.facility != PulseEvent::Facility::connection) {
                return;
            }
            auto connection = weak.lock();
            if (!connection) {
                return;
            }
            auto now = connection->defaultSinkName();
            // Server events also come for things other than the default output, so the names are
            // compared. With "a" remembered, an event that reads "a" or gets no answer is ignored
            // and "a" is kept; a later "b" is stored and calls the handler once.
            if (now && now != *last) {
                *last = now;
                handler();
            }
        });
    };
    platform.clearLeftovers = [connection, file] {
        // The sink may be in use by another running copy, which shows by its hold on the record
        // file; unloading then would break that copy's quiet.
        if (!file->isHeldByAnotherCopy()) {
            PulseQuietSink::unload(*connection);
        }
    };
    return platform;
}

void DesktopSound::putBackAfterHost(const std::filesystem::path& folder) {
    video::sound::QuietRecordFile file(folder);
    const support::Logger log("com.dalvon.velmor.host", "connections");
    // This check comes before the record is read or a connection is made, so a copy that took over
    // after the host ended keeps its quiet undisturbed.
    if (file.isHeldByAnotherCopy()) {
        log.info("sound: another running copy holds the sound record; the watchdog leaves it");
        return;
    }
    if (file.load().empty()) {
        return;  // an orderly stop put everything back
    }
    auto connection = PulseConnection::make();
    // A sound server that has gone (a log-out) took the quiet with it, and the host said it was gone; the
    // record stays for the next start.
    connection->leaveUnreachableUnsaid();
    if (!connection->connect()) return;
    auto outputs = PulseSoundOutputs::make(connection);
    MacQuieter quieter(*outputs, file);
    // Recovery works from the records and comes before the sink is unloaded. The record is then
    // loaded again, because what is left in it tells whether the put-back succeeded.
    quieter.recover();
    PulseQuietSink::unload(*connection);
    if (file.load().empty()) {
        log.notice("sound: the host ended while this computer was kept quiet; its sound is back");
    } else {
        log.error(
            "sound: the host ended while this computer was kept quiet, and its sound could not be put back");
    }
}

std::unique_ptr<DesktopSound> DesktopSound::live(std::shared_ptr<PulseConnection> connection,
                                                 std::shared_ptr<PulseSoundOutputs> outputs) {
    std::filesystem::path folder;
    try {
        folder = support::dataFolder();
    } catch (const std::exception&) {
        folder = std::filesystem::path();  // no record file: nothing is quieted
    }
    // The service's store and the leftover check share this one object, so both work on the same
    // record file.
    auto file = std::make_shared<video::sound::QuietRecordFile>(folder);
    return std::make_unique<DesktopSound>(std::move(outputs), file,
                                          pulsePlatform(std::move(connection), file));
}

DesktopSound::DesktopSound(std::shared_ptr<video::sound::SoundOutputControlling> device,
                   std::shared_ptr<video::sound::QuietMacRecordStoring> store, Platform platform,
                   MacQuieter::WallClock wallClock)
    : device_(std::move(device)),
      store_(std::move(store)),
      platform_(std::move(platform)),
      wallClock_(std::move(wallClock)) {}

DesktopSound::~DesktopSound() {
    *alive_ = false;
    // A timer must not be used from two threads at once, so the cancel is queued to the thread
    // that runs its waits. The flag is cleared first, which makes output steps still in the queue
    // return without touching the service.
    asio::post(work_.executor(), [this] { retry_.cancel(); });
    work_.stop();
}

template <typename Work>
auto DesktopSound::onWork(Work work) -> decltype(work()) {
    using Result = decltype(work());
    // Runs the work on the service's thread and blocks for its result; an exception thrown by the
    // work comes out of get(). Calling this from the work thread itself would wait forever, since
    // the queued task could not start.
    std::packaged_task<Result()> task(std::move(work));
    auto future = task.get_future();
    asio::post(work_.executor(), [&task] { task(); });
    return future.get();
}

void DesktopSound::makeQuieter() {
    // Made on first use, on the work thread, because a quiet or a restore may be queued before
    // start().
    if (!quieter_) {
        quieter_ = std::make_unique<MacQuieter>(*device_, *store_, wallClock_);
    }
}

void DesktopSound::start() {
    asio::post(work_.executor(), [this] {
        // The flag is read and set on the work thread, so a second call finds it set and installs
        // no second set of handlers.
        if (isStarted_) {
            return;
        }
        isStarted_ = true;
        makeQuieter();
        // The counts around recovery show its result: going from 2 to 1 logs the put-back and also
        // arms a retry for the remaining record.
        const auto before = quieter_->quieted().size();
        quieter_->recover();
        const auto after = quieter_->quieted().size();
        if (after < before) {
            log_.notice("sound: put this computer's output back after an earlier run left it muted");
        }
        // A quiet can have been queued ahead of start(), so an empty record list alone is not
        // enough: the quiet sink may be in use at this moment.
        if (after == 0 && !quieter_->isQuiet() && platform_.clearLeftovers) {
            platform_.clearLeftovers();
        }
        if (after > 0) {
            scheduleRetry();
        }
        std::weak_ptr<bool> alive = alive_;
        // Runs on whichever thread reports the change, so it just queues the real step. Liveness
        // is tested again there, because the service may have begun to go away in between.
        auto step = [this, alive] {
            if (alive.lock()) {
                asio::post(work_.executor(), [this, alive] {
                    if (auto still = alive.lock(); still && *still) {
                        defaultOutputStep();
                    }
                });
            }
        };
        if (platform_.onDefaultOutputChange) {
            platform_.onDefaultOutputChange(step);
        }
        if (platform_.onWake) {
            platform_.onWake(step);
        }
    });
}

void DesktopSound::defaultOutputStep() {
    makeQuieter();
    if (auto outcome = quieter_->defaultOutputChanged()) {
        log_.notice("sound: this computer plays through another output; the quiet moved with it");
    }
    // Records without a quiet in force are put-backs still owed, perhaps to an output that was
    // missing; the change may have made it reachable, so the retry is armed again.
    if (!quieter_->isQuiet() && !quieter_->quieted().empty()) {
        scheduleRetry();
    }
}

void DesktopSound::defaultOutputMayHaveChanged() {
    std::weak_ptr<bool> alive = alive_;
    asio::post(work_.executor(), [this, alive] {
        // Before start() the old records have not been read, so a change reported that early is
        // dropped.
        if (auto still = alive.lock(); still && *still && isStarted_) {
            defaultOutputStep();
        }
    });
}

asio::awaitable<DesktopSound::Outcome> DesktopSound::quiet(Owner owner) {
    {
        support::MutexLock guard(mutex_);
        if (isStopping_) {
            co_return Outcome::unavailable;
        }
        // The owner is entered before the work is queued, so a restore that comes while the quiet
        // still waits finds its owner and can call it off.
        owner_ = owner;
    }
    co_return co_await asio::co_spawn(
        work_.executor(),
        [this, owner]() -> asio::awaitable<Outcome> {
            {
                support::MutexLock guard(mutex_);
                // The intent may have changed while this waited. If A asks for quiet and restores
                // before this runs, the owner is null here and A gets `unavailable` with the
                // output untouched; the same happens when B has replaced A.
                if (isStopping_ || owner_ != owner) {
                    co_return Outcome::unavailable;
                }
            }
            makeQuieter();
            retry_.cancel();
            co_return quieter_->quiet();
        },
        asio::use_awaitable);
}

void DesktopSound::restore(Owner owner) {
    {
        support::MutexLock guard(mutex_);
        // A late restore from an owner that was replaced must not end its successor's quiet, so
        // anyone but the current owner is ignored.
        if (owner_ == nullptr || owner_ != owner) {
            return;
        }
        owner_ = nullptr;
    }
    asio::post(work_.executor(), [this] { restoreOnWork(); });
}

void DesktopSound::restoreOnWork() {
    makeQuieter();
    quieter_->restore();
    if (!quieter_->quieted().empty()) {
        scheduleRetry();
    }
}

void DesktopSound::scheduleRetry() {
    // Setting a new expiry cancels the wait already pending, so repeated calls leave one retry.
    // Call on the work thread.
    retry_.expires_after(retryEvery);
    retry_.async_wait([this](std::error_code error) {
        // The state is checked again because a timer that has already fired can no longer be
        // cancelled: a quiet may have started since, and a put-back now would undo it.
        if (error || !quieter_ || quieter_->isQuiet() || quieter_->quieted().empty()) {
            return;
        }
        restoreOnWork();
    });
}

bool DesktopSound::restoreNow(std::chrono::milliseconds waitingAtMost) {
    {
        support::MutexLock guard(mutex_);
        // Set before the put-back is queued, so a quiet that is waiting but has not yet run is
        // refused instead of muting the output again.
        isStopping_ = true;
        owner_ = nullptr;
        status_.reset();
    }
    // Shared with the queued work, which may finish after the wait has timed out and this function
    // has returned; a promise on the stack would be gone by then.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    asio::post(work_.executor(), [this, done] {
        restoreOnWork();
        done->set_value();
    });
    if (finished.wait_for(waitingAtMost) != std::future_status::ready) {
        log_.error("sound: this computer's output did not answer in time; it is put back at the next launch");
        return false;
    }
    return true;
}

void DesktopSound::setStatus(std::optional<video::sound::HostSoundStatus> status) {
    support::MutexLock guard(mutex_);
    status_ = std::move(status);
}

std::optional<video::sound::HostSoundStatus> DesktopSound::status() {
    support::MutexLock guard(mutex_);
    return status_;
}

void DesktopSound::settle() {
    // The queue runs in order, so the empty job finishes after the work queued before it. A retry
    // waiting on its timer is not in the queue and is not waited for.
    onWork([] { return 0; });
}

bool DesktopSound::isQuiet() {
    return onWork([this] { return quieter_ && quieter_->isQuiet(); });
}

std::vector<video::sound::QuietedOutput> DesktopSound::quieted() {
    return onWork([this] { return quieter_ ? quieter_->quieted() : std::vector<video::sound::QuietedOutput>{}; });
}

}  // namespace velmor::hostsound
