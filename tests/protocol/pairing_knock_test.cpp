/*
 * Tests the sealed datagrams exchanged while pairing with a typed code: the knock, which carries
 * address candidates, and the reply, which carries a fingerprint, name, port and candidates. Both
 * are built from validated fields, sealed with keys derived from the code, and then parsed or
 * opened again. The refusal tests change one thing at a time, either in the datagram or in a
 * hand-made plaintext that is sealed properly so that it gets past the encryption to the field
 * checks. Fixed keys, nonces and times, shared by the tests, make the bytes reproducible, so the
 * offsets used here follow from the wire layout.
 */
#include "kit/protocol/pairing_knock.hpp"
#include "kit/protocol/byte_codec.hpp"
#include "kit/protocol/protocol_error.hpp"
#include "kit/protocol/reach_crypto.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/protocol/protocol_test_support.hpp"

using namespace velmor::protocol;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Endpoint = TypedPairing::Endpoint;

// Dereferences without a check, so use it only with input that make accepts: 4 or 16 address
// bytes, not an IPv4-mapped address, and a port other than 0.
Endpoint ep(Bytes address, std::uint16_t port) { return *Endpoint::make(address, port); }
// A global IPv6 address whose last byte makes it distinct, for tests where endpoints must not
// repeat.
Bytes v6Bytes(std::uint8_t last) { return {0x24, 0x00, 0xCB, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last}; }

using velmor::protocol::testing::toVector;

// Lower-case letters and dashes are accepted in the typed form. The second code stands for a peer
// who typed something else and whose keys must open nothing sealed with these.
const TypedPairingKeys keys(*TypedPairingCode::fromTyped("0123-4567-89ab-cdef"));
const TypedPairingKeys otherKeys(*TypedPairingCode::fromTyped("ZZZZ-ZZZZ-ZZZZ-ZZZZ"));
// Fixed so that sealing the same body gives known header fields. Outside tests a nonce must not be
// reused with the same key.
const PairingKnock::Nonce nonce{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 1};

// One IPv4 and one IPv6 candidate, so both address lengths pass through the encoder.
PairingKnock::Body body() {
    return *PairingKnock::Body::make(TypedPairing::RouterKind::endpointIndependent,
                                     {{TypedPairing::CandidateKind::quic, ep({203, 0, 113, 1}, 50000)},
                                      {TypedPairing::CandidateKind::video, ep(v6Bytes(2), 50001)}});
}

}  // namespace

TEST(TypedPairingEndpoint, ConstructionAndDescription) {
    // The IPv4-mapped form of 192.0.2.1. make refuses it so that one address can't have two
    // spellings; normalizingSource turns it into the four-byte form instead.
    const Bytes mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 0, 2, 1};
    EXPECT_FALSE(Endpoint::make(Bytes{1, 2, 3, 4}, 0));
    EXPECT_FALSE(Endpoint::make(Bytes{1, 2, 3, 4, 5}, 80));
    EXPECT_FALSE(Endpoint::make(mapped, 80));
    const auto source = Endpoint::normalizingSource(mapped, 80);
    ASSERT_TRUE(source);
    EXPECT_TRUE(source->isIPv4());
    EXPECT_EQ(toVector(source->address()), (Bytes{192, 0, 2, 1}));
    std::ostringstream out;
    out << *source;
    EXPECT_EQ(out.str(), "Endpoint(redacted)");
}

