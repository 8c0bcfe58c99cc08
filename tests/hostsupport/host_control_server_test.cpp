// The control server and client over a real socket: raw request lines and their answers, one listener per
// path, stopping, the limit of 8 connections in progress, peers of another user, and what the client makes
// of hosts that answer too much, too little or nothing.

#include "kit/hostsupport/host_control_server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "kit/hostsupport/host_control_client.hpp"
#include "kit/hostsupport/host_control_json.hpp"
#include "tests/hostsupport/control_test_support.hpp"
#include "tests/servers/child_process.hpp"

namespace velmor::hostsupport {
namespace {

using namespace std::chrono_literals;
using Kind = HostControlError::Kind;
using nlohmann::json;
using support::UniqueFd;
using testing::FakeControlService;
using testing::IoThread;
using testing::TempFolder;

// Writes the bytes, then reads until the peer closes (or 10 s pass); gives everything read.
std::string rawExchange(const std::string& path, const std::string& bytes) {
    auto fd = ControlSocket::connect(path);
    ControlSocket::setTimeouts(fd.get(), 10s, 2s);
    // The result is ignored because the server may close before everything is written. What
    // matters to the callers is what can be read afterwards.
    ControlSocket::writeAll(bytes, fd.get());
    std::string got;
    char buffer[65536];
    for (;;) {
        const auto n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        // A close, a reset and the time-out all end the exchange here, so an empty string means
        // that no answer came, not how the connection ended.
        if (n <= 0) return got;
        got.append(buffer, static_cast<std::size_t>(n));
    }
}

// Checks every 5 ms and returns as soon as the condition holds, so a long limit costs time only
// when the test is about to fail.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Looks at the path itself with lstat and does not connect, so a socket file left behind by a dead
// server also counts as existing.
bool exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// Runs a real server on a socket in a temporary folder, with the service's answers set before it
// starts. The members' order matters: `server` is declared last and so destroyed first, while the
// loop thread its executor belongs to is still running, and the folder goes last.
class HostControlServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        service->setPairResult(
            HostControlPairing{"velmor://pair?v=1&t=x", "Desk", {"192.168.1.20"}, 47860, 1'700'000'000});
        HostControlStatus status;
        status.hostName = "Desk";
        service->setStatusResult(status);
        service->setUnpairResult(HostControlDevice{"00112233445566778899aabbccddeeff", "Pad", 1, std::nullopt});
        server.start();
    }

    // Runs the client's coroutine on the loop thread and blocks the caller until it ends; an
    // exception from the client is thrown again by get(). Calling it on the loop thread itself
    // would wait for ever.
    HostControlResponse send(HostControlRequest request) {
        HostControlClient client(path);
        return asio::co_spawn(io.io, client.send(std::move(request)), asio::use_future).get();
    }
    // Gives the kind of HostControlError the client threw, or nullopt if it returned an answer. An
    // answer that carries a failure from the host is still an answer, so it gives nullopt too.
    std::optional<Kind> sendError(HostControlRequest request, const std::string& at) {
        try {
            HostControlClient client(at);
            asio::co_spawn(io.io, client.send(std::move(request)), asio::use_future).get();
        } catch (const HostControlError& e) {
            return e.kind();
        }
        return std::nullopt;
    }

    TempFolder folder;
    IoThread io;
    std::string path = folder / "control/velmorctl.sock";
    std::shared_ptr<FakeControlService> service = std::make_shared<FakeControlService>();
    HostControlServer server{path, service, io.io.get_executor()};
};

TEST_F(HostControlServerTest, AnswersRawRequestLines) {
    const std::string notValid = R"({"error":{"code":"badRequest","message":"The request is not valid."},"version":1})";
    const std::string noDevice = R"({"error":{"code":"badRequest","message":"No device was named."},"version":1})";
    const std::string unpaired = R"({"unpaired":{"id":"00112233445566778899aabbccddeeff","name":"Pad","pairedAt":1},"version":1})";
    struct Case {
        std::string request;
        std::string answer;
    };
    // The rows also fix the order of the checks. Version 2 with the unknown command "reboot" is
    // notValid, while version 2 with "status" is unsupportedVersion, so the command must be a
    // known one before the version is judged. A missing, null or empty device names nobody, but a
    // single space does and is passed on. Unknown fields and bytes after the newline are ignored.
    const Case cases[] = {
        {"\n", notValid},
        {"not json\n", notValid},
        {R"({"version":1,"command":"Pair"})" "\n", notValid},
        {R"({"version":2,"command":"reboot"})" "\n", notValid},
        {R"({"command":"status"})" "\n", notValid},
        {R"({"version":2,"command":"status"})" "\n",
         R"({"error":{"code":"unsupportedVersion","message":"This velmorctl and the Velmor host app are different versions."},"version":1})"},
        {R"({"version":1,"command":"unpair"})" "\n", noDevice},
        {R"({"version":1,"command":"unpair","device":null})" "\n", noDevice},
        {R"({"version":1,"command":"unpair","device":""})" "\n", noDevice},
        {R"({"version":1,"command":"unpair","device":" "})" "\n", unpaired},
        {R"({"version":1,"command":"status","device":"ignored","x":1})" "\n",
         R"({"status":{"addresses":[],"hostName":"Desk","isPairingActive":false,"paired":[]},"version":1})"},
        {R"({"version":1,"command":"pair"})" "\nleft over",
         R"({"pairing":{"addresses":["192.168.1.20"],"expiresAt":1700000000,"hostName":"Desk","link":"velmor://pair?v=1&t=x","port":47860},"version":1})"},
    };
    for (const auto& c : cases) {
        const auto got = rawExchange(path, c.request);
        ASSERT_FALSE(got.empty()) << c.request;
        EXPECT_EQ(got.back(), '\n');
        // The only newline is the last byte: an answer is exactly one line, even when more bytes
        // followed the request.
        EXPECT_EQ(got.find('\n'), got.size() - 1);
        // Compared as parsed JSON, so the order of the keys plays no part.
        EXPECT_EQ(json::parse(got), json::parse(c.answer)) << c.request;
    }
    // The device text reaches the service exactly as sent.
    EXPECT_EQ(service->queries(), std::vector<std::string>{" "});
}

TEST_F(HostControlServerTest, ClientSendsAndReadsAnswers) {
    EXPECT_EQ(send(HostControlRequest(HostControlRequest::Command::pair)).pairing, std::get<HostControlPairing>(service->pairResult()));
    EXPECT_EQ(send(HostControlRequest(HostControlRequest::Command::status)).status, service->statusResult());
    service->setUnpairResult(HostControlFailure(HostControlFailure::Code::ambiguousDevice, "Two match."));
    const auto failed = send(HostControlRequest(HostControlRequest::Command::unpair, "Pad"));
    EXPECT_EQ(failed.error, HostControlFailure(HostControlFailure::Code::ambiguousDevice, "Two match."));
    // A failure comes in `error` alone, and the field for a successful unpair stays empty.
    EXPECT_FALSE(failed.unpaired);
}

TEST_F(HostControlServerTest, OneListenerPerPath) {
    EXPECT_EQ(sendError(HostControlRequest(HostControlRequest::Command::status), path), std::nullopt);
    try {
        // The running server object refuses a second start with the same error that another server
        // gets on the same path.
        server.start();
        ADD_FAILURE() << "a second start must fail";
    } catch (const HostControlError& e) {
        EXPECT_EQ(e.kind(), Kind::alreadyRunning);
    }
    HostControlServer second(path, service, io.io.get_executor());
    try {
        second.start();
        ADD_FAILURE() << "a second server must fail";
    } catch (const HostControlError& e) {
        EXPECT_EQ(e.kind(), Kind::alreadyRunning);
    }
    // The first still answers.
    EXPECT_EQ(send(HostControlRequest(HostControlRequest::Command::status)).status->hostName, "Desk");
}

TEST_F(HostControlServerTest, StopRemovesTheSocketAndKeepsTheLockFile) {
    server.stop();
    EXPECT_FALSE(exists(path));
    // The lock file stays although the socket goes. The server started below on the same path
    // shows that the file's presence alone does not block anyone; only a held lock does.
    EXPECT_TRUE(exists(path + ".lock"));
    EXPECT_EQ(sendError(HostControlRequest(HostControlRequest::Command::status), path), Kind::hostNotRunning);
    server.stop();  // idle: nothing happens
    // Another server takes over at once.
    HostControlServer next(path, service, io.io.get_executor());
    next.start();
    EXPECT_EQ(send(HostControlRequest(HostControlRequest::Command::status)).status->hostName, "Desk");
}

TEST_F(HostControlServerTest, AnAcceptedRequestIsAnsweredAfterStop) {
    service->delayMillis = 300;
    // send() blocks until the answer is there, so it needs a thread of its own to let the test
    // stop the server in the meantime.
    auto answer = std::async(std::launch::async, [&] { return send(HostControlRequest(HostControlRequest::Command::status)); });
    // Waits until the service was called, so the stop falls inside the 300 ms delay, when the
    // request is accepted but not yet answered.
    ASSERT_TRUE(waitFor([&] { return service->statusCalls == 1; }));
    server.stop();
    EXPECT_FALSE(exists(path));
    EXPECT_EQ(answer.get().status->hostName, "Desk");
}

// Counts the threads of this process: Linux keeps one entry for each in /proc/self/task.
std::size_t threadCount() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                  std::filesystem::directory_iterator()));
}

