#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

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
inline constexpr std::array<MessageType, 34> allMessageTypes{
    MessageType::hello,
    MessageType::versionReject,
    MessageType::pairRequest,
    MessageType::pairResponse,
    MessageType::authChallenge,
    MessageType::authResponse,
    MessageType::authResult,
    MessageType::configureDisplay,
    MessageType::displayConfigured,
    MessageType::requestKeyframe,
    MessageType::statsReport,
    MessageType::clipboardText,
    MessageType::ping,
    MessageType::pong,
    MessageType::disconnect,
    MessageType::videoFlowOffer,
    MessageType::videoFlowReady,
    MessageType::videoNack,
    MessageType::pasteText,
    MessageType::soundSettings,
    MessageType::soundStatus,
    MessageType::displayList,
    MessageType::showDisplay,
    MessageType::devicesConnected,
    MessageType::reachKey,
    MessageType::reachInfo,
    MessageType::moveToken,
    MessageType::pointerMove,
    MessageType::pointerButton,
    MessageType::scroll,
    MessageType::key,
    MessageType::text,
    MessageType::cursorPosition,
    MessageType::cursorImage,
};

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

constexpr std::optional<MessageType> messageTypeFromRaw(std::uint8_t raw) noexcept {
    if ((raw >= 0x01 && raw <= 0x07) || (raw >= 0x10 && raw <= 0x23) || (raw >= 0x40 && raw <= 0x44) ||
        (raw >= 0x50 && raw <= 0x51)) {
        return static_cast<MessageType>(raw);
    }
    return std::nullopt;
}

// The stream a type travels on: the device input and host cursor groups go on the input stream.
constexpr Channel channel(MessageType t) noexcept {
    return rawValue(t) >= 0x40 ? Channel::input : Channel::control;
}

// Whether a type may only travel once the session is authenticated.
constexpr bool requiresAuthentication(MessageType t) noexcept {
    switch (t) {
        case MessageType::hello:
        case MessageType::versionReject:
        case MessageType::pairRequest:
        case MessageType::pairResponse:
        case MessageType::authChallenge:
        case MessageType::authResponse:
        case MessageType::authResult:
        case MessageType::ping:
        case MessageType::pong:
        case MessageType::disconnect:
            return false;
        default:
            return true;
    }
}

// The largest payload a frame of this type may carry, in bytes.
constexpr std::uint32_t maxPayloadLength(MessageType t) noexcept {
    switch (t) {
        case MessageType::clipboardText:
        case MessageType::pasteText:
            return 1'048'580;
        case MessageType::text:
            return 4099;
        case MessageType::cursorImage:
            return 262'160;
        default:
            return 1024;
    }
}

MessageDirection direction(MessageType t) noexcept;

std::string_view name(Channel c) noexcept;
std::string_view name(MessageDirection d) noexcept;
std::string_view name(MessageType t) noexcept;

}  // namespace velmor::protocol
