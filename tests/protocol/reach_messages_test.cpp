/*
 * Pins the wire form of ReachInfo, ReachKey and MoveToken to bytes written out by hand. Accepted
 * values are encoded, compared with those bytes and then passed to expectRoundTrip, which frames
 * and decodes them again. Refused values go through encodeError or decodeError, whose
 * ProtocolError is compared too, so the tables fix which field gets the blame as well as the
 * refusal. The key and token tests also fix that streaming a value prints a redacted text.
 */
#include "kit/protocol/reach_messages.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/protocol/session_test_support.hpp"

namespace velmor::protocol {
namespace {

using namespace velmor::protocol::testing;

const ReachInfo::IPv6Address address{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};

TEST(ReachInfo, KnownPayloads) {
    // Off is six bytes: flags, a two-byte port, and zero counts for addresses, regions and relay
    // regions.
    EXPECT_EQ(Message(ReachInfo::off()).encodedPayload(), hex("00 0000 00 00 00"));
    const Message on = ReachInfo{true, 47860, {address}, {"a1"}, {}};
    const auto payload = on.encodedPayload();
    // Port 47860 is 0xBAF4, high byte first. Addresses have a fixed width and no length, while a
    // label has a two-byte length: 1 + 2 + 1 + 16 + 1 + (2 + 2) + 1 = 26.
    EXPECT_EQ(payload,
              concat({hex("01 BAF4 01"), Bytes(address.begin(), address.end()), hex("01 0002 6131 00")}));
    EXPECT_EQ(payload.size(), 26u);
    expectRoundTrip(on);

    // The largest value: four addresses and eight 16-byte labels.
    auto labels = [](char first) {
        std::vector<std::string> out;
        // Fifteen letters and a digit make 16 bytes, the longest label allowed. The letter changes
        // because a list that repeats a label is refused.
        for (char c = first; c < first + 4; ++c) out.push_back(std::string(15, c) + "9");
        return out;
    };
    const Message largest =
        ReachInfo{true, 1, {address, address, address, address}, labels('a'), labels('a')};
    // Flags, port, count and addresses take 1 + 2 + 1 + 4 * 16 = 68 bytes. Each label list adds 1
    // + 4 * (2 + 16) = 73, so 68 + 146 = 214.
    EXPECT_EQ(largest.encodedPayload().size(), 214u);
    expectRoundTrip(largest);
}

TEST(ReachInfo, EncodingChecks) {
    struct Case {
        const char* name;
        ReachInfo info;
        ProtocolError expected;
    } cases[] = {
        {"on with port 0", {true, 0, {}, {}, {}}, ProtocolError::invalidValue("port")},
        {"off with port 443", {false, 443, {}, {}, {}}, ProtocolError::invalidValue("port")},
        {"five addresses",
         {true, 1, {address, address, address, address, address}, {}, {}},
         ProtocolError::invalidValue("ipv6")},
        {"17-byte label", {true, 1, {}, {std::string(17, 'a')}, {}}, ProtocolError::invalidValue("region")},
        {"upper case", {true, 1, {}, {"EU"}, {}}, ProtocolError::invalidValue("region")},
        {"empty label", {true, 1, {}, {}, {""}}, ProtocolError::invalidValue("region")},
        {"label twice", {true, 1, {}, {"a1", "a1"}, {}}, ProtocolError::invalidValue("region")},
        {"five regions", {true, 1, {}, {"a", "b", "c", "d", "e"}, {}}, ProtocolError::invalidValue("region")},
    };
    // Encoding blames "ipv6" or "region" even when a list is too long; decoding blames "ipv6Count"
    // or "regionCount" for that.
    for (const auto& c : cases) EXPECT_EQ(encodeError(c.info), c.expected) << c.name;
    // The same label in both lists is fine.
    expectRoundTrip(ReachInfo{true, 9, {}, {"a1"}, {"a1"}});
}

TEST(ReachInfo, DecodingChecks) {
    struct Case {
        const char* name;
        Bytes payload;
        ProtocolError expected;
    } cases[] = {
        {"flags 2", hex("02 0000 00 00 00"), ProtocolError::invalidValue("flags")},
        {"on with port 0", hex("01 0000 00 00 00"), ProtocolError::invalidValue("port")},
        {"off with port 443", hex("00 01BB 00 00 00"), ProtocolError::invalidValue("port")},
        {"five addresses", hex("01 0001 05"), ProtocolError::invalidValue("ipv6Count")},
        {"address cut short", hex("01 0001 01 20010db8"), ProtocolError::truncated()},
        {"five regions", hex("01 0001 00 05"), ProtocolError::invalidValue("regionCount")},
        {"five relay regions", hex("01 0001 00 00 05"), ProtocolError::invalidValue("regionCount")},
        {"17-byte label", hex("01 0001 00 01 0011"), ProtocolError::fieldTooLong("region", 17, 16)},
        {"bad UTF-8 label", hex("01 0001 00 01 0001 FF 00"), ProtocolError::invalidUTF8("region")},
        {"upper-case label", hex("01 0001 00 01 0001 41 00"), ProtocolError::invalidValue("region")},
        {"label twice", hex("01 0001 00 02 0001 61 0001 61 00"), ProtocolError::invalidValue("region")},
        {"relay count missing", hex("01 0001 00 00"), ProtocolError::truncated()},
    };
    // Some payloads stop right after a bad count or length. The decoder must check that number
    // before reading what it announces, or the error would be truncated: 0011 says 17 bytes, over
    // the limit of 16, and none follow.
    for (const auto& c : cases)
        EXPECT_EQ(decodeError(MessageType::reachInfo, c.payload), c.expected) << c.name;
}

TEST(ReachKey, ExactWidthConstantTimeEqualityAndNoBytesShown) {
    EXPECT_FALSE(ReachKey::fromBytes(repeated(31, 1)).has_value());
    EXPECT_FALSE(ReachKey::fromBytes(repeated(33, 1)).has_value());
    const auto a = *ReachKey::fromBytes(repeated(32, 0xAB));
    const auto b = *ReachKey::fromBytes(repeated(32, 0xAB));
    auto lastDiffers = repeated(32, 0xAB);
    lastDiffers.back() = 0;
    const auto c = *ReachKey::fromBytes(lastDiffers);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    // These keys differ in their last byte and still share a hash, so a hash container has to tell
    // them apart by ==.
    EXPECT_EQ(std::hash<ReachKey>{}(a), std::hash<ReachKey>{}(c));
    EXPECT_NE(ReachKey::random(), ReachKey::random());

    std::ostringstream shown;
    shown << a;
    EXPECT_EQ(shown.str(), "ReachKey(redacted)");
    EXPECT_EQ(a.description(), "ReachKey(redacted)");

    const Message key = a;
    // The width is fixed, so the payload is the bare 32 bytes with no length in front.
    EXPECT_EQ(key.encodedPayload(), repeated(32, 0xAB));
    expectRoundTrip(key);
    EXPECT_EQ(decodeError(MessageType::reachKey, repeated(31, 0)), ProtocolError::truncated());
    EXPECT_EQ(ReachCapability::name, "reach1");
}

TEST(MoveToken, ExactWidthsAndNoBytesShown) {
    EXPECT_FALSE(MoveToken::make(repeated(15, 1), repeated(16, 2)).has_value());
    EXPECT_FALSE(MoveToken::make(repeated(16, 1), repeated(17, 2)).has_value());
    const auto t = *MoveToken::make(repeated(16, 1), repeated(16, 2));
    EXPECT_EQ(t, *MoveToken::make(repeated(16, 1), repeated(16, 2)));
    EXPECT_NE(t, *MoveToken::make(repeated(16, 1), repeated(16, 3)));
    // Each half is changed in turn, because equality has to cover both.
    EXPECT_NE(t, *MoveToken::make(repeated(16, 9), repeated(16, 2)));
    EXPECT_NE(MoveToken::random(), MoveToken::random());
    std::ostringstream shown;
    shown << t;
    EXPECT_EQ(shown.str(), "MoveToken(redacted)");

    const Message m = t;
    EXPECT_EQ(m.encodedPayload(), concat({repeated(16, 1), repeated(16, 2)}));
    expectRoundTrip(m);
    EXPECT_EQ(decodeError(MessageType::moveToken, repeated(31, 0)), ProtocolError::truncated());
}

}  // namespace
}  // namespace velmor::protocol
