#pragma once
// A random identifier (a version 4 UUID) given to each typed pairing window and each owner question, so
// that an answer coming back from a notification can be matched to what it was asked about.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::hostpairing {

class WindowID {
  public:
    static WindowID random();
    // A UUID in its usual text form (either case) or as 32 hexadecimal digits; none otherwise.
    static std::optional<WindowID> parse(std::string_view text);
    // Lower-case UUID text: "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
    std::string text() const;

    friend bool operator==(const WindowID&, const WindowID&) = default;
    friend auto operator<=>(const WindowID&, const WindowID&) = default;

  private:
    std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace velmor::hostpairing