TEST_F(HostControlServerTest, StopEndsAConnectionHeldOpenMidRequestAtOnceAndLeavesNoThread) {
    // Taken while the server is already running, so its own threads are part of the baseline and
    // anything above it later was left by the held connection.
    const auto threads = threadCount();
    auto held = ControlSocket::connect(path);
    // No newline follows, so the server keeps reading and the connection stays in progress until
    // something ends it.
    ASSERT_TRUE(ControlSocket::writeAll(std::string(R"({"version":1,)"), held.get()));
    ASSERT_TRUE(waitFor([&] { return server.inProgress() == 1; }));
    server.stop();
    // Ended before stop returned, not at the read time-outs: nothing in progress and the peer sees the close.
    EXPECT_EQ(server.inProgress(), 0);
    EXPECT_LE(threadCount(), threads);
    // Closed: an end of stream, or a reset when the server had not read the partial request yet.
    char byte;
    // Does not wait, so the close must already have happened when stop() returned. If it had not,
    // this would fail with EAGAIN, which the check below does not accept.
    const auto got = ::recv(held.get(), &byte, 1, MSG_DONTWAIT);
    EXPECT_TRUE(got == 0 || (got < 0 && errno == ECONNRESET)) << got << " " << std::strerror(errno);
    EXPECT_EQ(service->statusCalls, 0);
}