TEST(TypedPairingEndpoint, GlobalAddressesFollowTheSystemRule) {
    const std::vector<std::pair<Bytes, bool>> cases = {
        {{100, 63, 255, 255}, true}, {{100, 64, 0, 1}, false},   {{223, 255, 255, 255}, true},
        {{224, 0, 0, 1}, false},     {{10, 1, 2, 3}, false},     {v6Bytes(1), true},
        {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, false},
        {{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, false},
        {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, false},
    };
    for (const auto& [address, global] : cases) {
        EXPECT_EQ(ep(address, 1).isGlobalUnicast(), global) << int(address[0]);
        // The method and the free function on raw bytes must give the same answer.
        EXPECT_EQ(ep(address, 1).isGlobalUnicast(), isGlobalUnicastAddress(address));
    }
}

TEST(TypedPairingEndpoint, DecodingRefusals) {
    // An encoded endpoint is a family byte, the address and a big-endian port. An unknown family
    // is reported as such, while port 0 and a mapped address are reported as a bad endpoint. The
    // short case announces family 6 but holds 6 of the 18 bytes that must follow, hence truncated.
    const std::vector<std::tuple<std::string, Bytes, ProtocolError>> cases = {
        {"family 5", {5, 1, 2, 3, 4, 0, 80}, ProtocolError::invalidValue("family")},
        {"port 0", {4, 1, 2, 3, 4, 0, 0}, ProtocolError::invalidValue("endpoint")},
        {"mapped", {6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 1, 2, 3, 4, 0, 80},
         ProtocolError::invalidValue("endpoint")},
        {"short", {6, 1, 2, 3, 4, 0, 80}, ProtocolError::truncated()},
    };
    for (const auto& [name, bytes, expected] : cases) {
        ByteReader r(bytes);
        try {
            Endpoint::decode(r);
            ADD_FAILURE() << name;
        } catch (const ProtocolError& error) {
            EXPECT_EQ(error, expected) << name;
        }
    }
    // The port bytes 0x1F 0x90 are 31 * 256 + 144 = 8080.
    const Bytes good{4, 1, 2, 3, 4, 0x1F, 0x90};
    ByteReader r(good);
    EXPECT_EQ(Endpoint::decode(r), ep({1, 2, 3, 4}, 8080));
}

TEST(PairingKnock, SealsParsesAndOpens) {
    const auto datagram = PairingKnock::seal(body(), keys, 1'700'000'000'123, nonce);
    ASSERT_TRUE(datagram);
    EXPECT_EQ(std::string(datagram->begin(), datagram->begin() + 4), "VPK1");
    const auto header = PairingKnock::Header::parse(*datagram);
    ASSERT_TRUE(header);
    EXPECT_EQ(*header, (PairingKnock::Header{keys.lookup, 1'700'000'000'123, nonce}));
    // The route tag is checked with routeKey alone, so a knock can be recognised without
    // decrypting its body.
    EXPECT_TRUE(PairingKnock::hasValidRouteTag(*datagram, keys.routeKey));
    const auto plaintext = PairingKnock::open(*datagram, keys);
    ASSERT_TRUE(plaintext);
    EXPECT_EQ(PairingKnock::Body::parse(*plaintext), body());

    // Without a nonce every knock draws its own.
    const auto a = PairingKnock::seal(body(), keys, 1);
    const auto b = PairingKnock::seal(body(), keys, 1);
    ASSERT_TRUE(a && b);
    // Two knocks from the same body, keys and time would otherwise be sealed under one key and
    // nonce pair.
    EXPECT_NE(PairingKnock::Header::parse(*a)->nonce, PairingKnock::Header::parse(*b)->nonce);
    EXPECT_TRUE(PairingKnock::open(*a, keys));
}

TEST(PairingKnock, RefusesWrongSizesMagicsRouteTagsAndCodes) {
    const auto datagram = toVector(*PairingKnock::seal(body(), keys, 5, nonce));
    // A knock has one exact size, so a byte missing and a byte extra are both refused.
    EXPECT_FALSE(PairingKnock::Header::parse(Bytes(datagram.begin(), datagram.end() - 1)));
    EXPECT_FALSE(PairingKnock::Header::parse([&] { auto v = datagram; v.push_back(0); return v; }()));
    auto knockMagic = datagram;
    // Turns the magic VPK1 into VKN1 and leaves the rest of the datagram intact.
    knockMagic[1] = 'K';
    knockMagic[2] = 'N';
    EXPECT_FALSE(PairingKnock::Header::parse(knockMagic));
    EXPECT_FALSE(PairingKnock::hasValidRouteTag(Bytes(datagram.begin(), datagram.end() - 1), keys.routeKey));
    EXPECT_FALSE(PairingKnock::open(Bytes(datagram.begin(), datagram.end() - 1), keys));

    auto badTag = datagram;
    // Byte 45 is inside the route tag, which starts at 40. Header parsing still succeeds because
    // it does not check the tag; callers have to ask hasValidRouteTag for that.
    badTag[45] ^= 1;
    EXPECT_TRUE(PairingKnock::Header::parse(badTag));
    EXPECT_FALSE(PairingKnock::hasValidRouteTag(badTag, keys.routeKey));
    EXPECT_FALSE(PairingKnock::hasValidRouteTag(datagram, otherKeys.routeKey));

    // Made to look like the other code's knock: its lookup and a fresh route tag. The box still refuses.
    auto relabelled = datagram;
    std::copy(otherKeys.lookup.begin(), otherKeys.lookup.end(), relabelled.begin() + 4);
    // The tag covers the first 40 bytes, which include the lookup, so it must be computed after
    // the lookup is replaced.
    const auto tag = TypedPairingCrypto::routeTag(otherKeys.routeKey, std::span(relabelled).first(40));
    std::copy(tag.begin(), tag.end(), relabelled.begin() + 40);
    EXPECT_TRUE(PairingKnock::hasValidRouteTag(relabelled, otherKeys.routeKey));
    EXPECT_FALSE(PairingKnock::open(relabelled, otherKeys));
    EXPECT_FALSE(PairingKnock::open(relabelled, keys));  // the header is authenticated too
    EXPECT_FALSE(PairingKnock::open(datagram, otherKeys));
}

TEST(PairingKnockBody, Rules) {
    const auto quic = TypedPairing::CandidateKind::quic;
    const auto video = TypedPairing::CandidateKind::video;
    std::vector<TypedPairing::Candidate> nine;
    // Each port differs, so the list of nine can only fail for its length and not for a repeated
    // endpoint.
    for (std::uint16_t i = 1; i <= 9; ++i) nine.push_back({quic, ep({8, 8, 8, 8}, i)});
    const auto eight = std::vector<TypedPairing::Candidate>(nine.begin(), nine.end() - 1);
    const auto kind = TypedPairing::RouterKind::none;
    EXPECT_FALSE(PairingKnock::Body::make(kind, {}));
    EXPECT_FALSE(PairingKnock::Body::make(kind, nine));
    EXPECT_TRUE(PairingKnock::Body::make(kind, eight));
    // Candidates are compared by endpoint alone: a different kind does not make the same address
    // and port a second candidate.
    EXPECT_FALSE(PairingKnock::Body::make(kind, {{quic, ep({8, 8, 8, 8}, 1)}, {video, ep({8, 8, 8, 8}, 1)}}));

    const auto plain = toVector(body().encoded());
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 10), (Bytes{2, 2, 1, 4, 203, 0, 113, 1, 0xC3, 0x50}));
    const auto changed = [&](std::size_t at, std::uint8_t value) {
        auto b = plain;
        b[at] = value;
        return b;
    };
    auto twoSame = plain;  // second candidate made a copy of the first endpoint with the other kind
    const Bytes copy{2, 4, 203, 0, 113, 1, 0xC3, 0x50};
    // The copy needs 8 bytes where the IPv6 candidate took 20. Without clearing the tail, its
    // leftover bytes would count as non-zero padding and the body would be refused for the wrong
    // reason.
    std::fill(twoSame.begin() + 10, twoSame.end(), 0);
    std::copy(copy.begin(), copy.end(), twoSame.begin() + 10);
    const std::vector<std::pair<std::string, Bytes>> refused = {
        {"527 bytes", Bytes(plain.begin(), plain.end() - 1)},
        {"router kind 4", changed(0, 4)},
        {"count 0", changed(1, 0)},
        {"count 9", changed(1, 9)},
        {"kind 3", changed(2, 3)},
        {"family 5", changed(3, 5)},
        {"padding", changed(527, 1)},
        {"two with one endpoint", twoSame},
    };
    for (const auto& [name, bytes] : refused) EXPECT_FALSE(PairingKnock::Body::parse(bytes)) << name;
    EXPECT_TRUE(PairingKnock::Body::parse(plain));
}

