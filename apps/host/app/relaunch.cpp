#include "apps/host/app/relaunch.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <filesystem>
#include <system_error>

#include <unistd.h>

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
    const auto theirs = executableOf("/proc/" + std::to_string(processID) + "/exe");
    const auto ours = executableOf("/proc/self/exe");
    return theirs && ours && *theirs == *ours;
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