TEST_F(HostControlServerTest, ANinthConnectionIsClosedWhileEightAreInProgress) {
    std::vector<UniqueFd> silent;
    for (int i = 0; i < HostControlServer::maxInProgress; ++i) silent.push_back(ControlSocket::connect(path));
    // A connect succeeds before the server accepts it, so the test waits until all eight are
    // counted. Otherwise the next connection could still find a free place.
    ASSERT_TRUE(waitFor([&] { return server.inProgress() == HostControlServer::maxInProgress; }));
    EXPECT_EQ(rawExchange(path, R"({"version":1,"command":"status"})" "\n"), "");
    // The client reports a connection closed without an answer as timedOut, the same kind as real
    // silence.
    EXPECT_EQ(sendError(HostControlRequest(HostControlRequest::Command::status), path), Kind::timedOut);
    EXPECT_EQ(service->statusCalls, 0);
    // Once one finishes, the next is served.
    silent.pop_back();
    ASSERT_TRUE(waitFor([&] { return server.inProgress() == HostControlServer::maxInProgress - 1; }));
    EXPECT_EQ(send(HostControlRequest(HostControlRequest::Command::status)).status->hostName, "Desk");
}

TEST_F(HostControlServerTest, LongOrSilentRequestsAreClosedUnanswered) {
    // Over the line limit: the client still writes it, the server closes.
    EXPECT_EQ(sendError(HostControlRequest(HostControlRequest::Command::unpair, std::string(5000, 'p')), path), Kind::timedOut);
    // The overlong line never became a request: the service was not asked to unpair anything.
    EXPECT_TRUE(service->queries().empty());
    auto silent = ControlSocket::connect(path);
    ASSERT_TRUE(waitFor([&] { return server.inProgress() == 1; }));
    // The limit is far above the 2 s so that a slow machine does not fail the test; waitFor
    // returns as soon as the count drops.
    ASSERT_TRUE(waitFor([&] { return server.inProgress() == 0; }, 30s));  // closed after 2 s of silence
    char byte;
    // A result of 0 is an orderly close with no bytes before it, so the silent peer was told
    // nothing.
    EXPECT_EQ(::recv(silent.get(), &byte, 1, 0), 0);
}

