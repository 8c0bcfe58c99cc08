/*
 * Tests the sealed knock a device sends and the sealed reply it gets back, down to byte offsets. A
 * knock's plaintext is encoded to a fixed, zero-padded size and sealed into a 600-byte envelope;
 * the receiver parses it, checks the route tag, opens the box and decodes the plaintext. A reply
 * has no padding, so its size follows its candidates, and it opens only with the nonce of the
 * knock it answers. Refusal tests start from a valid message and change one thing, so the expected
 * error can be tied to that change.
 */
#include "kit/protocol/knock_envelope.hpp"
#include "kit/protocol/knock_reply.hpp"
#include "kit/protocol/protocol_error.hpp"
#include "tests/protocol/protocol_test_support.hpp"
#include "kit/protocol/reach_crypto.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

using namespace velmor::protocol;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The number of bytes picks the family, 4 for IPv4 and 16 for IPv6. The result is dereferenced
// without a check, so these helpers are meant only for addresses known to be valid.
ReachAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return *ReachAddress::fromBytes(Bytes{a, b, c, d});
}
// Only the last byte varies, so different arguments give different addresses, and endpoints stay
// distinct even on one port.
ReachAddress v6(std::uint8_t last) {
    return *ReachAddress::fromBytes(Bytes{0x24, 0x00, 0xCB, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last});
}
ReachEndpoint at(const ReachAddress& address, std::uint16_t port) { return *ReachEndpoint::make(address, port); }

using velmor::protocol::testing::toVector;

using velmor::protocol::testing::expectError;

// One device's keys for one day, as both ends derive them.
struct DeviceKeys {
    // Members are initialised in declaration order and each one uses those above it: derivation,
    // then secret, then routeKey and tag. Moving secret above derivation would read an object that
    // is not built yet.
    ReachDerivation derivation{Bytes(32, 0x3C)};
    // The argument selects the day. The refusal test below derives 20001 from the same root to get
    // a route key that must not match.
    Bytes secret = derivation.voruSecret(20000);
    Bytes routeKey = ReachDerivation::routeKey(secret);
    // The ID is copied into a zero-filled array because the envelope wants its own fixed-size Tag
    // type.
    KnockEnvelope::Tag tag = [this] {
        KnockEnvelope::Tag t{};
        const auto id = ReachDerivation::voruID(secret);
        std::copy(id.begin(), id.end(), t.begin());
        return t;
    }();
};

const KnockEnvelope::Nonce knockNonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// Encodes to 75 bytes: 48 for the session ID and bind key, 4 for the two ports, 1 for the address
// count, 5 for the IPv4 address and 17 for the IPv6 one. The last byte of v6(1) is 1, which lets
// the layout test see where the block ends.
KnockRelayBlock relayBlock() {
    KnockRelayBlock relay;
    relay.sessionID.fill(0x51);
    relay.macBindKey.fill(0x52);
    relay.macQuicPort = 3478;
    relay.macVideoPort = 3479;
    relay.addresses = {v4(198, 51, 100, 1), v6(1)};
    return relay;
}

// The largest plaintext the encoder accepts: eight IPv6 candidates and a relay with one address of
// each family. Even indexes are quic and odd ones video, and each port is 1000 + i, so a change of
// order would show after decoding.
KnockPlaintext fullPlaintext() {
    KnockPlaintext plaintext;
    plaintext.routerKind = RouterKind::symmetric;
    for (std::uint8_t i = 0; i < 8; ++i) {
        plaintext.candidates.push_back(
            {i % 2 ? KnockCandidate::Kind::video : KnockCandidate::Kind::quic, at(v6(i), static_cast<std::uint16_t>(1000 + i))});
    }
    plaintext.relay = relayBlock();
    return plaintext;
}

// Encodes to 11 bytes before padding: flags, router kind and count, then kind, family, four
// address bytes and a two-byte port. The port 0x1234 has two different bytes, so swapped byte
// order would be noticed.
KnockPlaintext smallPlaintext() {
    KnockPlaintext plaintext;
    plaintext.routerKind = RouterKind::endpointIndependent;
    plaintext.candidates = {{KnockCandidate::Kind::quic, at(v4(203, 0, 113, 9), 0x1234)}};
    return plaintext;
}

}  // namespace

