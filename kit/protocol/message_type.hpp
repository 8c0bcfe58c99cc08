#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "kit/protocol/protocol_limits.hpp"

namespace velmor::protocol {

// The two ordered streams of a session.
enum class Channel : std::uint8_t { control = 0, input = 1 };

// Which end may send a message type; the client is the device end.
enum class MessageDirection : std::uint8_t { clientToHost = 0, hostToClient = 1, both = 2 };

// The one-byte identifier at the head of every session frame.
enum class MessageType : std::uint8_t {
    hello = 0x01,
    versionReject = 0x02,
    pairRequest = 0x03,
    pairResponse = 0x04,
    authChallenge = 0x05,
    authResponse = 0x06,
    authResult = 0x07,
    configureDisplay = 0x10,
    displayConfigured = 0x11,
    requestKeyframe = 0x12,
    statsReport = 0x13,
    clipboardText = 0x14,
    ping = 0x15,
    pong = 0x16,
    disconnect = 0x17,
    videoFlowOffer = 0x18,
    videoFlowReady = 0x19,
    videoNack = 0x1A,
    pasteText = 0x1B,
    soundSettings = 0x1C,
    soundStatus = 0x1D,
    displayList = 0x1E,
    showDisplay = 0x1F,
    devicesConnected = 0x20,
    reachKey = 0x21,
    reachInfo = 0x22,
    moveToken = 0x23,
    pointerMove = 0x40,
    pointerButton = 0x41,
    scroll = 0x42,
    key = 0x43,
    text = 0x44,
    cursorPosition = 0x50,
    cursorImage = 0x51,
};

inline constexpr std::array<Channel, 2> allChannels{Channel::control, Channel::input};
inline constexpr std::array<MessageDirection, 3> allMessageDirections{
    MessageDirection::clientToHost, MessageDirection::hostToClient, MessageDirection::both};

constexpr std::uint8_t rawValue(Channel c) noexcept {
    return static_cast<std::uint8_t>(c);
}
constexpr std::uint8_t rawValue(MessageDirection d) noexcept {
    return static_cast<std::uint8_t>(d);
}
constexpr std::uint8_t rawValue(MessageType t) noexcept {
    return static_cast<std::uint8_t>(t);
}

constexpr std::optional<Channel> channelFromRaw(std::uint8_t raw) noexcept {
    if (raw > 1) return std::nullopt;
    return static_cast<Channel>(raw);
}

constexpr std::optional<MessageDirection> messageDirectionFromRaw(std::uint8_t raw) noexcept {
    if (raw > 2) return std::nullopt;
    return static_cast<MessageDirection>(raw);
}

// Everything the session layers know about a message type, in one table: its name, which end may send
// it, its stream, whether it needs an authenticated session and the largest payload it may carry (the
// field limits plus the fields framing them). A new type needs its row: without one it is unknown to the
// decoder and refused everywhere, never given a direction by default.
struct MessageTypeFacts {
    MessageType type;
    std::string_view name;
    MessageDirection direction;
    Channel channel;  // the device input and host cursor groups go on the input stream
    bool requiresAuthentication;
    std::uint32_t maxPayloadLength;
};

namespace message_type_detail {
using D = MessageDirection;
using C = Channel;
constexpr std::uint32_t small = ProtocolLimits::smallPayloadBytes;
constexpr std::uint32_t clipboard = ProtocolLimits::clipboardTextBytes + 4;
constexpr std::uint32_t text = ProtocolLimits::textInputBytes + 3;
constexpr std::uint32_t cursorImage = ProtocolLimits::cursorImageBytes + 16;
}  // namespace message_type_detail

inline constexpr std::array<MessageTypeFacts, 34> messageTypeTable = [] {
    using namespace message_type_detail;
    using T = MessageType;
    return std::array<MessageTypeFacts, 34>{{
        {T::hello, "hello", D::both, C::control, false, small},
        {T::versionReject, "versionReject", D::both, C::control, false, small},
        {T::pairRequest, "pairRequest", D::clientToHost, C::control, false, small},
        {T::pairResponse, "pairResponse", D::hostToClient, C::control, false, small},
        {T::authChallenge, "authChallenge", D::hostToClient, C::control, false, small},
        {T::authResponse, "authResponse", D::clientToHost, C::control, false, small},
        {T::authResult, "authResult", D::hostToClient, C::control, false, small},
        {T::configureDisplay, "configureDisplay", D::clientToHost, C::control, true, small},
        {T::displayConfigured, "displayConfigured", D::hostToClient, C::control, true, small},
        {T::requestKeyframe, "requestKeyframe", D::clientToHost, C::control, true, small},
        {T::statsReport, "statsReport", D::clientToHost, C::control, true, small},
        {T::clipboardText, "clipboardText", D::both, C::control, true, clipboard},
        {T::ping, "ping", D::both, C::control, false, small},
        {T::pong, "pong", D::both, C::control, false, small},
        {T::disconnect, "disconnect", D::both, C::control, false, small},
        {T::videoFlowOffer, "videoFlowOffer", D::hostToClient, C::control, true, small},
        {T::videoFlowReady, "videoFlowReady", D::clientToHost, C::control, true, small},
        {T::videoNack, "videoNack", D::clientToHost, C::control, true, small},
        {T::pasteText, "pasteText", D::clientToHost, C::control, true, clipboard},
        {T::soundSettings, "soundSettings", D::clientToHost, C::control, true, small},
        {T::soundStatus, "soundStatus", D::hostToClient, C::control, true, small},
        {T::displayList, "displayList", D::hostToClient, C::control, true, small},
        {T::showDisplay, "showDisplay", D::clientToHost, C::control, true, small},
        {T::devicesConnected, "devicesConnected", D::hostToClient, C::control, true, small},
        {T::reachKey, "reachKey", D::hostToClient, C::control, true, small},
        {T::reachInfo, "reachInfo", D::hostToClient, C::control, true, small},
        {T::moveToken, "moveToken", D::hostToClient, C::control, true, small},
        {T::pointerMove, "pointerMove", D::clientToHost, C::input, true, small},
        {T::pointerButton, "pointerButton", D::clientToHost, C::input, true, small},
        {T::scroll, "scroll", D::clientToHost, C::input, true, small},
        {T::key, "key", D::clientToHost, C::input, true, small},
        {T::text, "text", D::clientToHost, C::input, true, text},
        {T::cursorPosition, "cursorPosition", D::hostToClient, C::input, true, small},
        {T::cursorImage, "cursorImage", D::hostToClient, C::input, true, cursorImage},
    }};
}();

// The table's row of a type; nullptr for a value outside the enumeration.
constexpr const MessageTypeFacts* findMessageTypeFacts(MessageType t) noexcept {
    for (const auto& facts : messageTypeTable) {
        if (facts.type == t) return &facts;
    }
    return nullptr;
}

// Each type once, in the order of the table.
inline constexpr std::array<MessageType, messageTypeTable.size()> allMessageTypes = [] {
    std::array<MessageType, messageTypeTable.size()> types{};
    for (std::size_t i = 0; i < types.size(); ++i) types[i] = messageTypeTable[i].type;
    return types;
}();

static_assert([] {
    for (std::size_t i = 0; i < messageTypeTable.size(); ++i) {
        for (std::size_t j = i + 1; j < messageTypeTable.size(); ++j) {
            if (messageTypeTable[i].type == messageTypeTable[j].type) return false;
        }
    }
    return true;
}(), "a message type appears twice in the table");

constexpr std::optional<MessageType> messageTypeFromRaw(std::uint8_t raw) noexcept {
    if (const auto* facts = findMessageTypeFacts(static_cast<MessageType>(raw))) return facts->type;
    return std::nullopt;
}

// The facts of a valid type. A value outside the enumeration (which no decoder produces) is refused by
// every check that asks: it travels on no session, in no direction, with no payload.
constexpr MessageTypeFacts messageTypeFacts(MessageType t) noexcept {
    if (const auto* facts = findMessageTypeFacts(t)) return *facts;
    return {t, "unknown", MessageDirection::hostToClient, Channel::control, true, 0};
}

constexpr Channel channel(MessageType t) noexcept { return messageTypeFacts(t).channel; }
constexpr bool requiresAuthentication(MessageType t) noexcept { return messageTypeFacts(t).requiresAuthentication; }
constexpr std::uint32_t maxPayloadLength(MessageType t) noexcept { return messageTypeFacts(t).maxPayloadLength; }
constexpr MessageDirection direction(MessageType t) noexcept { return messageTypeFacts(t).direction; }
constexpr std::string_view name(MessageType t) noexcept { return messageTypeFacts(t).name; }

std::string_view name(Channel c) noexcept;
std::string_view name(MessageDirection d) noexcept;

}  // namespace velmor::protocol
