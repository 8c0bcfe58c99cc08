#include <gtest/gtest.h>

#include "kit/reach/voru_service.hpp"
#include "kit/transport/core/transport_support.hpp"
#include "tests/reach/voru_test_support.hpp"

namespace velmor::reach {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using velmor::testing::VoruStandIn;
using namespace velmor::reach::testing;

// Secret i is filled with the byte i + 1, so secretsOf(2) gives 32 bytes of 0x01 and 32 bytes of
// 0x02. The values stay distinct up to a count of 255, which matters because a repeated secret is
// refused before sending.
std::vector<Bytes> secretsOf(std::size_t count, std::size_t length = 32) {
    std::vector<Bytes> out;
    for (std::size_t i = 0; i < count; ++i) out.emplace_back(length, static_cast<std::uint8_t>(i + 1));
    return out;
}

// Sixteen bytes is the handle size that parse accepts. A length of 15 still gives well-formed
// text, so that row fails on the decoded size and not on the encoding.
std::string handleText(std::size_t length = 16) {
    return transport::Base64URL::encode(Bytes(length, 0xAB));
}

TEST(VoruHTTPSBody, SortedCompactUnpaddedText) {
    const Bytes key(32, 0xFF);
    const auto body = VoruHTTPS::body(20454, secretsOf(1), key);
    ASSERT_TRUE(body);
    // Comparing the whole string fixes the field order (day, keepaliveKey, v, voruSecrets) as well
    // as the values.
    EXPECT_EQ(*body, "{\"day\":20454,\"keepaliveKey\":\"" + transport::Base64URL::encode(key) +
                         "\",\"v\":1,\"voruSecrets\":[\"" + transport::Base64URL::encode(Bytes(32, 1)) +
                         "\"]}");
    // 32 bytes are ten groups of three with two left over, so a padded encoding would end in one
    // equals sign here.
    EXPECT_EQ(body->find('='), std::string::npos);
    EXPECT_EQ(body->find(' '), std::string::npos);
}

TEST(VoruHTTPSParse, StatusAndBodyTable) {
    // The expiry is passed as raw JSON text, so a row can put 0, 1.5 or true in the field without
    // quotes.
    const auto ok = [](const std::string& expiresAt) {
        return "{\"handle\":\"" + handleText() + "\",\"expiresAt\":" + expiresAt + "}";
    };
    struct Case {
        long status;
        std::string body;
        std::optional<VoruFailure> failure;  // absent: success
    };
    // A 200 needs exactly the two fields, a 16-byte handle and a positive whole expiry; anything
    // else is badResponse, even a known error name. For other statuses a known error name decides
    // first, so 503 with over_capacity is overCapacity. Failing that the status decides: 503 with
    // tea_time is serverError, while 404, a bare 429 and even 201 with a good body are badRequest.
    const std::vector<Case> cases = {
        {200, ok("1767225600"), std::nullopt},
        {200, "{\"handle\":\"" + handleText() + "\",\"expiresAt\":1,\"x\":1}", VoruFailure::badResponse},
        {200, "{\"handle\":\"" + handleText(15) + "\",\"expiresAt\":1}", VoruFailure::badResponse},
        {200, ok("0"), VoruFailure::badResponse},
        {200, ok("1.5"), VoruFailure::badResponse},
        {200, ok("true"), VoruFailure::badResponse},
        {200, "not json", VoruFailure::badResponse},
        {200, R"({"error":"rate_limited"})", VoruFailure::badResponse},
        {429, R"({"error":"rate_limited"})", VoruFailure::rateLimited},
        {503, R"({"error":"over_capacity"})", VoruFailure::overCapacity},
        {400, R"({"error":"bad_request"})", VoruFailure::badRequest},
        {503, R"({"error":"tea_time"})", VoruFailure::serverError},
        {400, R"({"error":"tea_time"})", VoruFailure::badRequest},
        {502, "<html>bad gateway</html>", VoruFailure::serverError},
        {404, "", VoruFailure::badRequest},
        {429, "", VoruFailure::badRequest},
        {201, ok("5"), VoruFailure::badRequest},
        {500, R"({"error":1})", VoruFailure::serverError},
        {409, R"(["rate_limited"])", VoruFailure::badRequest},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        const auto result = VoruHTTPS::parse(c.status, c.body);
        if (c.failure) {
            // The alternative is asserted first because std::get throws when the variant holds the
            // other type.
            ASSERT_TRUE(std::holds_alternative<VoruFailure>(result));
            EXPECT_EQ(name(std::get<VoruFailure>(result)), name(*c.failure));
        } else {
            ASSERT_TRUE(std::holds_alternative<VoruHandle>(result));
            EXPECT_EQ(std::get<VoruHandle>(result), (VoruHandle{Bytes(16, 0xAB), 1767225600}));
        }
    }
}

TEST(VoruHTTPSDate, ReadsOnlyTheHTTPForm) {
    EXPECT_EQ(VoruHTTPS::httpDateMillis("Thu, 01 Jan 2026 00:00:00 GMT"), 1'767'225'600'000u);
    // This date has no zero field, so a dropped part would show. It lies 349 days and 47,109 s
    // after the first one: 1,767,225,600 + 30,153,600 + 47,109 = 1,797,426,309 s, then times 1000.
    EXPECT_EQ(VoruHTTPS::httpDateMillis("Wed, 16 Dec 2026 13:05:09 GMT"), 1'797'426'309'000u);
    // The two older HTTP date forms are refused along with ISO text, a zone other than GMT and
    // trailing characters. The 1970 date is well formed but would give zero, and it also counts as
    // no date.
    for (const char* text : {"Thursday, 01-Jan-26 00:00:00 GMT", "2026-01-01T00:00:00Z",
                             "Thu Jan  1 00:00:00 2026", "Thu, 01 Jan 2026 00:00:00 UTC",
                             "Thu, 01 Jan 2026 00:00:00 GMT trailing", "Thu, 01 Jan 1970 00:00:00 GMT", ""}) {
        EXPECT_FALSE(VoruHTTPS::httpDateMillis(text)) << text;
    }
}

TEST(VoruServiceSettings, NamesAndRegions) {
    auto settings = standInSettings();
    const auto regions = VoruServiceRegion::all(settings);
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_EQ(regions[0].host, "lab-a.voru.test");
    EXPECT_EQ(regions[0].hostB, "lab-b.voru.test");
    EXPECT_EQ(regions[0].port, 443);
    EXPECT_EQ(regions[0].registerURL(), "https://lab-a.voru.test/v1/register");
    EXPECT_EQ(regions[0].pairingURL(), "https://lab-a.voru.test/v1/pairing");
    // A host that does not fit in a URL gives an empty optional, so callers must check before they
    // use the result.
    auto odd = regions[0];
    odd.host = "lab a/../x";
    EXPECT_FALSE(odd.registerURL());
    settings.domain.clear();
    EXPECT_TRUE(VoruServiceRegion::all(settings).empty());
}

TEST(VoruHTTPSResolve, BothNamesInIPv4OrNothing) {
    auto region = VoruServiceRegion::all(standInSettings()).front();
    // A port other than the default 443 shows that the resolved endpoints take their port from the
    // region.
    region.port = 3478;
    const Bytes a{198, 51, 100, 7};
    const Bytes b{198, 51, 100, 8};
    const Bytes v6(16, 0x20);
    struct Case {
        const char* what;
        std::map<std::string, std::vector<Bytes>> names;
        bool resolves;
    };
    // In the first row the IPv6 address comes before the IPv4 one, so taking the first answer
    // would fail. The other rows show that one usable name is not enough: A and B are needed
    // together.
    const std::vector<Case> cases = {
        {"both", {{region.host, {v6, a}}, {region.hostB, {b}}}, true},
        {"no B", {{region.host, {a}}}, false},
        {"B only in IPv6", {{region.host, {a}}, {region.hostB, {v6}}}, false},
        {"no A", {{region.hostB, {b}}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VoruHTTPS https({}, mapResolver(c.names));
        const auto addresses = runToEnd(https.resolve(region));
        ASSERT_EQ(addresses.has_value(), c.resolves);
        if (addresses) {
            EXPECT_EQ(addresses->a, *protocol::ReachEndpoint::normalizing(a, 3478));
            EXPECT_EQ(addresses->b, *protocol::ReachEndpoint::normalizing(b, 3478));
        }
    }
}

class VoruHTTPSStandIn : public ::testing::Test {
  protected:
    VoruStandIn standIn{standInOptions()};
    VoruHTTPS https = standInHTTPS(standIn);
    VoruServiceRegion region = standInRegion(standIn);

    VoruReply registerDay(std::vector<Bytes> secrets, Bytes key = Bytes(32, 0x4B)) {
        return runToEnd(https.registerDay(region, 20454, std::move(secrets), std::move(key)));
    }
};

TEST_F(VoruHTTPSStandIn, RegistersAndReadsTheServiceClock) {
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const auto reply = registerDay(secretsOf(2));
    // The streamed text is evaluated only when the assertion fails, which is when there is a
    // failure to dereference.
    ASSERT_NE(reply.handle(), nullptr) << name(*reply.failure());
    EXPECT_EQ(reply.handle()->handle.size(), 16u);
    ASSERT_TRUE(reply.serverMillis);
    // An HTTP date holds whole seconds, so the value may fall up to a second before the local
    // sample; five seconds also leaves room for the request itself.
    EXPECT_NEAR(static_cast<double>(*reply.serverMillis), static_cast<double>(before), 5'000);

    const auto seen = standIn.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/v1/register");
    EXPECT_EQ(seen[0].headers.at("content-type"), "application/json");
    EXPECT_EQ(seen[0].headers.at("user-agent"), "Velmor");
    const auto made = standIn.registrations();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].day, 20454u);
    EXPECT_EQ(made[0].secrets, secretsOf(2));
    EXPECT_EQ(made[0].key, Bytes(32, 0x4B));
    EXPECT_EQ(made[0].handle, reply.handle()->handle);
}

TEST_F(VoruHTTPSStandIn, UnbuildableRequestsSendNothing) {
    auto repeated = secretsOf(2);
    repeated[1] = repeated[0];
    auto short31 = secretsOf(3);
    // The short secret is the last of three, so checking only the first one would not catch it.
    short31[2].pop_back();
    struct Case {
        const char* what;
        std::vector<Bytes> secrets;
        Bytes key;
    };
    const std::vector<Case> cases = {
        {"no secret", {}, Bytes(32, 1)},
        {"33 secrets", secretsOf(33), Bytes(32, 1)},
        {"a 31-byte secret", short31, Bytes(32, 1)},
        {"a repeated secret", repeated, Bytes(32, 1)},
        {"a 33-byte key", secretsOf(1), Bytes(33, 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto reply = registerDay(c.secrets, c.key);
        // The clock is absent because no answer was received; the failure comes from the client's
        // own checks.
        EXPECT_EQ(reply, (VoruReply{VoruFailure::badRequest, std::nullopt}));
    }
    // This must come before the next call, which does send. That call sets the upper limit: 32
    // secrets pass where 33 were refused.
    EXPECT_TRUE(standIn.requests().empty());
    EXPECT_EQ(registerDay(secretsOf(32)).failure(), std::nullopt);
}

TEST_F(VoruHTTPSStandIn, ServiceAnswersBecomeFailuresWithTheirDate) {
    struct Case {
        VoruStandIn::Canned canned;
        VoruFailure failure;
    };
    const std::vector<Case> cases = {
        {VoruStandIn::rateLimited(), VoruFailure::rateLimited},
        {VoruStandIn::overCapacity(), VoruFailure::overCapacity},
        {VoruStandIn::badRequest(), VoruFailure::badRequest},
        {{503, R"({"error":"tea_time"})"}, VoruFailure::serverError},
        {{502, "not json"}, VoruFailure::serverError},
        {{404, ""}, VoruFailure::badRequest},
        {{200, R"({"error":"rate_limited"})"}, VoruFailure::badResponse},
    };
    // With a fixed date each reply can be compared exactly, and failures are shown to keep the
    // service's clock.
    standIn.dateText("Thu, 01 Jan 2026 00:00:00 GMT");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.canned.body);
        standIn.answerNext(c.canned);
        EXPECT_EQ(registerDay(secretsOf(1)), (VoruReply{c.failure, 1'767'225'600'000u}));
    }
    // An unreadable date costs only the clock; the failure itself is still reported.
    standIn.dateText("Thursday, 01-Jan-26 00:00:00 GMT");
    standIn.answerNext(VoruStandIn::rateLimited());
    EXPECT_EQ(registerDay(secretsOf(1)), (VoruReply{VoruFailure::rateLimited, std::nullopt}));
}

TEST_F(VoruHTTPSStandIn, PairingRegistersTheLookupSecret) {
    const protocol::TypedPairingKeys keys(protocol::TypedPairingCode::random());
    const auto reply = runToEnd(https.registerPairing(region, keys, Bytes(32, 9)));
    ASSERT_NE(reply.handle(), nullptr);
    ASSERT_EQ(standIn.registrations().size(), 1u);
    EXPECT_TRUE(standIn.registrations()[0].pairing);
    EXPECT_EQ(standIn.requests()[0].path, "/v1/pairing");
    // The key length is checked for pairing too: 31 bytes give badRequest without a clock.
    EXPECT_EQ(runToEnd(https.registerPairing(region, keys, Bytes(31, 9))),
              (VoruReply{VoruFailure::badRequest, std::nullopt}));
}

TEST_F(VoruHTTPSStandIn, UnreachableServiceIsANetworkFailure) {
    HTTPSClient::Options transport;
    transport.caFile = standIn.caFile();
    // Sends the connection for the service's name to port 1 on loopback, where no server is
    // expected, so the connection fails before any HTTP answer.
    transport.connectTo = {standIn.options().hostA + ":443:127.0.0.1:1"};
    // A proxy taken from the environment could answer in place of the failed connection and change
    // the result.
    transport.useProxyEnvironment = false;
    VoruHTTPS nowhere(transport, mapResolver({}));
    EXPECT_EQ(runToEnd(nowhere.registerDay(region, 1, secretsOf(1), Bytes(32, 1))),
              (VoruReply{VoruFailure::network, std::nullopt}));
}

}  // namespace
}  // namespace velmor::reach
