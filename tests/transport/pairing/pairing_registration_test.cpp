/*
 * Holds the registration exchange to its exact JSON form. The request body is compared character
 * by character with text built from the same keys, while replies and failures go through parsers
 * that return an empty result for anything but the expected keys, types and ranges. Refusal is
 * therefore tested as a value, not as an exception.
 */
#include "kit/transport/pairing/pairing_registration.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kit/transport/core/transport_support.hpp"

namespace velmor::transport {
namespace {

using Failure = PairingRegistration::Failure;

// Copies the characters alone, without a terminating NUL that a parser would see as trailing
// input.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Built from a fixed ten-byte code. The expected body reads lookupSecret back from this object, so
// no derived value has to be written out.
const protocol::TypedPairingKeys keys(protocol::TypedPairingCode(protocol::TypedPairingCode::Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));

TEST(PairingRegistration, BodyIsSortedCompactAndUnpadded) {
    EXPECT_FALSE(PairingRegistration::body(keys, std::vector<std::uint8_t>(31, 7)));
    EXPECT_FALSE(PairingRegistration::body(keys, std::vector<std::uint8_t>(33, 7)));

    // 0xFB starts with the bits 111110, which is 62 and encodes as "-" in the URL-safe alphabet
    // but as "+" in the standard one. Thirty-two bytes also leave a two-byte tail, where padding
    // would show.
    const std::vector<std::uint8_t> keepalive(32, 0xFB);
    const auto body = PairingRegistration::body(keys, keepalive);
    ASSERT_TRUE(body);
    const std::string text(body->begin(), body->end());
    EXPECT_EQ(text, "{\"keepaliveKey\":\"" + Base64URL::encode(keepalive) + "\",\"lookupSecret\":\"" +
                        Base64URL::encode(keys.lookupSecret) + "\",\"v\":1}");
    EXPECT_EQ(text.find('='), std::string::npos);
    EXPECT_NE(Base64URL::encode(keepalive).find('-'), std::string::npos);  // URL-safe letters, not "+" or "/"
}

TEST(PairingRegistration, ReadsOnlyAWellFormedReply) {
    const auto handle = Base64URL::encode(std::vector<std::uint8_t>(16, 0xAB));
    // Takes expiresAt as raw JSON, so a row can supply a fraction, a boolean or a quoted number.
    const auto reply = [&](std::string expiresAt) {
        return "{\"handle\":\"" + handle + "\",\"expiresAt\":" + expiresAt + "}";
    };
    const auto parsed = PairingRegistration::parseReply(bytes(reply("60")));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, (PairingRegistration::Reply{std::vector<std::uint8_t>(16, 0xAB), 60}));
    // The largest 64-bit value must survive exactly; going through a double would round it up to
    // 2^64.
    EXPECT_EQ(PairingRegistration::parseReply(bytes(reply("18446744073709551615")))->expiresAt, UINT64_MAX);
    // An exponent is accepted because the value is whole, whereas 1.5 is refused below.
    EXPECT_EQ(PairingRegistration::parseReply(bytes(reply("1.7e9")))->expiresAt, 1'700'000'000u);

    // The number just past the 64-bit range must be refused, not wrapped to 0. Handles of 15 and
    // 17 bytes sit on either side of the accepted 16, and one extra key spoils an otherwise valid
    // reply.
    const std::vector<std::string> refused = {
        reply("1.5"),
        reply("true"),
        reply("-1"),
        reply("0"),
        reply("\"60\""),
        reply("18446744073709551616"),
        "{\"handle\":\"" + handle + "\",\"expiresAt\":60,\"extra\":1}",
        "{\"handle\":\"" + handle + "\"}",
        "{\"handle\":\"" + Base64URL::encode(std::vector<std::uint8_t>(15, 1)) + "\",\"expiresAt\":60}",
        "{\"handle\":\"" + Base64URL::encode(std::vector<std::uint8_t>(17, 1)) + "\",\"expiresAt\":60}",
        "{\"handle\":\"" + handle + "==\",\"expiresAt\":60}",
        "{\"handle\":7,\"expiresAt\":60}",
        "[\"handle\",60]",
        "not json",
        "",
    };
    for (const auto& text : refused) EXPECT_FALSE(PairingRegistration::parseReply(bytes(text))) << text;
}

TEST(PairingRegistration, ReadsOnlyTheKnownFailures) {
    EXPECT_EQ(PairingRegistration::parseFailure(bytes(R"({"error":"bad_request"})")), Failure::badRequest);
    EXPECT_EQ(PairingRegistration::parseFailure(bytes(R"({"error":"rate_limited"})")), Failure::rateLimited);
    EXPECT_EQ(PairingRegistration::parseFailure(bytes(R"({"error":"over_capacity"})")), Failure::overCapacity);
    // A known error name is not enough: an added key, or the name outside its object, is refused
    // too.
    for (const char* text : {R"({"error":"rate_limited","detail":"x"})", R"({"error":"unknown"})", R"({"error":1})",
                             R"({})", R"("rate_limited")", "rate_limited"}) {
        EXPECT_FALSE(PairingRegistration::parseFailure(bytes(text))) << text;
    }
}

}  // namespace
}  // namespace velmor::transport