// Clear header layout: magic at 0, tag at 4, send time at 20 as eight big-endian bytes, nonce at
// 28, and the route tag from 40. The smallest and largest plaintexts both go through the same
// checks, as padding hides their difference in size.
TEST(KnockEnvelope, SealsParsesChecksAndOpens) {
    const DeviceKeys keys;
    for (const auto& plaintext : {smallPlaintext(), fullPlaintext()}) {
        const auto datagram = KnockEnvelope::seal("VKN1", keys.tag, keys.routeKey, keys.derivation.knockKey(),
                                                  0x0000019A2B3C4D5EULL, knockNonce, plaintext.encoded());
        ASSERT_TRUE(datagram);
        EXPECT_EQ(std::string(datagram->begin(), datagram->begin() + 4), "VKN1");
        EXPECT_EQ(Bytes(datagram->begin() + 4, datagram->begin() + 20), toVector(keys.tag));
        EXPECT_EQ(Bytes(datagram->begin() + 20, datagram->begin() + 28), (Bytes{0, 0, 1, 0x9A, 0x2B, 0x3C, 0x4D, 0x5E}));
        EXPECT_EQ(Bytes(datagram->begin() + 28, datagram->begin() + 40), toVector(knockNonce));

        const auto envelope = KnockEnvelope::parse(*datagram);
        ASSERT_TRUE(envelope);
        EXPECT_EQ(envelope->tag(), keys.tag);
        EXPECT_EQ(envelope->sentAt(), 0x0000019A2B3C4D5EULL);
        EXPECT_EQ(envelope->nonce(), knockNonce);
        // The route tag needs only the route key, so a knock can be matched to its day's secret
        // before the box is opened with the knock key.
        EXPECT_TRUE(envelope->routeTagIsValid(keys.routeKey));
        const auto opened = envelope->open(keys.derivation.knockKey());
        ASSERT_TRUE(opened);
        EXPECT_EQ(KnockPlaintext::decode(*opened), plaintext);
    }
}

TEST(KnockEnvelope, OnlyExactlySixHundredBytesWithTheMagicParse) {
    const DeviceKeys keys;
    const auto datagram = toVector(*KnockEnvelope::seal("VKN1", keys.tag, keys.routeKey, keys.derivation.knockKey(), 1,
                                                        knockNonce, smallPlaintext().encoded()));
    // Turns VKN1 into VPK1 by replacing its two middle letters.
    auto pairingMagic = datagram;
    pairingMagic[1] = 'P';
    pairingMagic[2] = 'K';
    const std::vector<std::pair<std::string, Bytes>> cases = {
        {"599 bytes", Bytes(datagram.begin(), datagram.end() - 1)},
        {"601 bytes", [&] { auto v = datagram; v.push_back(0); return v; }()},
        {"another magic", pairingMagic},
        {"empty", {}},
    };
    for (const auto& [name, bytes] : cases) EXPECT_FALSE(KnockEnvelope::parse(bytes)) << name;
    EXPECT_TRUE(KnockEnvelope::parse(datagram));
    // The same bytes parse once the caller names their magic, although the route tag was made over
    // the old one. Parsing looks at length and magic only and uses no key, so success says nothing
    // about who sent the datagram.
    EXPECT_TRUE(KnockEnvelope::parse(pairingMagic, "VPK1"));
}

