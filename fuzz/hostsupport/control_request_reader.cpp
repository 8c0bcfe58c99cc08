// Any bytes a local peer sends on the control socket: the server reads at most one line and gives exactly
// one answer with exactly one member, or none; never a crash, and every answer written reads back.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "kit/hostsupport/control_socket.hpp"
#include "kit/hostsupport/host_control_server.hpp"

namespace {

using namespace velmor::hostsupport;

// Gives constant answers without touching a real host, so the outcome of a run depends on the
// input bytes alone.
class FixedService final : public HostControlService {
  public:
    asio::awaitable<HostControlPairResult> controlPair() override {
        co_return HostControlPairing{"velmor://pair?v=1&t=x", "Desk", {"192.168.1.20"}, 47860, 1'700'000'000};
    }
    asio::awaitable<HostControlStatus> controlStatus() override {
        HostControlStatus status;
        status.hostName = "Desk";
        co_return status;
    }
    asio::awaitable<HostControlUnpairResult> controlUnpair(std::string device) override {
        if (device.empty()) std::abort();  // the server never passes an empty device
        // The name from the request goes back into the answer, which carries fuzzed text through
        // encodeLine and decodeResponse below.
        co_return HostControlDevice{"00112233445566778899aabbccddeeff", device, std::nullopt, std::nullopt};
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int fds[2];
    // A failed socketpair says nothing about the input, so the run ends without a finding.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    velmor::support::UniqueFd reader(fds[0]);
    velmor::support::UniqueFd writer(fds[1]);
    // Asks for 1'048'576 bytes of send buffer, because one thread does everything: nothing reads
    // while writeAll runs, so the input has to fit in the socket.
    const int buffer = 1 << 20;
    ::setsockopt(writer.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    if (!ControlSocket::writeAll({reinterpret_cast<const char*>(data), size}, writer.get())) return 0;
    ::shutdown(writer.get(), SHUT_WR);

    // The writing side is already shut down, so an input without a newline meets the end of the
    // stream here instead of waiting for more.
    const auto line = ControlSocket::readLine(reader.get(), HostControl::maxRequestBytes);
    if (!line) return 0;

    asio::io_context io;
    std::optional<HostControlResponse> answer;
    asio::co_spawn(io, HostControlServer::answer(*line, std::make_shared<FixedService>()),
                   [&](std::exception_ptr error, HostControlResponse response) {
                       // A bad request has to come back as an answer with its error member set; an
                       // exception out of the coroutine counts as a finding.
                       if (error) std::abort();
                       answer = std::move(response);
                   });
    io.run();
    // run() returns once no work is left, so an empty answer here means the coroutine never
    // finished.
    if (!answer) std::abort();
    const int members = int(answer->error.has_value()) + int(answer->pairing.has_value()) +
                        int(answer->status.has_value()) + int(answer->unpaired.has_value());
    // Each member present adds 1, so a status alone gives 0 + 0 + 1 + 0 = 1; an empty or doubled
    // answer aborts.
    if (members != 1 || answer->version != 1) std::abort();
    const auto encoded = encodeLine(*answer);
    // Answers are framed by lines, so a newline inside one would cut it in two.
    if (!encoded || encoded->find('\n') != std::string::npos || decodeResponse(*encoded) != answer) std::abort();
    return 0;
}
