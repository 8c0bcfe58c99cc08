#pragma once
// The host program's end of the control socket: listens at the socket path, accepts connections of
// processes of this user, reads one request line from each, asks the service for the answer and writes one
// answer line. At most 8 connections are in progress; a 9th is closed unanswered.
//
// One thread accepts; each accepted connection is read on a thread of its own (bounded by the socket
// time-outs and the 5 s line deadline) and answered by a coroutine of the service on the executor given.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "kit/hostsupport/control_socket.hpp"
#include "kit/hostsupport/host_control.hpp"

namespace velmor::hostsupport {

class HostControlServer {
  public:
    static constexpr int maxInProgress = 8;

    // Touches nothing on disk. The service's coroutines run on `executor`.
    HostControlServer(std::string socketPath, std::shared_ptr<HostControlService> service,
                      asio::any_io_executor executor);
    // Does what stop() does.
    ~HostControlServer();
    HostControlServer(const HostControlServer&) = delete;
    HostControlServer& operator=(const HostControlServer&) = delete;

    const std::string& socketPath() const noexcept { return socketPath_; }

    // Opens the listener and begins accepting. Throws HostControlError: alreadyRunning exactly when this
    // server is started already, another process holds the lock or a live server answers at the path;
    // pathTooLong, insecureDirectory or socketFailed when the socket cannot be used at all.
    void start();
    // Stops accepting; before it returns the listener is closed, the socket file removed and then the lock
    // released (the lock file stays). Connections already accepted still get their answers. Never fails.
    void stop();

    // Connections accepted and not yet finished.
    int inProgress() const;

    // The answer to one request line.
    static asio::awaitable<HostControlResponse> answer(std::string line, std::shared_ptr<HostControlService> service);

    // What the accepting thread shares with the connection threads (opaque).
    struct Shared;

  private:
    void acceptLoop(int listener, int wake);

    const std::string socketPath_;
    std::shared_ptr<Shared> shared_;
    mutable std::mutex mutex_;  // guards the three below; start and stop only
    std::optional<ControlSocket::Listener> listener_;
    support::UniqueFd wake_;
    std::thread acceptor_;
};

}  // namespace velmor::hostsupport
