#pragma once
// A private PulseAudio server for tests: `pulseaudio -n` on a Unix socket in a fresh folder, with one null sink
// "speakers" (48 kHz stereo) as the default output. Clients reach it through `address()` (the value for
// PULSE_SERVER). The server, and every child a test starts through it (tone players), is ended by its process
// id when its object goes, and gets SIGKILL when the test process dies first (parent-death signal).
#include <chrono>
#include <csignal>
#include <filesystem>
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

class PulseServer {
  public:
    // Nothing (with the reason in `failure`) when the server did not answer within the time limit.
    static std::unique_ptr<PulseServer> start(std::string* failure = nullptr);
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // "unix:<folder>/run/native": the value for PULSE_SERVER.
    std::string address() const;
    // "PULSE_SERVER=..." for a child's environment.
    std::string environment() const { return "PULSE_SERVER=" + address(); }
    pid_t pid() const { return process_->pid(); }
    const std::filesystem::path& folder() const { return folder_; }

    // SIGSTOP / SIGCONT: a server that no longer answers.
    void pause() { process_->signal(SIGSTOP); }
    void resume() { process_->signal(SIGCONT); }

    // Runs pactl against this server; its standard output, or nothing when it failed.
    std::optional<std::string> pactl(const std::vector<std::string>& arguments) const;
    // Indexes of the sink inputs playing to the named sink ("pactl list short sink-inputs").
    std::vector<unsigned> sinkInputsOn(const std::string& sink) const;
    bool hasSink(const std::string& sink) const;

    // A pacat client playing a sine tone (0.5 of full scale) to the sink for about a minute.
    std::unique_ptr<ChildProcess> playTone(const std::string& sink, int frequency = 1000) const;

    // Records `milliseconds` of the source (for example "speakers.monitor") as 48 kHz stereo float; the
    // samples, or nothing when the stream could not be opened.
    std::optional<std::vector<float>> record(const std::string& source, int milliseconds) const;
    // Records windows of `windowMilliseconds` from the source until one's RMS satisfies `wanted` or `limit`
    // passes; the time it took, or nothing.
    template <typename Predicate>
    std::optional<std::chrono::milliseconds> waitForLevel(const std::string& source, Predicate wanted,
                                                          std::chrono::milliseconds limit,
                                                          int windowMilliseconds = 100) const;

    static double rms(const std::vector<float>& samples);

  private:
    PulseServer() = default;
    std::filesystem::path toneFile(int frequency) const;

    std::filesystem::path folder_;
    std::unique_ptr<ChildProcess> process_;
};

template <typename Predicate>
std::optional<std::chrono::milliseconds> PulseServer::waitForLevel(const std::string& source, Predicate wanted,
                                                                   std::chrono::milliseconds limit,
                                                                   int windowMilliseconds) const {
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < limit) {
        auto samples = record(source, windowMilliseconds);
        if (samples && wanted(rms(*samples))) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        }
    }
    return std::nullopt;
}

}  // namespace velmor::testing
