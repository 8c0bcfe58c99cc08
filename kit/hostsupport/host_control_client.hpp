#pragma once
// velmorctl's end of the control socket: each send opens one connection, writes one request line, reads
// one answer line and closes the connection. Holds no connection between calls; copy it freely.

#include <chrono>
#include <string>

#include <asio/awaitable.hpp>

#include "kit/hostsupport/host_control.hpp"

namespace velmor::hostsupport {

class HostControlClient {
  public:
    // How long the answer may take. Pairing and unpairing may keep the host busy past the 2 s of a status.
    static constexpr std::chrono::seconds statusAnswerWait{2};
    static constexpr std::chrono::seconds actionAnswerWait{10};

    explicit HostControlClient(std::string socketPath) : socketPath_(std::move(socketPath)) {}

    const std::string& socketPath() const noexcept { return socketPath_; }

    // The host's answer; a failure the host reports inside it ("error") is a successful exchange. Throws
    // HostControlError: pathTooLong, hostNotRunning, notPermitted, timedOut, invalidResponse, socketFailed.
    // The blocking exchange runs on the shared blocking pool, never on the caller's executor.
    asio::awaitable<HostControlResponse> send(HostControlRequest request) const;

    // The blocking exchange behind send().
    static HostControlResponse exchange(const HostControlRequest& request, const std::string& path);

  private:
    std::string socketPath_;
};

}  // namespace velmor::hostsupport
