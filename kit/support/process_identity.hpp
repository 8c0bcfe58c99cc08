#pragma once
// A running program instance as /proc shows it, so that a record can name its writer and a reused process
// id is not taken for that writer.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace velmor::support {

// Names one running program instance: process id, executable and start time.
struct ProcessIdentity {
    pid_t pid = 0;
    std::string executable;
    std::uint64_t startTicks = 0;

    bool operator==(const ProcessIdentity&) const = default;

    static ProcessIdentity current();
    // Nothing when no such process runs (or it cannot be read).
    static std::optional<ProcessIdentity> of(pid_t pid);
};

// A process that has ended but is not reaped yet (it still answers signal 0).
bool hasEndedUnreaped(pid_t pid);

}  // namespace velmor::support
