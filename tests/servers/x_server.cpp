/*
 * Starts Xorg with a generated config, or Xvfb, in a temporary folder and ends it with its object.
 * Both start functions build the arguments and hand them to launch(), which forks, gives the child
 * a pipe and waits up to a minute for the server to write its display number there; that line is
 * also the sign that it is up. After the fork the XServer object owns process and folder, so
 * dropping it on a failed start cleans up like a normal end. TemporaryFolder gives tests such a
 * folder alone.
 */
#include "tests/servers/x_server.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace velmor::testing {

namespace {

// Generous: a loaded machine (a whole test run beside builds) can take many seconds to bring Xorg up.
constexpr auto startLimit = std::chrono::seconds(60);

const char* dummyConfig(int videoRamKiB, std::string& out) {
    out = "Section \"Device\"\n  Identifier \"dummy\"\n  Driver \"dummy\"\n  VideoRam " + std::to_string(videoRamKiB) +
          "\nEndSection\n"
          "Section \"Monitor\"\n  Identifier \"mon\"\n  HorizSync 5.0-1000.0\n  VertRefresh 5.0-200.0\n"
          "  Modeline \"1920x1080\" 148.50 1920 2008 2052 2200 1080 1084 1089 1125 +hsync +vsync\nEndSection\n"
          "Section \"Screen\"\n  Identifier \"screen\"\n  Device \"dummy\"\n  Monitor \"mon\"\n  DefaultDepth 24\n"
          "  SubSection \"Display\"\n    Depth 24\n    Modes \"1920x1080\"\n  EndSubSection\nEndSection\n";
    return out.c_str();
}

bool waitGone(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        // ECHILD means there is no such child left to reap, which counts as gone; a result of 0
        // means it still runs.
        if (r == pid || (r < 0 && errno == ECHILD)) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        // Reaping has no event to wait on without a signal handler; a short poll keeps this simple.
        ::usleep(5000);
    }
}

// Gives an empty path on failure instead of throwing, because the start functions report through
// `failure`.
std::filesystem::path makeXFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmor-x-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        return {};
    }
    return pattern;
}

}  // namespace

TemporaryFolder::TemporaryFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmor-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        throw std::runtime_error("cannot make a temporary folder");
    }
    path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::unique_ptr<XServer> XServer::startDummy(DummyOptions options, std::string* failure) {
    auto folder = makeXFolder();
    if (folder.empty()) {
        if (failure) {
            *failure = "cannot make a temporary folder";
        }
        return nullptr;
    }
    std::string config;
    dummyConfig(options.videoRamKiB, config);
    std::ofstream(folder / "xorg.conf") << config;
    // -displayfd has to stay last: launch() appends its value.
    std::vector<std::string> arguments{"-noreset",  "-nolisten", "tcp", "-logfile", (folder / "xorg.log").string(),
                                       "-config",   (folder / "xorg.conf").string(), "-displayfd"};
    return launch("Xorg", arguments, folder, failure);
}

std::unique_ptr<XServer> XServer::startXvfb(XvfbOptions options, std::string* failure) {
    auto pattern = makeXFolder();
    if (pattern.empty()) {
        if (failure) {
            *failure = "cannot make a temporary folder";
        }
        return nullptr;
    }
    std::vector<std::string> arguments{
        "-noreset", "-nolisten", "tcp", "-screen", "0",
        std::to_string(options.width) + "x" + std::to_string(options.height) + "x24", "-displayfd"};
    return launch("Xvfb", arguments, pattern, failure);
}

std::unique_ptr<XServer> XServer::launch(const std::string& program, const std::vector<std::string>& arguments,
                                         std::filesystem::path folder, std::string* failure) {
    auto fail = [&](std::string why) -> std::unique_ptr<XServer> {
        if (failure) {
            *failure = std::move(why);
        }
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        return nullptr;
    };
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        return fail("pipe failed");
    }
    // Everything the child needs is prepared before fork: the child only calls async-signal-safe functions.
    std::vector<std::string> all{program};
    all.insert(all.end(), arguments.begin(), arguments.end());
    all.push_back("3");
    std::vector<char*> argv;
    // argv points into the strings of `all`, which must not change from here until exec.
    for (auto& a : all) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const std::string logPath = (folder / "server-output.log").string();
    // Taken before the fork for the child's check: if the parent dies before prctl is set, no
    // death signal comes, but getppid() no longer matches and the child exits.
    const pid_t parent = ::getpid();

    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);
        return fail("fork failed");
    }
    // Linux ties the death signal to the thread that forked, so start servers from a thread that
    // outlives them.
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) {
            ::_exit(127);
        }
        ::setpgid(0, 0);
        ::dup2(pipeEnds[1], 3);
        int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (log >= 0) {
            ::dup2(log, 1);
            ::dup2(log, 2);
        }
        int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) {
            ::dup2(null, 0);
        }
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipeEnds[1]);

    auto server = std::unique_ptr<XServer>(new XServer());
    server->pid_ = pid;
    server->folder_ = folder;

    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + startLimit;
    for (;;) {
        // Worked out anew each round, so interrupted polls and partial reads do not stretch the
        // limit.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd p{pipeEnds[0], POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            break;
        }
        char buffer[32];
        ssize_t n = ::read(pipeEnds[0], buffer, sizeof buffer);
        // 0 means that no write end is open any more: the server ended or exec failed. The parent
        // has closed its own end above, or this would not show.
        if (n <= 0) {
            break;
        }
        // The number may come in pieces: "1" and then "2\n" make "12", and the display is ":12".
        number.append(buffer, static_cast<std::size_t>(n));
        if (number.find('\n') != std::string::npos) {
            break;
        }
    }
    ::close(pipeEnds[0]);
    while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) {
        number.pop_back();
    }
    if (number.empty()) {
        std::ifstream log(logPath);
        std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        if (text.size() > 2000) {
            text = text.substr(text.size() - 2000);
        }
        // The log is read before this, since the reset ends the server and deletes the folder the
        // log lies in.
        server.reset();
        return fail(program + " did not start: " + text);
    }
    server->displayName_ = ":" + number;
    return server;
}

void XServer::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        if (!waitGone(pid_, std::chrono::seconds(3))) {
            ::kill(pid_, SIGKILL);
            waitGone(pid_, std::chrono::seconds(3));
        }
        // Keeps a second call, such as the destructor's after an explicit stop(), from signalling
        // a process id that may belong to another process by then.
        pid_ = -1;
    }
}

XServer::~XServer() {
    stop();
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

}  // namespace velmor::testing
