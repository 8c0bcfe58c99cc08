/*
 * Identifies a process from /proc by pid, executable path and start time, which tells apart
 * processes that used the same pid in turn. of() and current() share identityAt, which gives
 * nothing if any part cannot be read. hasEndedUnreaped takes the state letter from the same stat
 * text.
 */
#include "kit/support/process_identity.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

namespace velmor::support {
namespace {

// The text of /proc/<pid>/stat; nothing when it cannot be read.
std::optional<std::string> statText(const std::string& procFolder) {
    std::ifstream in(procFolder + "/stat", std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // A file that opened can still read as empty, for instance when the process ends in between.
    if (text.empty()) {
        return std::nullopt;
    }
    return text;
}

std::optional<ProcessIdentity> identityAt(const std::string& procFolder, pid_t pid) {
    std::error_code error;
    auto executable = std::filesystem::read_symlink(procFolder + "/exe", error);
    if (error) {
        return std::nullopt;
    }
    auto stat = statText(procFolder);
    if (!stat) {
        return std::nullopt;
    }
    // The command name may hold spaces and parentheses; the fields after it start after the last ')'.
    const auto close = stat->rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(stat->substr(close + 1));
    std::string field;
    // Field 3 (state) is the first after the name; the start time is field 22.
    for (int index = 3; index <= 22; ++index) {
        // Twenty reads, fields 3 to 22, each overwriting the last, leave the start time in
        // `field`.
        if (!(fields >> field)) {
            return std::nullopt;
        }
    }
    char* end = nullptr;
    // strtoull sets errno only on failure, so an older value must be cleared first.
    errno = 0;
    const unsigned long long ticks = std::strtoull(field.c_str(), &end, 10);
    if (errno != 0 || end == field.c_str() || *end != '\0') {
        return std::nullopt;
    }
    return ProcessIdentity{pid, executable.string(), ticks};
}

}  // namespace

ProcessIdentity ProcessIdentity::current() {
    auto identity = identityAt("/proc/self", ::getpid());
    // Falls back to an empty path and 0 ticks, so the caller gets at least the pid.
    return identity ? *identity : ProcessIdentity{::getpid(), {}, 0};
}

std::optional<ProcessIdentity> ProcessIdentity::of(pid_t pid) {
    if (pid <= 0) {
        return std::nullopt;
    }
    return identityAt("/proc/" + std::to_string(pid), pid);
}

bool hasEndedUnreaped(pid_t pid) {
    if (pid <= 0) {
        return false;
    }
    const auto stat = statText("/proc/" + std::to_string(pid));
    if (!stat) {
        return false;
    }
    const auto close = stat->rfind(')');
    if (close == std::string::npos || close + 2 >= stat->size()) {
        return false;
    }
    // Skips the ')' and the space: in "7 (a) Z 1" close is 4 and the state is at 6.
    const char state = (*stat)[close + 2];
    return state == 'Z' || state == 'X';
}

}  // namespace velmor::support
