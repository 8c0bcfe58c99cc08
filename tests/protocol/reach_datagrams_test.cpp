/*
 * Checks the layout and the acceptance rules of the small datagrams used for punching, moving,
 * relay binding and keepalives. A punch is recognised by length and magic alone, while the other
 * kinds end in a 32-byte HMAC over all bytes before it. The tests build a datagram with the
 * production code, check its bytes at fixed offsets, open it again and then alter it. When a field
 * rule is the target, the altered datagram is signed again, because otherwise the tag check would
 * refuse it and the field rule would go untested. The constants at the top are shared and stay
 * unchanged.
 */
#include "kit/protocol/move_message.hpp"
#include "kit/protocol/punch.hpp"
#include "kit/protocol/reach_crypto.hpp"
#include "kit/protocol/relay_bind.hpp"
#include "kit/protocol/voru_keepalive.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/protocol/protocol_test_support.hpp"

using namespace velmor::protocol;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The two tokens have the same length and differ in the lowest bit of each byte, so a refusal
// under the other one comes from the tag.
const Bytes signingToken(16, 0x5A);
const Bytes otherToken(16, 0x5B);
// Sixteen different values, so a shifted or reversed copy in a datagram shows up in the
// comparison.
const MoveMessage::SessionID session{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const MoveMessage::Cookie someCookie{0xC0, 0x0C, 0x1E, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 0xFF};

using velmor::protocol::testing::toVector;

// Replaces the trailing 32-byte tag with a valid one for the bytes before it.
Bytes retagged(Bytes datagram, std::span<const std::uint8_t> key) {
    // A view into the datagram's own storage, so the vector must not be resized while it is in
    // use. The datagram must hold at least 32 bytes, or the subtraction wraps around.
    const auto body = std::span<const std::uint8_t>(datagram).first(datagram.size() - 32);
    const auto tag = ReachCrypto::hmac(key, body);
    // Overwrites the old tag in place, so the length stays as the caller made it.
    std::copy(tag.begin(), tag.end(), datagram.end() - 32);
    return datagram;
}

// Dereferences without a check, so callers must pass an address of 4 or 16 bytes and a port other
// than 0.
ReachEndpoint endpoint(std::vector<std::uint8_t> address, std::uint16_t port) {
    return *ReachEndpoint::normalizing(address, port);
}

}  // namespace

TEST(Punch, OnlySixteenBytesWithTheMagicArePunches) {
    const std::array<std::uint8_t, 12> random{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
    const auto punch = toVector(Punch::make(random));
    // Four magic bytes and the twelve random ones make up the whole 16 bytes; there is no tag.
    EXPECT_EQ(punch, (Bytes{'V', 'P', 'H', '1', 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2}));
    auto other = punch;
    other[3] = '2';
    // The length must match exactly: 15 and 17 bytes are refused although the magic is right, and
    // 16 bytes with another last magic character are refused too.
    const std::vector<std::pair<Bytes, bool>> cases = {
        {punch, true},
        {Bytes(punch.begin(), punch.end() - 1), false},
        {[&] { auto v = punch; v.push_back(0); return v; }(), false},
        {other, false},
        {{}, false},
    };
    for (const auto& [datagram, expected] : cases) EXPECT_EQ(Punch::isPunch(datagram), expected);
}

TEST(MoveMessage, RoundTripsAndLaysOutBothKinds) {
    for (const auto kind : {MoveMessage::Kind::move, MoveMessage::Kind::challenge}) {
        for (const auto channel : {MoveMessage::Channel::quic, MoveMessage::Channel::video}) {
            // Every byte of the number is different, so the check of bytes 21 to 28 proves the
            // big-endian order.
            const MoveMessage message{kind, session, channel, 0x0102030405060708ULL, someCookie};
            const auto bytes = toVector(message.signedBytes(signingToken));
            // Magic 4, session 16, channel 1, number 8, cookie 16 and tag 32 add up to 77. The
            // assertion also protects the fixed offsets used below.
            ASSERT_EQ(bytes.size(), 77u);
            EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), MoveMessage::magic(kind));
            EXPECT_EQ(Bytes(bytes.begin() + 4, bytes.begin() + 20), toVector(session));
            EXPECT_EQ(bytes[20], static_cast<std::uint8_t>(channel));
            EXPECT_EQ(Bytes(bytes.begin() + 21, bytes.begin() + 29), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
            EXPECT_EQ(Bytes(bytes.begin() + 29, bytes.begin() + 45), toVector(someCookie));
            EXPECT_EQ(MoveMessage::verify(bytes, signingToken), message);
            // Peeking takes no token: it reads the kind and session from a datagram that is not
            // yet verified.
            const auto peeked = MoveMessage::peek(bytes);
            ASSERT_TRUE(peeked);
            EXPECT_EQ(peeked->first, kind);
            EXPECT_EQ(peeked->second, session);
        }
    }
}

