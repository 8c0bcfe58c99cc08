#include "tests/servers/child_process.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace velmor::testing {

namespace {

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> list;
    for (auto& s : strings) {
        list.push_back(s.data());
    }
    list.push_back(nullptr);
    return list;
}

}  // namespace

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
        const auto name = extra.substr(0, extra.find('=') + 1);
        std::erase_if(envp, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
        envp.push_back(extra);
    }
    auto argvPointers = pointers(argv);
    auto envPointers = pointers(envp);
    const int inputFd = ::open(input ? input->c_str() : "/dev/null", O_RDONLY | O_CLOEXEC);
    const int outputFd =
        ::open(output ? output->c_str() : "/dev/null", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (inputFd < 0 || outputFd < 0) {
        if (inputFd >= 0) ::close(inputFd);
        if (outputFd >= 0) ::close(outputFd);
        throw std::runtime_error("cannot open the child's input or output");
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(inputFd);
        ::close(outputFd);
        throw std::runtime_error("fork failed");
    }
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

bool ChildProcess::signal(int number) const { return !reaped_ && ::kill(pid_, number) == 0; }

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

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!reaped_) {
        int status = 0;
        const pid_t result = ::waitpid(pid_, &status, WNOHANG);
        if (result == pid_) {
            reaped_ = true;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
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
    if (reaped_ || pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    if (!waitForExit(grace) && !reaped_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
    }
}

}  // namespace velmor::testing
