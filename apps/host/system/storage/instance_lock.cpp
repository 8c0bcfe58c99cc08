#include "apps/host/system/storage/instance_lock.hpp"

#include <cerrno>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "kit/support/data_folder.hpp"

namespace velmor::hostsystem {

namespace {
std::mutex mutex;
int held = -1;
}  // namespace

InstanceLock takeInstanceLock() {
    std::lock_guard lock(mutex);
    if (held >= 0) return InstanceLock::taken;
    const auto path = support::dataFolder() / "velmor-host.lock";
    support::makePrivateFolder(path.parent_path());
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return InstanceLock::heldElsewhere;
    }
    held = fd;
    return InstanceLock::taken;
}

void closeInstanceLockInChild() {
    // A forked child has one thread: the mutex is not taken here, it may be held by a thread that is gone.
    if (held >= 0) ::close(held);
    held = -1;
}

}  // namespace velmor::hostsystem
