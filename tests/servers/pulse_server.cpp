/*
 * Runs a PulseAudio daemon in a temporary folder, with a null sink as its speakers, so that audio
 * can be played and measured without hardware. start() waits first for the socket and then for the
 * sink, since later calls need both. Queries go through pactl and its text output, tones through a
 * pacat child, and recordings directly through the simple API on the same socket. The folder holds
 * the socket, logs and tone files, and goes away with the object.
 */
#include "tests/servers/pulse_server.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <numbers>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <pulse/error.h>
#include <pulse/simple.h>

extern char** environ;

namespace velmor::testing {

namespace {

// Tries a real connection, because a socket file can exist while nobody listens on it.
bool socketAnswers(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the struct was zeroed, so the path always
    // ends in a null.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

std::unique_ptr<PulseServer> PulseServer::start(std::string* failure) {
    auto fail = [&](const std::string& why) -> std::unique_ptr<PulseServer> {
        if (failure != nullptr) {
            *failure = why;
        }
        return nullptr;
    };
    // mkdtemp replaces the X's in place, so it needs this writable string, which afterwards holds
    // the real path.
    std::string pattern = (std::filesystem::temp_directory_path() / "velmor-pulse-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return fail("cannot make a temporary folder");
    }
    // From here on an early return destroys `server`, and its destructor stops the process and
    // removes the folder.
    auto server = std::unique_ptr<PulseServer>(new PulseServer());
    server->folder_ = pattern;
    const auto run = server->folder_ / "run";
    const auto home = server->folder_ / "home";
    std::filesystem::create_directories(run);
    std::filesystem::create_directories(home);
    // A runtime folder is expected to be open to its owner alone.
    std::filesystem::permissions(run, std::filesystem::perms::owner_all);
    const auto socket = run / "native";
    try {
        // With -n the default script is not loaded, so the modules named here make up the whole
        // setup. The negative idle time keeps the daemon alive while no client is connected. The
        // null sink discards what it plays, but its monitor source, speakers.monitor, can be
        // recorded.
        server->process_ = ChildProcess::spawn(
            {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes",
             "--log-target=file:" + (server->folder_ / "pulse.log").string(), "-L",
             "module-native-protocol-unix socket=" + socket.string() + " auth-anonymous=1", "-L",
             "module-null-sink sink_name=speakers rate=48000 channels=2 "
             "sink_properties=device.description=Speakers",
             "-L", "module-always-sink"},
            {"XDG_RUNTIME_DIR=" + run.string(), "HOME=" + home.string(), "PULSE_SERVER="},
            std::nullopt, server->folder_ / "pulse.out");
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    // Generous: a loaded machine (a whole test run beside builds) can take many seconds to start it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!socketAnswers(socket)) {
        // A daemon that died is reported at once instead of after the full 60 s.
        if (!server->process_->isRunning()) {
            return fail("pulseaudio exited at start; see " + (server->folder_ / "pulse.log").string());
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return fail("pulseaudio did not open its socket within 60 s");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The socket answers before the modules after it are loaded: wait for the sink.
    while (!server->hasSink("speakers")) {
        // The deadline is the one set before the socket wait, so both waits share the 60 s. The
        // pactl run in each round takes the place of a sleep.
        if (std::chrono::steady_clock::now() >= deadline) {
            return fail("pulseaudio has no sink \"speakers\" after 60 s");
        }
    }
    return server;
}

PulseServer::~PulseServer() {
    // The daemon stops before its folder is removed, so it cannot write there during the removal.
    // There is no process when the spawn failed.
    if (process_) {
        process_->stop();
    }
    std::error_code ignored;
    // The error code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(folder_, ignored);
}

std::string PulseServer::address() const { return "unix:" + (folder_ / "run" / "native").string(); }

std::optional<std::string> PulseServer::pactl(const std::vector<std::string>& arguments) const {
    std::vector<std::string> command{"pactl"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    // The thread id in the name lets several threads query the server at once without mixing their
    // output.
    const auto out = folder_ / ("pactl-" + std::to_string(::gettid()) + ".out");
    std::filesystem::remove(out);
    auto child = ChildProcess::spawn(command, {environment()}, std::nullopt, out);
    auto status = child->waitForExit(std::chrono::seconds(10));
    if (!status || *status != 0) {
        return std::nullopt;
    }
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Joins two listings, as sink inputs name their sink by index. With sinks "0 speakers ..." and
// inputs "5 0 ..." and "6 1 ...", asking for "speakers" gives {5}. An empty result can also mean
// that pactl failed.
std::vector<unsigned> PulseServer::sinkInputsOn(const std::string& sink) const {
    std::vector<unsigned> found;
    auto sinks = pactl({"list", "short", "sinks"});
    auto inputs = pactl({"list", "short", "sink-inputs"});
    if (!sinks || !inputs) {
        return found;
    }
    std::string sinkIndex;
    std::istringstream sinkLines(*sinks);
    for (std::string line; std::getline(sinkLines, line);) {
        std::istringstream fields(line);
        std::string index, name;
        fields >> index >> name;
        if (name == sink) {
            sinkIndex = index;
        }
    }
    std::istringstream inputLines(*inputs);
    for (std::string line; std::getline(inputLines, line);) {
        std::istringstream fields(line);
        std::string index, on;
        fields >> index >> on;
        // An unknown sink leaves the index empty, and then nothing matches.
        if (!sinkIndex.empty() && on == sinkIndex) {
            found.push_back(static_cast<unsigned>(std::stoul(index)));
        }
    }
    return found;
}

// A failed pactl also answers false, which start() relies on to keep polling while the daemon is
// still loading.
bool PulseServer::hasSink(const std::string& sink) const {
    auto sinks = pactl({"list", "short", "sinks"});
    if (!sinks) {
        return false;
    }
    std::istringstream lines(*sinks);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string index, name;
        fields >> index >> name;
        if (name == sink) {
            return true;
        }
    }
    return false;
}

std::filesystem::path PulseServer::toneFile(int frequency) const {
    const auto path = folder_ / ("tone-" + std::to_string(frequency) + ".raw");
    if (std::filesystem::exists(path)) {
        return path;
    }
    constexpr int seconds = 60;
    std::vector<std::int16_t> samples(48'000 * seconds);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = static_cast<double>(i) / 48'000.0;
        // Half of full scale, in 16-bit mono. At 1000 Hz a period is 48 samples, so sample 12 is
        // the first peak, at about 16384.
        samples[i] = static_cast<std::int16_t>(std::lround(0.5 * 32767.0 * std::sin(2 * std::numbers::pi * frequency * t)));
    }
    // Written under another name and renamed when complete, so the check for an existing file
    // above never accepts a half-written tone.
    const auto partial = path.string() + ".part";
    std::ofstream(partial, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
    std::filesystem::rename(partial, path);
    return path;
}

std::unique_ptr<ChildProcess> PulseServer::playTone(const std::string& sink, int frequency) const {
    // The samples are pacat's standard input, so the tone lasts at most the file's 60 s. The
    // caller owns the process and can end it sooner.
    return ChildProcess::spawn({"pacat", "--playback", "--device=" + sink, "--format=s16le", "--rate=48000",
                                "--channels=1", "--latency-msec=40", "--client-name=velmor-test-tone"},
                               {environment()}, toneFile(frequency));
}

std::optional<std::vector<float>> PulseServer::record(const std::string& source, int milliseconds) const {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48'000, 2};
    // 48 frames a millisecond: 100 ms are 4800 frames, which make 9600 floats in two interleaved
    // channels.
    const std::size_t frames = static_cast<std::size_t>(milliseconds) * 48;
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    // Asks for fragments of 20 ms, 7680 bytes, because the server's default can be much larger and
    // deliver the sound late. The maximum length of -1 leaves that limit to the server.
    attributes.fragsize = static_cast<std::uint32_t>(48 * 20 * 2 * sizeof(float));
    int error = 0;
    const std::string server = address();
    pa_simple* stream = pa_simple_new(server.c_str(), "velmor-test-meter", PA_STREAM_RECORD, source.c_str(), "meter",
                                      &spec, nullptr, &attributes, &error);
    if (stream == nullptr) {
        return std::nullopt;
    }
    std::vector<float> samples(frames * 2);
    // Blocks until the whole buffer is filled, so a call takes about as long as the sound it
    // records.
    const bool ok = pa_simple_read(stream, samples.data(), samples.size() * sizeof(float), &error) == 0;
    pa_simple_free(stream);
    if (!ok) {
        return std::nullopt;
    }
    return samples;
}

// Takes all channels together as one series. A sine at half of full scale gives about 0.354,
// silence gives 0, and no samples also give 0 instead of a division by zero.
double PulseServer::rms(const std::vector<float>& samples) {
    if (samples.empty()) {
        return 0;
    }
    double sum = 0;
    for (float s : samples) {
        sum += static_cast<double>(s) * s;
    }
    return std::sqrt(sum / static_cast<double>(samples.size()));
}

}  // namespace velmor::testing
