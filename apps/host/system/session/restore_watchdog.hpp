#pragma once
// The host's restore watchdog: a small helper process forked when the host starts, before any thread. It
// waits for the host to end (the host's end of a pipe closes, or the parent-death signal arrives) and then
// runs the put-back it was given: what a host killed without its own stop path left changed (the display
// arrangement, the sound output) is put back from the record files at once, not at the next start. After an
// orderly stop the records are gone and the put-back finds nothing to do.
#include <functional>
#include <optional>
#include <sys/types.h>

namespace velmor::hostsystem {

class RestoreWatchdog {
  public:
    // Forks the helper; call it while the process has one thread. Returns the helper's process id, or
    // nothing when it could not be started (the next start still puts things back).
    static std::optional<pid_t> start(std::function<void()> putBack);
};

}  // namespace velmor::hostsystem