// The route tag and the box are checked separately. Another day's secret fails the first, while
// another root key, or the reply key from the same root, fails the second.
TEST(KnockEnvelope, RefusesAnotherDayWrongKeyAndEveryTamperedByte) {
    const DeviceKeys keys;
    const auto datagram = toVector(*KnockEnvelope::seal("VKN1", keys.tag, keys.routeKey, keys.derivation.knockKey(), 77,
                                                        knockNonce, smallPlaintext().encoded()));
    const auto envelope = *KnockEnvelope::parse(datagram);
    const auto otherDayKey = ReachDerivation::routeKey(keys.derivation.voruSecret(20001));
    EXPECT_FALSE(envelope.routeTagIsValid(otherDayKey));
    EXPECT_FALSE(envelope.open(ReachDerivation(Bytes(32, 0x3D)).knockKey()));
    EXPECT_FALSE(envelope.open(keys.derivation.replyKey()));

    // Any changed bit of the clear header or route tag breaks the box, even with the route tag recomputed.
    for (std::size_t i = 4; i < KnockEnvelope::aadLength; ++i) {
        auto tampered = datagram;
        tampered[i] ^= 0x20;
        // For a header byte the route tag is made again over the 40 changed bytes, so it is valid
        // and only the box can notice the change. For a byte of the route tag itself nothing is
        // repaired, so both checks must fail.
        if (i < KnockEnvelope::headerLength) {
            const auto tag = ReachDerivation::routeTag(keys.routeKey, std::span(tampered).first(40));
            std::copy(tag.begin(), tag.end(), tampered.begin() + 40);
        }
        const auto parsed = KnockEnvelope::parse(tampered);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->routeTagIsValid(keys.routeKey), i < KnockEnvelope::headerLength) << i;
        EXPECT_FALSE(parsed->open(keys.derivation.knockKey())) << i;
    }
    // Samples the box at both ends, in the middle, and on each side of 584, which is 56 clear
    // bytes plus the 528-byte plaintext.
    for (const std::size_t i : {56u, 300u, 583u, 584u, 599u}) {
        auto tampered = datagram;
        tampered[i] ^= 0x01;
        EXPECT_FALSE(KnockEnvelope::parse(tampered)->open(keys.derivation.knockKey())) << i;
    }
}

// Unusable sizes give an empty result here, whereas KnockReply::sealed throws for a short key.
// Callers must handle the two differently.
TEST(KnockEnvelope, SealRefusesBadKeyAndMagicSizes) {
    const DeviceKeys keys;
    const auto plaintext = smallPlaintext().encoded();
    EXPECT_FALSE(KnockEnvelope::seal("VKN1", keys.tag, keys.routeKey, Bytes(31, 1), 1, knockNonce, plaintext));
    EXPECT_FALSE(KnockEnvelope::seal("VKN12", keys.tag, keys.routeKey, keys.derivation.knockKey(), 1, knockNonce,
                                     plaintext));
}

TEST(KnockPlaintext, LayoutOfTheSmallestAndLargest) {
    const auto small = smallPlaintext().encoded();
    // The leading 0 is the flags byte without a relay, and 2 is the router kind. Then come one
    // candidate, kind 1, family 4, the address, and the port with its high byte first.
    EXPECT_EQ(Bytes(small.begin(), small.begin() + 11), (Bytes{0, 2, 1, 1, 4, 203, 0, 113, 9, 0x12, 0x34}));
    EXPECT_TRUE(std::all_of(small.begin() + 11, small.end(), [](auto b) { return b == 0; }));

    const auto full = fullPlaintext();
    const auto bytes = full.encoded();
    EXPECT_EQ(bytes[0], 1);
    // Eight candidates of 20 bytes after the 3-byte start end at 163, and the 75-byte relay block
    // ends at 238, so 237 is its last byte.
    EXPECT_NE(bytes[237], 0);  // last byte of the relay's IPv6 address
    EXPECT_TRUE(std::all_of(bytes.begin() + 238, bytes.end(), [](auto b) { return b == 0; }));
    const auto decoded = KnockPlaintext::decode(bytes);
    EXPECT_EQ(decoded, full);
    EXPECT_EQ(decoded.candidates[3].endpoint.port(), 1003);  // wire order kept
    EXPECT_FALSE(KnockPlaintext::decode(small).relay);
}