TEST(MoveMessage, RefusesWrongTokenTamperingLengthAndChannel) {
    const MoveMessage message{MoveMessage::Kind::move, session, MoveMessage::Channel::video, 9,
                              MoveMessage::zeroCookie};
    const auto bytes = toVector(message.signedBytes(signingToken));
    EXPECT_FALSE(MoveMessage::verify(bytes, otherToken));
    // Covers the header, the fields and the tag itself, so no byte can change without verification
    // failing.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        auto tampered = bytes;
        tampered[i] ^= 0x01;
        EXPECT_FALSE(MoveMessage::verify(tampered, signingToken)) << "byte " << i;
    }
    // A wrong tag still peeks: the front door uses the session to find the token.
    auto badTag = bytes;
    badTag.back() ^= 0xFF;
    EXPECT_TRUE(MoveMessage::peek(badTag));
    for (const std::uint8_t channel : {0, 3}) {
        auto wrongChannel = bytes;
        wrongChannel[20] = channel;
        // The tag is valid again here, so the refusal comes from the channel value.
        EXPECT_FALSE(MoveMessage::verify(retagged(wrongChannel, signingToken), signingToken)) << int(channel);
    }
    const auto shorter = Bytes(bytes.begin(), bytes.end() - 1);
    const auto longer = [&] { auto v = bytes; v.push_back(0); return v; }();
    // The length is checked even by peek, which ignores the tag.
    for (const auto& wrongLength : {shorter, longer}) {
        EXPECT_FALSE(MoveMessage::peek(wrongLength));
        EXPECT_FALSE(MoveMessage::verify(wrongLength, signingToken));
    }
    auto foreignMagic = bytes;
    foreignMagic[2] = 'X';
    EXPECT_FALSE(MoveMessage::peek(foreignMagic));
    // A correct tag does not make up for an unknown magic.
    EXPECT_FALSE(MoveMessage::verify(retagged(foreignMagic, signingToken), signingToken));
}

