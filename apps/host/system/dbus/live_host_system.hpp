#pragma once
// The host's live system services on a Linux desktop: the keep-awake hold is a logind "sleep" inhibitor,
// and the screen lock is read from this process's logind session.

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

#include <sys/types.h>

#include <asio/awaitable.hpp>

#include "apps/host/system/dbus/dbus_connection.hpp"
#include "apps/host/system/network/host_addresses.hpp"
#include "apps/host/system/session/host_system.hpp"
#include "kit/support/loop_thread.hpp"

namespace velmor::hostsystem {

// Holds at most one logind inhibitor that keeps the computer from sleeping. The inhibitor's descriptor is
// the hold: closing it releases it. Use it from one coroutine at a time.
class SleepBlocker {
  public:
    // `systemBus` may be null (no system bus): then nothing can be held.
    explicit SleepBlocker(std::shared_ptr<DBusConnection> systemBus);
    ~SleepBlocker();
    SleepBlocker(const SleepBlocker&) = delete;
    SleepBlocker& operator=(const SleepBlocker&) = delete;

    // On: takes the hold unless one is held; false when logind refused or could not be reached. Off:
    // releases the hold, if any; always true.
    asio::awaitable<bool> setKeepsAwake(bool on);
    bool isHeld() const { return descriptor_ >= 0; }

  private:
    std::shared_ptr<DBusConnection> bus_;
    int descriptor_ = -1;
};

// Whether this process's login session is locked.
namespace ScreenLock {
// What logind says of a session; an unread value is none.
struct Session {
    std::optional<bool> locked;   // the session's LockedHint
    std::optional<bool> console;  // the session's Active: false while another user is switched in
};
// No session: locked. Locked: locked. Otherwise locked exactly when the session is known not to be active.
bool isLocked(const std::optional<Session>& session);
// Reads this process's session from logind on `systemBus`; a session that cannot be read is locked.
asio::awaitable<bool> isLockedNow(std::shared_ptr<DBusConnection> systemBus);
// The object path of this process's logind session; none when logind does not know it.
asio::awaitable<std::optional<std::string>> sessionPath(std::shared_ptr<DBusConnection> systemBus);
}  // namespace ScreenLock

// Starts `program` (looked up in PATH) with the arguments, detached from our signal handling: default
// dispositions for the stop signals and SIGPIPE, an empty mask, a session of its own, and none of our
// descriptors beyond the standard three. The child's pid, or -1 when it could not be started.
pid_t spawnDetached(const std::vector<std::string>& arguments);

// The file itself when it exists, else the folder it was in.
std::filesystem::path shownItem(const std::filesystem::path& file);

// The services the host uses, run on a thread of their own so that the synchronous operations never
// wait for the host's own executors.
class LiveHostSystem final : public HostSystem {
  public:
    // `program` is what openNewCopy starts: the running program unless told otherwise.
    explicit LiveHostSystem(std::filesystem::path program = runningProgram());
    ~LiveHostSystem() override;
    LiveHostSystem(const LiveHostSystem&) = delete;
    LiveHostSystem& operator=(const LiveHostSystem&) = delete;

    bool keepAwake(bool on) override;
    bool openNewCopy(const std::vector<std::string>& arguments) override;
    void showInFiles(const std::filesystem::path& file) override;

  private:
    template <typename Result>
    Result run(std::function<asio::awaitable<Result>()> work);

    support::LoopThread loop_{"velmor-system"};  // first: it outlives the buses made on it
    std::mutex mutex_;  // one synchronous operation at a time
    std::shared_ptr<DBusConnection> systemBus_;
    std::shared_ptr<DBusConnection> sessionBus_;
    std::filesystem::path program_;
    std::unique_ptr<SleepBlocker> sleepBlocker_;
};

}  // namespace velmor::hostsystem
