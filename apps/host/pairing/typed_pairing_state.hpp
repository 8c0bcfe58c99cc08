#pragma once
// The typed-code side of a pairing offer as the host model publishes it: the window behind the code, the
// code as shown, the owner question while a device waits, how the last window ended, and the re-ask
// bookkeeping. Views read `code`, `question` and `ending`; the rest is the model's own.

#include <memory>
#include <optional>
#include <string>

#include "apps/host/pairing/typed_question_reask.hpp"
#include "apps/host/pairing/window_id.hpp"
#include "kit/transport/pairing/typed_pairing_outcome.hpp"

namespace velmor::transport {
class TypedPairingWindow;
}

namespace velmor::hostpairing {

// A device that typed the right code and waits for the owner. Each question has its own identifier, so an
// answer to one device's question never lands on the next device the same window asks about.
struct TypedPairingQuestion {
    std::string deviceName;  // as the device gave it, cleaned for showing
    transport::TypedPairingRoute route = transport::TypedPairingRoute::localNetwork;
    WindowID id = WindowID::random();
    friend bool operator==(const TypedPairingQuestion&, const TypedPairingQuestion&) = default;
};

// Set to stop the task that follows a window's status stream.
struct TypedPairingWatcher {
    bool cancelled = false;
};

struct TypedPairingState {
    bool isWired = true;  // typed codes are offered at all
    int opening = 0;      // counts openings; a window made for an overtaken opening is cancelled
    std::shared_ptr<transport::TypedPairingWindow> window;
    std::optional<WindowID> windowID;
    std::optional<std::string> code;  // as shown: four groups of four symbols
    std::optional<TypedPairingQuestion> question;
    TypedQuestionReask reask;
    std::optional<transport::TypedPairingEnding> ending;
    std::shared_ptr<TypedPairingWatcher> watcher;

    // Back to no window, keeping isWired and opening.
    void reset() {
        TypedPairingState fresh;
        fresh.isWired = isWired;
        fresh.opening = opening;
        *this = std::move(fresh);
    }

    friend bool operator==(const TypedPairingState&, const TypedPairingState&) = default;
};

}  // namespace velmor::hostpairing
