// The restore watchdog puts back only once the host's whole process has ended, not when its main thread ends
// while another one still runs: until then the host holds its X and sound connections and can still look
// like a running copy to the put-back.

#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "apps/host/system/session/restore_watchdog.hpp"
#include "kit/support/process_identity.hpp"
#include "tests/support/wait_until.hpp"

namespace velmor::hostsystem {
namespace {

using namespace std::chrono_literals;

// What arrives on the descriptor within the limit (at most `size` bytes); empty when nothing does.
std::string readWithin(int fd, std::chrono::milliseconds limit, std::size_t size) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) return {};
    std::string text(size, '\0');
    const auto got = ::read(fd, text.data(), size);
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return text;
}

// Whether the process sleeps (the watchdog does so only in its wait for the host).
bool sleeps(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}

TEST(RestoreWatchdog, PutsBackOnceTheHostsLastThreadHasEnded) {
    // The orphaned watchdog is handed to this process, so it can be reaped.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int word[2];
    int release[2];
    ASSERT_EQ(::pipe(word), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t host = ::fork();
    ASSERT_GE(host, 0);
    if (host == 0) {
        // The host: it starts its watchdog, whose put-back says whether the host's process still existed
        // then; its main thread ends while a second thread lives on until the test lets it go.
        ::close(word[0]);
        ::close(release[1]);
        const pid_t self = ::getpid();
        const int out = word[1];
        const auto watchdog = RestoreWatchdog::start([self, out] {
            const char* said = ::getppid() == self ? "early" : "after";
            [[maybe_unused]] auto written = ::write(out, said, 5);
        });
        const pid_t id = watchdog.value_or(0);
        [[maybe_unused]] auto written = ::write(out, &id, sizeof id);
        // It watches before this thread ends.
        velmor::testing::waitUntil([id] { return id <= 0 || sleeps(id); }, 20s);
        std::thread([wait = release[0]] {
            char ignored;
            [[maybe_unused]] auto got = ::read(wait, &ignored, 1);
            ::_exit(0);
        }).detach();
        ::syscall(SYS_exit, 0);  // this thread alone
    }
    ::close(word[1]);
    ::close(release[0]);
    pid_t watchdog = 0;
    const auto id = readWithin(word[0], 20s, sizeof watchdog);
    ASSERT_EQ(id.size(), sizeof watchdog);
    std::memcpy(&watchdog, id.data(), sizeof watchdog);
    ASSERT_GT(watchdog, 0);
    struct Ender {
        pid_t host, watchdog;
        ~Ender() {
            for (pid_t pid : {host, watchdog}) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
            ::prctl(PR_SET_CHILD_SUBREAPER, 0);
        }
    } ender{host, watchdog};

    // The main thread has ended (its process shows as a zombie) while the second one still runs.
    ASSERT_TRUE(velmor::testing::waitUntil([&] { return support::hasEndedUnreaped(host); }, 20s));
    EXPECT_EQ(readWithin(word[0], 1s, 5), "") << "the put-back ran while the host still ran";

    ::close(release[1]);
    EXPECT_EQ(readWithin(word[0], 20s, 5), "after");
    ::close(word[0]);
}

}  // namespace
}  // namespace velmor::hostsystem
