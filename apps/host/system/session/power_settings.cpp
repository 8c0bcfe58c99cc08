/*
 * Gathers the battery fact and the idle minutes on mains power, asking the settings tool only when
 * the desktop's power daemon runs for this user. The longer read() goes in order through the
 * battery scan, the process scan and two tool runs, and each stage can end it early with what is
 * known so far. Each stage blocks and is handed to support::runBlocking, with the coroutine's
 * frame keeping the paths alive meanwhile. The printed texts meet in acSleepMinutes, which turns
 * them into minutes.
 */
#include "apps/host/system/session/power_settings.hpp"

#include <charconv>
#include <fstream>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "apps/host/system/session/program_output.hpp"
#include "kit/support/blocking_pool.hpp"

namespace velmor::hostsystem {

namespace {

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// Trimming matters because the files under /sys and /proc end their values with a newline, and the
// callers compare the result with exact words.
std::optional<std::string> firstLine(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::string line;
    std::getline(in, line);
    return trimmed(line);
}

// The last word of a printed GVariant ("1200", "int32 1200", "'suspend'"), unquoted.
std::string value(std::string_view printed) {
    auto text = trimmed(printed);
    if (const auto space = text.find_last_of(" \t"); space != std::string::npos) text = text.substr(space + 1);
    if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') text = text.substr(1, text.size() - 2);
    return text;
}

}  // namespace

std::optional<bool> PowerSettings::hasInternalBattery(const std::filesystem::path& powerSupplies) {
    std::error_code error;
    // The exists call leaves the error clear for a folder that is simply absent, giving false; a
    // failed lookup sets it and gives none.
    if (!std::filesystem::exists(powerSupplies, error)) return error ? std::nullopt : std::optional(false);
    std::filesystem::directory_iterator entries(powerSupplies, error);
    if (error) return std::nullopt;
    for (const auto& entry : entries) {
        const auto type = firstLine(entry.path() / "type");
        if (type != "Battery") continue;
        const auto scope = firstLine(entry.path() / "scope");
        if (scope == "Device") continue;
        return true;
    }
    return false;
}

bool PowerSettings::isPowerDaemonRunning(const std::filesystem::path& processes) {
    std::error_code error;
    std::filesystem::directory_iterator entries(processes, error);
    if (error) return false;
    const auto me = ::getuid();
    for (const auto& entry : entries) {
        const auto name = entry.path().filename().string();
        // Only names made wholly of digits are process folders in /proc; entries such as "self" or
        // "meminfo" are passed over.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may end during the scan. Its comm file then cannot be opened, and none differs
        // from the daemon's name, so the entry is skipped.
        if (firstLine(entry.path() / "comm") != powerDaemon) continue;
        struct stat status {};
        // The owner of the process folder is compared with this process's real user id, so a
        // daemon in another user's session does not count.
        if (::stat(entry.path().c_str(), &status) == 0 && status.st_uid == me) return true;
    }
    return false;
}

asio::awaitable<std::optional<std::string>> PowerSettings::run(std::filesystem::path program,
                                                               std::vector<std::string> arguments,
                                                               std::chrono::nanoseconds limit) {
    auto work = [&program, &arguments, limit] { return programOutput(program, arguments, limit); };
    co_return co_await support::runBlocking(work);
}

std::optional<int> PowerSettings::acSleepMinutes(std::string_view type, std::string_view timeout) {
    const auto action = value(type);
    const auto seconds = value(timeout);
    long long parsed = 0;
    const auto [end, error] = std::from_chars(seconds.data(), seconds.data() + seconds.size(), parsed);
    if (action.empty() || error != std::errc() || end != seconds.data() + seconds.size()) return std::nullopt;
    // Both texts are already known to be readable here, so 0 means a definite never, unlike the
    // none above.
    if (action != "suspend" && action != "hibernate" && action != "shutdown" && action != "logout") return 0;
    if (parsed <= 0) return 0;
    // Adding 59 before dividing rounds up: 1200 s gives 20 minutes, 1201 s gives 21, and 30 s
    // gives 1 instead of the 0 that would mean never. The cap keeps the result within int.
    return static_cast<int>(std::min<long long>((parsed + 59) / 60, 1'000'000));
}

asio::awaitable<std::optional<PowerFacts>> PowerSettings::read(std::chrono::nanoseconds limit) {
    // This is a plain function that passes on the other overload's awaitable; the default places
    // are taken by value there, so they outlive this call.
    return read(limit, Places{});
}

asio::awaitable<std::optional<PowerFacts>> PowerSettings::read(std::chrono::nanoseconds limit, Places places) {
    const auto& folder = places.powerSupplies;
    auto look = [&folder] { return hasInternalBattery(folder); };
    const auto battery = co_await support::runBlocking(look);
    if (!battery) co_return std::nullopt;
    PowerFacts facts{*battery, std::nullopt};
    const auto& processes = places.processes;
    auto daemon = [&processes] { return isPowerDaemonRunning(processes); };
    if (!co_await support::runBlocking(daemon)) {
        // Clearing the flag tells this case from a failed query, which also leaves the minutes
        // empty but keeps the flag true.
        facts.hasDesktopSetting = false;
        co_return facts;
    }
    // The clock starts after both folder scans, so only the tool runs are charged against the
    // limit.
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::string> askType{"get", std::string(schema), "sleep-inactive-ac-type"};
    std::vector<std::string> askTimeout{"get", std::string(schema), "sleep-inactive-ac-timeout"};
    const auto type = co_await run(places.gsettings, std::move(askType), limit);
    if (!type) co_return facts;
    const auto left = limit - (std::chrono::steady_clock::now() - started);
    if (left <= std::chrono::nanoseconds(0)) co_return facts;
    const auto timeout =
        co_await run(places.gsettings, std::move(askTimeout), left);
    if (timeout) facts.sleepMinutesOnPower = acSleepMinutes(*type, *timeout);
    co_return facts;
}

}  // namespace velmor::hostsystem