TEST_F(HostControlServerTest, APeerOfAnotherUserIsClosedUnanswered) {
    // Let user 65534 reach the socket at all; the peer rule is what must turn it away.
    ASSERT_EQ(::chmod(folder.path.c_str(), 0711), 0);
    // The modes are opened up after the start because listening makes the folder and the socket
    // private again. 0711 lets another user pass through a folder without listing it.
    ASSERT_EQ(::chmod((folder.path / "control").c_str(), 0711), 0);
    // On Linux, connecting to a Unix socket needs write permission on its file, hence 0666.
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    // The last line is printed only if the connect succeeded; a refused connect ends the script
    // with an exception and a non-zero status. A broken pipe or a reset while sending is accepted,
    // because the server may close before it has read the request.
    const char* script =
        "import socket, sys\n"
        "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
        "s.settimeout(10)\n"
        "s.connect(sys.argv[1])\n"
        "got = b''\n"
        "try:\n"
        "    s.sendall(b'{\"version\":1,\"command\":\"status\"}\\n')\n"
        "    while True:\n"
        "        chunk = s.recv(4096)\n"
        "        if not chunk: break\n"
        "        got += chunk\n"
        "except (BrokenPipeError, ConnectionResetError):\n"
        "    pass\n"
        "print('connected, received %d bytes' % len(got))\n";
    // Changing to user 65534 needs root, so this test has to run as root.
    const auto result = velmor::testing::runChild(
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c", script, path});
    EXPECT_EQ(result.status, 0) << result.err;
    // "connected" matters as much as the 0 bytes: it shows that the file modes let the peer in and
    // that the server itself turned it away.
    EXPECT_EQ(result.out, "connected, received 0 bytes\n");
    EXPECT_EQ(service->statusCalls, 0);
    // The refused peer must give its place back, or such peers could use up the eight.
    EXPECT_TRUE(waitFor([&] { return server.inProgress() == 0; }));
}

// A host that answers every connection with the bytes given, then closes.
class ScriptedHost {
  public:
    // The thread is the last member, so the listener, the answer and the stop flag are ready
    // before serve() first uses them.
    ScriptedHost(const std::string& path, std::string answer)
        : listener_(ControlSocket::listen(path)), answer_(std::move(answer)), thread_([this] { serve(); }) {}
    ~ScriptedHost() {
        // The thread is joined before the listener closes, so the path and its lock are free for
        // the next host once this object is gone.
        stop_ = true;
        thread_.join();
    }

  private:
    void serve() {
        while (!stop_) {
            // Waits at most 20 ms at a time, so that an idle host notices stop_ soon.
            pollfd fd{listener_.listener.get(), POLLIN, 0};
            if (::poll(&fd, 1, 20) <= 0) continue;
            UniqueFd connection(::accept4(listener_.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!connection) continue;
            ControlSocket::setTimeouts(connection.get(), 2s, 2s);
            // The request is read before the answer goes out, since closing with unread bytes
            // could give the client a reset instead of the answer. Its content does not matter.
            ControlSocket::readLine(connection.get(), HostControl::maxRequestBytes);
            // The connection closes at the end of this round. With an empty answer, that close is
            // all the client sees.
            ControlSocket::writeAll(answer_, connection.get());
        }
    }
    ControlSocket::Listener listener_;
    std::string answer_;
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

TEST_F(HostControlServerTest, ClientJudgesWhatAHostSends) {
    const auto at = folder / "scripted/velmorctl.sock";
    const auto status = HostControlRequest(HostControlRequest::Command::status);
    // An answer line of exactly 1 MiB is read; one byte more is not.
    const std::string prefix = R"({"version":1,"status":{"hostName":")";
    const std::string suffix = R"(","addresses":[],"isPairingActive":false,"paired":[]}})";
    // The size counts the line without its newline. The prefix has 35 bytes and the suffix 54, so
    // for 1 MiB the host name is filled with 1048576 - 89 = 1048487 letters.
    const auto answerOf = [&](std::size_t size) {
        return prefix + std::string(size - prefix.size() - suffix.size(), 'h') + suffix + "\n";
    };
    {
        // Each host lives in its own block, because the next one can listen on the same path only
        // after this one has released it.
        ScriptedHost host(at, answerOf(HostControl::maxResponseBytes));
        EXPECT_EQ(sendError(status, at), std::nullopt);
    }
    {
        ScriptedHost host(at, answerOf(HostControl::maxResponseBytes + 1));
        EXPECT_EQ(sendError(status, at), Kind::timedOut);
    }
    {
        // The version is missing, so the line is refused although it parses as JSON.
        ScriptedHost host(at, R"({"status":{}})" "\n");
        EXPECT_EQ(sendError(status, at), Kind::invalidResponse);
    }
    {
        // An error code the client does not know makes the whole answer invalid; it is not passed
        // on as some general failure.
        ScriptedHost host(at, R"({"version":1,"error":{"code":"exploded","message":"x"}})" "\n");
        EXPECT_EQ(sendError(status, at), Kind::invalidResponse);
    }
    {
        ScriptedHost host(at, "");
        EXPECT_EQ(sendError(status, at), Kind::timedOut);
    }
    {
        // The client accepts an answer with another version number as long as it can read it, so
        // an error from a host of a different version still reaches the user.
        ScriptedHost host(at, R"({"version":2,"error":{"code":"internalError","message":"x"}})" "\n");
        EXPECT_EQ(sendError(status, at), std::nullopt);
    }
    // A silent host: the listener accepts nothing.
    const auto quiet = folder / "quiet/velmorctl.sock";
    // The kernel completes the connect from the listen queue without an accept, so the client
    // connects and sends its request, and only its own time limit ends the wait.
    auto listener = ControlSocket::listen(quiet);
    EXPECT_EQ(sendError(status, quiet), Kind::timedOut);
}

TEST_F(HostControlServerTest, PairAndUnpairWaitLongerThanStatus) {
    // 3 s lies between the two limits: longer than the client waits for a status, shorter than it
    // waits for an unpair. A change to either limit has to keep this value between them.
    service->delayMillis = 3000;
    EXPECT_EQ(sendError(HostControlRequest(HostControlRequest::Command::status), path), Kind::timedOut);
    const auto answer = send(HostControlRequest(HostControlRequest::Command::unpair, "Pad"));
    EXPECT_TRUE(answer.unpaired);
}

}  // namespace
}  // namespace velmor::hostsupport
