#include "kit/protocol/message_type.hpp"

namespace velmor::protocol {

MessageDirection direction(MessageType t) noexcept {
    switch (t) {
        case MessageType::hello:
        case MessageType::versionReject:
        case MessageType::clipboardText:
        case MessageType::ping:
        case MessageType::pong:
        case MessageType::disconnect:
            return MessageDirection::both;
        case MessageType::pairResponse:
        case MessageType::authChallenge:
        case MessageType::authResult:
        case MessageType::displayConfigured:
        case MessageType::videoFlowOffer:
        case MessageType::soundStatus:
        case MessageType::displayList:
        case MessageType::devicesConnected:
        case MessageType::reachKey:
        case MessageType::reachInfo:
        case MessageType::moveToken:
        case MessageType::cursorPosition:
        case MessageType::cursorImage:
            return MessageDirection::hostToClient;
        default:
            return MessageDirection::clientToHost;
    }
}

std::string_view name(Channel c) noexcept {
    switch (c) {
        case Channel::control:
            return "control";
        case Channel::input:
            return "input";
    }
    return "unknown";
}

std::string_view name(MessageDirection d) noexcept {
    switch (d) {
        case MessageDirection::clientToHost:
            return "clientToHost";
        case MessageDirection::hostToClient:
            return "hostToClient";
        case MessageDirection::both:
            return "both";
    }
    return "unknown";
}

std::string_view name(MessageType t) noexcept {
    switch (t) {
        case MessageType::hello:
            return "hello";
        case MessageType::versionReject:
            return "versionReject";
        case MessageType::pairRequest:
            return "pairRequest";
        case MessageType::pairResponse:
            return "pairResponse";
        case MessageType::authChallenge:
            return "authChallenge";
        case MessageType::authResponse:
            return "authResponse";
        case MessageType::authResult:
            return "authResult";
        case MessageType::configureDisplay:
            return "configureDisplay";
        case MessageType::displayConfigured:
            return "displayConfigured";
        case MessageType::requestKeyframe:
            return "requestKeyframe";
        case MessageType::statsReport:
            return "statsReport";
        case MessageType::clipboardText:
            return "clipboardText";
        case MessageType::ping:
            return "ping";
        case MessageType::pong:
            return "pong";
        case MessageType::disconnect:
            return "disconnect";
        case MessageType::videoFlowOffer:
            return "videoFlowOffer";
        case MessageType::videoFlowReady:
            return "videoFlowReady";
        case MessageType::videoNack:
            return "videoNack";
        case MessageType::pasteText:
            return "pasteText";
        case MessageType::soundSettings:
            return "soundSettings";
        case MessageType::soundStatus:
            return "soundStatus";
        case MessageType::displayList:
            return "displayList";
        case MessageType::showDisplay:
            return "showDisplay";
        case MessageType::devicesConnected:
            return "devicesConnected";
        case MessageType::reachKey:
            return "reachKey";
        case MessageType::reachInfo:
            return "reachInfo";
        case MessageType::moveToken:
            return "moveToken";
        case MessageType::pointerMove:
            return "pointerMove";
        case MessageType::pointerButton:
            return "pointerButton";
        case MessageType::scroll:
            return "scroll";
        case MessageType::key:
            return "key";
        case MessageType::text:
            return "text";
        case MessageType::cursorPosition:
            return "cursorPosition";
        case MessageType::cursorImage:
            return "cursorImage";
    }
    return "unknown";
}

}  // namespace velmor::protocol