// The encoder throws for a message the decoder would refuse, naming the whole group (candidates or
// relay), where the decoder names the exact field.
TEST(KnockPlaintext, EncodingRefusals) {
    const auto withCandidates = [](std::vector<KnockCandidate> candidates) {
        auto p = smallPlaintext();
        p.candidates = std::move(candidates);
        return p;
    };
    const auto withRelayAddresses = [](std::vector<ReachAddress> addresses) {
        auto p = smallPlaintext();
        p.relay = relayBlock();
        p.relay->addresses = std::move(addresses);
        return p;
    };
    std::vector<KnockCandidate> nine;
    // Nine different ports on one address, so the count is the only rule broken.
    for (std::uint16_t i = 1; i <= 9; ++i) nine.push_back({KnockCandidate::Kind::quic, at(v4(1, 1, 1, 1), i)});
    // Two candidates may not share an endpoint even when their kinds differ. Set membership is
    // looser: there the kind counts too, as the last test of this group shows.
    const auto shared = at(v4(1, 1, 1, 1), 9);
    const std::vector<std::tuple<std::string, KnockPlaintext, std::string>> cases = {
        {"no candidate", withCandidates({}), "candidates"},
        {"nine candidates", withCandidates(nine), "candidates"},
        {"shared endpoint", withCandidates({{KnockCandidate::Kind::quic, shared}, {KnockCandidate::Kind::video, shared}}),
         "candidates"},
        {"two IPv4 relay addresses", withRelayAddresses({v4(1, 1, 1, 1), v4(2, 2, 2, 2)}), "relay"},
        {"no relay address", withRelayAddresses({}), "relay"},
        {"three relay addresses", withRelayAddresses({v4(1, 1, 1, 1), v6(1), v6(2)}), "relay"},
    };
    for (const auto& [name, plaintext, field] : cases) {
        expectError([&] { (void)plaintext.encoded(); }, ProtocolError::invalidValue(field), name);
    }
    auto zeroPort = smallPlaintext();
    zeroPort.relay = relayBlock();
    zeroPort.relay->macVideoPort = 0;
    const auto bytes = zeroPort.encoded();  // ports are not checked when encoding
    // A zero relay port is caught only on the receiving side, so a sender must fill in both ports
    // itself.
    expectError([&] { KnockPlaintext::decode(bytes); }, ProtocolError::invalidValue("relay"), "relay port 0");
}

