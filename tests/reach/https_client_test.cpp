/*
 * Runs HTTPSClient against a local HTTPS server and checks that an exchange ends either in a
 * response with status, headers and body or in a failure of a known kind. The fixture sets the
 * server to answer 202 with a two-byte body and supplies options and a request that work; the
 * tests start from these and change what they need. A listener that never speaks covers time-outs
 * and cancellation. The client does its work on a shared pool, so a test waits for that pool to go
 * idle before it reads the result.
 */
#include "kit/reach/https_client.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include <gtest/gtest.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>

#include "kit/support/blocking_pool.hpp"
#include "tests/tools/voru_standin/voru_standin.hpp"

namespace velmor::reach {
namespace {

using namespace std::chrono_literals;
using velmor::testing::VoruStandIn;

// Runs one send to its end on a private io_context. The pool is drained before returning so that
// work from one exchange does not reach into the next, and get() would rethrow an exception that
// escaped the coroutine.
HTTPSResponse exchange(const HTTPSClient& client, HTTPSRequest request) {
    asio::io_context io;
    auto result = asio::co_spawn(io, client.send(std::move(request)), asio::use_future);
    io.run();
    HTTPSClient::pool().waitUntilIdle();
    return result.get();
}

// A TCP port that accepts connections (the kernel's backlog) and never says anything.
struct SilentListener {
    int fd = -1;
    std::uint16_t port = 0;
    SilentListener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroed, so the port is 0 and the kernel picks a free one at bind; getsockname reads it
        // back below.
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::listen(fd, 8);
        socklen_t length = sizeof sa;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length);
        port = ntohs(sa.sin_port);
    }
    ~SilentListener() { ::close(fd); }
};

class HTTPSClientTest : public ::testing::Test {
  protected:
    // A new server for each test, so requests() shows that test's traffic alone.
    VoruStandIn standIn;
    HTTPSClientTest() { standIn.answerWith(VoruStandIn::Canned{202, "{}"}); }

    HTTPSClient::Options trusting() const {
        HTTPSClient::Options options;
        options.caFile = standIn.caFile();
        // Leads the host name to the local server without changing the URL, so the certificate is
        // still checked against the name in the URL.
        options.connectTo = standIn.curlConnectTo();
        // A proxy set in the environment of whoever runs the tests would otherwise divert the
        // requests.
        options.useProxyEnvironment = false;
        return options;
    }
    HTTPSRequest knock() const {
        return {"POST",
                "https://" + standIn.options().hostA + "/v1/knock",
                {{"Content-Type", "application/json"}},
                "{}"};
    }
};

TEST_F(HTTPSClientTest, AnswersWithStatusHeadersAndBody) {
    auto options = trusting();
    options.headers = {{"User-Agent", "Velmor"}, {"Accept-Language", ""}};
    const auto response = exchange(HTTPSClient(options), knock());
    // The failure is dereferenced just when the assertion fails, which is when there is one.
    ASSERT_TRUE(response.answered()) << name(*response.failure);
    EXPECT_EQ(response.status, 202);
    EXPECT_EQ(response.body, "{}");
    EXPECT_TRUE(response.header("date").has_value());
    // Asked for in capitals here and in lower case above: the lookup ignores case.
    EXPECT_EQ(response.header("CONTENT-TYPE"), "application/json");

    const auto seen = standIn.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, "{}");
    // Set in the client's options, not in the request, and still sent with it.
    EXPECT_EQ(seen[0].headers.at("user-agent"), "Velmor");
    EXPECT_FALSE(seen[0].headers.contains("cookie"));
}