namespace {

// The smallest valid reply: a one-byte name, no candidates and no router mapping. inReplyTo
// repeats the knock's nonce, while the reply is sealed under a nonce of its own.
PairingKnockReply::Fields replyFields() {
    PairingKnockReply::Fields f;
    f.lookup = keys.lookup;
    f.inReplyTo = nonce;
    f.sentAt = 1'700'000'000'999;
    f.nonce = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    f.fingerprint.fill(0xF1);
    f.name = "M";
    f.port = 7000;
    f.routerKind = TypedPairing::RouterKind::symmetric;
    return f;
}

// The largest valid reply: a 64-byte name and twelve IPv6 candidates, four of each origin used.
// The offsets 0, 10 and 20 keep all addresses distinct, and mappingGranted has to be true for the
// routerMapping entries to be allowed.
PairingKnockReply::Fields largestFields() {
    auto f = replyFields();
    f.name = std::string(64, 'n');
    f.mappingGranted = true;
    for (std::uint8_t i = 0; i < 4; ++i) {
        f.candidates.push_back({TypedPairing::MacCandidateOrigin::ipv6, ep(v6Bytes(i), 7000)});
        f.candidates.push_back({TypedPairing::MacCandidateOrigin::routerMapping, ep(v6Bytes(i + 10), 7000)});
        f.candidates.push_back({TypedPairing::MacCandidateOrigin::lan, ep(v6Bytes(i + 20), 7000)});
    }
    return f;
}

// A reply datagram around plaintext bytes of the test's choosing.
Bytes craftedReply(const Bytes& plaintext) {
    const auto head = PairingKnockReply::make(replyFields())->header();
    const auto box = ReachCrypto::seal(keys.replyKey, replyFields().nonce, plaintext, head);
    Bytes out(head.begin(), head.end());
    out.insert(out.end(), box->begin(), box->end());
    return out;
}

}  // namespace

