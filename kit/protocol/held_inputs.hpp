#pragma once
#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

#include "kit/protocol/input_messages.hpp"

namespace velmor::protocol {

// What one device's input holds down right now (pointer buttons and keys), so that everything pressed is
// released again when the device, the session or the application goes away. Closing refuses every later
// press and hands back what is still held. Shared between the tasks that post input; every operation is
// atomic.
class HeldInputs {
public:
    struct Snapshot {
        std::vector<PointerButton::Button> buttons;  // left, right, other order
        std::vector<std::uint16_t> keys;             // ascending
        bool isEmpty() const noexcept { return buttons.empty() && keys.empty(); }
        bool operator==(const Snapshot&) const = default;
    };

    HeldInputs() = default;
    HeldInputs(const HeldInputs&) = delete;
    HeldInputs& operator=(const HeldInputs&) = delete;

    // False, recording nothing, once closed.
    bool press(PointerButton::Button button);
    // True when the button was held; works when closed too.
    bool release(PointerButton::Button button);
    bool isHeld(PointerButton::Button button) const;
    // Key up always answers true; key down answers false, recording nothing, once closed.
    bool set(std::uint16_t key, bool isDown);
    bool isClosed() const;
    // Hands back what is held and forgets it; stays open.
    Snapshot drain();
    // Closes for good, then drains.
    Snapshot close();

private:
    Snapshot drainLocked();

    mutable std::mutex mutex_;
    std::set<std::uint8_t> buttons_;
    std::set<std::uint16_t> keys_;
    bool closed_ = false;
};

}  // namespace velmor::protocol