TEST_F(HTTPSClientTest, FailuresAreKindsNeverResponses) {
    SilentListener silent;
    struct Case {
        const char* what;
        // Changes the working options or request in place, so the expected failure comes from that
        // change alone.
        std::function<void(HTTPSClient::Options&, HTTPSRequest&)> change;
        HTTPSFailure failure;
    };
    // The two-byte body of the fixture's answer is what exceeds the limit of 1 in the size case.
    const std::vector<Case> cases = {
        {"untrusted certificate", [](auto& o, auto&) { o.caFile.reset(); }, HTTPSFailure::tls},
        {"plain http", [&](auto&, auto& r) { r.url = "http://" + standIn.options().hostA + "/v1/knock"; },
         HTTPSFailure::badURL},
        {"name on the certificate differs",
         [&](auto& o, auto& r) {
             // The connection reaches the test server, but under a name that its certificate does
             // not carry.
             o.connectTo = {"other.voru.test:443:" + standIn.options().addressA + ":" +
                            std::to_string(standIn.httpsPort())};
             r.url = "https://other.voru.test/v1/knock";
         },
         HTTPSFailure::tls},
        {"nothing listening",
         [&](auto& o, auto&) { o.connectTo = {standIn.options().hostA + ":443:127.0.0.1:1"}; },
         HTTPSFailure::cannotConnect},
        {"silent server",
         [&](auto& o, auto& r) {
             o.resolve = {"silent.voru.test:" + std::to_string(silent.port) + ":127.0.0.1"};
             r.url = "https://silent.voru.test:" + std::to_string(silent.port) + "/v1/knock";
             // Short limits keep this case quick. The listener's kernel completes the TCP
             // connection, so the exchange gets past connecting and then waits for a TLS answer
             // that never comes.
             o.idleTimeout = 300ms;
             o.totalTimeout = 600ms;
         },
         HTTPSFailure::timedOut},
        {"body over the limit", [](auto& o, auto&) { o.maxBody = 1; }, HTTPSFailure::tooLarge},
        {"header with a line break",
         [](auto&, auto& r) {
             // Written out as it stands, this value would begin a second header line, "b: c".
             r.headers.push_back({"X-Bad", "a\r\nb: c"});
         },
         HTTPSFailure::transport},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh copies for each case, so one case's changes do not carry over to the next.
        auto options = trusting();
        auto request = knock();
        c.change(options, request);
        const auto response = exchange(HTTPSClient(options), request);
        ASSERT_FALSE(response.answered()) << response.status;
        // Compared by name so that a mismatch prints readable words.
        EXPECT_EQ(name(*response.failure), name(c.failure));
    }
}

TEST_F(HTTPSClientTest, CancellingTheCallerAbortsTheExchange) {
    SilentListener silent;
    // The time limits keep their defaults, so an early end can come just from the cancellation.
    auto options = trusting();
    options.resolve = {"silent.voru.test:" + std::to_string(silent.port) + ":127.0.0.1"};
    const HTTPSClient client(options);
    HTTPSRequest request{"GET", "https://silent.voru.test:" + std::to_string(silent.port) + "/", {}, {}};

    asio::io_context io;
    asio::cancellation_signal cancel;
    // Binding the slot to the completion token lets the signal reach the running coroutine.
    auto result = asio::co_spawn(io, client.send(request),
                                 asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    asio::steady_timer soon(io, 200ms);
    // Fires on the same io_context as the coroutine, so the signal is not emitted from a second
    // thread. Terminal is the kind of cancellation that a co_spawn coroutine accepts by default.
    soon.async_wait([&](auto) { cancel.emit(asio::cancellation_type::terminal); });
    const auto started = std::chrono::steady_clock::now();
    io.run();
    // The time measured below includes this wait, so a transfer still running on the pool would
    // show up in it.
    HTTPSClient::pool().waitUntilIdle();
    // Cancellation comes back as a failure value, not as an exception.
    const auto response = result.get();
    ASSERT_FALSE(response.answered());
    EXPECT_EQ(name(*response.failure), "cancelled");
    // Far below the 15 s idle time-out: the transfer ended when the caller went away.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

}  // namespace
}  // namespace velmor::reach
