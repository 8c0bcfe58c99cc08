#include "apps/host/system/session/restore_watchdog.hpp"

#include "apps/host/system/storage/instance_lock.hpp"
#include "kit/support/log.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace velmor::hostsystem {

std::optional<pid_t> RestoreWatchdog::start(std::function<void()> putBack) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    const pid_t host = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(ends[0]);
        ::close(ends[1]);
        return std::nullopt;
    }
    if (pid > 0) {
        // The host keeps the write end open for its whole life; its end is the signal.
        ::close(ends[0]);
        return pid;
    }
    ::close(ends[1]);
    // The instance lock goes with the host, or a copy started at once would find the old one still running.
    closeInstanceLockInChild();
    // Out of the host's process group, so a terminal's Ctrl-C reaches the host alone.
    ::setpgid(0, 0);
    sigset_t deathSignal;
    sigemptyset(&deathSignal);
    sigaddset(&deathSignal, SIGUSR1);
    ::sigprocmask(SIG_BLOCK, &deathSignal, nullptr);
    const int signals = ::signalfd(-1, &deathSignal, SFD_CLOEXEC);
    ::prctl(PR_SET_PDEATHSIG, SIGUSR1);
    if (::getppid() == host) {
        pollfd waits[2] = {{ends[0], POLLIN, 0}, {signals, POLLIN, 0}};
        for (;;) {
            const int n = ::poll(waits, signals >= 0 ? 2 : 1, -1);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 || (waits[0].revents & (POLLHUP | POLLIN | POLLERR)) ||
                (signals >= 0 && waits[1].revents)) {
                break;
            }
        }
        // The death signal comes when the host's main thread ends and its end of the pipe closes when its last
        // thread lets go of its descriptors; its other threads may still be ending then (a large address space
        // takes seconds to tear down). Until the whole process has ended it still holds its X and sound
        // connections and can look like a running copy to the put-back's checks. It has ended once this
        // helper has been handed to another parent. The signal is read when it comes, so that each round
        // really waits; the wait is bounded in case the host closed its end and lives on.
        for (int round = 0; round < 250 && ::getppid() == host; ++round) {
            pollfd death{signals, POLLIN, 0};
            if (::poll(&death, signals >= 0 ? 1 : 0, 20) > 0) {
                signalfd_siginfo info;
                [[maybe_unused]] const auto got = ::read(signals, &info, sizeof info);
            }
        }
        if (::getppid() == host) {
            support::Logger("com.dalvon.velmor.host", "session")
                .warning("the restore watchdog was let go but the host still runs; it puts back what the host "
                         "left changed and ends");
        }
    }
    try {
        putBack();
    } catch (...) {  // the process ends next, whatever the put-back did
    }
    ::_exit(0);
}

}  // namespace velmor::hostsystem
