/*
 * Starts child processes in two ways. ChildProcess::spawn forks and execs a program that runs
 * beside the caller, and the returned object tracks it by pid_ and reaped_. isRunning, waitForExit
 * and stop can each reap the child; from then on reaped_ keeps further signals from its process
 * id, which the kernel may give to another process. runChild instead blocks: it starts the program
 * with posix_spawn, drains both output pipes until they close or the limit passes, then reaps it
 * and returns the result.
 */
#include "tests/servers/child_process.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace velmor::testing {

namespace {

// The pointers lead into the given strings and end with the null that exec needs. The vector must
// outlive them and must not grow or change afterwards.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> list;
    for (auto& s : strings) {
        list.push_back(s.data());
    }
    list.push_back(nullptr);
    return list;
}

}  // namespace

// A program that cannot be executed does not throw: the fork has already succeeded, so the failure
// shows as exit status 127.
std::unique_ptr<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& arguments,
                                                  const std::vector<std::string>& environment,
                                                  const std::optional<std::filesystem::path>& input,
                                                  const std::optional<std::filesystem::path>& output) {
    if (arguments.empty()) {
        throw std::runtime_error("no program to start");
    }
    // Everything the child needs is made before fork: between fork and exec only system calls run.
    std::vector<std::string> argv = arguments;
    std::vector<std::string> envp;
    for (char** e = environ; *e != nullptr; ++e) {
        envp.emplace_back(*e);
    }
    for (const auto& extra : environment) {
        // The name keeps its '=', so that "PATH=/x" replaces "PATH=/bin" but leaves "PATHS=1"
        // alone. A later extra also replaces an earlier one of the same name.
        const auto name = extra.substr(0, extra.find('=') + 1);
        std::erase_if(envp, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
        envp.push_back(extra);
    }
    // Taken only now that envp is complete, since adding to it could move the strings.
    auto argvPointers = pointers(argv);
    auto envPointers = pointers(envp);
    // Close-on-exec drops these descriptors in the child, which keeps just the copies that dup2
    // puts on 0, 1 and 2.
    const int inputFd = ::open(input ? input->c_str() : "/dev/null", O_RDONLY | O_CLOEXEC);
    const int outputFd =
        ::open(output ? output->c_str() : "/dev/null", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (inputFd < 0 || outputFd < 0) {
        if (inputFd >= 0) ::close(inputFd);
        if (outputFd >= 0) ::close(outputFd);
        throw std::runtime_error("cannot open the child's input or output");
    }
    // Read before the fork so that the child can notice a parent that died before prctl took
    // effect. In that case the death signal would never come, and the child exits by itself.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(inputFd);
        ::close(outputFd);
        throw std::runtime_error("fork failed");
    }
    // The child leaves only through exec or _exit, which skips the exit handlers and stdio buffers
    // copied from the parent. The death signal is tied to the thread that forked, so that thread
    // should live as long as the child is needed.
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) {
            ::_exit(127);
        }
        ::setpgid(0, 0);
        ::dup2(inputFd, 0);
        ::dup2(outputFd, 1);
        ::dup2(outputFd, 2);
        ::execvpe(argvPointers[0], argvPointers.data(), envPointers.data());
        ::_exit(127);
    }
    ::close(inputFd);
    ::close(outputFd);
    auto child = std::unique_ptr<ChildProcess>(new ChildProcess());
    child->pid_ = pid;
    return child;
}

ChildProcess::~ChildProcess() { stop(); }

// A child that has exited but is not yet reaped still accepts signals, so true does not prove that
// it is running.
bool ChildProcess::signal(int number) const { return !reaped_ && ::kill(pid_, number) == 0; }

// Finding the child gone reaps it and drops its status, so a later waitForExit returns nothing.
bool ChildProcess::isRunning() {
    if (reaped_) {
        return false;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return false;
    }
    return true;
}

// A child ended by a signal gives 128 plus its number, so SIGKILL (9) gives 137. Nothing is also
// returned for a child that was reaped earlier. A limit of zero still checks once.
std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!reaped_) {
        int status = 0;
        const pid_t result = ::waitpid(pid_, &status, WNOHANG);
        if (result == pid_) {
            reaped_ = true;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        // There is no child left to wait for, so it counts as reaped and stop() will not signal
        // its id.
        if (result < 0 && errno != EINTR) {
            reaped_ = true;
            return std::nullopt;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polling the exit, not a guess
    }
    return std::nullopt;
}

void ChildProcess::stop(std::chrono::milliseconds grace) {
    // SIGCONT goes out along with SIGTERM because a stopped process would not act on SIGTERM until
    // it is continued.
    if (reaped_ || pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    // waitForExit also returns nothing when waitpid fails, hence the second look at reaped_ before
    // killing.
    if (!waitForExit(grace) && !reaped_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
    }
}

ChildResult runChild(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
                     std::chrono::milliseconds limit) {
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const auto equals = entry.find('=');
        // Split at the first '=', so "A=b=c" gives A the value "b=c".
        if (equals != std::string::npos) merged[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    for (const auto& [name, value] : environment) merged[name] = value;
    std::vector<std::string> envStrings;
    for (const auto& [name, value] : merged) envStrings.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args(argv);
    std::vector<char*> argp;
    for (auto& s : args) argp.push_back(s.data());
    argp.push_back(nullptr);

    int outPipe[2];
    int errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (spawned != 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        throw std::runtime_error("cannot start " + argv.front());
    }

    ChildResult result;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    // Counts the pipes not yet at end of file. Both are polled together, because a child blocked
    // on one full pipe would never finish the other. A grandchild that holds an output open keeps
    // the loop going until the deadline.
    int open = 2;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Leaving here at zero or below also keeps a negative timeout, which means no limit, away
        // from poll.
        if (left.count() <= 0) {
            result.timedOut = true;
            ::kill(pid, SIGKILL);
            break;
        }
        if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const auto n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                // poll skips entries with a negative descriptor.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto& fd : fds) {
        if (fd.fd >= 0) ::close(fd.fd);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace velmor::testing
