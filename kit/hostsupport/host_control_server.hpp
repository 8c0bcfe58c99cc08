#pragma once
// The host program's end of the control socket: listens at the socket path, accepts connections of
// processes of this user, reads one request line from each, asks the service for the answer and writes one
// answer line. At most 8 connections are in progress; a 9th is closed unanswered.
//
// Everything runs on the event loop of the executor given: an acceptor and one coroutine per connection,
// each read bounded by 2 s of silence and the 5 s line deadline, each write by 2 s.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "kit/hostsupport/control_socket.hpp"
#include "kit/hostsupport/host_control.hpp"

namespace velmor::hostsupport {

class HostControlServer {
  public:
    static constexpr int maxInProgress = 8;

    // Touches nothing on disk. The server's coroutines, and the service's, run on `executor`.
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
    // Stops accepting: closes the listener, removes the socket file, then releases the lock (the lock file
    // stays), and ends every connection still reading its request, unanswered. Connections whose request
    // was read still get their answers. Off the loop's threads it takes part in the loop until all of that
    // is done and every coroutine of the server has ended (so it also serves a caller that drives the loop
    // itself); on a thread running the loop it cannot wait, so it returns at once and they end on their
    // own, holding what they use. Never fails.
    void stop();

    // Connections accepted and not yet finished.
    int inProgress() const;

    // The answer to one request line.
    static asio::awaitable<HostControlResponse> answer(std::string line, std::shared_ptr<HostControlService> service);

    // One started listener with its connections (opaque).
    struct Run;

  private:
    struct Shared;

    const std::string socketPath_;
    std::shared_ptr<Shared> shared_;
    std::mutex mutex_;  // guards run_; start and stop only
    std::shared_ptr<Run> run_;
};

}  // namespace velmor::hostsupport
