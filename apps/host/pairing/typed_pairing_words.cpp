/*
 * Supplies the texts for typed-code pairing and reads the ids back out of a notification's user
 * info. The line for an ended window depends on the other ways to pair: while one is still valid
 * the text is shortened or left out, otherwise the full text with its advice to start again is
 * used. Both id lookups go through one strict reader that gives none for anything malformed.
 */
#include "apps/host/pairing/typed_pairing_words.hpp"

#include <algorithm>

namespace velmor::hostpairing {

std::string TypedPairingWords::question(std::string_view deviceName) {
    return "Pair " + (deviceName.empty() ? std::string("this device") : std::string(deviceName)) + "?";
}

std::optional<std::string> TypedPairingWords::ending(TypedPairingEnding ending) {
    switch (ending) {
        case TypedPairingEnding::paired:
        case TypedPairingEnding::cancelled:
            return std::nullopt;
        case TypedPairingEnding::refused:
            return "Not paired. Start again to get a new code.";
        case TypedPairingEnding::timedOut:
            return "No answer in time, so it was not paired. Start again to get a new code.";
        case TypedPairingEnding::tooManyWrongCodes:
            return "Too many wrong codes. Pairing has stopped. Start again to get a new code.";
        case TypedPairingEnding::expired:
            return "The code has expired. Start again to get a new code.";
        case TypedPairingEnding::deviceLeft:
            return "The device stopped pairing. Start again to get a new code.";
        case TypedPairingEnding::tokenUsedElsewhere:
            return "A newer code replaced this one.";
    }
    // Reached only by a value outside the enumeration; leaving out a default case lets compilers
    // warn when a new ending is not handled.
    return std::nullopt;
}

std::optional<std::string> TypedCodeEnding::line(
    std::optional<TypedPairingEnding> ending,
    const std::vector<std::optional<std::chrono::system_clock::time_point>>& validUntil,
    std::chrono::system_clock::time_point now) {
    if (!ending) return std::nullopt;
    // An expiry equal to now is already past: at 12:00:00, one of 12:00:00 does not count and one
    // of 12:00:01 does. An empty list means no other way.
    const bool otherWayStillWorks = std::any_of(validUntil.begin(), validUntil.end(),
                                                [now](const auto& until) { return until && *until > now; });
    if (!otherWayStillWorks) return TypedPairingWords::ending(*ending);
    switch (*ending) {
        case TypedPairingEnding::refused:
        case TypedPairingEnding::timedOut:
            // No advice to start again here, because another way to pair is still open.
            return "Not paired.";
        case TypedPairingEnding::tooManyWrongCodes:
        case TypedPairingEnding::deviceLeft:
            return "Typed code stopped. The QR code still works.";
        case TypedPairingEnding::expired:
            // The typed code running out needs no line while another way still works.
            return std::nullopt;
        case TypedPairingEnding::paired:
        case TypedPairingEnding::cancelled:
        case TypedPairingEnding::tokenUsedElsewhere:
            return TypedPairingWords::ending(*ending);
    }
    return std::nullopt;
}

namespace {
std::optional<WindowID> uuidAt(const NotificationUserInfo& userInfo, const char* key) {
    const auto found = userInfo.find(key);
    if (found == userInfo.end()) return std::nullopt;
    // Only the UUID form counts, not every spelling the parser would take.
    if (found->second.size() != 36) return std::nullopt;
    // The length check alone proves little, since any 36 characters pass it; the parser has the
    // last word on the form.
    return WindowID::parse(found->second);
}
}  // namespace

std::optional<WindowID> TypedQuestionAnswer::window(const NotificationUserInfo& userInfo) {
    return uuidAt(userInfo, "window");
}

std::optional<WindowID> TypedQuestionAnswer::question(const NotificationUserInfo& userInfo) {
    return uuidAt(userInfo, "question");
}

}  // namespace velmor::hostpairing
