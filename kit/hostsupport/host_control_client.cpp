/*
 * Carries out one request over the control socket as a straight run of blocking steps: connect,
 * check the peer, write a line, read a line, decode it. The coroutine entry point only hands that
 * run to the blocking pool, and each step that fails ends it with an exception.
 */
#include "kit/hostsupport/host_control_client.hpp"

#include "kit/hostsupport/control_socket.hpp"
#include "kit/support/blocking_pool.hpp"

namespace velmor::hostsupport {

using Kind = HostControlError::Kind;

asio::awaitable<HostControlResponse> HostControlClient::send(HostControlRequest request) const {
    // The job owns the request and a copy of the path, so it never touches the client while it
    // runs on the pool.
    auto work = [request = std::move(request), path = socketPath_] { return exchange(request, path); };
    co_return co_await support::runBlocking(std::move(work));
}

HostControlResponse HostControlClient::exchange(const HostControlRequest& request, const std::string& path) {
    auto connection = ControlSocket::connect(path);
    // Checked before anything is written, so a process of another user never receives the request.
    if (!ControlSocket::peerIsSameUser(connection.get())) throw HostControlError(Kind::notPermitted);
    auto line = encodeLine(request);
    if (!line) throw HostControlError(Kind::invalidResponse);
    line->push_back('\n');
    if (!ControlSocket::writeAll(*line, connection.get())) throw HostControlError(Kind::timedOut);

    // A status (or a second copy's show) answers at once; pairing and unpairing may keep the host busy.
    const bool quick = request.command == HostControlRequest::Command::status ||
                       request.command == HostControlRequest::Command::show;
    const auto wait = quick ? std::chrono::milliseconds(statusAnswerWait) : std::chrono::milliseconds(actionAnswerWait);
    ControlSocket::setTimeouts(connection.get(), wait, ControlSocket::ioTimeout);
    // The larger value wins, so the line deadline cannot cut a long answer short: for pairing, 10
    // s against a line time of 5 s gives 10 s.
    const auto answer = ControlSocket::readLine(connection.get(), HostControl::maxResponseBytes,
                                                std::max<std::chrono::milliseconds>(wait, ControlSocket::lineTime));
    if (!answer) throw HostControlError(Kind::timedOut);
    auto response = decodeResponse(*answer);
    if (!response) throw HostControlError(Kind::invalidResponse);
    return std::move(*response);
}

}  // namespace velmor::hostsupport
