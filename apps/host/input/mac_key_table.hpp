#pragma once
// Device key codes (the Mac virtual key codes the devices send) to X key codes (evdev codes + 8). The
// device's Command keys post Control and its Control keys post Super, so the shortcuts a device user knows
// (Command-C, Command-V) do what they do here; with `commandKeyIsControl` off, Command posts Super and
// Control posts Control. Option posts Alt, right Option AltGr.
#include <cstdint>
#include <optional>

namespace velmor::hostinput {

class MacKeyTable {
  public:
    explicit MacKeyTable(bool commandKeyIsControl = true) : commandKeyIsControl_(commandKeyIsControl) {}

    std::optional<std::uint8_t> xKeycode(std::uint16_t macCode) const;
    bool commandKeyIsControl() const { return commandKeyIsControl_; }
    // Keys of the numeric keypad (their characters count only when no main key types them).
    static bool isKeypad(std::uint16_t macCode);

  private:
    bool commandKeyIsControl_;
};

}  // namespace velmor::hostinput
