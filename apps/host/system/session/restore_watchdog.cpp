#include "apps/host/system/session/restore_watchdog.hpp"

#include "apps/host/system/storage/instance_lock.hpp"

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
        // A dying host closes its end before it has finished exiting: until then its process still looks like
        // a running copy to the put-back's checks. It has finished once this helper has been handed to
        // another parent; the wait is bounded in case the host closed its end and lives on.
        for (int round = 0; round < 250 && ::getppid() == host; ++round) {
            pollfd death{signals, POLLIN, 0};
            ::poll(&death, signals >= 0 ? 1 : 0, 20);
        }
    }
    try {
        putBack();
    } catch (...) {  // the process ends next, whatever the put-back did
    }
    ::_exit(0);
}

}  // namespace velmor::hostsystem
