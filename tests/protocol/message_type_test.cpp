/*
 * Pins the fixed numbers and properties of the message protocol by comparing the library's lookups
 * with values written out here by hand. One table holds the expected byte, direction, channel,
 * authentication rule and size limit of every message type, and the first two tests read it: one
 * checks what each row promises, the other that the bytes outside it decode to nothing. The
 * remaining tests do the same for the smaller enumerations, partly through a shared template. A
 * change to a raw value, or a new case, therefore has to be made here as well.
 */
#include "kit/protocol/message_type.hpp"

#include <gtest/gtest.h>

#include <set>

#include "kit/protocol/control_messages.hpp"
#include "kit/protocol/display_messages.hpp"
#include "kit/protocol/input_messages.hpp"

namespace velmor::protocol {
namespace {

// Expected answers for one message type. They are literals rather than values taken from the
// library, so a wrong library value can't agree with itself.
struct TypeRow {
    std::uint8_t raw;
    MessageType type;
    MessageDirection direction;
    Channel channel;
    bool needsAuthentication;
    // Compared with maxPayloadLength. The largest entries, 1,048,580, would not fit in 16 bits.
    std::uint32_t limit;
};

constexpr auto c2h = MessageDirection::clientToHost;
constexpr auto h2c = MessageDirection::hostToClient;
constexpr auto both = MessageDirection::both;
constexpr auto ctl = Channel::control;
constexpr auto inp = Channel::input;

// Rows must stand in the same order as allMessageTypes, because the test below pairs the two by
// index. Types that may be used before authentication are 0x01 to 0x07 and 0x15 to 0x17; every
// input-channel row requires it. Four rows have a limit other than 1024: clipboardText, pasteText,
// text and cursorImage.
const TypeRow table[] = {
    {0x01, MessageType::hello, both, ctl, false, 1024},
    {0x02, MessageType::versionReject, both, ctl, false, 1024},
    {0x03, MessageType::pairRequest, c2h, ctl, false, 1024},
    {0x04, MessageType::pairResponse, h2c, ctl, false, 1024},
    {0x05, MessageType::authChallenge, h2c, ctl, false, 1024},
    {0x06, MessageType::authResponse, c2h, ctl, false, 1024},
    {0x07, MessageType::authResult, h2c, ctl, false, 1024},
    {0x10, MessageType::configureDisplay, c2h, ctl, true, 1024},
    {0x11, MessageType::displayConfigured, h2c, ctl, true, 1024},
    {0x12, MessageType::requestKeyframe, c2h, ctl, true, 1024},
    {0x13, MessageType::statsReport, c2h, ctl, true, 1024},
    {0x14, MessageType::clipboardText, both, ctl, true, 1'048'580},
    {0x15, MessageType::ping, both, ctl, false, 1024},
    {0x16, MessageType::pong, both, ctl, false, 1024},
    {0x17, MessageType::disconnect, both, ctl, false, 1024},
    {0x18, MessageType::videoFlowOffer, h2c, ctl, true, 1024},
    {0x19, MessageType::videoFlowReady, c2h, ctl, true, 1024},
    {0x1A, MessageType::videoNack, c2h, ctl, true, 1024},
    {0x1B, MessageType::pasteText, c2h, ctl, true, 1'048'580},
    {0x1C, MessageType::soundSettings, c2h, ctl, true, 1024},
    {0x1D, MessageType::soundStatus, h2c, ctl, true, 1024},
    {0x1E, MessageType::displayList, h2c, ctl, true, 1024},
    {0x1F, MessageType::showDisplay, c2h, ctl, true, 1024},
    {0x20, MessageType::devicesConnected, h2c, ctl, true, 1024},
    {0x21, MessageType::reachKey, h2c, ctl, true, 1024},
    {0x22, MessageType::reachInfo, h2c, ctl, true, 1024},
    {0x23, MessageType::moveToken, h2c, ctl, true, 1024},
    {0x40, MessageType::pointerMove, c2h, inp, true, 1024},
    {0x41, MessageType::pointerButton, c2h, inp, true, 1024},
    {0x42, MessageType::scroll, c2h, inp, true, 1024},
    {0x43, MessageType::key, c2h, inp, true, 1024},
    {0x44, MessageType::text, c2h, inp, true, 4099},
    {0x50, MessageType::cursorPosition, h2c, inp, true, 1024},
    {0x51, MessageType::cursorImage, h2c, inp, true, 262'160},
};

TEST(MessageType, EveryRowOfTheTable) {
    // Fatal on purpose: with unequal sizes the loop would index past the end of allMessageTypes or
    // leave some of its entries unchecked.
    ASSERT_EQ(std::size(table), allMessageTypes.size());
    for (std::size_t i = 0; i < std::size(table); ++i) {
        const auto& row = table[i];
        // Adds the type's name to each failure in this iteration, since the expectations
        // themselves print no row.
        SCOPED_TRACE(name(row.type));
        EXPECT_EQ(allMessageTypes[i], row.type);  // the list of cases is in table order
        EXPECT_EQ(messageTypeFromRaw(row.raw), row.type);
        EXPECT_EQ(rawValue(row.type), row.raw);
        EXPECT_EQ(direction(row.type), row.direction);
        EXPECT_EQ(channel(row.type), row.channel);
        EXPECT_EQ(requiresAuthentication(row.type), row.needsAuthentication);
        EXPECT_EQ(maxPayloadLength(row.type), row.limit);
    }
}

TEST(MessageType, EveryOtherByteNamesNoType) {
    std::set<std::uint8_t> known;
    for (const auto& row : table) known.insert(row.raw);
    // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would
    // never end.
    for (int raw = 0; raw <= 0xFF; ++raw) {
        if (!known.contains(static_cast<std::uint8_t>(raw))) {
            EXPECT_EQ(messageTypeFromRaw(static_cast<std::uint8_t>(raw)), std::nullopt) << raw;
        }
    }
    // Literal bytes at the edges of the gaps, independent of the table: 0x08 and 0x0F lie between
    // authResult (0x07) and configureDisplay (0x10), and 0x24 follows moveToken (0x23). A new type
    // that takes one of these bytes fails here even after its row is added.
    for (std::uint8_t raw : {0x00, 0x08, 0x0F, 0x24, 0x3F, 0x45, 0x4F, 0x52, 0xFF}) {
        EXPECT_EQ(messageTypeFromRaw(raw), std::nullopt);
    }
}

TEST(MessageType, ChannelAndDirectionRawValues) {
    EXPECT_EQ(channelFromRaw(0), Channel::control);
    EXPECT_EQ(channelFromRaw(1), Channel::input);
    // The first value past the last channel; 3 plays the same part for directions below.
    EXPECT_EQ(channelFromRaw(2), std::nullopt);
    EXPECT_EQ(messageDirectionFromRaw(2), MessageDirection::both);
    EXPECT_EQ(messageDirectionFromRaw(3), std::nullopt);
    EXPECT_EQ(name(MessageType::cursorImage), "cursorImage");
    EXPECT_EQ(name(Channel::input), "input");
}

}  // namespace
}  // namespace velmor::protocol

namespace velmor::protocol {
namespace {

// Each one-byte enumeration reads back every listed case from its raw value, in raw-value order, and
// nothing from the byte after the last.
template <class E, std::size_t N, class FromRaw>
void expectCasesInRawOrder(const std::array<E, N>& cases, FromRaw fromRaw, std::uint8_t first) {
    for (std::size_t i = 0; i < N; ++i) {
        EXPECT_EQ(static_cast<std::uint8_t>(cases[i]), first + i);
        EXPECT_EQ(fromRaw(static_cast<std::uint8_t>(first + i)), cases[i]);
        EXPECT_FALSE(name(cases[i]).empty());
    }
    // With first 0 and three cases, the loop accepts 0, 1 and 2 and this line demands that 3 is
    // refused. The sum is cut to one byte, so the cases must end below 255 for the check to mean
    // anything.
    EXPECT_EQ(fromRaw(static_cast<std::uint8_t>(first + N)), std::nullopt);
}

TEST(Enumerations, CasesAndRawValues) {
    // Each list must be contiguous from 0. Inserting a case in the middle without renumbering, or
    // leaving a gap, breaks the first + i comparison.
    expectCasesInRawOrder(allDisconnectReasons, disconnectReasonFromRaw, 0);
    expectCasesInRawOrder(allPointerButtons, pointerButtonFromRaw, 0);
    expectCasesInRawOrder(allScrollPhases, scrollPhaseFromRaw, 0);
    expectCasesInRawOrder(allScrollMomentumPhases, scrollMomentumPhaseFromRaw, 0);
    expectCasesInRawOrder(allDisplayModes, displayModeFromRaw, 0);
    expectCasesInRawOrder(allDisplayTextSizes, displayTextSizeFromRaw, 0);
    EXPECT_EQ(name(Scroll::Phase::cancelled), "cancelled");
    EXPECT_EQ(name(DisplayTextSize::moreSpace), "moreSpace");
}

}  // namespace
}  // namespace velmor::protocol
