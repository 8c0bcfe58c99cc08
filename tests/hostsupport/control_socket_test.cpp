// The control socket's operations on real Unix sockets: path limits, the private folder, the lock, stale
// sockets, and reading one line against peers that split, stall, trickle or overrun.

#include "kit/hostsupport/control_socket.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "tests/hostsupport/control_test_support.hpp"

namespace velmor::hostsupport {
namespace {

using namespace std::chrono_literals;
using Kind = HostControlError::Kind;
using support::UniqueFd;
using testing::TempFolder;

template <class F>
std::optional<Kind> errorOf(F&& f) {
    try {
        f();
    } catch (const HostControlError& e) {
        return e.kind();
    }
    return std::nullopt;
}

mode_t modeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

TEST(ControlSocketTest, PathOf103BytesIsUsedAnd104IsRefused) {
    TempFolder folder;
    const std::string base = folder.path.string() + "/";
    const std::string p103 = base + std::string(103 - base.size(), 's');
    const std::string p104 = base + std::string(104 - base.size(), 's');
    ASSERT_EQ(p103.size(), 103u);
    auto listener = ControlSocket::listen(p103);
    EXPECT_TRUE(ControlSocket::connect(p103));
    EXPECT_EQ(errorOf([&] { ControlSocket::listen(p104); }), Kind::pathTooLong);
    EXPECT_EQ(errorOf([&] { ControlSocket::connect(p104); }), Kind::pathTooLong);
    EXPECT_EQ(errorOf([&] { ControlSocket::connect(""); }), Kind::pathTooLong);
}

TEST(ControlSocketTest, FolderIsMadePrivateOrRefused) {
    TempFolder folder;
    // Made when missing, 0700.
    const auto made = folder / "a/b/control";
    ControlSocket::prepareDirectory(made);
    EXPECT_EQ(modeOf(made), 0700u);
    // A folder of this user with 0755 is changed to 0700.
    const auto open = folder / "open";
    ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
    auto listener = ControlSocket::listen(open + "/velmorctl.sock");
    EXPECT_EQ(modeOf(open), 0700u);
    EXPECT_EQ(modeOf(open + "/velmorctl.sock"), 0600u);
    EXPECT_EQ(modeOf(open + "/velmorctl.sock.lock"), 0600u);
    // A symbolic link in the folder's place, a file, another user's folder, the empty path.
    const auto link = folder / "link";
    ASSERT_EQ(::symlink(made.c_str(), link.c_str()), 0);
    EXPECT_EQ(errorOf([&] { ControlSocket::listen(link + "/velmorctl.sock"); }), Kind::insecureDirectory);
    const auto file = folder / "file";
    UniqueFd(::open(file.c_str(), O_CREAT | O_WRONLY, 0600));
    EXPECT_EQ(errorOf([&] { ControlSocket::prepareDirectory(file); }), Kind::insecureDirectory);
    const auto others = folder / "others";
    ASSERT_EQ(::mkdir(others.c_str(), 0700), 0);
    ASSERT_EQ(::chown(others.c_str(), 65534, 65534), 0);
    EXPECT_EQ(errorOf([&] { ControlSocket::listen(others + "/velmorctl.sock"); }), Kind::insecureDirectory);
    EXPECT_EQ(errorOf([&] { ControlSocket::prepareDirectory(""); }), Kind::insecureDirectory);
}

TEST(ControlSocketTest, LockKeepsOutASecondListenerAndAStaleSocketIsReplaced) {
    TempFolder folder;
    const auto path = folder / "control/velmorctl.sock";
    {
        auto first = ControlSocket::listen(path);
        EXPECT_EQ(errorOf([&] { ControlSocket::listen(path); }), Kind::alreadyRunning);
        // The first is untouched and still accepts.
        EXPECT_TRUE(ControlSocket::connect(path));
        // Gone without clean-up: the socket file stays behind.
    }
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(errorOf([&] { ControlSocket::connect(path); }), Kind::hostNotRunning);
    auto second = ControlSocket::listen(path);
    EXPECT_TRUE(ControlSocket::connect(path));

    // A server that answers at the path without holding the lock still counts as running.
    second.lock.reset();
    EXPECT_EQ(errorOf([&] { ControlSocket::listen(path); }), Kind::alreadyRunning);
    EXPECT_EQ(errorOf([&] { ControlSocket::connect(folder / "missing/velmorctl.sock"); }), Kind::hostNotRunning);
}

// A connected pair of control sockets: `reader` is read by the code under test, `writer` plays the peer.
struct Pair {
    Pair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        reader.reset(fds[0]);
        writer.reset(fds[1]);
        ControlSocket::setTimeouts(reader.get(), ControlSocket::ioTimeout, ControlSocket::ioTimeout);
    }
    void send(const std::string& bytes) const { ASSERT_TRUE(ControlSocket::writeAll(bytes, writer.get())); }
    UniqueFd reader;
    UniqueFd writer;
};

TEST(ControlSocketTest, ReadsOneLine) {
    {
        // Pieces are joined; bytes after the first newline are dropped.
        Pair p;
        auto line = std::async(std::launch::async, [&] { return ControlSocket::readLine(p.reader.get(), 100); });
        p.send("{\"ver");
        std::this_thread::yield();
        p.send("sion\":1}\nnext line\n");
        EXPECT_EQ(line.get(), "{\"version\":1}");
    }
    {
        // Exactly the limit, then one byte over, with the newline in the same or a later read.
        Pair p;
        p.send(std::string(10, 'a') + "\n");
        EXPECT_EQ(ControlSocket::readLine(p.reader.get(), 10), std::string(10, 'a'));
        p.send(std::string(11, 'a') + "\n");
        EXPECT_EQ(ControlSocket::readLine(p.reader.get(), 10), std::nullopt);
        Pair q;
        q.send(std::string(11, 'a'));
        EXPECT_EQ(ControlSocket::readLine(q.reader.get(), 10), std::nullopt);
    }
    {
        const std::string limit(HostControl::maxRequestBytes, 'x');
        Pair p;
        auto line = std::async(std::launch::async, [&] { return ControlSocket::readLine(p.reader.get(), HostControl::maxRequestBytes); });
        p.send(limit + "\n");
        EXPECT_EQ(line.get(), limit);
        Pair q;
        auto over = std::async(std::launch::async, [&] { return ControlSocket::readLine(q.reader.get(), HostControl::maxRequestBytes); });
        q.send(limit + "x\n");
        EXPECT_EQ(over.get(), std::nullopt);
    }
    {
        // A peer that closes before its newline; an empty line.
        Pair p;
        p.send("{}");
        p.writer.reset();
        EXPECT_EQ(ControlSocket::readLine(p.reader.get(), 100), std::nullopt);
        Pair q;
        q.send("\n");
        EXPECT_EQ(ControlSocket::readLine(q.reader.get(), 100), "");
    }
}

TEST(ControlSocketTest, SilenceOf2SecondsAndATrickleOf5SecondsEndTheLine) {
    Pair silent;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ControlSocket::readLine(silent.reader.get(), 100), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);

    // One byte a second never finishes a line within 5 s, though no single read waits 2 s.
    Pair trickle;
    std::atomic<bool> done = false;
    std::thread peer([&] {
        while (!done) {
            if (::send(trickle.writer.get(), "a", 1, MSG_NOSIGNAL) != 1) return;
            std::this_thread::sleep_for(1s);  // the peer's pace, not a synchronisation
        }
    });
    const auto trickleStart = std::chrono::steady_clock::now();
    EXPECT_EQ(ControlSocket::readLine(trickle.reader.get(), 100), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - trickleStart, 4900ms);
    done = true;
    peer.join();
}

TEST(ControlSocketTest, WritingToAGonePeerFailsWithoutASignal) {
    Pair p;
    p.reader.reset();
    EXPECT_FALSE(ControlSocket::writeAll(std::string(100, 'x'), p.writer.get()));
    EXPECT_TRUE(ControlSocket::writeAll(std::string(), p.writer.get()));
}

}  // namespace
}  // namespace velmor::hostsupport
