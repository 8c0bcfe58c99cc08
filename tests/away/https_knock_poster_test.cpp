/*
 * Runs HTTPSKnockPoster against a local TLS server and checks how an HTTP answer becomes a
 * KnockPostResult. Label tests call knockURL directly, and the request test inspects the built
 * request without any network. The fixture's tests set an answer on standIn, call post(), then
 * read the result and the requests that standIn recorded. The last test uses a bare socket
 * instead, because it needs a peer that accepts a connection and says nothing.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kit/away/https_knock_poster.hpp"
#include "tests/reach/voru_test_support.hpp"

namespace velmor::away {
namespace {

using velmor::testing::VoruStandIn;
using reach::testing::runToEnd;

// GoogleTest builds a new fixture for each TEST_F, so canned answers, the skewed date and recorded
// requests do not leak between tests.
struct PosterFixture : ::testing::Test {
    VoruStandIn standIn{reach::testing::standInOptions()};
    reach::VoruServiceSettings settings = reach::testing::standInSettings();

    HTTPSKnockPoster poster() {
        reach::HTTPSClient::Options transport;
        transport.caFile = standIn.caFile();
        transport.connectTo = standIn.curlConnectTo();
        // Proxy variables in the environment could otherwise send the request away from the local
        // server.
        transport.useProxyEnvironment = false;
        // The URL lambda takes its own copy of the settings, so the poster does not depend on the
        // fixture's member.
        auto s = settings;
        return HTTPSKnockPoster([s](const std::string& label) { return HTTPSKnockPoster::knockURL(label, s); },
                                transport);
    }
    KnockPostResult post(const std::string& region = "lab") {
        // The poster is a named local so that it outlives the coroutine, which runToEnd drives to
        // its result before returning.
        auto p = poster();
        return runToEnd(p.post(Bytes(600, 0x42), region));
    }
};

TEST(HTTPSKnockPosterLabels, InvalidLabelsGiveNoURL) {
    reach::VoruServiceSettings settings;
    settings.domain = "voru.test";
    // The rejected labels cover an upper-case letter, a dot, a hyphen at either end, the empty
    // label and 41 characters. The next check accepts 40, which fixes the length limit.
    for (const std::string& label : std::vector<std::string>{"Lab", "la.b", "-lab", "lab-", "", std::string(41, 'a')}) {
        EXPECT_FALSE(HTTPSKnockPoster::knockURL(label, settings)) << label;
    }
    EXPECT_EQ(HTTPSKnockPoster::knockURL(std::string(40, 'a'), settings).has_value(), true);
    // The host is the label, then "-a", then the domain, so a label may itself contain a hyphen.
    EXPECT_EQ(HTTPSKnockPoster::knockURL("eu-1", settings), "https://eu-1-a.voru.test/v1/knock");
    EXPECT_FALSE(HTTPSKnockPoster::knockURL("eu1", reach::VoruServiceSettings{}));  // no service configured
}

TEST_F(PosterFixture, AnswerTable) {
    struct Case {
        int status;
        std::string body;
        KnockPostResult::Kind kind;
    };
    // The status and the body decide together: 200 needs a non-empty body to be a reply, 204 means
    // no reply even with a body, and 201 fails although it is a success code.
    const Case cases[] = {
        {200, "sealed reply", KnockPostResult::Kind::reply}, {200, "", KnockPostResult::Kind::failed},
        {204, "ignored", KnockPostResult::Kind::noReply},     {201, "x", KnockPostResult::Kind::failed},
        {404, "", KnockPostResult::Kind::failed},             {503, "{}", KnockPostResult::Kind::failed},
    };
    for (const auto& c : cases) {
        standIn.answerWith(VoruStandIn::Canned{c.status, c.body});
        const auto result = post();
        EXPECT_EQ(result.kind, c.kind) << c.status << " " << c.body;
        if (c.kind == KnockPostResult::Kind::reply) {
            EXPECT_EQ(result.bytes, Bytes(c.body.begin(), c.body.end()));
        }
    }
    // This label has capitals, so knockURL yields no URL and the poster must report a failure
    // rather than throw.
    EXPECT_EQ(post("Not-A-Label").kind, KnockPostResult::Kind::failed);
}

TEST_F(PosterFixture, SendsTheBytesWithEmptyAgentAndLanguageAndNoCookie) {
    standIn.answerWith(VoruStandIn::Canned{204, ""});
    standIn.skewDate(std::chrono::minutes(3));
    const auto result = post();
    EXPECT_EQ(result.kind, KnockPostResult::Kind::noReply);
    ASSERT_TRUE(result.date);
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    // The skew is 180,000 ms. The 10 seconds of slack cover the Date header's whole-second
    // resolution and the time that passed before now was read.
    EXPECT_GT(*result.date, now + 170'000);  // the service's clock, three minutes ahead
    const auto requests = standIn.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.path, "/v1/knock");
    EXPECT_EQ(r.body, std::string(600, 0x42));
    EXPECT_EQ(r.headers.at("content-type"), "application/octet-stream");
    // Sent empty; the stand-in's parser keeps no header without a value, so none arrives at all.
    for (const char* name : {"user-agent", "accept-language"}) {
        EXPECT_TRUE(!r.headers.contains(name) || r.headers.at(name).empty()) << name;
    }
    EXPECT_FALSE(r.headers.contains("cookie"));
}

TEST(HTTPSKnockPosterRequest, OctetStreamWithEmptyAgentAndLanguage) {
    const auto request = HTTPSKnockPoster::request(Bytes{1, 2, 3}, "https://a/v1/knock");
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.body, std::string("\x01\x02\x03"));
    // The vectors are compared whole, so an extra header or another order fails too.
    const std::vector<reach::HTTPHeader> expected{
        {"Content-Type", "application/octet-stream"}, {"User-Agent", ""}, {"Accept-Language", ""}};
    EXPECT_EQ(request.headers, expected);
}

// The kernel completes the TCP connection from the listen backlog without accept(), so the client
// gets through connecting and then waits for a TLS answer that does not come.
TEST(HTTPSKnockPosterTimeOut, AServerThatNeverAnswersFailsAfterSixSeconds) {
    // A listener that takes the connection and never speaks.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    // The port was left at 0 for bind, so the kernel picked a free one; getsockname reads it back
    // for the URL.
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    const std::string url = "https://silent.voru.test:" + std::to_string(ntohs(a.sin_port)) + "/v1/knock";
    reach::HTTPSClient::Options transport;
    // The entry has the form host:port:address and pins the name to loopback, so no DNS lookup is
    // needed.
    transport.resolve = {"silent.voru.test:" + std::to_string(ntohs(a.sin_port)) + ":127.0.0.1"};
    transport.useProxyEnvironment = false;
    HTTPSKnockPoster poster([url](const std::string&) { return url; }, transport);
    const auto started = std::chrono::steady_clock::now();
    const auto result = runToEnd(poster.post(Bytes(600, 1), "lab"));
    EXPECT_EQ(result.kind, KnockPostResult::Kind::failed);
    // The lower bound shows that the failure came from waiting; a refused connection or a bad URL
    // would fail at once.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    ::close(fd);
}

}  // namespace
}  // namespace velmor::away
