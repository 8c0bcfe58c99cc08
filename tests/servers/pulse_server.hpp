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

#include "tests/servers/child_process.hpp"

namespace velmor::testing {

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
