/*
 * Runs an X server as a child process, learns its display number and ends it together with the
 * owning object. start() prepares a folder named after the process id and tries Xorg with the
 * dummy driver, then Xvfb. launch() forks, executes the server and waits on a pipe for the number
 * it reports. On success the process id and the folder pass to a PrivateXServer, whose destructor
 * stops the child and deletes the folder.
 */
#include "apps/host/system/x11/private_x_server.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kit/support/atomic_file.hpp"
#include "kit/support/data_folder.hpp"

namespace velmor::hostsystem {
namespace {

// The mode's timing gives 148.5 MHz / (2200 x 1125) = 60 Hz and 148.5 MHz / 2200 = 67.5 kHz, both
// inside the monitor's ranges. Modes must repeat the Modeline's name.
constexpr const char* dummyConfiguration = R"(Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 262144
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
  Modeline "1920x1080" 148.50 1920 2008 2052 2200 1080 1084 1089 1125 +hsync +vsync
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Modes "1920x1080"
  EndSubSection
EndSection
)";

// Reads the display number the server writes to its -displayfd, waiting at most 10 s.
std::optional<std::string> readDisplay(int fd) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The number may arrive in pieces, so only a newline ends it: "4" and then "2\n" give ":42".
    while (text.find('\n') == std::string::npos) {
        // Worked out anew each round, so an interrupted poll or a partial read does not extend the
        // 10 s.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd wait{fd, POLLIN, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char chunk[32];
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got <= 0) return std::nullopt;
        text.append(chunk, static_cast<std::size_t>(got));
    }
    text.resize(text.find('\n'));
    // An empty line or anything but digits is refused rather than made into a display name.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return ":" + text;
}

}  // namespace

std::unique_ptr<PrivateXServer> PrivateXServer::launch(const std::string& kind,
                                                       const std::vector<std::string>& arguments) {
    int pipe[2];
    // Close-on-exec keeps the pipe out of other programs the host starts; the child hands the
    // write end on as descriptor 3.
    if (::pipe2(pipe, O_CLOEXEC) != 0) return nullptr;
    // Taken before the fork, so that the child has something to compare its parent with.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipe[0]);
        ::close(pipe[1]);
        return nullptr;
    }
    if (pid == 0) {
        // The child: default signal handling, no blocked signals, ended with the host.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Ignored signals stay ignored across exec, and a server that inherited that for SIGTERM
        // could miss its request to stop.
        for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) ::signal(signal, SIG_DFL);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no death signal would come; a changed
        // parent id shows this and the child leaves.
        if (::getppid() != parent) ::_exit(127);
        ::setsid();
        ::dup2(pipe[1], 3);  // -displayfd 3
        const int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        std::vector<char*> argv;
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipe[1]);
    // The parent's write end is closed by now, so a server that exits early ends the pipe and the
    // read gives up at once instead of after 10 s.
    auto display = readDisplay(pipe[0]);
    ::close(pipe[0]);
    // Without a usable number the child is killed and then waited for, so that it does not stay
    // behind as a zombie.
    if (!display) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return nullptr;
    }
    return std::unique_ptr<PrivateXServer>(new PrivateXServer(pid, *display, kind));
}

std::unique_ptr<PrivateXServer> PrivateXServer::start(const std::filesystem::path& folder) {
    // A folder of this process's own: a copy that starts while another runs (quit and reopen) must not
    // overwrite the other's configuration or rotate its log.
    support::makePrivateFolder(folder);
    const auto own = folder / ("x-" + std::to_string(::getpid()));
    support::makePrivateFolder(own);
    const auto configuration = own / "xorg-dummy.conf";
    support::AtomicFile(configuration).write(dummyConfiguration);
    const std::string log = (own / "xorg.log").string();
    // Each try can wait up to 10 s for its number, so a call that falls back to Xvfb can take
    // about 20 s.
    std::unique_ptr<PrivateXServer> server = launch(
        "Xorg", {"Xorg", "-noreset", "-nolisten", "tcp", "-logfile", log, "-config", configuration.string(),
                 "-displayfd", "3"});
    if (!server) {
        server = launch("Xvfb",
                        {"Xvfb", "-noreset", "-nolisten", "tcp", "-screen", "0", "1920x1080x24", "-displayfd", "3"});
    }
    if (server) {
        // From here the server object owns the folder; without a server it is removed below.
        server->folder_ = own;
    } else {
        std::error_code ignored;
        std::filesystem::remove_all(own, ignored);
    }
    return server;
}

PrivateXServer::~PrivateXServer() {
    ::kill(pid_, SIGTERM);
    bool ended = false;
    // Allows about 1 s, 50 looks 20 ms apart, for an orderly end before SIGKILL. WNOHANG makes
    // waitpid return 0 while the child still runs, and its process id once it has been reaped.
    for (int i = 0; i < 50 && !ended; ++i) {
        ended = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
        if (!ended) ::usleep(20000);
    }
    if (!ended) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    // Runs after the child has ended, since its log lies in this folder. The error_code form keeps
    // a failed removal from throwing out of the destructor.
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
}

}  // namespace velmor::hostsystem
