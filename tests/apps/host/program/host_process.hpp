#pragma once
// velmor-host as its owner runs it, for the process tests: a process in its own network namespace (loopback
// and one private address), with private data folders, on a pseudo-terminal or writing to a file. Ended by
// its process id when the object goes.

#include <fcntl.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kit/wiring/client_connection.hpp"
#include "tests/servers/child_process.hpp"
#include "tests/support/wait_until.hpp"

namespace velmor::hostapp::testing {

using namespace std::chrono_literals;

inline std::filesystem::path freshFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmor-host-XXXXXX").string();
    return ::mkdtemp(pattern.data());
}

inline bool canMakeNamespaces() {
    return std::system("unshare -n true >/dev/null 2>&1") == 0 &&
           std::system("command -v Xorg >/dev/null 2>&1 || command -v Xvfb >/dev/null 2>&1") == 0;
}

// One velmor-host process on a pseudo-terminal (so it prints its pairing link and QR code), in a network
// namespace of its own. Ended by its process id when the test ends.
class HostProcess {
  public:
    struct Options {
        bool onTerminal = true;
        std::vector<std::string> arguments;
        std::map<std::string, std::string> environment;
        pid_t joinsNamespaceOf = 0;      // none: a namespace of its own
        std::string output = "out.txt";  // off the terminal: where it writes, in the home folder
        std::string program = VELMOR_HOST_PATH;
    };
    HostProcess(const std::filesystem::path& home, bool onTerminal = true)
        : HostProcess(home, Options{onTerminal, {}, {}, 0, "out.txt", VELMOR_HOST_PATH}) {}
    HostProcess(const std::filesystem::path& home, Options options) : home_(home) {
        const bool onTerminal = options.onTerminal;
        environment_ = {
            {"HOME", home.string()},
            {"XDG_DATA_HOME", (home / "data").string()},
            {"XDG_CONFIG_HOME", (home / "config").string()},
            {"XDG_RUNTIME_DIR", (home / "run").string()},
        };
        std::filesystem::create_directories(home / "run");
        ::chmod((home / "run").c_str(), 0700);
        const std::string script =
            "ip link set lo up && ip link add eth9 type veth peer name eth8 && ip addr add 10.99.0.2/24 dev "
            "eth9 && "
            "ip link set eth9 up && ip link set eth8 up && exec \"$0\" \"$@\"";
        std::vector<std::string> argv = {"unshare", "-n", "sh", "-c", script, options.program};
        if (options.joinsNamespaceOf > 0)
            argv = {"nsenter", "-t", std::to_string(options.joinsNamespaceOf), "-n", options.program};
        argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
        for (const auto& [name, value] : options.environment) environment_[name] = value;
        outputFile_ = home / options.output;
        int master = -1;
        pid_ = onTerminal ? ::forkpty(&master, nullptr, nullptr, nullptr) : ::fork();
        if (pid_ == 0) {
            // No desktop of the test's own reaches the host; a test hands it one through `environment`.
            for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE",
                                     "DBUS_SESSION_BUS_ADDRESS", "PULSE_SERVER"}) {
                ::unsetenv(name);
            }
            for (const auto& [name, value] : environment_) ::setenv(name.c_str(), value.c_str(), 1);
            if (!onTerminal) {
                const int log = ::open(outputFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                ::dup2(log, 1);
                ::dup2(log, 2);
            }
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        master_ = master;
        if (master_ >= 0) ::fcntl(master_, F_SETFL, O_NONBLOCK);
    }
    ~HostProcess() {
        if (original_ >= 0) {
            ::setns(original_, CLONE_NEWNET);
            ::close(original_);
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) ::close(master_);
    }

