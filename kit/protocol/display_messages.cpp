/*
 * Encodes, decodes and checks what the two ends tell each other about displays and connected
 * devices. Raw enumeration bytes pass through the `FromRaw` functions, which return nothing for
 * unknown values, and the reader turns that into an error. A display status may be absent or lack
 * its last flag, which decoding detects from the bytes left. A display list is decoded entry by
 * entry and then validated as a whole, and the same validation precedes encoding.
 */
#include "kit/protocol/display_messages.hpp"

namespace velmor::protocol {

std::optional<DisplayMode> displayModeFromRaw(std::uint8_t raw) noexcept {
    // The cast below would accept any byte, so this bound must follow the highest enumerator.
    if (raw > 1) return std::nullopt;
    return static_cast<DisplayMode>(raw);
}

std::string_view name(DisplayMode mode) noexcept {
    // Any value other than `fitDevice` reads as "macDisplay"; there is no "unknown" here.
    return mode == DisplayMode::fitDevice ? "fitDevice" : "macDisplay";
}

std::optional<DisplayTextSize> displayTextSizeFromRaw(std::uint8_t raw) noexcept {
    if (raw > 3) return std::nullopt;
    return static_cast<DisplayTextSize>(raw);
}

std::string_view name(DisplayTextSize size) noexcept {
    switch (size) {
        case DisplayTextSize::moreSpace:
            return "moreSpace";
        case DisplayTextSize::standard:
            return "standard";
        case DisplayTextSize::larger:
            return "larger";
        case DisplayTextSize::largest:
            return "largest";
    }
    return "unknown";
}

void DisplayStatus::encode(ByteWriter& into) const {
    into.integer(static_cast<std::uint8_t>(mode));
    into.integer(static_cast<std::uint8_t>(textSize));
    into.integer(nativeWidthPixels);
    into.integer(nativeHeightPixels);
    // The status takes 6 bytes, or 7 with this flag. An unset flag is left out rather than sent as
    // 0, so the other end can tell "not stated" from "not shared".
    if (isClipboardShared) into.boolean(*isClipboardShared);
}

std::optional<DisplayStatus> DisplayStatus::decodeIfPresent(ByteReader& from) {
    // No bytes left means no status was sent, which is not an error. Once a single byte is there,
    // the first four fields are all required.
    if (from.atEnd()) return std::nullopt;
    DisplayStatus s;
    s.mode = from.enumeration("mode", displayModeFromRaw);
    s.textSize = from.enumeration("textSize", displayTextSizeFromRaw);
    s.nativeWidthPixels = from.integer<std::uint16_t>();
    s.nativeHeightPixels = from.integer<std::uint16_t>();
    if (s.nativeWidthPixels == 0) detail::throwInvalidValue("nativeWidthPixels");
    if (s.nativeHeightPixels == 0) detail::throwInvalidValue("nativeHeightPixels");
    if (!from.atEnd()) s.isClipboardShared = from.boolean("isClipboardShared");
    return s;
}

// Fits the status to what the peer announced: nothing without `displayOptions`, the 6-byte form
// without `clipboardState`, otherwise the 7-byte form. The flag comes from the argument, and
// whatever this object held is replaced or cleared in the copy.
std::optional<DisplayStatus> DisplayStatus::forPeer(VideoCodecSet with, bool clipboardShared) const {
    if (!with.contains(VideoCodecSet::displayOptions)) return std::nullopt;
    DisplayStatus s = *this;
    if (with.contains(VideoCodecSet::clipboardState)) {
        s.isClipboardShared = clipboardShared;
    } else {
        s.isClipboardShared.reset();
    }
    return s;
}

ListedDisplay ListedDisplay::decode(ByteReader& from) {
    ListedDisplay d;
    d.id = from.integer<std::uint32_t>();
    auto flags = from.integer<std::uint8_t>();
    // Only bits 0 and 1 are defined, so 3 means both are set and 4 or more is refused.
    if (flags > 3) detail::throwInvalidValue("flags");
    d.isMain = (flags & 1) != 0;
    d.isDeviceDesktop = (flags & 2) != 0;
    // Positions can be negative and travel as two's complement in an unsigned field.
    d.x = static_cast<std::int32_t>(from.integer<std::uint32_t>());
    d.y = static_cast<std::int32_t>(from.integer<std::uint32_t>());
    d.widthPoints = from.integer<std::uint16_t>();
    d.heightPoints = from.integer<std::uint16_t>();
    if (d.widthPoints == 0 || d.heightPoints == 0) detail::throwInvalidValue("size");
    d.key = from.fixedBytes(keyBytes);
    d.name = from.shortString(nameBytes, "name");
    return d;
}

// The pointer leads into `displays` and is valid only until that vector changes. Null means
// `shownID` matches no entry.
const ListedDisplay* DisplayList::shown() const noexcept {
    for (const auto& d : displays) {
        if (d.id == shownID) return &d;
    }
    return nullptr;
}

// Checks the rules that span several entries; sizes, keys and names are checked per entry
// elsewhere.
void DisplayList::validate() const {
    // Also bounds the pairwise comparison below, whose cost grows with the square of the count.
    if (displays.empty() || displays.size() > maxDisplays) detail::throwInvalidValue("count");
    for (std::size_t i = 0; i < displays.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (displays[i].id == displays[j].id) detail::throwInvalidValue("id");
        }
    }
    std::size_t mains = 0, desktops = 0;
    for (const auto& d : displays) {
        mains += d.isMain ? 1 : 0;
        desktops += d.isDeviceDesktop ? 1 : 0;
    }
    // Having no main display is accepted, and so is having no device desktop below; only a second
    // one is refused.
    if (mains > 1) detail::throwInvalidValue("main");
    if (desktops > 1) detail::throwInvalidValue("deviceDesktop");
    if (shown() == nullptr) detail::throwInvalidValue("shownID");
}

