/*
 * Keeps the pointer buttons and keys that are down in two sets behind one mutex, so that whoever
 * ends the input learns what still has to be released. Presses are recorded until closed_ is set,
 * while releases work at any time. drain() and close() both empty the sets through drainLocked().
 */
#include "kit/protocol/held_inputs.hpp"

namespace velmor::protocol {

bool HeldInputs::press(PointerButton::Button button) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    // A set holds a repeated press once, so a single release clears it.
    buttons_.insert(static_cast<std::uint8_t>(button));
    return true;
}

bool HeldInputs::release(PointerButton::Button button) {
    std::lock_guard lock(mutex_);
    return buttons_.erase(static_cast<std::uint8_t>(button)) > 0;
}

bool HeldInputs::isHeld(PointerButton::Button button) const {
    std::lock_guard lock(mutex_);
    return buttons_.contains(static_cast<std::uint8_t>(button));
}

bool HeldInputs::set(std::uint16_t key, bool isDown) {
    std::lock_guard lock(mutex_);
    // Handled before the closed_ test, so a key can still come up after closing.
    if (!isDown) {
        keys_.erase(key);
        return true;
    }
    if (closed_) return false;
    keys_.insert(key);
    return true;
}

bool HeldInputs::isClosed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

HeldInputs::Snapshot HeldInputs::drain() {
    std::lock_guard lock(mutex_);
    return drainLocked();
}

HeldInputs::Snapshot HeldInputs::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    std::lock_guard lock(mutex_);
    return drainLocked();
}

// The caller must hold mutex_; locking it again here would be undefined for a std::mutex.
HeldInputs::Snapshot HeldInputs::drainLocked() {
    Snapshot snapshot;
    // Both sets are ordered, so the snapshot comes out sorted by raw value.
    for (auto raw : buttons_) {
        if (auto button = pointerButtonFromRaw(raw)) snapshot.buttons.push_back(*button);
    }
    snapshot.keys.assign(keys_.begin(), keys_.end());
    buttons_.clear();
    keys_.clear();
    return snapshot;
}

}  // namespace velmor::protocol
