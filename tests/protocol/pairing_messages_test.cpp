/*
 * Checks the byte layout of the pairing and authentication messages, their size limits and the
 * exact error for each kind of bad input. Valid messages are encoded, compared with bytes or sizes
 * worked out by hand and sent through a round trip. Decoding errors start from raw payloads and
 * encoding errors from message objects, because each side must enforce the limits by itself. The
 * expected errors also fix the order of the checks, so moving a check can fail a test even if the
 * input is still refused.
 */
#include "kit/protocol/pairing_messages.hpp"

#include <gtest/gtest.h>

#include "tests/protocol/session_test_support.hpp"

namespace velmor::protocol {
namespace {

using namespace velmor::protocol::testing;

// Sixteen bytes, the fixed width of a pairing token and also of a client ID, so the tests use it
// for both.
const Bytes token = repeated(16, 0x0A);
const Bytes signature = repeated(64, 0x5A);

TEST(PairingMessages, LayoutsAndSizes) {
    const Message empty = PairRequest{token, {}, "", signature};
    // The two zero pairs are the 16-bit lengths of the key and the name. The signature has a fixed
    // width and no length, so the total is 16 + 2 + 2 + 64 = 84.
    EXPECT_EQ(empty.encodedPayload(), concat({token, hex("0000 0000"), signature}));
    EXPECT_EQ(empty.encodedPayload().size(), 84u);
    expectRoundTrip(empty);

    const Message largest = PairRequest{token, repeated(256, 1), std::string(128, 'n'), signature};
    // Both variable fields at their limits: 84 + 256 + 128 = 468.
    EXPECT_EQ(largest.encodedPayload().size(), 468u);
    expectRoundTrip(largest);

    // A refusal still carries a full 16-byte client ID, here filled with zeros, so the payload
    // size does not depend on the status.
    const Message refused = PairResponse{PairResponse::Status::declinedByOwner, repeated(16, 0)};
    EXPECT_EQ(refused.encodedPayload(), concat({hex("06"), repeated(16, 0)}));
    expectRoundTrip(refused);

    const Message noSignature = AuthResponse{token, {}};
    // Unlike in PairRequest, this signature has a variable length: 16 bytes of ID plus a 2-byte
    // count of 0.
    EXPECT_EQ(noSignature.encodedPayload().size(), 18u);
    expectRoundTrip(noSignature);
    expectRoundTrip(AuthResponse{token, repeated(256, 2)});

    EXPECT_EQ(Message(AuthResult{AuthResult::Status::invalidSignature}).encodedPayload(), hex("02"));
}

TEST(PairingMessages, DecodingErrors) {
    struct Case {
        const char* name;
        MessageType type;
        Bytes payload;
        ProtocolError expected;
    } cases[] = {
        {"key count 257 before its bytes", MessageType::pairRequest, concat({token, hex("0101")}),
         ProtocolError::fieldTooLong("publicKey", 257, 256)},
        {"name count 129", MessageType::pairRequest, concat({token, hex("0000 0081")}),
         ProtocolError::fieldTooLong("deviceName", 129, 128)},
        {"bad UTF-8 name", MessageType::pairRequest, concat({token, hex("0000 0001 FF"), signature}),
         ProtocolError::invalidUTF8("deviceName")},
        {"signature one byte short", MessageType::pairRequest,
         concat({token, hex("0000 0000"), repeated(63, 0)}), ProtocolError::truncated()},
        {"token short", MessageType::pairRequest, repeated(15, 0), ProtocolError::truncated()},
        {"status 7", MessageType::pairResponse, concat({hex("07"), token}),
         ProtocolError::invalidEnumValue("status", 7)},
        {"client id short", MessageType::pairResponse, concat({hex("00"), repeated(15, 0)}),
         ProtocolError::truncated()},
        {"nonce of 31", MessageType::authChallenge, repeated(31, 0), ProtocolError::truncated()},
        {"nonce of 33", MessageType::authChallenge, repeated(33, 0), ProtocolError::trailingBytes(1)},
        {"signature count 257", MessageType::authResponse, concat({token, hex("0101")}),
         ProtocolError::fieldTooLong("signature", 257, 256)},
        {"auth status 4", MessageType::authResult, hex("04"), ProtocolError::invalidEnumValue("status", 4)},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeError(c.type, c.payload), c.expected) << c.name;
    // 6 is the highest status accepted, next to the refused 7 above.
    const Message declined = Message::decode(MessageType::pairResponse, concat({hex("06"), token}));
    EXPECT_EQ(declined.as<PairResponse>()->status, PairResponse::Status::declinedByOwner);
}

TEST(PairingMessages, EncodingErrors) {
    struct Case {
        const char* name;
        Message message;
        ProtocolError expected;
    } cases[] = {
        // The fixed widths are checked before the variable fields.
        {"15-byte token", PairRequest{repeated(15, 0), repeated(300, 0), "", signature},
         ProtocolError::invalidValue("token")},
        {"65-byte signature", PairRequest{token, repeated(300, 0), "", repeated(65, 0)},
         ProtocolError::invalidValue("signature")},
        {"long key", PairRequest{token, repeated(257, 0), "", signature},
         ProtocolError::fieldTooLong("publicKey", 257, 256)},
        {"long name", PairRequest{token, {}, std::string(129, 'n'), signature},
         ProtocolError::fieldTooLong("deviceName", 129, 128)},
        {"response client id", PairResponse{PairResponse::Status::accepted, repeated(17, 0)},
         ProtocolError::invalidValue("clientID")},
        {"nonce", AuthChallenge{repeated(31, 0)}, ProtocolError::invalidValue("nonce")},
        {"auth client id", AuthResponse{repeated(15, 0), {}}, ProtocolError::invalidValue("clientID")},
        {"auth signature", AuthResponse{token, repeated(257, 0)},
         ProtocolError::fieldTooLong("signature", 257, 256)},
    };
    // Each message can be constructed with bad fields; the error appears only when it is encoded.
    for (const auto& c : cases) EXPECT_EQ(encodeError(c.message), c.expected) << c.name;
}

}  // namespace
}  // namespace velmor::protocol
