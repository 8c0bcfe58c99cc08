#pragma once
// velmorctl: the owner's terminal interface to the running host. One run reads its arguments, sends one
// request over the control socket, prints the answer and exits with a status scripts can read.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kit/hostsupport/host_control.hpp"

namespace velmor::velmorctl {

// Exit statuses.
inline constexpr int exitSuccess = 0;
inline constexpr int exitFailure = 1;
inline constexpr int exitUsage = 2;
inline constexpr int exitNotRunning = 3;

extern const char* const usage;

struct Arguments {
    std::vector<std::string> words;
    std::set<std::string> flags;  // "--link-only", "--json"
    std::optional<std::string> socketPath;
    bool help = false;
};

struct Invocation {
    hostsupport::HostControlRequest request{hostsupport::HostControlRequest::Command::status};
    std::optional<std::string> socketPath;
    bool linkOnly = false;
    bool json = false;
};

// A fault in the arguments: its message goes after "velmorctl: ", then the usage, status 2.
struct UsageError {
    std::string message;
};

// Scans the options; throws UsageError. `help` set means: print the usage and exit 0.
Arguments split(const std::vector<std::string>& arguments);
// Throws UsageError.
hostsupport::HostControlRequest requestFor(const std::vector<std::string>& words);
// split, requestFor, then the flag check. Throws UsageError; gives none for --help.
std::optional<Invocation> parse(const std::vector<std::string>& arguments);

std::string explain(const hostsupport::HostControlError& error);

// Times in the owner's locale (LC_ALL, else LC_TIME, else LANG) and time zone.
std::string timeText(std::int64_t unixSeconds);
std::string dateTimeText(std::int64_t unixSeconds);

// The printed texts, each without its final newline.
std::string showPairing(const hostsupport::HostControlPairing& pairing, bool linkOnly);
std::string showStatus(const hostsupport::HostControlStatus& status, bool json);
std::string lineFor(const hostsupport::HostControlDevice& device);

// The whole run; writes to stdout and stderr and gives the exit status.
int run(const std::vector<std::string>& arguments);

}  // namespace velmor::velmorctl
