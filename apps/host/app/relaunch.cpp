#include "apps/host/app/relaunch.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <memory>
#include <system_error>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "kit/support/unique_fd.hpp"

namespace velmor::hostapp::Relaunch {

namespace {

// The executable a process runs, without the " (deleted)" the kernel adds once the file was replaced.
std::optional<std::string> executableOf(const std::string& link) {
    std::error_code error;
    auto target = std::filesystem::read_symlink(link, error);
    if (error) return std::nullopt;
    std::string text = target.string();
    constexpr std::string_view deleted = " (deleted)";
    if (text.size() > deleted.size() && text.ends_with(deleted)) text.resize(text.size() - deleted.size());
    return text;
}

struct TaskState {
    char state = 0;
    unsigned long long flags = 0;
};

// A task's state and flags (fields 3 and 9 of its stat, after the name in parentheses).
std::optional<TaskState> taskState(const std::filesystem::path& statPath) {
    std::ifstream file(statPath);
    const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(nameEnd + 1));
    TaskState task;
    long long skipped = 0;
    fields >> task.state >> skipped >> skipped >> skipped >> skipped >> skipped >> task.flags;
    if (!fields) return std::nullopt;
    return task;
}

}  // namespace

std::vector<std::string> arguments(bool reopeningSetup, std::int32_t processID) {
    std::vector<std::string> list{reopenedAfterArgument, std::to_string(processID)};
    if (reopeningSetup) list.emplace_back(reopenSetupArgument);
    return list;
}

std::optional<std::int32_t> reopenedAfter(const std::vector<std::string>& arguments) {
    const auto found = std::find(arguments.begin(), arguments.end(), reopenedAfterArgument);
    if (found == arguments.end() || found + 1 == arguments.end()) return std::nullopt;
    std::string_view text = *(found + 1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (negative) value = -value;
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

bool isRunning(pid_t processID) {
    if (processID <= 0) return false;
    if (::kill(processID, 0) != 0 && errno != EPERM) return false;
    const std::string folder = "/proc/" + std::to_string(processID);
    const auto leader = taskState(folder + "/stat");
    if (!leader) return false;
    if (const auto theirs = executableOf(folder + "/exe")) {
        const auto ours = executableOf("/proc/self/exe");
        return ours && *theirs == *ours;
    }
    // No executable: a kernel thread, or a process that is ending. An ending process lets go of its
    // executable before its descriptors (the instance lock among them) and its first thread can be a zombie
    // while others still run: it counts as running until every thread has ended.
    constexpr unsigned long long kernelThread = 0x00200000;
    if (leader->flags & kernelThread) return false;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(folder + "/task", error)) {
        const auto state = taskState(task.path() / "stat");
        if (state && state->state != 'Z' && state->state != 'X') return true;
    }
    return false;
}

std::function<bool(pid_t)> watchCopy(std::function<bool(pid_t)> isCopy) {
    struct Watch {
        pid_t processID = 0;
        // The process's descriptor; none when the kernel offers none, and then every answer asks `isCopy`.
        support::UniqueFd process;
        bool ended = false;
    };
    auto watch = std::make_shared<Watch>();
    return [watch, isCopy = std::move(isCopy)](pid_t processID) {
        if (processID != watch->processID) {
            *watch = Watch{};
            watch->processID = processID;
            if (processID <= 0) {
                watch->ended = true;
                return false;
            }
            // The descriptor first, the check after: had the process ended in between and its id gone to
            // another, the descriptor names the ended one and reads as ended below.
            // Through syscall: this glibc's <sys/pidfd.h> declares pidfd_open without C linkage.
            watch->process.reset(static_cast<int>(::syscall(SYS_pidfd_open, processID, 0)));
            // No such process, or an id that names a thread and not a process: not a running copy.
            if (!watch->process && (errno == ESRCH || errno == EINVAL)) watch->ended = true;
            if (!watch->ended && !isCopy(processID)) watch->ended = true;
            if (watch->ended) watch->process.reset();
        }
        if (watch->ended) return false;
        if (!watch->process) return isCopy(processID);
        // Readable once every thread of the process has ended.
        pollfd ready{watch->process.get(), POLLIN, 0};
        if (::poll(&ready, 1, 0) > 0) {
            watch->ended = true;
            watch->process.reset();
            return false;
        }
        return true;
    };
}

asio::awaitable<bool> waitForTheCopyThatOpenedThis(std::vector<std::string> arguments,
                                                   std::chrono::nanoseconds limit, Waiting waiting) {
    const auto opener = reopenedAfter(arguments);
    if (!opener || *opener == ::getpid()) co_return true;
    const auto deadline = waiting.now() + limit;
    for (;;) {
        if (!waiting.isRunning(*opener)) co_return true;
        if (waiting.now() >= deadline) co_return false;
        if (waiting.givesUp && waiting.givesUp()) co_return false;
        try {
            co_await waiting.sleep(pollInterval);
        } catch (const std::system_error&) {
            // A cancelled sleep changes nothing: the wait goes on.
        }
    }
}

}  // namespace velmor::hostapp::Relaunch