    // Reads the terminal until the text matches, for at most the limit.
    std::optional<std::smatch> waitFor(const std::regex& pattern, std::chrono::seconds limit = 90s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            char chunk[4096];
            const auto got = ::read(master_, chunk, sizeof chunk);
            if (got > 0) {
                output_.append(chunk, static_cast<std::size_t>(got));
                std::smatch match;
                if (std::regex_search(output_, match, pattern)) return match;
                continue;
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    // Reads what the host wrote on its terminal so far.
    void drain() {
        char chunk[4096];
        ssize_t got;
        while (master_ >= 0 && (got = ::read(master_, chunk, sizeof chunk)) > 0)
            output_.append(chunk, static_cast<std::size_t>(got));
    }

    // Joins the host's network namespace: the device end then reaches it as a neighbour would. unshare
    // execs the shell, which execs the host: the process id keeps the namespace. The test's own namespace
    // comes back when this object goes.
    void enterNamespace() {
        original_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int ns = ::open(("/proc/" + std::to_string(pid_) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(ns, 0);
        ASSERT_EQ(::setns(ns, CLONE_NEWNET), 0);
        ::close(ns);
    }

    velmor::testing::ChildResult velmorctl(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), VELMORCTL_PATH);
        auto environment = environment_;
        environment["LC_ALL"] = "en_US.UTF-8";
        environment["TZ"] = "UTC";
        return velmor::testing::runChild(arguments, environment, 60s);
    }

    int stop(std::chrono::seconds limit = 60s) { return stop(SIGTERM, limit); }
    // -1 when it has already ended (no process id is signalled then: kill(-1) would reach every process).
    int stop(int signal, std::chrono::seconds limit = 60s) {
        if (pid_ <= 0) return -1;
        ::kill(pid_, signal);
        return wait(limit);
    }
    // The exit status once it has ended, -1 when it still runs at the limit or was reaped before.
    int wait(std::chrono::seconds limit = 60s) {
        if (pid_ <= 0) return -1;
        const auto end = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (std::chrono::steady_clock::now() < end) {
            drain();  // a full terminal would hold the host in its next write
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                drain();  // keeps what it said last
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }

    pid_t pid() const { return pid_; }
    const std::string& output() const { return output_; }
    // What it wrote off the terminal so far.
    std::string fileOutput() const { return fileOutput(outputFile_); }
    // Where it writes off the terminal; its restore watchdog writes there too, also once this object has gone.
    const std::filesystem::path& outputFile() const { return outputFile_; }
    static std::string fileOutput(const std::filesystem::path& file) {
        std::ifstream in(file);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

  private:
    std::filesystem::path home_;
    std::map<std::string, std::string> environment_;
    std::filesystem::path outputFile_;
    pid_t pid_ = -1;
    int master_ = -1;
    int original_ = -1;
    std::string output_;
};

// A device offering `codecs` at 60 frames a second and announcing `capabilities`, whose connections close
// quickly.
inline transport::wiring::ClientConnectionConfiguration deviceOffering(
    protocol::VideoCodecSet codecs,
    const std::vector<protocol::PeerCapability>& capabilities = {protocol::PeerCapability::playing()}) {
    transport::ClientConfiguration session(protocol::Hello::makeAppVersion("Pad 1.0", capabilities),
                                           protocol::Capabilities{codecs, 60});
    transport::wiring::ClientConnectionConfiguration c(session);
    c.connector.closeLinger = 50ms;
    return c;
}

// Whether a process still has the file open (the host's restore watchdog writes to the host's output file
// after the host has ended).
inline bool anyProcessHolds(const std::filesystem::path& file) {
    std::error_code error;
    for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
        std::error_code fdError;
        for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", fdError)) {
            std::error_code linkError;
            if (std::filesystem::read_symlink(fd.path(), linkError) == file) return true;
        }
    }
    return false;
}

// How many times the words stand in the text.
inline std::size_t occurrences(const std::string& text, const std::string& words) {
    std::size_t n = 0;
    for (auto at = text.find(words); at != std::string::npos; at = text.find(words, at + 1)) ++n;
    return n;
}

// A log-out: the desktop's servers end, each by its signal, as the session manager's stop signal reaches the
// host. What the host and its restore watchdog said, once the host has stopped (with status 0) and the
// watchdog has ended.
inline std::string logOut(std::optional<HostProcess>& host, const std::vector<std::pair<pid_t, int>>& servers) {
    const auto output = host->outputFile();
    for (const auto& [pid, signal] : servers) ::kill(pid, signal);
    ::kill(host->pid(), SIGTERM);
    EXPECT_EQ(host->wait(std::chrono::seconds(30)), 0) << HostProcess::fileOutput(output);
    host.reset();
    EXPECT_TRUE(velmor::testing::waitUntil([&] { return !anyProcessHolds(output); }, std::chrono::seconds(60)))
        << "the restore watchdog did not end";
    return HostProcess::fileOutput(output);
}

// What a log-out said: none of the words that are untrue after one (nothing was left to put back, allow or
// release), those of every desktop and `alsoUntrue`, and the sound server's end at most once.
inline void expectNothingUntrueAfterALogOut(const std::string& said, const std::vector<std::string>& alsoUntrue = {}) {
    std::vector<std::string> untrue = {"the displays could not be put back", "screen capture is not allowed",
                                       "held input could not be released", "its sound is back"};
    untrue.insert(untrue.end(), alsoUntrue.begin(), alsoUntrue.end());
    for (const auto& words : untrue) EXPECT_EQ(occurrences(said, words), 0u) << words << "\n" << said;
    EXPECT_LE(occurrences(said, "sound: the sound server cannot be reached") +
                  occurrences(said, "sound: the sound server did not answer"),
              1u)
        << said;
}

}  // namespace velmor::hostapp::testing
