/*
 * Checks the device's side of typed pairing: a knock is built from a code, a reply sealed with the
 * same keys is accepted or refused, and an accepted reply becomes LAN addresses, a pairing payload
 * or a match with a nearby Mac. The static client functions get their times as arguments, so no
 * clock or network takes part. replyFields and sealed play the Mac: a test alters a field, seals
 * the result and sees what accept makes of it. The finder is then run on a coroutine loop with a
 * scripted carrier, candidate source, dialer and clock, so that each table row stops at a chosen
 * step.
 */
#include "kit/transport/pairing/typed_pairing_client.hpp"

#include <gtest/gtest.h>

#include "tests/transport/pairing/typed_pairing_test_support.hpp"

namespace velmor::transport {
namespace {

using namespace pairing_testing;
using namespace std::chrono_literals;
using protocol::PairingKnockReply;
using protocol::TypedPairing;
using protocol::TypedPairingCode;
using FindKind = TypedPairingFind::Kind;

const TypedPairingCode code(TypedPairingCode::Bytes{3, 1, 4, 1, 5, 9, 2, 6, 5, 3});
// Whole seconds, so the wire value is exactly 1'800'000'000'000 ms and small offsets added by a
// test can be read off directly.
const auto sentAt = std::chrono::system_clock::time_point(1'800'000'000s);

TypedPairingClient::Knock knock() {
    return *TypedPairingClient::knock(code, TypedPairing::RouterKind::none, {candidate({192, 168, 1, 20})}, sentAt);
}

PairingKnockReply::Fields replyFields(const TypedPairingClient::Knock& k, std::chrono::system_clock::time_point at) {
    PairingKnockReply::Fields f;
    // These two fields tie the reply to one knock. With either of them changed by a single bit,
    // accept() refuses the reply.
    f.lookup = k.keys.lookup;
    f.inReplyTo = k.nonce;
    // Milliseconds since the epoch: a reply stamped 121 s after sentAt carries 1'800'000'121'000.
    f.sentAt = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count());
    f.nonce.fill(0x33);
    f.fingerprint.fill(0x44);
    f.name = "Studio Mac";
    f.port = 47'000;
    f.mappingGranted = true;
    // The two LAN addresses are separated by a router mapping and preceded by an IPv6 address, and
    // the larger one comes first. Taking the first entries or sorting would therefore give another
    // result than filtering by origin in reply order.
    f.candidates = {{TypedPairing::MacCandidateOrigin::ipv6, TypedPairing::Endpoint(endpoint(std::vector<std::uint8_t>{0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}))},
                    {TypedPairing::MacCandidateOrigin::lan, TypedPairing::Endpoint(endpoint({192, 168, 1, 5}))},
                    {TypedPairing::MacCandidateOrigin::routerMapping, TypedPairing::Endpoint(endpoint({203, 0, 113, 9}))},
                    {TypedPairing::MacCandidateOrigin::lan, TypedPairing::Endpoint(endpoint({10, 0, 0, 5}))}};
    return f;
}

std::vector<std::uint8_t> sealed(const PairingKnockReply::Fields& fields, const protocol::TypedPairingKeys& keys) {
    const auto reply = PairingKnockReply::make(fields);
    // A fixture outside the reply's limits fails with its own message here, before anything is
    // sealed.
    if (!reply) throw std::invalid_argument("reply fields break the reply's limits");
    return reply->sealed(keys).value();
}

TEST(TypedPairingClient, KnockCarriesTheNonceOfItsHeaderAndTheSendTime) {
    protocol::PairingKnock::Nonce nonce;
    nonce.fill(0x5C);
    const auto k = *TypedPairingClient::knock(code, TypedPairing::RouterKind::symmetric, {candidate({10, 0, 0, 2})},
                                              sentAt + 1500us, nonce);
    const auto header = protocol::PairingKnock::Header::parse(k.datagram);
    ASSERT_TRUE(header);
    EXPECT_EQ(k.nonce, nonce);
    // 1500us is 1.5 ms, and the header holds 1 ms of it: the send time is cut to whole
    // milliseconds, not rounded up.
    EXPECT_EQ(header->sentAt, 1'800'000'000'001u);
    EXPECT_EQ(header->lookup, protocol::TypedPairingKeys(code).lookup);
    // The header above was parsed without keys; the router kind sits in the sealed body, so it is
    // read back by opening the datagram with the knock's own keys.
    const auto body = protocol::PairingKnock::Body::parse(*protocol::PairingKnock::open(k.datagram, k.keys));
    EXPECT_EQ(body->routerKind(), TypedPairing::RouterKind::symmetric);
}

TEST(TypedPairingClient, AcceptsAReplyOnlyInItsTimeWindows) {
    const auto k = knock();
    struct Case {
        const char* what;
        std::chrono::system_clock::duration receivedAfter;  // from the knock
        std::chrono::system_clock::duration stampedAfter;   // the reply's send time, from the knock
        bool accepted;
    };
    // The receive time may lie from 1 s before the knock to 10 s after it, both edges included;
    // one millisecond more on either side fails. The stamp has a wider margin: 120 s off passes,
    // 121 s in either direction does not.
    const std::vector<Case> cases = {
        {"at once", 0s, 0s, true},
        {"10 s later", 10s, 0s, true},
        {"10.001 s later", 10'001ms, 0s, false},
        {"1 s early (jitter)", -1s, 0s, true},
        {"1.001 s early", -1'001ms, 0s, false},
        {"stamped 120 s off", 0s, 120s, true},
        {"stamped 121 s off", 0s, 121s, false},
        {"stamped 121 s behind", 0s, -121s, false},
    };
    for (const auto& c : cases) {
        // Only the stamp goes into the sealed bytes. The receive time is an argument of accept(),
        // which is why a row can move one and leave the other at the knock's time.
        const auto datagram = sealed(replyFields(k, sentAt + c.stampedAfter), k.keys);
        EXPECT_EQ(TypedPairingClient::accept(datagram, k, sentAt + c.receivedAfter).has_value(), c.accepted) << c.what;
    }
}

TEST(TypedPairingClient, RefusesAReplyForAnotherKnockOrCode) {
    const auto k = knock();
    // otherNonce and otherLookup are later sealed with the right keys, so they are well sealed
    // replies with one wrong field. The other two refusals have the right fields, but a seal made
    // with another code's keys or a damaged last byte.
    auto otherNonce = replyFields(k, sentAt);
    otherNonce.inReplyTo[0] ^= 1;
    auto otherLookup = replyFields(k, sentAt);
    otherLookup.lookup[0] ^= 1;
    const protocol::TypedPairingKeys otherKeys(TypedPairingCode(TypedPairingCode::Bytes{9, 9, 9, 9, 9, 9, 9, 9, 9, 9}));
    auto tampered = sealed(replyFields(k, sentAt), k.keys);
    tampered.back() ^= 1;
    EXPECT_FALSE(TypedPairingClient::accept(sealed(otherNonce, k.keys), k, sentAt));
    EXPECT_FALSE(TypedPairingClient::accept(sealed(otherLookup, k.keys), k, sentAt));
    EXPECT_FALSE(TypedPairingClient::accept(sealed(replyFields(k, sentAt), otherKeys), k, sentAt));
    EXPECT_FALSE(TypedPairingClient::accept(tampered, k, sentAt));
    // The unaltered reply must pass, otherwise the four refusals could come from a broken fixture.
    EXPECT_TRUE(TypedPairingClient::accept(sealed(replyFields(k, sentAt), k.keys), k, sentAt));
}

TEST(TypedPairingClient, LANAddressesInReplyOrder) {
    const auto k = knock();
    const auto reply = *PairingKnockReply::make(replyFields(k, sentAt));
    EXPECT_EQ(TypedPairingClient::lanAddresses(reply), (std::vector{IPAddress::v4(0xC0A80105), IPAddress::v4(0x0A000005)}));
}

TEST(TypedPairingClient, PayloadIsTheLinkCredentialOfTheCode) {
    const auto k = knock();
    const std::vector<IPAddress> one = {IPAddress::v4(0xC0A80105)};
    const auto reply = *PairingKnockReply::make(replyFields(k, sentAt));
    // Addresses and port are handed in apart from the reply, so a caller can pass just those it
    // reached instead of all that the reply lists.
    const auto payload = TypedPairingClient::payload(reply, k.keys, one, 47'000);
    EXPECT_EQ(payload.token, std::vector<std::uint8_t>(k.keys.token.begin(), k.keys.token.end()));
    EXPECT_EQ(payload.hostFingerprint.bytes(), reply.fields().fingerprint);
    EXPECT_EQ(payload.hostName, "Studio Mac");
    EXPECT_EQ(PairingLink::read(PairingLink::url(payload)), payload);

    // Gives the kind of the error thrown, or an empty optional when payload() succeeds, so a
    // missing throw shows as a failed comparison. An exception of another type passes through and
    // fails the test.
    const auto error = [&](const PairingKnockReply& r, std::vector<IPAddress> addresses, std::uint16_t port) {
        try {
            TypedPairingClient::payload(r, k.keys, std::move(addresses), port);
        } catch (const PairingPayloadError& e) {
            return std::optional(e.kind());
        }
        // The type is spelt out because both returns of the lambda must deduce the same optional.
        return std::optional<PairingPayloadError::Kind>();
    };
    auto blank = replyFields(k, sentAt);
    blank.name = "\u00AD";  // a soft hyphen: a format character the display name drops
    const auto blankReply = PairingKnockReply::make(blank);
    // The reply's own limits let this name through, so the refusal below comes from payload().
    ASSERT_TRUE(blankReply);
    EXPECT_EQ(error(reply, std::vector<IPAddress>(17, one[0]), 47'000), PairingPayloadError::Kind::invalidAddress);
    EXPECT_EQ(error(reply, {}, 47'000), PairingPayloadError::Kind::invalidAddress);
    EXPECT_EQ(error(reply, one, 0), PairingPayloadError::Kind::invalidPort);
    // Name, addresses and port are all bad here, and the name is the one reported: it is checked
    // before the other two.
    EXPECT_EQ(error(*blankReply, {}, 0), PairingPayloadError::Kind::invalidHostName);
}

TEST(TypedPairingClient, LocalTargetIsTheOneNearbyMacOfThatName) {
    const auto reply = *PairingKnockReply::make(replyFields(knock(), sentAt));
    const TypedPairingClient::NearbyMac studio{"studio mac", {IPAddress::v4(0xC0A80105)}, 47'000};
    const TypedPairingClient::NearbyMac other{"Kitchen", {IPAddress::v4(0xC0A80106)}, 47'000};
    // The names differ only in case, "Studio Mac" against "studio mac", and still match.
    EXPECT_EQ(TypedPairingClient::localTarget(reply, {other, studio}), studio);
    EXPECT_FALSE(TypedPairingClient::localTarget(reply, {other}));
    // Two Macs of the same name give no target at all instead of a guess between them. The next
    // two lines show that a match also needs an address and a port other than 0.
    EXPECT_FALSE(TypedPairingClient::localTarget(reply, {studio, {"STUDIO MAC", {IPAddress::v4(1)}, 1}}));
    EXPECT_FALSE(TypedPairingClient::localTarget(reply, {{"Studio Mac", {}, 47'000}}));
    EXPECT_FALSE(TypedPairingClient::localTarget(reply, {{"Studio Mac", {IPAddress::v4(1)}, 0}}));
}

// A carrier that answers as told and counts what it sent.
class ScriptedCarrier final : public TypedPairingKnockCarrier {
public:
    std::function<TypedPairingKnockAnswer(const TypedPairingClient::Knock&)> answer;
    int sent = 0;
    // An asio coroutine does not run until it is awaited, so sent counts the sends that really
    // started.
    asio::awaitable<TypedPairingKnockAnswer> send(TypedPairingClient::Knock knock) override {
        ++sent;
        co_return answer(knock);
    }
};

TEST(TypedPairingKnockFinder, EachFailureHasItsOwnAnswer) {
    // The finder makes its own knock, whose nonce is first seen when the carrier gets it. The
    // reply therefore has to be built from that knock and cannot be prepared in advance.
    const auto good = [](const TypedPairingClient::Knock& k) {
        return TypedPairingKnockAnswer::replied(sealed(replyFields(k, sentAt), k.keys));
    };
    std::vector<TypedPairing::Candidate> nine;
    for (std::uint8_t i = 0; i < 9; ++i) nine.push_back(candidate({192, 168, 1, static_cast<std::uint8_t>(10 + i)}));
    const std::vector<TypedPairing::Candidate> one = {candidate({192, 168, 1, 20})};
    const std::optional<TypedPairingKnockFinder::Dialed> reached = TypedPairingKnockFinder::Dialed{{IPAddress::v4(0xC0A80105)}, 47'000};

    struct Case {
        const char* what;
        std::vector<TypedPairing::Candidate> candidates;
        std::function<TypedPairingKnockAnswer(const TypedPairingClient::Knock&)> answer;
        std::optional<TypedPairingKnockFinder::Dialed> dialed;
        FindKind expected;
        bool sends;
    };
    // An empty list counts as serviceUnreachable, while a list that no knock can be made from
    // counts as unreachable; neither sends anything. Bytes that do not open are treated like
    // silence, as noMac. Once a good reply is in, a failed dial or port 0 gives unreachable.
    const std::vector<Case> cases = {
        {"no candidates", {}, good, reached, FindKind::serviceUnreachable, false},
        {"nine candidates", nine, good, reached, FindKind::unreachable, false},
        {"two equal candidates", {one[0], one[0]}, good, reached, FindKind::unreachable, false},
        {"service unreachable", one, [](const auto&) { return TypedPairingKnockAnswer::unreachable(); }, reached,
         FindKind::serviceUnreachable, true},
        {"no Mac answered", one, [](const auto&) { return TypedPairingKnockAnswer::noReply(); }, reached, FindKind::noMac, true},
        {"reply that does not open", one, [](const auto&) { return TypedPairingKnockAnswer::replied({1, 2, 3}); }, reached,
         FindKind::noMac, true},
        {"Mac not reached", one, good, std::nullopt, FindKind::unreachable, true},
        {"reached at port 0", one, good, TypedPairingKnockFinder::Dialed{{IPAddress::v4(0xC0A80105)}, 0}, FindKind::unreachable, true},
        {"found", one, good, reached, FindKind::found, true},
    };
    for (const auto& c : cases) {
        Loop loop;
        auto carrier = std::make_shared<ScriptedCarrier>();
        carrier->answer = c.answer;
        // The clock stands at sentAt, which is also the stamp in the good reply, so the time
        // windows do not decide a row.
        TypedPairingKnockFinder finder(
            carrier,
            [candidates = c.candidates]() -> asio::awaitable<TypedPairingKnockFinder::Candidates> {
                // The list is read from the lambda's capture when the coroutine runs, so the
                // lambda object must outlive the coroutine.
                co_return TypedPairingKnockFinder::Candidates{TypedPairing::RouterKind::none, candidates};
            },
            [dialed = c.dialed](PairingKnockReply) -> asio::awaitable<std::optional<TypedPairingKnockFinder::Dialed>> {
                co_return dialed;
            },
            [] { return sentAt; });
        const auto found = loop.run(finder.find(code));
        EXPECT_EQ(found.kind, c.expected) << c.what;
        EXPECT_EQ(carrier->sent, c.sends ? 1 : 0) << c.what;
        if (c.expected == FindKind::found) {
            ASSERT_TRUE(found.payload);
            EXPECT_EQ(found.payload->addresses, reached->addresses);
            const protocol::TypedPairingKeys keys(code);
            EXPECT_EQ(found.payload->token, std::vector<std::uint8_t>(keys.token.begin(), keys.token.end()));
        }
    }
}

TEST(NoTypedPairingFinder, NeverFindsAMac) {
    Loop loop;
    NoTypedPairingFinder finder;
    EXPECT_EQ(loop.run(finder.find(code)).kind, FindKind::unreachable);
    EXPECT_TRUE(TypedPairingCapability::isWired);
}

}  // namespace
}  // namespace velmor::transport
