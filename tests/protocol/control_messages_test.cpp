/*
 * Pins the payload bytes of the control messages and the errors they give on bad values, when
 * encoding as well as decoding. A typed message is turned into a Message, compared with hex and
 * sent through a round trip, while encodeError and decodeError return the refusal. Where a payload
 * has several faults, the error that wins is fixed too, because it shows the order in which fields
 * are read and checked. The clock estimate and the clipboard policy are plain calculations and are
 * tested without a payload.
 */
#include "kit/protocol/control_messages.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <list>

#include "tests/protocol/session_test_support.hpp"

namespace velmor::protocol {
namespace {

using namespace velmor::protocol::testing;

TEST(ConfigureDisplay, LimitsAndOptions) {
    // Without options the payload is 7 bytes: width and height of two each, one for the scale and
    // two for the frame rate, 240 being 00F0.
    const Message plain = ConfigureDisplay{16384, 1, 8, 240, std::nullopt};
    EXPECT_EQ(plain.encodedPayload(), hex("4000 0001 08 00F0"));
    expectRoundTrip(plain);
    // Options add two bytes at the end, mode and text size. There is no marker for them; the
    // reader tells by whether bytes are left.
    const Message withOptions = ConfigureDisplay{1, 16384, 1, 1, DisplayOptions::standard()};
    EXPECT_EQ(withOptions.encodedPayload(), hex("0001 4000 01 0001 00 01"));
    expectRoundTrip(withOptions);

    // The accepted ranges start at 1 and end at 16384 points, scale 8 and 240 frames. The case
    // with two zeros shows that the width is checked before the scale.
    struct EncodeCase {
        const char* name;
        ConfigureDisplay value;
        const char* field;
    } encodeCases[] = {
        {"width over", {16385, 1, 1, 1, {}}, "widthPoints"},
        {"width and scale zero: width first", {0, 1, 0, 1, {}}, "widthPoints"},
        {"height zero", {1, 0, 1, 1, {}}, "heightPoints"},
        {"scale nine", {1, 1, 9, 1, {}}, "scale"},
        {"fps 241", {1, 1, 1, 241, {}}, "maxFPS"},
        {"fps 0", {1, 1, 1, 0, {}}, "maxFPS"},
    };
    for (const auto& c : encodeCases) {
        EXPECT_EQ(encodeError(c.value), ProtocolError::invalidValue(c.field)) << c.name;
    }

    // After the seventh byte the payload may end or carry both option bytes: an eighth alone is
    // truncated, a tenth is trailing. A zero width together with mode 2 reports the mode, so the
    // sizes are checked only after everything is read.
    struct DecodeCase {
        const char* name;
        Bytes payload;
        ProtocolError expected;
    } decodeCases[] = {
        {"width over", hex("4001 0001 01 0001"), ProtocolError::invalidValue("widthPoints")},
        {"one option byte", hex("0001 0001 01 0001 00"), ProtocolError::truncated()},
        {"mode 2", hex("0001 0001 01 0001 02 01"), ProtocolError::invalidEnumValue("mode", 2)},
        {"text size 4", hex("0001 0001 01 0001 00 04"), ProtocolError::invalidEnumValue("textSize", 4)},
        {"options read before the checks", hex("0000 0001 01 0001 02 01"),
         ProtocolError::invalidEnumValue("mode", 2)},
        {"ten bytes", hex("0001 0001 01 0001 00 01 00"), ProtocolError::trailingBytes(1)},
        {"short", hex("0001 0001 01 00"), ProtocolError::truncated()},
    };
    for (const auto& c : decodeCases) {
        EXPECT_EQ(decodeError(MessageType::configureDisplay, c.payload), c.expected) << c.name;
    }
}

TEST(DisplayConfigured, SizesAndStatus) {
    // Pixel sizes may use the full 16 bits, unlike the point sizes in ConfigureDisplay, which stop
    // at 16384.
    expectRoundTrip(DisplayConfigured{65535, 65535, 8, 240, std::nullopt});
    // The clipboard flag is left empty, so the status takes six bytes and the payload ends after
    // the native height.
    const Message withStatus = DisplayConfigured{
        100, 200, 2, 60, DisplayStatus{DisplayMode::macDisplay, DisplayTextSize::largest, 3, 4, {}}};
    EXPECT_EQ(withStatus.encodedPayload(), hex("0064 00C8 02 003C 01 03 0003 0004"));
    expectRoundTrip(withStatus);
    // A flag of false is not the same as no flag: it is written as a byte and has to come back as
    // false.
    expectRoundTrip(DisplayConfigured{100, 200, 2, 60, DisplayStatus{{}, {}, 3, 4, false}});

    EXPECT_EQ(encodeError(DisplayConfigured{1, 0, 1, 1, {}}), ProtocolError::invalidValue("heightPixels"));
    EXPECT_EQ(encodeError(DisplayConfigured{0, 0, 0, 0, {}}), ProtocolError::invalidValue("widthPixels"));
    // Lengths of 7, 13 and 14 bytes are complete: no status, a status, and a status with the
    // clipboard flag. A zero native width is reported before a zero width, since the status is
    // decoded before the sizes are checked.
    struct Case {
        const char* name;
        Bytes payload;
        ProtocolError expected;
    } cases[] = {
        {"zero height", hex("0001 0000 01 0001"), ProtocolError::invalidValue("heightPixels")},
        {"status checks before the size checks", hex("0000 0001 01 0001 00 01 0000 0001"),
         ProtocolError::invalidValue("nativeWidthPixels")},
        {"status cut short", hex("0001 0001 01 0001 00 01 00"), ProtocolError::truncated()},
        {"eight bytes", hex("0001 0001 01 0001 00"), ProtocolError::truncated()},
        {"clipboard byte 2", hex("0001 0001 01 0001 00 01 0001 0001 02"),
         ProtocolError::invalidValue("isClipboardShared")},
        {"fifteen bytes", hex("0001 0001 01 0001 00 01 0001 0001 01 00"), ProtocolError::trailingBytes(1)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decodeError(MessageType::displayConfigured, c.payload), c.expected) << c.name;
    }
}

TEST(StatsReport, LossIsAtMostOneHundredPercent) {
    // Loss is in hundredths of a percent, so 10000 is the top. The lowest 32-bit integer checks
    // that the last field keeps its sign.
    expectRoundTrip(
        StatsReport{10000, 0xFFFFFFFF, 0xFFFF, 0xFFFFFFFF, std::numeric_limits<std::int32_t>::min()});
    EXPECT_EQ(encodeError(StatsReport{10001, 0, 0, 0, 0}), ProtocolError::invalidValue("lossBasisPoints"));
    EXPECT_EQ(decodeError(MessageType::statsReport, hex("2711 00000000 0000 00000000 00000000")),
              ProtocolError::invalidValue("lossBasisPoints"));
    // The loss is again 10001 (2711), but the last byte is missing. Truncation wins, so the loss
    // is judged only after the whole report is read.
    EXPECT_EQ(decodeError(MessageType::statsReport, hex("2711 00000000 0000 00000000 000000")),
              ProtocolError::truncated());
}

// The expected round trip is (t3 - t0) - (t2 - t1), not below 0, and the offset is ((t1 - t0) +
// (t2 - t3)) / 2. In the first case that gives 300 - 100 = 200 and (4000 + 3800) / 2 = 3900. In
// the wrapping case t0 lies 10 before zero, so t3 - t0 is 20 only if the subtraction wraps.
TEST(Pong, ClockEstimate) {
    struct Case {
        const char* name;
        std::uint64_t t0, t1, t2, t3;
        ClockEstimate expected;
    } cases[] = {
        {"example", 1000, 5000, 5100, 1300, {200, 3900}},
        {"held longer than the exchange", 1000, 5000, 6000, 1300, {0, 4350}},
        {"same clocks", 0, 50, 60, 110, {100, 0}},
        {"answering clock behind", 10'000, 2'000, 2'010, 10'030, {20, -8'010}},
        {"wrapping stamps", std::numeric_limits<std::uint64_t>::max() - 9, 5, 5, 10, {20, 5}},
    };
    for (const auto& c : cases) {
        const Pong pong{1, c.t0, c.t1, c.t2};
        // t3 is not in the message: the side that sent the ping supplies its own time of arrival.
        EXPECT_EQ(pong.clockEstimate(c.t3), c.expected) << c.name;
    }
    // The reply repeats the ping's id and stamp and adds the two stamps of the answering side,
    // which makes 4 + 3 * 8 = 28 bytes.
    const auto reply = Pong::replyingTo(Ping{42, 777}, 1, 2);
    EXPECT_EQ(reply, (Pong{42, 777, 1, 2}));
    EXPECT_EQ(Message(reply).encodedPayload().size(), 28u);
    EXPECT_EQ(Message(Ping{1, 2}).encodedPayload(), hex("00000001 0000000000000002"));
}

TEST(Disconnect, ReasonsAndDetail) {
    EXPECT_EQ(Message(Disconnect{Disconnect::Reason::tooManyDevices, ""}).encodedPayload(), hex("0A 0000"));
    expectRoundTrip(Disconnect{Disconnect::Reason::protocolViolation, std::string(512, 'd')});
    EXPECT_EQ(encodeError(Disconnect{Disconnect::Reason::internalError, std::string(513, 'd')}),
              ProtocolError::fieldTooLong("detail", 513, 512));
    EXPECT_EQ(Message::decode(MessageType::disconnect, hex("0A 0000")).as<Disconnect>()->reason,
              Disconnect::Reason::tooManyDevices);
    // 0x0A is a known reason and 0x0B is not; an unknown reason is an error and is not mapped to
    // some default.
    EXPECT_EQ(decodeError(MessageType::disconnect, hex("0B 0000")),
              ProtocolError::invalidEnumValue("reason", 11));
    // The count 0x0201 is 513, one over the limit, and is refused with no text behind it.
    EXPECT_EQ(decodeError(MessageType::disconnect, hex("00 0201")),
              ProtocolError::fieldTooLong("detail", 513, 512));
    EXPECT_EQ(decodeError(MessageType::disconnect, hex("00 0001 80")), ProtocolError::invalidUTF8("detail"));
    EXPECT_EQ(name(Disconnect::Reason::replacedByAnotherClient), "replacedByAnotherClient");
}

TEST(ClipboardText, TextRules) {
    // The largest text is 1,048,576 bytes, and its four-byte count brings the payload to
    // 1,048,580.
    EXPECT_EQ(Message(ClipboardText{std::string(1'048'576, 't')}).encodedPayload().size(), 1'048'580u);
    EXPECT_EQ(Message(PasteText{"hi"}).encodedPayload(), hex("00000002 6869"));
    // These bytes spell a surrogate half, which UTF-8 does not allow. Encoding refuses it too, so
    // bad text is stopped before it is sent.
    EXPECT_EQ(encodeError(ClipboardText{"\xED\xA0\x80"}), ProtocolError::invalidUTF8("text"));
    EXPECT_EQ(decodeError(MessageType::pasteText, hex("00100001")),
              ProtocolError::fieldTooLong("text", 1'048'577, 1'048'576));
    EXPECT_EQ(decodeError(MessageType::clipboardText, hex("00000003 6869")), ProtocolError::truncated());
    EXPECT_EQ(decodeError(MessageType::clipboardText, hex("00000001 C0")),
              ProtocolError::invalidUTF8("text"));
}

// Text may go out when it has 1 to 1,048,576 bytes and none of its types is private. One private
// type beside an ordinary one is enough to hold it back.
TEST(ClipboardPolicy, PrivateTypesAndSizes) {
    const std::vector<std::string> plain{"public.utf8-plain-text"};
    const std::vector<std::string> transient{"public.utf8-plain-text", "org.nspasteboard.TransientType"};
    // The match is case-sensitive, so these capitals do not count as private. The list of string
    // views also keeps maySend() working with containers other than a vector of strings.
    const std::list<std::string_view> upper{"ORG.NSPASTEBOARD.TRANSIENTTYPE"};
    EXPECT_FALSE(ClipboardPolicy::maySend(plain, 0));
    EXPECT_TRUE(ClipboardPolicy::maySend(plain, 1));
    EXPECT_TRUE(ClipboardPolicy::maySend(plain, 1'048'576));
    EXPECT_FALSE(ClipboardPolicy::maySend(plain, 1'048'577));
    EXPECT_FALSE(ClipboardPolicy::maySend(transient, 1'048'576));
    EXPECT_TRUE(ClipboardPolicy::maySend(upper, 10));
    EXPECT_FALSE(ClipboardPolicy::maySend(std::vector<std::string>{"org.nspasteboard.ConcealedType"}, 5));
    EXPECT_FALSE(ClipboardPolicy::maySend(std::vector<std::string>{"org.nspasteboard.AutoGeneratedType"}, 5));
    // Three is also the number of private names refused above; a type added to the policy fails
    // here until the test follows.
    EXPECT_EQ(ClipboardPolicy::privateTypes().size(), 3u);
}

}  // namespace
}  // namespace velmor::protocol
