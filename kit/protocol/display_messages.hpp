#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/protocol/byte_codec.hpp"
#include "kit/protocol/hello.hpp"

namespace velmor::protocol {

enum class DisplayMode : std::uint8_t { fitDevice = 0, macDisplay = 1 };
std::optional<DisplayMode> displayModeFromRaw(std::uint8_t raw) noexcept;
std::string_view name(DisplayMode mode) noexcept;

enum class DisplayTextSize : std::uint8_t { moreSpace = 0, standard = 1, larger = 2, largest = 3 };
std::optional<DisplayTextSize> displayTextSizeFromRaw(std::uint8_t raw) noexcept;
std::string_view name(DisplayTextSize size) noexcept;
inline constexpr std::array<DisplayMode, 2> allDisplayModes{DisplayMode::fitDevice, DisplayMode::macDisplay};
inline constexpr std::array<DisplayTextSize, 4> allDisplayTextSizes{
    DisplayTextSize::moreSpace, DisplayTextSize::standard, DisplayTextSize::larger, DisplayTextSize::largest};

// How a device wants its display made.
struct DisplayOptions {
    DisplayMode mode = DisplayMode::fitDevice;
    DisplayTextSize textSize = DisplayTextSize::standard;

    static constexpr DisplayOptions standard() noexcept { return {}; }
    bool operator==(const DisplayOptions&) const = default;
};

// What the host actually made of a device's display.
struct DisplayStatus {
    DisplayMode mode = DisplayMode::fitDevice;
    DisplayTextSize textSize = DisplayTextSize::standard;
    std::uint16_t nativeWidthPixels = 0;
    std::uint16_t nativeHeightPixels = 0;
    std::optional<bool> isClipboardShared;

    // Writes without checking; the receiver refuses a zero size.
    void encode(ByteWriter& into) const;
    // Nothing when the reader has no byte left.
    static std::optional<DisplayStatus> decodeIfPresent(ByteReader& from);
    // The status to send a peer with these flags, or nothing when it does not understand one.
    std::optional<DisplayStatus> forPeer(VideoCodecSet with, bool clipboardShared) const;
    bool operator==(const DisplayStatus&) const = default;
};

// One Mac display a device may choose.
struct ListedDisplay {
    static constexpr std::size_t keyBytes = 16;
    static constexpr std::size_t nameBytes = 64;

    std::uint32_t id = 0;
    bool isMain = false;
    bool isDeviceDesktop = false;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint16_t widthPoints = 0;
    std::uint16_t heightPoints = 0;
    std::vector<std::uint8_t> key;  // exactly 16 opaque bytes
    std::string name;               // up to 64 bytes of UTF-8

    static ListedDisplay decode(ByteReader& from);
    bool operator==(const ListedDisplay&) const = default;
};

// The Mac displays a device may choose from and the one it sees.
struct DisplayList {
    static constexpr std::size_t maxDisplays = 8;

    std::vector<ListedDisplay> displays;
    std::uint32_t shownID = 0;
    bool shownWentAway = false;
    bool switchedByAnotherDevice = false;

    const ListedDisplay* shown() const noexcept;
    void validate() const;

    void encode(ByteWriter& into) const;
    static DisplayList decode(ByteReader& from);
    bool operator==(const DisplayList&) const = default;
};

struct ShowDisplay {
    std::uint32_t id = 0;

    void encode(ByteWriter& into) const { into.integer(id); }
    static ShowDisplay decode(ByteReader& from) { return ShowDisplay{from.integer<std::uint32_t>()}; }
    bool operator==(const ShowDisplay&) const = default;
};

// How many devices share the host now, and whether one just joined or left.
struct DevicesConnected {
    static constexpr std::uint8_t maxDevices = 3;
    enum class Change : std::uint8_t { none = 0, joined = 1, left = 2 };

    std::uint8_t count = 1;
    std::uint8_t changeByte = 0;  // kept as received

    DevicesConnected() = default;
    DevicesConnected(std::uint8_t count, Change change)
        : count(count), changeByte(static_cast<std::uint8_t>(change)) {}

    // An unknown stored byte reads as `none`.
    Change change() const noexcept;
    void setChange(Change c) noexcept { changeByte = static_cast<std::uint8_t>(c); }
    // The devices besides the receiving one.
    std::uint8_t others() const noexcept { return count == 0 ? 0 : static_cast<std::uint8_t>(count - 1); }

    void encode(ByteWriter& into) const;
    static DevicesConnected decode(ByteReader& from);
    bool operator==(const DevicesConnected&) const = default;
};
std::optional<DevicesConnected::Change> devicesConnectedChangeFromRaw(std::uint8_t raw) noexcept;
std::string_view name(DevicesConnected::Change change) noexcept;

}  // namespace velmor::protocol