TEST(PairingKnockReply, SealsAndOpensAtBothSizeLimits) {
    // Sizes are a 52-byte header, the plaintext and a 16-byte authentication tag. The small
    // plaintext has 40 bytes, giving 52 + 40 + 16 = 108. The large one has 103 bytes of fields and
    // 12 candidates of 20 bytes, so 52 + 343 + 16 = 411.
    for (const auto& [fields, size] : std::vector<std::pair<PairingKnockReply::Fields, std::size_t>>{
             {replyFields(), 108}, {largestFields(), 411}}) {
        const auto reply = PairingKnockReply::make(fields);
        ASSERT_TRUE(reply);
        const auto datagram = reply->sealed(keys);
        ASSERT_TRUE(datagram);
        EXPECT_EQ(datagram->size(), size);
        // The header travels unencrypted in front of the box.
        EXPECT_EQ(Bytes(datagram->begin(), datagram->begin() + 52), toVector(reply->header()));
        const auto opened = PairingKnockReply::open(*datagram, keys);
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->fields(), fields);
        EXPECT_FALSE(PairingKnockReply::open(*datagram, otherKeys));
    }
}

TEST(PairingKnockReply, BuildRules) {
    // Starts from a valid reply and applies one change, so each case below breaks or tests a
    // single rule.
    const auto with = [](auto change) {
        auto f = replyFields();
        change(f);
        return f;
    };
    // The last address byte counts up, which keeps the endpoints distinct and leaves count and
    // origin as the only things under test.
    const auto candidates = [](TypedPairing::MacCandidateOrigin origin, std::uint8_t count) {
        std::vector<TypedPairing::MacCandidate> out;
        for (std::uint8_t i = 0; i < count; ++i) out.push_back({origin, ep({8, 8, 8, i}, 1)});
        return out;
    };
    using O = TypedPairing::MacCandidateOrigin;
    // At most 12 candidates in total are allowed. Five of origin ipv6 or lan are already too many,
    // while reflected may fill all twelve places. A routerMapping candidate is valid only when
    // mappingGranted is set.
    const std::vector<std::tuple<std::string, PairingKnockReply::Fields, bool>> cases = {
        {"port 0", with([](auto& f) { f.port = 0; }), false},
        {"empty name", with([](auto& f) { f.name = ""; }), false},
        {"name begins with a space", with([](auto& f) { f.name = " Mac"; }), false},
        {"65-byte name", with([](auto& f) { f.name = std::string(65, 'a'); }), false},
        {"13 candidates", with([&](auto& f) { f.candidates = candidates(O::reflected, 13); }), false},
        {"12 candidates", with([&](auto& f) { f.candidates = candidates(O::reflected, 12); }), true},
        {"five ipv6", with([&](auto& f) { f.candidates = candidates(O::ipv6, 5); }), false},
        {"five lan", with([&](auto& f) { f.candidates = candidates(O::lan, 5); }), false},
        {"mapping not granted", with([&](auto& f) { f.candidates = candidates(O::routerMapping, 1); }), false},
        {"mapping granted", with([&](auto& f) {
             f.mappingGranted = true;
             f.candidates = candidates(O::routerMapping, 1);
         }),
         true},
        {"one endpoint twice", with([&](auto& f) {
             f.candidates = {{O::lan, ep({1, 1, 1, 1}, 1)}, {O::reflected, ep({1, 1, 1, 1}, 1)}};
         }),
         false},
    };
    for (const auto& [name, fields, valid] : cases) {
        EXPECT_EQ(PairingKnockReply::make(fields).has_value(), valid) << name;
    }
}

