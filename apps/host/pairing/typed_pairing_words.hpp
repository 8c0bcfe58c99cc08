#pragma once
// The texts of typed-code pairing: the owner question, the endings of a window, the line the pairing screen
// shows under the typed code once its window has ended, and reading which window a notification answer
// is for.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/host/pairing/window_id.hpp"
#include "kit/transport/pairing/typed_pairing_window.hpp"

namespace velmor::hostpairing {

using TypedPairingEnding = transport::TypedPairingWindow::Ending;

struct TypedPairingWords {
    // "Pair <name>?", or "Pair this device?" for an empty name.
    static std::string question(std::string_view deviceName);
    // What the owner is told of a window's ending; none for the quiet ones (paired, cancelled).
    static std::optional<std::string> ending(TypedPairingEnding ending);
};

struct TypedCodeEnding {
    // The line under the typed-code area: `validUntil` holds the expiry of the other ways to pair still on
    // screen (the QR offer, the command-line link; none counts as long past).
    static std::optional<std::string> line(std::optional<TypedPairingEnding> ending,
                                           const std::vector<std::optional<std::chrono::system_clock::time_point>>& validUntil,
                                           std::chrono::system_clock::time_point now);
};

// What a posted notification carries besides its texts, as text keys and values.
using NotificationUserInfo = std::map<std::string, std::string>;

struct TypedQuestionAnswer {
    // The "window" value read as a UUID; none when missing or malformed.
    static std::optional<WindowID> window(const NotificationUserInfo& userInfo);
    // The "question" value read as a UUID; none when missing or malformed.
    static std::optional<WindowID> question(const NotificationUserInfo& userInfo);
};

}  // namespace velmor::hostpairing
