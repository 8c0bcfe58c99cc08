#pragma once
// Quit and reopen: the arguments a new copy of the host gets, reading them back, and the new copy's wait for
// the copy that opened it to be gone. The two copies share nothing but the opener's process id.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include <asio/awaitable.hpp>

#include "kit/support/clocks.hpp"
#include "kit/support/sleep.hpp"

namespace velmor::hostapp {

namespace Relaunch {

inline constexpr const char* reopenedAfterArgument = "--reopened-after";
inline constexpr const char* reopenSetupArgument = "--reopen-setup";
inline constexpr auto pollInterval = std::chrono::milliseconds(100);
inline constexpr auto firstWait = std::chrono::seconds(60);
inline constexpr auto laterWait = std::chrono::seconds(600);

// "--reopened-after", the process id, then "--reopen-setup" when the setup guide is to come back.
std::vector<std::string> arguments(bool reopeningSetup, std::int32_t processID);
// The opener's process id: the element after the first "--reopened-after", a signed 32-bit decimal with an
// optional sign; none when absent or unreadable.
std::optional<std::int32_t> reopenedAfter(const std::vector<std::string>& arguments);
// Whether the process is a running copy of this program: it exists and runs the same executable (a copy
// whose file a package upgrade replaced still counts). A process id of any other program counts as gone.
bool isRunning(pid_t processID);
// Answers as `isCopy` (isRunning by default) would, but holds on to the process: its first answer for a
// process id takes a descriptor of that very process (a pidfd) while `isCopy` says it is a running copy,
// and later answers come from that descriptor alone. The opener's process id, handed to another process
// once the opener has ended (another copy's, even), then cannot keep the answer at "running". Copies of
// the returned function share the descriptor.
std::function<bool(pid_t)> watchCopy(std::function<bool(pid_t)> isCopy = isRunning);

struct Waiting {
    std::function<support::ContinuousClock::time_point()> now = support::ContinuousClock::now;
    support::Sleep sleep = support::sleepContinuous;
    std::function<bool(pid_t)> isRunning = watchCopy();
    // Asked between polls: true ends the wait early (answered as not gone).
    std::function<bool()> givesUp;
};

// True when the opener named in the arguments is gone (or there is none, or it is this process); false when
// it still runs at the limit. Polls every 0.1 s.
asio::awaitable<bool> waitForTheCopyThatOpenedThis(std::vector<std::string> arguments,
                                                   std::chrono::nanoseconds limit, Waiting waiting = {});

}  // namespace Relaunch

}  // namespace velmor::hostapp
