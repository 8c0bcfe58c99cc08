#pragma once
// The per-user control socket's stateless operations: the socket address, connecting, the private folder
// and lock file that guard a listener, reading one line and writing all bytes. Every control socket is
// close-on-exec, writes with MSG_NOSIGNAL and has 2 s receive and send time-outs; the listener alone is
// non-blocking. All calls block, bounded by those time-outs.

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kit/hostsupport/host_control.hpp"
#include "kit/support/unique_fd.hpp"

namespace velmor::hostsupport {

struct ControlSocket {
    static constexpr std::chrono::seconds ioTimeout{2};
    static constexpr std::chrono::seconds lineTime{5};
    static constexpr int backlog = 8;

    struct Listener {
        support::UniqueFd listener;
        support::UniqueFd lock;  // holds the exclusive lock on "<socket>.lock" while open
    };

    // Throws pathTooLong for a path of 0 or more than 103 UTF-8 bytes.
    static sockaddr_un address(std::string_view path);
    // A blocking AF_UNIX stream socket with the options above; throws socketFailed.
    static support::UniqueFd makeSocket();
    // Throws pathTooLong, hostNotRunning, notPermitted, timedOut or socketFailed.
    static support::UniqueFd connect(std::string_view path);
    // Makes the folder when missing and leaves it 0700; throws insecureDirectory when it is not a folder of
    // this user (a symbolic link, a file, another owner) or cannot be made private.
    static void prepareDirectory(const std::string& folder);
    // Throws pathTooLong, insecureDirectory, alreadyRunning (lock held elsewhere, or a live server answers
    // at the path) or socketFailed. A stale socket file is replaced.
    static Listener listen(std::string_view path);

    // The bytes before the first newline (later bytes are dropped), or none: the peer closed or failed,
    // a read waited out the receive time-out, the line outgrew `limit`, or `within` passed.
    static std::optional<std::string> readLine(int fd, std::size_t limit, std::chrono::milliseconds within = lineTime);
    // True when every byte went out.
    static bool writeAll(std::span<const char> bytes, int fd);

    // The peer rule: true when the peer's user id is this process's. A failed look-up counts as another user.
    static bool peerIsSameUser(int fd);
    // Sets both time-outs of a connected socket.
    static void setTimeouts(int fd, std::chrono::milliseconds receive, std::chrono::milliseconds send);
};

}  // namespace velmor::hostsupport
