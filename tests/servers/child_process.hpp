#pragma once
// A process a test starts: a server or a program of ours that runs beside the test (ChildProcess), or a
// program run to its end whose output the test reads (runChild). Every child is ended by its process id, so
// no test leaves one behind.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace velmor::testing {

// A child process ended by its pid (SIGTERM, then SIGKILL) and reaped when the object goes.
class ChildProcess {
  public:
    // Starts `program` (looked up in PATH) with the arguments and the extra environment ("NAME=value"), its
    // stdin from `input` when given and its output to /dev/null (or `output`). Throws std::runtime_error.
    static std::unique_ptr<ChildProcess> spawn(const std::vector<std::string>& arguments,
                                               const std::vector<std::string>& environment = {},
                                               const std::optional<std::filesystem::path>& input = {},
                                               const std::optional<std::filesystem::path>& output = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Sends the signal (SIGSTOP, SIGCONT, SIGKILL...); false when the process is gone.
    bool signal(int number) const;
    // Ends the process (SIGCONT, SIGTERM, SIGKILL after `grace`) and reaps it; idempotent.
    void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));
    // Waits until the process exits by itself; its exit status, or nothing at the deadline.
    std::optional<int> waitForExit(std::chrono::milliseconds limit);
    bool isRunning();

  private:
    ChildProcess() = default;
    pid_t pid_ = -1;
    bool reaped_ = false;
};

struct ChildResult {
    std::string out;
    std::string err;
    int status = -1;  // the exit status; 128 + the signal for a child ended by a signal
    bool timedOut = false;
};

// Runs `argv` (argv[0] a path) to its end with stdin from /dev/null and collects its output; killed when it
// outlives the limit. `environment` adds to (or, with the same name, replaces) this process's environment.
// Throws std::runtime_error when it cannot start.
ChildResult runChild(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment = {},
                     std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace velmor::testing