void DisplayList::encode(ByteWriter& into) const {
    // Comes first so that a list breaking these rules writes nothing, and so that the count
    // written below is within `maxDisplays`.
    validate();
    into.integer(static_cast<std::uint8_t>((shownWentAway ? 1 : 0) | (switchedByAnotherDevice ? 2 : 0)));
    into.integer(shownID);
    into.integer(static_cast<std::uint8_t>(displays.size()));
    for (const auto& d : displays) {
        // `validate` doesn't look at sizes; on the reading side ListedDisplay::decode makes this
        // check.
        if (d.widthPoints == 0 || d.heightPoints == 0) detail::throwInvalidValue("size");
        into.integer(d.id);
        into.integer(static_cast<std::uint8_t>((d.isMain ? 1 : 0) | (d.isDeviceDesktop ? 2 : 0)));
        into.integer(static_cast<std::uint32_t>(d.x));
        into.integer(static_cast<std::uint32_t>(d.y));
        into.integer(d.widthPoints);
        into.integer(d.heightPoints);
        // Sent without a length, so the reader relies on the key being exactly `keyBytes` long;
        // any other width throws.
        into.fixedBytes(d.key, ListedDisplay::keyBytes, "key");
        into.shortString(d.name, ListedDisplay::nameBytes, "name");
    }
}

DisplayList DisplayList::decode(ByteReader& from) {
    DisplayList list;
    auto flags = from.integer<std::uint8_t>();
    if (flags > 3) detail::throwInvalidValue("flags");
    list.shownWentAway = (flags & 1) != 0;
    list.switchedByAnotherDevice = (flags & 2) != 0;
    list.shownID = from.integer<std::uint32_t>();
    auto count = from.integer<std::uint8_t>();
    // Tested before the reserve and the loop, so a bad count is refused before any entry is read.
    if (count == 0 || count > maxDisplays) detail::throwInvalidValue("count");
    list.displays.reserve(count);
    for (std::uint8_t i = 0; i < count; ++i) list.displays.push_back(ListedDisplay::decode(from));
    // Has to wait for the last entry, since duplicate ids and the `shownID` match need the
    // complete list.
    list.validate();
    return list;
}

DevicesConnected::Change DevicesConnected::change() const noexcept {
    // An unknown byte counts as no change, while `changeByte` itself keeps it: a 7 reads as `none`
    // here and is encoded as 7 again.
    return devicesConnectedChangeFromRaw(changeByte).value_or(Change::none);
}

std::optional<DevicesConnected::Change> devicesConnectedChangeFromRaw(std::uint8_t raw) noexcept {
    if (raw > 2) return std::nullopt;
    return static_cast<DevicesConnected::Change>(raw);
}

std::string_view name(DevicesConnected::Change change) noexcept {
    switch (change) {
        case DevicesConnected::Change::none:
            return "none";
        case DevicesConnected::Change::joined:
            return "joined";
        case DevicesConnected::Change::left:
            return "left";
    }
    return "unknown";
}

void DevicesConnected::encode(ByteWriter& into) const {
    if (count == 0 || count > maxDevices) detail::throwInvalidValue("count");
    into.integer(count);
    into.integer(changeByte);
}

DevicesConnected DevicesConnected::decode(ByteReader& from) {
    DevicesConnected d;
    d.count = from.integer<std::uint8_t>();
    if (d.count == 0 || d.count > maxDevices) detail::throwInvalidValue("count");
    // Stored without a range check, unlike the count, so an unfamiliar change doesn't make the
    // message fail.
    d.changeByte = from.integer<std::uint8_t>();
    return d;
}

}  // namespace velmor::protocol