TEST(MoveMessage, CookieLastsItsMinuteAndTheNext) {
    const Bytes key(32, 0x11);
    const auto source = endpoint({203, 0, 113, 5}, 40000);
    struct Case {
        std::uint32_t made;
        std::uint32_t checked;
        bool valid;
    };
    // A check accepts the minute it is given and the one before. A cookie made at 1000 passes at
    // 1001, where the previous minute is 1000, but not at 1002, which covers 1002 and 1001. One
    // from the future, made at 1000 and checked at 999, fails as well.
    const std::vector<Case> cases = {
        {1000, 1000, true}, {1000, 1001, true}, {1000, 1002, false}, {1000, 999, false},
        {0, 0, true},       {0, 1, true},
        // At minute 0 the previous minute does not wrap to the last minute of the 32-bit range.
        {0xFFFFFFFF, 0, false},
    };
    for (const auto& c : cases) {
        const auto cookie = MoveMessage::makeCookie(key, session, MoveMessage::Channel::quic, source, c.made);
        EXPECT_EQ(MoveMessage::cookieIsValid(cookie, key, session, MoveMessage::Channel::quic, source, c.checked),
                  c.valid)
            << c.made << " checked at " << c.checked;
    }
    const auto cookie = MoveMessage::makeCookie(key, session, MoveMessage::Channel::quic, source, 50);
    // Fixes the key, session and minute, so each call below varies just the cookie, the channel or
    // the source.
    const auto check = [&](std::span<const std::uint8_t> given, MoveMessage::Channel channel,
                           const ReachEndpoint& from) {
        return MoveMessage::cookieIsValid(given, key, session, channel, from, 50);
    };
    // A correct prefix of 15 bytes is not enough, and neither is the full cookie with an extra
    // byte.
    EXPECT_FALSE(check(std::span(cookie).first(15), MoveMessage::Channel::quic, source));
    const auto longer = [&] { auto v = toVector(cookie); v.push_back(0); return v; }();
    EXPECT_FALSE(check(longer, MoveMessage::Channel::quic, source));
    EXPECT_FALSE(check(cookie, MoveMessage::Channel::video, source));
    // The port is part of what the cookie covers, so the same host on another port needs a new
    // one.
    EXPECT_FALSE(check(cookie, MoveMessage::Channel::quic, endpoint({203, 0, 113, 5}, 40001)));
    EXPECT_FALSE(check(cookie, MoveMessage::Channel::quic,
                       endpoint({0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 40000)));
    // The unchanged inputs pass, which shows that the refusals above came from the one thing each
    // call changed.
    EXPECT_TRUE(check(cookie, MoveMessage::Channel::quic, source));
}

TEST(RelayBind, RoundTripsEveryKind) {
    const Bytes bindKey(32, 0x77);
    struct Case {
        RelayBind::Kind kind;
        std::size_t length;
        std::string magic;
    };
    // Bind and cookie have magic 4, session 16, side 1, channel 1, number 8, cookie 16 and tag 32,
    // together 78. An ack leaves out the 16-byte cookie and so has 62.
    const std::vector<Case> cases = {
        {RelayBind::Kind::bind, 78, "VRB1"},
        {RelayBind::Kind::cookie, 78, "VRC1"},
        {RelayBind::Kind::ack, 62, "VRA1"},
    };
    for (const auto& c : cases) {
        const RelayBind message{c.kind, session, RelayBind::Side::client, MoveMessage::Channel::video, 77, someCookie};
        const auto bytes = message.signedBytes(bindKey);
        ASSERT_EQ(bytes.size(), c.length) << c.magic;
        EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), c.magic);
        EXPECT_EQ(bytes[20], 2);
        EXPECT_EQ(bytes[21], 2);
        const auto verified = RelayBind::verify(bytes, bindKey);
        ASSERT_TRUE(verified) << c.magic;
        auto expected = message;
        // The ack does not transmit the cookie it was built with, so the verified message comes
        // back with the zero cookie.
        if (c.kind == RelayBind::Kind::ack) expected.cookie = MoveMessage::zeroCookie;
        EXPECT_EQ(*verified, expected) << c.magic;
        EXPECT_FALSE(RelayBind::verify(bytes, Bytes(32, 0x78))) << c.magic;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            auto tampered = bytes;
            tampered[i] ^= 0x80;
            EXPECT_FALSE(RelayBind::verify(tampered, bindKey)) << c.magic << " byte " << i;
        }
    }
}

TEST(RelayBind, RefusesWrongLengthsAndRawValues) {
    const Bytes bindKey(32, 0x77);
    const RelayBind bind{RelayBind::Kind::bind, session, RelayBind::Side::mac, MoveMessage::Channel::quic, 1,
                         someCookie};
    const RelayBind ack{RelayBind::Kind::ack, session, RelayBind::Side::mac, MoveMessage::Channel::quic, 1, {}};
    auto ackAt78 = ack.signedBytes(bindKey);
    // Puts 16 zero bytes at offset 30, where the longer kinds keep their cookie: 62 + 16 = 78.
    ackAt78.insert(ackAt78.begin() + 30, 16, 0);
    auto bindAt62 = bind.signedBytes(bindKey);
    // Cuts out the cookie at bytes 30 to 45, leaving a bind with the length of an ack.
    bindAt62.erase(bindAt62.begin() + 30, bindAt62.begin() + 46);
    // Signs a fresh bind for each call, changes one byte and signs again, so the tag is right and
    // the changed value is the sole fault.
    const auto withByte = [&](std::size_t index, std::uint8_t value) {
        auto v = bind.signedBytes(bindKey);
        v[index] = value;
        return retagged(v, bindKey);
    };
    // The length must fit the kind named by the magic, not just be one of the two known lengths.
    // The last two rows are too short to hold even a magic.
    const std::vector<std::pair<std::string, Bytes>> cases = {
        {"ack of 78 bytes", retagged(ackAt78, bindKey)},
        {"bind of 62 bytes", retagged(bindAt62, bindKey)},
        {"side 0", withByte(20, 0)},
        {"side 3", withByte(20, 3)},
        {"channel 0", withByte(21, 0)},
        {"channel 3", withByte(21, 3)},
        {"other magic", withByte(0, 'X')},
        {"three bytes", {'V', 'R', 'B'}},
        {"empty", {}},
    };
    for (const auto& [name, datagram] : cases) EXPECT_FALSE(RelayBind::verify(datagram, bindKey)) << name;
}

