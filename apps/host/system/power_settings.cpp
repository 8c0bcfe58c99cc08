/*
 * Reports whether the computer has a battery of its own and after how many idle minutes it acts on
 * mains power. The longer read() scans the power supply folder, then runs the settings program
 * twice, for the action and for the timeout, and combines the two printed texts into minutes. The
 * scan and the child processes block, so they go through support::runBlocking while the coroutine
 * waits. A failed scan ends the read with none, while a failed query still returns the battery
 * fact with the minutes left empty.
 */
#include "apps/host/system/power_settings.hpp"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <fstream>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <unicode/utf8.h>

#include "kit/support/blocking_pool.hpp"
#include "kit/support/unique_fd.hpp"

extern char** environ;

namespace velmor::hostsystem {

namespace {

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// A file that cannot be opened gives none, but an empty one gives an empty string, so callers can
// tell a missing attribute from a blank one.
std::optional<std::string> firstLine(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::string line;
    std::getline(in, line);
    return trimmed(line);
}

bool isValidUTF8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c = 0;
        // U8_NEXT moves i past the sequence it decodes and sets c negative when that is
        // ill-formed, so the loop needs no step of its own. The bytes C3 28 fail at the first
        // call; empty text passes.
        U8_NEXT(bytes, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

// Runs the program to its end or the deadline; blocking.
std::optional<std::string> runBlockingProgram(const std::filesystem::path& program,
                                              const std::vector<std::string>& arguments,
                                              std::chrono::nanoseconds limit) {
    if (!program.is_absolute()) return std::nullopt;
    int fds[2];
    // Close-on-exec keeps both pipe ends out of programs started elsewhere in the process. The
    // copy that dup2 puts on the child's standard output does not carry the flag and survives the
    // exec.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    support::UniqueFd readEnd(fds[0]);
    support::UniqueFd writeEnd(fds[1]);

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    // A child inherits the signal mask of the thread that spawns it. With SIGTERM blocked there,
    // the polite stop below would stay pending and each timeout would have to wait for SIGKILL.
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argv{program.filename().string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> pointers;
    // The pointers lead into the strings of argv, so argv must not grow or change between here and
    // the spawn.
    for (auto& argument : argv) pointers.push_back(argument.data());
    pointers.push_back(nullptr);

    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, pointers.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    // The parent must drop its own write end before reading: while it is open the pipe never
    // reports end of output, and the loop would run to the deadline even after the child exits.
    writeEnd.reset();
    if (spawned != 0) return std::nullopt;

    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string output;
    bool timedOut = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{readEnd.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 1)));
        if (ready < 0 && errno == EINTR) continue;
        // A poll that ran out of time goes back to the top, where the check of the remaining time
        // ends the loop. A hang-up counts as ready, and the read then returns 0.
        if (ready <= 0) continue;
        char buffer[4096];
        const auto got = ::read(readEnd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // end of output
        output.append(buffer, static_cast<std::size_t>(got));
        if (output.size() > (1u << 20)) {
            timedOut = true;  // no settings tool prints this much
            break;
        }
    }

    int status = 0;
    if (timedOut) {
        ::kill(pid, SIGTERM);
        const auto graceEnd = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        for (;;) {
            // WNOHANG returns 0 while the child still runs, so this checks about every 10 ms for
            // up to a second before SIGKILL. Each way out after a successful wait has also reaped
            // the child, leaving no zombie.
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid || (done < 0 && errno != EINTR)) break;
            if (std::chrono::steady_clock::now() > graceEnd) {
                ::kill(pid, SIGKILL);
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
                break;
            }
            ::usleep(10'000);
        }
        return std::nullopt;
    }
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::nullopt;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    if (!isValidUTF8(output)) return std::nullopt;
    return output;
}

// The last word of a printed GVariant ("1200", "int32 1200", "'suspend'"), unquoted.
std::string value(std::string_view printed) {
    auto text = trimmed(printed);
    // For "int32 1200" the cut after the last space leaves "1200"; text without a space is kept
    // whole. Quotes come off only as a pair, and the length check keeps a lone quote from matching
    // itself as both ends.
    if (const auto space = text.find_last_of(" \t"); space != std::string::npos) text = text.substr(space + 1);
    if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') text = text.substr(1, text.size() - 2);
    return text;
}

}  // namespace

std::optional<bool> PowerSettings::hasInternalBattery(const std::filesystem::path& powerSupplies) {
    std::error_code error;
    if (!std::filesystem::exists(powerSupplies, error)) return error ? std::nullopt : std::optional(false);
    std::filesystem::directory_iterator entries(powerSupplies, error);
    if (error) return std::nullopt;
    for (const auto& entry : entries) {
        const auto type = firstLine(entry.path() / "type");
        if (type != "Battery") continue;
        const auto scope = firstLine(entry.path() / "scope");
        // A battery with no readable scope file has none here, which differs from "Device", so it
        // counts as the computer's own. Likewise an entry without a readable type has already been
        // passed over above.
        if (scope == "Device") continue;
        return true;
    }
    return false;
}

asio::awaitable<std::optional<std::string>> PowerSettings::run(std::filesystem::path program,
                                                               std::vector<std::string> arguments,
                                                               std::chrono::nanoseconds limit) {
    // The references stay valid because program and arguments are by-value parameters held in this
    // coroutine's frame, which lives until the awaited work is done.
    auto work = [&program, &arguments, limit] { return runBlockingProgram(program, arguments, limit); };
    co_return co_await support::runBlocking(work);
}

std::optional<int> PowerSettings::acSleepMinutes(std::string_view type, std::string_view timeout) {
    const auto action = value(type);
    const auto seconds = value(timeout);
    long long parsed = 0;
    const auto [end, error] = std::from_chars(seconds.data(), seconds.data() + seconds.size(), parsed);
    // The number must fill the whole text, so "12x" gives none instead of 12. This comes before
    // the action is looked at: an unreadable timeout gives none even for an action that would mean
    // never.
    if (action.empty() || error != std::errc() || end != seconds.data() + seconds.size()) return std::nullopt;
    if (action != "suspend" && action != "hibernate" && action != "shutdown" && action != "logout") return 0;
    if (parsed <= 0) return 0;
    return static_cast<int>(std::min<long long>((parsed + 59) / 60, 1'000'000));
}

asio::awaitable<std::optional<PowerFacts>> PowerSettings::read(std::chrono::nanoseconds limit) {
    return read(limit, Places{});
}

asio::awaitable<std::optional<PowerFacts>> PowerSettings::read(std::chrono::nanoseconds limit, Places places) {
    const auto& folder = places.powerSupplies;
    auto look = [&folder] { return hasInternalBattery(folder); };
    const auto battery = co_await support::runBlocking(look);
    if (!battery) co_return std::nullopt;
    PowerFacts facts{*battery, std::nullopt};
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::string> askType{"get", std::string(schema), "sleep-inactive-ac-type"};
    std::vector<std::string> askTimeout{"get", std::string(schema), "sleep-inactive-ac-timeout"};
    const auto type = co_await run(places.gsettings, std::move(askType), limit);
    if (!type) co_return facts;
    // Both queries share one limit: if it is 5 s and the first takes 2 s, the second gets 3 s.
    // With nothing left, the second program is not started.
    const auto left = limit - (std::chrono::steady_clock::now() - started);
    if (left <= std::chrono::nanoseconds(0)) co_return facts;
    const auto timeout =
        co_await run(places.gsettings, std::move(askTimeout), left);
    if (timeout) facts.sleepMinutesOnPower = acSleepMinutes(*type, *timeout);
    co_return facts;
}

}  // namespace velmor::hostsystem