// Offsets in the small plaintext: flags 0, router kind 1, count 2, kind 3, family 4, address 5 to
// 8, port 9 and 10, then zeros up to 527. A failure is reported for the first rule broken, so the
// order of the decoder's checks is part of what is tested.
TEST(KnockPlaintext, DecodingRefusals) {
    const auto small = toVector(smallPlaintext().encoded());
    auto withRelay = smallPlaintext();
    withRelay.relay = relayBlock();
    const auto relayed = toVector(withRelay.encoded());
    // The relay block starts at 11 and its address count at 11 + 52.
    const std::size_t relayCount = 11 + 52;
    // Takes the bytes by value, so each case starts from an unchanged original. Inside the lambda,
    // at is an offset and hides the endpoint helper of that name.
    const auto changed = [](Bytes b, std::size_t at, std::vector<std::uint8_t> values) {
        std::copy(values.begin(), values.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
        return b;
    };
    auto twoSame = smallPlaintext();
    twoSame.candidates.push_back({KnockCandidate::Kind::video, at(v4(9, 9, 9, 9), 9)});
    auto repeat = toVector(twoSame.encoded());
    // The second candidate starts at 11, and its family, address and port at 12. Seven bytes are
    // copied over them, leaving its kind as video, so the refusal rests on the endpoint alone.
    std::copy(small.begin() + 4, small.begin() + 11, repeat.begin() + 12);  // second endpoint = first

    // Some changes leave old bytes behind. Writing a second IPv4 address over the relay's IPv6 one
    // leaves a 1 at offset 85, now past the block, yet the error is relay and not padding, so the
    // address rule must be checked first.
    const std::vector<std::tuple<std::string, Bytes, ProtocolError>> cases = {
        {"527 bytes", Bytes(small.begin(), small.end() - 1), ProtocolError::invalidValue("length")},
        {"flags 2", changed(small, 0, {2}), ProtocolError::invalidValue("flags")},
        {"router kind 4", changed(small, 1, {4}), ProtocolError::invalidEnumValue("routerKind", 4)},
        {"count 0", changed(small, 2, {0}), ProtocolError::invalidValue("candidateCount")},
        {"count 9", changed(small, 2, {9}), ProtocolError::invalidValue("candidateCount")},
        {"kind 3", changed(small, 3, {3}), ProtocolError::invalidEnumValue("kind", 3)},
        {"family 5", changed(small, 4, {5}), ProtocolError::invalidValue("family")},
        {"mapped IPv6", changed(small, 4, {6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 1, 2, 3, 4, 0, 80}),
         ProtocolError::invalidValue("address")},
        {"port 0", changed(small, 9, {0, 0}), ProtocolError::invalidValue("port")},
        {"repeat", repeat, ProtocolError::invalidValue("repeat")},
        {"relay address count 0", changed(relayed, relayCount, {0}), ProtocolError::invalidValue("relayAddrCount")},
        {"relay address count 3", changed(relayed, relayCount, {3}), ProtocolError::invalidValue("relayAddrCount")},
        {"relay family 5", changed(relayed, relayCount + 1, {5}), ProtocolError::invalidValue("family")},
        {"two IPv4 relay addresses", changed(relayed, relayCount + 1 + 5, {4, 8, 8, 8, 8}),
         ProtocolError::invalidValue("relay")},
        {"relay quic port 0", changed(relayed, 11 + 48, {0, 0}), ProtocolError::invalidValue("relay")},
        {"padding", changed(small, 527, {1}), ProtocolError::invalidValue("padding")},
        {"padding after relay", changed(relayed, 200, {1}), ProtocolError::invalidValue("padding")},
    };
    for (const auto& [name, bytes, expected] : cases) {
        expectError([&] { KnockPlaintext::decode(bytes); }, expected, name);
    }
}

namespace {

const KnockReply::VoruID replyVoruID{0xA0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const KnockReply::Nonce replyNonce{0xB0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
const Bytes replyKey(32, 0x99);

// The largest reply: four candidates of each of three origins, twelve in all. The offsets 0, 10
// and 20 keep every address different, which matters because they share port 443.
KnockReply fullReply() {
    KnockReply reply;
    reply.mappingGranted = false;
    reply.relayBindsStarted = true;
    reply.routerKind = RouterKind::none;
    for (std::uint8_t i = 0; i < 4; ++i) {
        reply.candidates.push_back({KnockReply::Origin::ipv6, at(v6(i), 443)});
        reply.candidates.push_back({KnockReply::Origin::reflected, at(v6(static_cast<std::uint8_t>(i + 10)), 443)});
        reply.candidates.push_back({KnockReply::Origin::lan, at(v6(static_cast<std::uint8_t>(i + 20)), 443)});
    }
    return reply;
}

}  // namespace

// An empty reply has a 3-byte plaintext and 68 bytes around it, 71 in total. Each IPv6 candidate
// adds 20 bytes, so twelve give 71 + 240 = 311.
TEST(KnockReply, SealsAndOpensAtBothSizeLimits) {
    struct Case {
        KnockReply reply;
        std::size_t length;
    };
    for (const auto& c : std::vector<Case>{{KnockReply{}, 71}, {fullReply(), 311}}) {
        const auto datagram = c.reply.sealed(replyKey, replyVoruID, knockNonce, 123456789, replyNonce);
        ASSERT_EQ(datagram.size(), c.length);
        EXPECT_EQ(std::string(datagram.begin(), datagram.begin() + 4), "VKR1");
        // The nonce of the knock travels in clear at offset 20, which ties the reply to one knock.
        // The reply's own nonce is a separate argument.
        EXPECT_EQ(Bytes(datagram.begin() + 20, datagram.begin() + 32), toVector(knockNonce));
        const auto opened = KnockReply::open(datagram, replyKey, replyVoruID, knockNonce);
        ASSERT_TRUE(opened);
        // Opening also returns the time given when sealing, next to the decoded reply.
        EXPECT_EQ(*opened, (OpenedKnockReply{c.reply, 123456789}));
    }
}

// The caller supplies the ID and knock nonce it expects, and one flipped bit in either is enough
// for a refusal.
TEST(KnockReply, OpenRefusesOtherKnocksKeysAndTampering) {
    const auto datagram = fullReply().sealed(replyKey, replyVoruID, knockNonce, 5, replyNonce);
    auto otherNonce = knockNonce;
    otherNonce[0] ^= 1;
    auto otherVoru = replyVoruID;
    otherVoru[15] ^= 1;
    EXPECT_FALSE(KnockReply::open(datagram, replyKey, replyVoruID, otherNonce));
    EXPECT_FALSE(KnockReply::open(datagram, replyKey, otherVoru, knockNonce));
    EXPECT_FALSE(KnockReply::open(datagram, Bytes(32, 0x98), replyVoruID, knockNonce));
    EXPECT_FALSE(KnockReply::open(datagram, replyKey, std::span(replyVoruID).first(15), knockNonce));
    // One bit is flipped in each byte in turn, magic and clear header included, so no part of the
    // datagram may go unchecked.
    for (std::size_t i = 0; i < datagram.size(); ++i) {
        auto tampered = datagram;
        tampered[i] ^= 0x08;
        EXPECT_FALSE(KnockReply::open(tampered, replyKey, replyVoruID, knockNonce)) << i;
    }
    // One byte over the 311 limit, and further down one byte under the 71 minimum. Both must give
    // an empty result instead of an exception.
    auto longer = datagram;
    longer.push_back(0);
    EXPECT_FALSE(KnockReply::open(longer, replyKey, replyVoruID, knockNonce));
    const auto empty = KnockReply{}.sealed(replyKey, replyVoruID, knockNonce, 5, replyNonce);
    EXPECT_FALSE(KnockReply::open(Bytes(empty.begin(), empty.end() - 1), replyKey, replyVoruID, knockNonce));
    expectError([&] { (void)KnockReply{}.sealed(Bytes(31, 1), replyVoruID, knockNonce, 5, replyNonce); },
                ProtocolError::invalidValue("seal"), "short reply key");
}

// A reply holds at most twelve candidates, of which at most four may be ipv6 and four lan;
// reflected ones may fill all twelve. Endpoints must differ whatever their origin, and a
// routerMapping candidate needs mappingGranted.
TEST(KnockReply, CandidateRules) {
    const auto reply = [](bool granted, std::vector<KnockReply::Candidate> candidates) {
        KnockReply r;
        r.mappingGranted = granted;
        r.candidates = std::move(candidates);
        return r;
    };
    const auto many = [](KnockReply::Origin origin, std::uint8_t count) {
        std::vector<KnockReply::Candidate> out;
        // The last address byte counts up, so these candidates never break the rule on shared
        // endpoints by accident.
        for (std::uint8_t i = 0; i < count; ++i) out.push_back({origin, at(v4(8, 8, 8, i), 1)});
        return out;
    };
    auto thirteen = many(KnockReply::Origin::reflected, 13);
    const auto shared = at(v4(1, 2, 3, 4), 5);
    const std::vector<std::tuple<std::string, KnockReply, bool>> cases = {
        {"twelve reflected", reply(false, many(KnockReply::Origin::reflected, 12)), true},
        {"thirteen", reply(true, thirteen), false},
        {"five ipv6", reply(false, many(KnockReply::Origin::ipv6, 5)), false},
        {"five lan", reply(false, many(KnockReply::Origin::lan, 5)), false},
        {"four lan", reply(false, many(KnockReply::Origin::lan, 4)), true},
        {"shared endpoint",
         reply(false, {{KnockReply::Origin::lan, shared}, {KnockReply::Origin::reflected, shared}}), false},
        {"mapping not granted", reply(false, many(KnockReply::Origin::routerMapping, 1)), false},
        {"mapping granted", reply(true, many(KnockReply::Origin::routerMapping, 1)), true},
    };
    for (const auto& [name, value, valid] : cases) {
        if (valid) {
            EXPECT_EQ(KnockReply::decode(value.plaintext()), value) << name;
        } else {
            expectError([&] { (void)value.plaintext(); }, ProtocolError::invalidValue("candidates"), name);
        }
    }
}

// The single candidate gives 11 bytes: flags, router kind, count, origin, family, four address
// bytes and the port. With no padding, a missing byte is reported as truncated and an extra one as
// trailing.
TEST(KnockReply, DecodingRefusals) {
    KnockReply one;
    one.candidates = {{KnockReply::Origin::reflected, at(v4(8, 8, 4, 4), 9)}};
    const auto plain = one.plaintext();
    // Works on a copy of plain, so cases do not affect each other.
    const auto changed = [&](std::size_t at, std::uint8_t value) {
        auto b = plain;
        b[at] = value;
        return b;
    };
    auto withTrailing = plain;
    withTrailing.push_back(0);
    auto mappingWithoutGrant = plain;
    mappingWithoutGrant[3] = 2;  // origin routerMapping while flags say no mapping
    // Count 13 is refused as a bad count before any candidate is read, while count 2 is allowed
    // and fails only when the bytes run out. Family 6 needs 18 more bytes after it and finds 6.
    const std::vector<std::tuple<std::string, Bytes, ProtocolError>> cases = {
        {"flags 4", changed(0, 4), ProtocolError::invalidValue("flags")},
        {"router kind 4", changed(1, 4), ProtocolError::invalidEnumValue("routerKind", 4)},
        {"count 13", changed(2, 13), ProtocolError::invalidValue("candidateCount")},
        {"count 2 with one candidate", changed(2, 2), ProtocolError::truncated()},
        {"origin 0", changed(3, 0), ProtocolError::invalidEnumValue("origin", 0)},
        {"origin 5", changed(3, 5), ProtocolError::invalidEnumValue("origin", 5)},
        {"family 5", changed(4, 5), ProtocolError::invalidValue("family")},
        {"family 6 short", changed(4, 6), ProtocolError::truncated()},
        {"port 0", [&] { auto b = changed(9, 0); b[10] = 0; return b; }(), ProtocolError::invalidValue("port")},
        {"one byte left over", withTrailing, ProtocolError::trailingBytes(1)},
        {"mapping not granted", mappingWithoutGrant, ProtocolError::invalidValue("candidates")},
        {"empty", {}, ProtocolError::truncated()},
    };
    for (const auto& [name, bytes, expected] : cases) {
        expectError([&] { KnockReply::decode(bytes); }, expected, name);
    }
    // The value 3 sets both flag bits; 4 is the first bit without a meaning and is refused above.
    const auto both = KnockReply::decode(changed(0, 3));
    EXPECT_TRUE(both.mappingGranted);
    EXPECT_TRUE(both.relayBindsStarted);
}

// Equality and hash cover the kind or origin together with the endpoint. The third entry of each
// list repeats the first, so three insertions leave two members.
TEST(KnockCandidates, AreSetMembersByKindOrOriginAndEndpoint) {
    const auto endpoint = at(v4(1, 2, 3, 4), 5);
    const std::unordered_set<KnockCandidate> device{{KnockCandidate::Kind::quic, endpoint},
                                                    {KnockCandidate::Kind::video, endpoint},
                                                    {KnockCandidate::Kind::quic, endpoint}};
    EXPECT_EQ(device.size(), 2u);
    const std::unordered_set<KnockReply::Candidate> mac{{KnockReply::Origin::lan, endpoint},
                                                        {KnockReply::Origin::lan, at(v4(1, 2, 3, 4), 6)},
                                                        {KnockReply::Origin::lan, endpoint}};
    EXPECT_EQ(mac.size(), 2u);
}
