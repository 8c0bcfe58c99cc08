// The clipboard bridge and the pairing link over the real CLIPBOARD selection of an Xvfb server, with xclip
// as the other client.
#include "apps/host/ui/system_pasteboard.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QClipboard>
#include <QGuiApplication>

#include <gtest/gtest.h>

#include "tests/servers/x_server.hpp"

namespace velmor::hostui {
namespace {

using namespace std::chrono_literals;

class PasteboardTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::string failure;
        // The suite holds the server as a raw static pointer, so ownership leaves the unique_ptr
        // here and ends with the delete in TearDownTestSuite.
        server = velmor::testing::XServer::startXvfb({}, &failure).release();
        ASSERT_TRUE(server) << failure;
        ::setenv("DISPLAY", server->displayName().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        // QGuiApplication keeps references to argc and argv, so they must live as long as it does;
        // locals would dangle once this function returns.
        static int argc = 1;
        static char name[] = "velmor_host_ui_tests";
        static char* argv[] = {name, nullptr};
        app = new QGuiApplication(argc, argv);
    }
    static void TearDownTestSuite() {
        // The application goes first because it is still connected to the server.
        delete app;
        app = nullptr;
        delete server;
        server = nullptr;
    }
    void TearDown() override { endOwner(); }

    // xclip owning the clipboard with this text, in the foreground so that it is ended by its id.
    void ownWithXclip(const std::string& text) {
        endOwner();
        int input[2];
        ASSERT_EQ(::pipe(input), 0);
        // Taken before the fork so that the child can notice a parent that died before the death
        // signal was set; that signal would then never come.
        const pid_t parent = ::getpid();
        owner = ::fork();
        ASSERT_GE(owner, 0);
        if (owner == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) {
                ::_exit(1);
            }
            ::dup2(input[0], 0);
            ::close(input[1]);
            ::execlp("xclip", "xclip", "-quiet", "-selection", "clipboard", "-i", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(input[0]);
        std::size_t done = 0;
        // A pipe may take fewer bytes than offered, and the text of over 1 MiB exceeds its usual
        // capacity, so writing goes on from `done` as xclip drains it.
        while (done < text.size()) {
            const auto n = ::write(input[1], text.data() + done, text.size() - done);
            ASSERT_GT(n, 0);
            done += static_cast<std::size_t>(n);
        }
        ::close(input[1]);
    }
    void endOwner() {
        if (owner > 0) {
            ::kill(owner, SIGKILL);
            ::waitpid(owner, nullptr, 0);
            // Makes a second call harmless: TearDown also calls this after tests that never
            // started xclip or have already ended it.
            owner = -1;
        }
    }
    // What xclip reads from the clipboard; the Qt side is served meanwhile.
    std::string readWithXclip() {
        const std::string command = "xclip -selection clipboard -o 2>/dev/null";
        std::string out;
        FILE* pipe = ::popen(command.c_str(), "r");
        int fd = ::fileno(pipe);
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        char buffer[4096];
        // When Qt owns the clipboard, xclip gets its text from this very thread's event loop. A
        // blocking read would leave both waiting for each other, so each turn serves events and
        // then reads whatever has arrived; a read that finds nothing yet returns -1 and the loop
        // goes round again.
        for (;;) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            const auto n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
                out.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0) {
                // Zero is the end of the pipe: xclip has closed its output and the text is
                // complete.
                break;
            }
        }
        ::pclose(pipe);
        return out;
    }
    // Serves Qt's events until the pasteboard's change count passes `count`.
    bool waitForChange(SystemPasteboard& pasteboard, std::int64_t count) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (pasteboard.changeCount() == count && std::chrono::steady_clock::now() < deadline) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        // False means that ten seconds went by with the count unchanged.
        return pasteboard.changeCount() != count;
    }

    static inline velmor::testing::XServer* server = nullptr;
    static inline QGuiApplication* app = nullptr;
    pid_t owner = -1;
};

TEST_F(PasteboardTest, ClipboardTextMovesBothWaysOnceAndLargeTextNever) {
    auto pasteboard = std::make_shared<SystemPasteboard>();
    hostinput::ClipboardBridge bridge(pasteboard, [] { return true; });

    // Read before xclip starts; read afterwards, it might already include the change, and the wait
    // would run out.
    auto count = pasteboard->changeCount();
    ownWithXclip("from another program");
    ASSERT_TRUE(waitForChange(*pasteboard, count));
    EXPECT_EQ(bridge.changedText(), "from another program");
    // The same change is handed over once, so asking again gives nothing.
    EXPECT_EQ(bridge.changedText(), std::nullopt);

    bridge.write("from the device");
    EXPECT_EQ(readWithXclip(), "from the device");
    // Text the bridge wrote itself is not reported as a change, which would send the device its
    // own text back.
    EXPECT_EQ(bridge.changedText(), std::nullopt);

    count = pasteboard->changeCount();
    // One byte more than 1 MiB (1024 * 1024 = 1'048'576). The change is still counted, so the wait
    // succeeds, but the bridge gives no text.
    ownWithXclip(std::string(1'048'577, 'x'));
    ASSERT_TRUE(waitForChange(*pasteboard, count));
    EXPECT_EQ(bridge.changedText(), std::nullopt);
}

TEST_F(PasteboardTest, ThePairingLinkIsMarkedSecretAndTakenBackOnlyWhileThere) {
    auto pasteboard = std::make_shared<SystemPasteboard>();
    hostinput::PairingLinkPasteboard link(pasteboard);
    // Shares the pasteboard with the link, so it would see the link's write if that were not left
    // out.
    hostinput::ClipboardBridge bridge(pasteboard, [] { return true; });
    link.copy("velmor://pair?v=1&t=abc");
    EXPECT_EQ(readWithXclip(), "velmor://pair?v=1&t=abc");
    EXPECT_EQ(pasteboard->data(hostinput::HostPasteboard::passwordManagerHint), "secret");
    EXPECT_EQ(bridge.changedText(), std::nullopt);  // our own write
    link.takeBack();
    EXPECT_EQ(readWithXclip(), "");

    link.copy("velmor://pair?v=1&t=def");
    // Taken after the copy, so that the wait ends on xclip's change and not on the link's own.
    const auto count = pasteboard->changeCount();
    ownWithXclip("the owner's own copy");
    ASSERT_TRUE(waitForChange(*pasteboard, count));
    // The clipboard now holds someone else's text, so taking the link back must leave it alone.
    link.takeBack();
    EXPECT_EQ(readWithXclip(), "the owner's own copy");
}

}  // namespace
}  // namespace velmor::hostui

