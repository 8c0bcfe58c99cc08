#pragma once
// The host's single-instance lock: "velmor-host.lock" in the data folder, held (flock) for the life of the
// process once taken. One copy serves at a time; a second copy finds the first by it before it starts
// anything of its own.

#include <cstdint>

namespace velmor::hostsystem {

enum class InstanceLock : std::uint8_t { taken, heldElsewhere };

// Takes the lock, or answers that another process holds it. Taking it again in the same process answers
// taken. Throws DataFolderError or std::system_error (with the path) when the lock file cannot be made.
InstanceLock takeInstanceLock();

// In a child forked while the lock is held (a helper that outlives the host for a moment): closes the
// child's copy, so that the lock ends with the host itself.
void closeInstanceLockInChild();

}  // namespace velmor::hostsystem
