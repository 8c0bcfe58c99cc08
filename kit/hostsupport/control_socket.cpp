/*
 * Provides the blocking Unix socket operations for both ends of the control channel. A client goes
 * through connect, then writes and reads a line. A server calls listen, which prepares the folder,
 * takes the lock, probes for a live server and only then replaces the socket file. No state is
 * kept between calls: descriptors are owned by the returned UniqueFd objects, and failures become
 * HostControlError or an empty result.
 */
#include "kit/hostsupport/control_socket.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace velmor::hostsupport {

using support::UniqueFd;
using Kind = HostControlError::Kind;

namespace {

// Splits into whole seconds and microseconds: 1500 ms gives 1 s and 500000 us. A zero duration
// means no time-out to the kernel.
timeval toTimeval(std::chrono::milliseconds d) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(d.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
    return tv;
}

}  // namespace

void ControlSocket::setTimeouts(int fd, std::chrono::milliseconds receive, std::chrono::milliseconds send) {
    const auto r = toTimeval(receive);
    const auto s = toTimeval(send);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &s, sizeof s);
}

sockaddr_un ControlSocket::address(std::string_view path) {
    if (path.empty() || path.size() > HostControl::maxSocketPathBytes) throw HostControlError(Kind::pathTooLong);
    // Zeroed first, so the copied path is followed by a terminating null byte.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    return address;
}

UniqueFd ControlSocket::makeSocket() {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) throw HostControlError::socketFailed(errno);
    // Writes use MSG_NOSIGNAL; a closed peer then fails a write instead of raising SIGPIPE.
    setTimeouts(fd.get(), ioTimeout, ioTimeout);
    return fd;
}

UniqueFd ControlSocket::connect(std::string_view path) {
    const auto addr = address(path);
    auto fd = makeSocket();
    int result;
    do {
        result = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (result != 0 && errno == EINTR);
    if (result == 0) return fd;
    // Saved at once, before another call can change errno.
    const int error = errno;
    switch (error) {
        case EPERM:
        case EACCES: throw HostControlError(Kind::notPermitted);
        // Either there is no socket file, or one is left over with nobody listening; for a client
        // both mean that no host runs.
        case ENOENT:
        case ENOTDIR:
        case ECONNREFUSED: throw HostControlError(Kind::hostNotRunning);
        // A full backlog makes a blocking connect wait out the send time-out and fail with EAGAIN.
        case ETIMEDOUT:
        case EAGAIN: throw HostControlError(Kind::timedOut);
        default: throw HostControlError::socketFailed(error);
    }
}

void ControlSocket::prepareDirectory(const std::string& folder) {
    if (folder.empty()) throw HostControlError(Kind::insecureDirectory);
    {
        std::filesystem::path walked;
        // Creates each level in turn: for /a/b it tries /, /a and then /a/b.
        for (const auto& part : std::filesystem::path(folder)) {
            walked /= part;
            ::mkdir(walked.c_str(), 0700);  // an existing folder is fine; the checks below decide
        }
    }
    struct stat info {};
    // lstat does not follow a symbolic link, so a link fails the folder test. Type and owner are
    // checked before chmod touches anything.
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) {
        throw HostControlError(Kind::insecureDirectory);
    }
    if ((info.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
        throw HostControlError(Kind::insecureDirectory);
    }
}

// The order matters: the lock is taken before the old socket file is removed, so a second server
// fails at the lock and cannot unlink the socket of the first.
ControlSocket::Listener ControlSocket::listen(std::string_view path) {
    const auto addr = address(path);
    const std::string socketPath(path);
    prepareDirectory(std::filesystem::path(socketPath).parent_path().string());

    const std::string lockPath = socketPath + ".lock";
    UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) throw HostControlError::socketFailed(errno);
    // Does not wait for the holder. The kernel drops the lock when the descriptor closes, also
    // after a crash, so a leftover lock file does not block the next start.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK) throw HostControlError(Kind::alreadyRunning);
        throw HostControlError::socketFailed(error);
    }

    // Another server that holds no lock (one started before the lock file existed, say) but answers.
    try {
        auto live = connect(socketPath);
        throw HostControlError(Kind::alreadyRunning);
    } catch (const HostControlError& error) {
        // Only the throw just above has this kind. Other connect errors, such as hostNotRunning,
        // mean that no server answered, and the start goes on.
        if (error.kind() == Kind::alreadyRunning) throw;
    }

    ::unlink(socketPath.c_str());  // a stale socket of an earlier run
    auto listener = makeSocket();
    // Reads errno when called, so it must directly follow the call that failed.
    const auto fail = [&] { throw HostControlError::socketFailed(errno); };
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) fail();
    // Done before listen: until then connects are refused, so nobody gets in under the mode that
    // the umask left.
    if (::chmod(socketPath.c_str(), 0600) != 0) fail();
    if (::listen(listener.get(), backlog) != 0) fail();
    const int flags = ::fcntl(listener.get(), F_GETFL);
    if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) fail();
    return Listener{std::move(listener), std::move(lock)};
}

// The time-out of a single recv starts anew with every byte, so the overall deadline stops a peer
// that sends slowly. It is checked only between reads: with the defaults, a read begun at 4.9 s
// can last until 6.9 s.
std::optional<std::string> ControlSocket::readLine(int fd, std::size_t limit, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    std::string line;
    std::array<char, 4096> buffer{};
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        const auto n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;  // the receive time-out included
        }
        // The peer closed before a newline; the part read so far is dropped.
        if (n == 0) return std::nullopt;
        const std::string_view got(buffer.data(), static_cast<std::size_t>(n));
        const auto newline = got.find('\n');
        if (newline != std::string_view::npos) {
            // The newline itself does not count, so a line of exactly limit bytes passes.
            if (line.size() + newline > limit) return std::nullopt;
            line.append(got.substr(0, newline));
            return line;
        }
        if (line.size() + got.size() > limit) return std::nullopt;
        line.append(got);
    }
}

// send may take only part of the bytes, so the loop goes on from where it stopped. An empty span
// gives true without a write.
bool ControlSocket::writeAll(std::span<const char> bytes, int fd) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool ControlSocket::peerIsSameUser(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials) return false;
    return credentials.uid == ::getuid();
}

}  // namespace velmor::hostsupport