TEST(VoruKeepalive, BuildsAndOpensTheExchange) {
    const Bytes key(32, 0x42);
    const VoruKeepalive::Handle handle{0xAA, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xBB};
    const auto keepalive = toVector(VoruKeepalive::keepalive(key, handle, 5, MoveMessage::zeroCookie));
    // Magic 4, handle 16, number 8, cookie 16 and tag 32 make 76.
    ASSERT_EQ(keepalive.size(), 76u);
    EXPECT_EQ(std::string(keepalive.begin(), keepalive.begin() + 4), "VKA1");
    EXPECT_EQ(Bytes(keepalive.begin() + 20, keepalive.begin() + 28), (Bytes{0, 0, 0, 0, 0, 0, 0, 5}));
    // The tag starts at byte 44 and covers everything before it.
    EXPECT_TRUE(ReachCrypto::hmacIsValid(std::span(keepalive).subspan(44), key, std::span(keepalive).first(44)));
    // A keepalive is not a challenge.
    EXPECT_FALSE(VoruKeepalive::openChallenge(keepalive, key, handle));

    const auto source = endpoint({198, 51, 100, 7}, 5000);
    const auto cookie = VoruKeepalive::cookie(key, handle, source, 12345);
    // Only the minute differs, so the cookie must depend on it.
    EXPECT_NE(cookie, VoruKeepalive::cookie(key, handle, source, 12346));
    const auto challenge = toVector(VoruKeepalive::challenge(key, handle, 6, cookie));
    EXPECT_EQ(VoruKeepalive::openChallenge(challenge, key, handle), (VoruKeepalive::Challenge{6, cookie}));

    for (const bool held : {false, true}) {
        const auto ack = toVector(VoruKeepalive::ack(key, handle, 7, held));
        // The ack carries one held byte at offset 28 instead of a cookie: 4 + 16 + 8 + 1 + 32 =
        // 61.
        ASSERT_EQ(ack.size(), 61u);
        EXPECT_EQ(ack[28], held ? 1 : 0);
        EXPECT_EQ(VoruKeepalive::openAck(ack, key, handle), (VoruKeepalive::Ack{7, held}));
    }
}

TEST(VoruKeepalive, RefusesForeignHandlesTamperingAndBadHeldBytes) {
    const Bytes key(32, 0x42);
    const VoruKeepalive::Handle handle{1};
    VoruKeepalive::Handle otherHandle{2};
    const auto challenge = toVector(VoruKeepalive::challenge(key, handle, 6, someCookie));
    const auto ack = toVector(VoruKeepalive::ack(key, handle, 7, true));
    // The tag is valid for this key, so it is the handle comparison that refuses a datagram meant
    // for another handle.
    EXPECT_FALSE(VoruKeepalive::openChallenge(challenge, key, otherHandle));
    EXPECT_FALSE(VoruKeepalive::openAck(ack, key, otherHandle));
    EXPECT_FALSE(VoruKeepalive::openChallenge(challenge, Bytes(32, 0x43), handle));
    EXPECT_FALSE(VoruKeepalive::openAck(ack, Bytes(32, 0x43), handle));
    for (std::size_t i = 0; i < challenge.size(); ++i) {
        auto tampered = challenge;
        tampered[i] ^= 0x04;
        EXPECT_FALSE(VoruKeepalive::openChallenge(tampered, key, handle)) << i;
    }
    for (std::size_t i = 0; i < ack.size(); ++i) {
        auto tampered = ack;
        tampered[i] ^= 0x04;
        EXPECT_FALSE(VoruKeepalive::openAck(tampered, key, handle)) << i;
    }
    auto heldTwo = ack;
    heldTwo[28] = 2;
    // Held may be 0 or 1. Signing again makes the tag correct, so the value 2 is what gets
    // refused.
    EXPECT_FALSE(VoruKeepalive::openAck(retagged(heldTwo, key), key, handle));
    EXPECT_FALSE(VoruKeepalive::openAck(Bytes(ack.begin(), ack.end() - 1), key, handle));
    EXPECT_FALSE(VoruKeepalive::openChallenge(Bytes(challenge.begin(), challenge.end() - 1), key, handle));
}
