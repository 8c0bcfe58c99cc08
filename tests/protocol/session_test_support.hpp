/*
 * Builds byte strings and sample messages for the protocol tests and runs messages through
 * encoding and decoding. decodeError and encodeError wrap one call each in errorOf, so that a
 * table can compare the resulting ProtocolError. expectRoundTrip is the counterpart for valid
 * messages and takes the frame apart by hand before decoding it. The functions are inline so that
 * several test sources can include them.
 */
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/protocol/message.hpp"
#include "kit/protocol/protocol_error.hpp"
#include "tests/protocol/protocol_test_support.hpp"

namespace velmor::protocol::testing {

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes repeated(std::size_t count, std::uint8_t value) {
    return Bytes(count, value);
}

// The payload comes without a frame header, since the type is passed separately.
inline ProtocolError decodeError(MessageType type, const Bytes& payload) {
    return errorOf([&] { (void)Message::decode(type, payload); });
}

// Callers may pass a plain value such as ReachInfo. It becomes a Message before errorOf runs, so
// the checks under test must sit in the encoding and not in that conversion.
inline ProtocolError encodeError(const Message& message) {
    return errorOf([&] { (void)message.encodedFrame(); });
}

// A message survives its own frame: header, length and payload decode back to an equal value.
inline void expectRoundTrip(const Message& message) {
    const auto frame = message.encodedFrame();
    // The reads of frame[1] to frame[4] and the subspan below need a full header. A failed ASSERT
    // leaves this helper only; the calling test goes on.
    ASSERT_GE(frame.size(), Message::frameHeaderLength);
    EXPECT_EQ(frame[0], rawValue(message.type()));
    const auto payload = std::span<const std::uint8_t>(frame).subspan(Message::frameHeaderLength);
    // The length is big-endian and counts the payload without the header: 26 bytes read 00 00 00
    // 1A. The bytes are widened first, because shifting a promoted int by 24 could reach its sign
    // bit.
    const std::uint32_t length = std::uint32_t{frame[1]} << 24 | std::uint32_t{frame[2]} << 16 |
                                 std::uint32_t{frame[3]} << 8 | frame[4];
    EXPECT_EQ(length, payload.size());
    EXPECT_EQ(Bytes(payload.begin(), payload.end()), message.encodedPayload());
    EXPECT_EQ(Message::decode(message.type(), payload), message) << name(message.type());
}

}  // namespace velmor::protocol::testing

namespace velmor::protocol::testing {

// One valid message of every type, in the order of the type table.
inline std::vector<Message> sampleMessages() {
    const Bytes id16 = repeated(16, 0x11);
    ListedDisplay main{1, true, false, 0, 0, 1512, 982, repeated(16, 0xA1), "Built-in Display"};
    // Covers a negative coordinate and an empty name. Starting at -1920 with a width of 1920, this
    // display ends at 0, where main begins.
    ListedDisplay side{2, false, true, -1920, 0, 1920, 1080, repeated(16, 0xA2), ""};
    // A new message type needs an entry at its place in the type table. Values that belong
    // together agree: 1366 x 1024 at scale 2 gives 2732 x 2048, and Pong repeats the first two
    // numbers of Ping. Keys and tokens need their exact widths, because fromBytes and make return
    // an empty optional otherwise and it is dereferenced unchecked.
    return {
        Hello{1, PeerRole::host, "1.0", Capabilities{VideoCodecSet(0x03), 60}},
        VersionReject{VersionReject::Reason::clientTooOld, 1},
        PairRequest{id16, repeated(65, 0x04), "Anna's tablet", repeated(64, 0x55)},
        PairResponse{PairResponse::Status::accepted, id16},
        AuthChallenge{repeated(32, 0x7E)},
        AuthResponse{id16, repeated(64, 0x33)},
        AuthResult{AuthResult::Status::revoked},
        ConfigureDisplay{1366, 1024, 2, 120,
                         DisplayOptions{DisplayMode::macDisplay, DisplayTextSize::larger}},
        DisplayConfigured{2732, 2048, 2, 120,
                          DisplayStatus{DisplayMode::fitDevice, DisplayTextSize::standard, 5120, 2880, true}},
        Message::requestKeyframe(),
        StatsReport{125, 18'000, 59, 24'000, -350},
        ClipboardText{"copied \xE2\x9C\x93"},
        Ping{7, 123'456'789},
        Pong{7, 123'456'789, 5'000, 5'100},
        Disconnect{Disconnect::Reason::hostShuttingDown, "bye"},
        VideoFlowOffer{9, 50'000, *VideoFlowKey::fromBytes(repeated(32, 0x42))},
        VideoFlowReady{9},
        VideoNack{9, 1000, {{0, 3}, {3, 2}, {10, 1}}},
        PasteText{"paste me"},
        SoundSettings{true, false, AudioCodecSet::opus},
        SoundStatus{false, true},
        DisplayList{{main, side}, 2, false, true},
        ShowDisplay{1},
        DevicesConnected{2, DevicesConnected::Change::joined},
        *ReachKey::fromBytes(repeated(32, 0x99)),
        ReachInfo{true, 47860, {ReachInfo::IPv6Address{0x20, 0x01, 0x0d, 0xb8}}, {"a1", "eu2"}, {}},
        *MoveToken::make(repeated(16, 0x01), repeated(16, 0x02)),
        PointerMove{100.5F, -3.25F},
        PointerButton{PointerButton::Button::right, true, 2, 10.0F, 20.0F},
        Scroll{0.5F, -120.0F, Scroll::Phase::changed, Scroll::MomentumPhase::none},
        KeyEvent{0x00, true, ModifierFlags::shift | ModifierFlags::command, std::string("A")},
        TextInput{"hunter2", true},
        CursorPosition{512.0F, 384.0F, true},
        CursorImage{32, 32, 4.0F, 4.0F, hex("89 50 4E 47 0D 0A 1A 0A")},
    };
}

}  // namespace velmor::protocol::testing
