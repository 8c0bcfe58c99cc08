/*
 * Runs a program without a shell, collects its standard output through a pipe and returns it only
 * after a clean exit with valid text. The work runs in a fixed order: set up the pipe and spawn
 * settings, spawn, close the parent's write end, read until end of output or the deadline, then
 * reap the child. A passed deadline and oversized output share one path, which stops the child and
 * discards what was read.
 */
#include "apps/host/system/session/program_output.hpp"

#include <cerrno>
#include <csignal>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <unicode/utf8.h>

#include "kit/support/unique_fd.hpp"

extern char** environ;

namespace velmor::hostsystem {

namespace {

bool isValidUTF8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> programOutput(const std::filesystem::path& program,
                                         const std::vector<std::string>& arguments, std::chrono::nanoseconds limit) {
    // A relative path is refused before anything is created, so the result never depends on the
    // current folder.
    if (!program.is_absolute()) return std::nullopt;
    int fds[2];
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
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    // Ignored signals stay ignored across an exec. Resetting these two lets SIGTERM end the child
    // and lets a write to a closed pipe stop it, even if this process ignores them.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // By convention the first argument is the program's own name, so /usr/bin/gsettings is passed
    // as "gsettings", followed by the caller's arguments.
    std::vector<std::string> argv{program.filename().string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> pointers;
    for (auto& argument : argv) pointers.push_back(argument.data());
    pointers.push_back(nullptr);

    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, pointers.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    writeEnd.reset();
    if (spawned != 0) return std::nullopt;

    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string output;
    bool timedOut = false;
    for (;;) {
        // The remaining time is worked out anew each round, so interrupted polls and output
        // arriving in small pieces cannot extend the deadline. Less than a whole millisecond is
        // cut to 0 and counts as expired.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{readEnd.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 1)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        char buffer[4096];
        const auto got = ::read(readEnd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // end of output
        output.append(buffer, static_cast<std::size_t>(got));
        // The check follows the append, so the text can pass 1,048,576 bytes by at most one
        // 4096-byte read. That also keeps its length well within the 32-bit index used by the
        // UTF-8 check.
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
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            // An error other than EINTR means there is no child left to wait for, so the loop ends
            // instead of spinning.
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
    // End of output does not give the exit status; this wait collects it and reaps the child.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::nullopt;
    }
    // A child ended by a signal has no exit code, so WIFEXITED must be tested first. Output from a
    // failed run is dropped even if it looks complete.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    if (!isValidUTF8(output)) return std::nullopt;
    return output;
}

}  // namespace velmor::hostsystem