TEST(PairingKnockReply, OpenRefusals) {
    const auto datagram = *PairingKnockReply::make(replyFields())->sealed(keys);
    // The plaintext of replyFields(): fingerprint, name "M", port, mapping, router kind, count.
    Bytes plain(32, 0xF1);
    // Follows the 32 fingerprint bytes: name length at offsets 32 and 33, the name at 34, port
    // 0x1B58 (7000) at 35, mapping at 37, router kind at 38 and candidate count at 39.
    const Bytes rest{0, 1, 'M', 0x1B, 0x58, 0, 3, 0};
    plain.insert(plain.end(), rest.begin(), rest.end());
    // Proves that the hand-written layout and craftedReply reproduce the real datagram. If they
    // did not, the cases below could be refused for an unrelated reason and still pass.
    ASSERT_EQ(craftedReply(plain), datagram);

    const auto plainWith = [&](std::size_t at, std::uint8_t value) {
        auto p = plain;
        p[at] = value;
        return p;
    };
    auto withMapping = plain;  // one routerMapping candidate while mapping is not granted
    // Sets the count to 1 to match the candidate appended below; otherwise the extra bytes would
    // merely be trailing data.
    withMapping[39] = 1;
    const Bytes candidate{2, 4, 8, 8, 8, 8, 0, 1};
    withMapping.insert(withMapping.end(), candidate.begin(), candidate.end());
    auto trailing = plain;
    trailing.push_back(0);
    auto leadingSpace = plain;
    leadingSpace[34] = ' ';
    auto padded = datagram;
    // One byte over the largest reply size of 411.
    padded.resize(412);
    const std::vector<std::pair<std::string, Bytes>> refused = {
        {"107 bytes", Bytes(datagram.begin(), datagram.end() - 1)},
        {"412 bytes", padded},
        {"other magic", [&] { auto d = datagram; d[3] = '2'; return d; }()},
        {"tampered tag", [&] { auto d = datagram; d.back() ^= 1; return d; }()},
        {"tampered header", [&] { auto d = datagram; d[30] ^= 1; return d; }()},
        {"mapping byte 2", craftedReply(plainWith(37, 2))},
        {"router kind 4", craftedReply(plainWith(38, 4))},
        {"name longer than 64", craftedReply(plainWith(33, 65))},
        {"name begins with a space", craftedReply(leadingSpace)},
        {"mapping candidate without mapping", craftedReply(withMapping)},
        {"one byte after the candidates", craftedReply(trailing)},
    };
    for (const auto& [name, bytes] : refused) EXPECT_FALSE(PairingKnockReply::open(bytes, keys)) << name;
    EXPECT_TRUE(PairingKnockReply::open(datagram, keys));
}

TEST(PairingKnock, EveryTamperedByteBreaksTheBox) {
    const auto datagram = toVector(*PairingKnock::seal(body(), keys, 5, nonce));
    // Tries each byte of the authenticated header, then each 37th byte of the rest to keep the
    // number of decryptions low.
    for (std::size_t i = 0; i < datagram.size(); i += (i < PairingKnock::aadLength ? 1 : 37)) {
        auto tampered = datagram;
        tampered[i] ^= 0x10;
        EXPECT_FALSE(PairingKnock::open(tampered, keys)) << i;
    }
    // The stride can step over the final byte, so it is tested separately.
    auto lastByte = datagram;
    lastByte.back() ^= 0x10;
    EXPECT_FALSE(PairingKnock::open(lastByte, keys));
    // The reply is bound to its header the same way.
    const auto reply = *PairingKnockReply::make(largestFields())->sealed(keys);
    for (std::size_t i = 0; i < reply.size(); i += (i < PairingKnockReply::headerLength ? 1 : 29)) {
        auto tampered = reply;
        tampered[i] ^= 0x10;
        EXPECT_FALSE(PairingKnockReply::open(tampered, keys)) << i;
    }
}
