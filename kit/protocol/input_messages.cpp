/*
 * Writes and reads the payloads for pointer, scroll, key, text and cursor messages. Nothing on the
 * wire names a field, so each encode and its decode must handle the same fields in the same order
 * and width. Limits and field names are handed to the codec with each ranged float and each text.
 * KeyEvent and TextInput end in an optional part recognised only by bytes being left, so their
 * reader must end where the payload ends.
 */
#include "kit/protocol/input_messages.hpp"

#include "kit/protocol/protocol_limits.hpp"

namespace velmor::protocol {

void PointerMove::encode(ByteWriter& into) const {
    into.float32(x, FieldRange::coordinate, "x");
    into.float32(y, FieldRange::coordinate, "y");
}

PointerMove PointerMove::decode(ByteReader& from) {
    PointerMove m;
    m.x = from.float32(FieldRange::coordinate, "x");
    m.y = from.float32(FieldRange::coordinate, "y");
    return m;
}

// Accepts 0, 1 and 2. HeldInputs also uses it to turn its stored bytes back into buttons.
std::optional<PointerButton::Button> pointerButtonFromRaw(std::uint8_t raw) noexcept {
    if (raw > 2) return std::nullopt;
    return static_cast<PointerButton::Button>(raw);
}

std::string_view name(PointerButton::Button button) noexcept {
    switch (button) {
        case PointerButton::Button::left:
            return "left";
        case PointerButton::Button::right:
            return "right";
        case PointerButton::Button::other:
            return "other";
    }
    return "unknown";
}

void PointerButton::encode(ByteWriter& into) const {
    into.integer(static_cast<std::uint8_t>(button));
    into.boolean(isDown);
    // Carries no range of its own: each byte value, 0 included, passes in both directions.
    into.integer(clickCount);
    into.float32(x, FieldRange::coordinate, "x");
    into.float32(y, FieldRange::coordinate, "y");
}

PointerButton PointerButton::decode(ByteReader& from) {
    PointerButton b;
    b.button = from.enumeration("button", pointerButtonFromRaw);
    b.isDown = from.boolean("isDown");
    b.clickCount = from.integer<std::uint8_t>();
    b.x = from.float32(FieldRange::coordinate, "x");
    b.y = from.float32(FieldRange::coordinate, "y");
    return b;
}

std::optional<Scroll::Phase> scrollPhaseFromRaw(std::uint8_t raw) noexcept {
    if (raw > 5) return std::nullopt;
    return static_cast<Scroll::Phase>(raw);
}

// Momentum has fewer phases than the scroll itself, so 4 and 5 are valid for scrollPhaseFromRaw
// but give nothing here.
std::optional<Scroll::MomentumPhase> scrollMomentumPhaseFromRaw(std::uint8_t raw) noexcept {
    if (raw > 3) return std::nullopt;
    return static_cast<Scroll::MomentumPhase>(raw);
}

std::string_view name(Scroll::Phase phase) noexcept {
    switch (phase) {
        case Scroll::Phase::none:
            return "none";
        case Scroll::Phase::mayBegin:
            return "mayBegin";
        case Scroll::Phase::began:
            return "began";
        case Scroll::Phase::changed:
            return "changed";
        case Scroll::Phase::ended:
            return "ended";
        case Scroll::Phase::cancelled:
            return "cancelled";
    }
    return "unknown";
}

std::string_view name(Scroll::MomentumPhase phase) noexcept {
    switch (phase) {
        case Scroll::MomentumPhase::none:
            return "none";
        case Scroll::MomentumPhase::began:
            return "began";
        case Scroll::MomentumPhase::changed:
            return "changed";
        case Scroll::MomentumPhase::ended:
            return "ended";
    }
    // Keeps the function defined for a value that was cast from outside the enumerators.
    return "unknown";
}

void Scroll::encode(ByteWriter& into) const {
    into.float32(deltaX, FieldRange::scrollDelta, "deltaX");
    into.float32(deltaY, FieldRange::scrollDelta, "deltaY");
    into.integer(static_cast<std::uint8_t>(phase));
    into.integer(static_cast<std::uint8_t>(momentumPhase));
}

Scroll Scroll::decode(ByteReader& from) {
    Scroll s;
    s.deltaX = from.float32(FieldRange::scrollDelta, "deltaX");
    s.deltaY = from.float32(FieldRange::scrollDelta, "deltaY");
    // The two phases are adjacent single bytes with overlapping values, so swapping these reads
    // would often go unnoticed.
    s.phase = from.enumeration("phase", scrollPhaseFromRaw);
    s.momentumPhase = from.enumeration("momentumPhase", scrollMomentumPhaseFromRaw);
    return s;
}

void KeyEvent::encode(ByteWriter& into) const {
    into.integer(keyCode);
    into.boolean(isDown);
    into.integer(modifiers.rawValue);
    // An absent character writes nothing at all, not even a length, and the payload ends after the
    // modifiers.
    if (!character) return;
    // Absence is expressed by leaving the field out, so an empty text is refused here as it is in
    // decode. The earlier fields are already in the writer by then.
    if (character->empty()) detail::throwInvalidValue("character");
    into.shortString(*character, characterBytes, "character");
}

KeyEvent KeyEvent::decode(ByteReader& from) {
    KeyEvent k;
    k.keyCode = from.integer<std::uint16_t>();
    k.isDown = from.boolean("isDown");
    k.modifiers = ModifierFlags(from.integer<std::uint32_t>());
    // Bytes left after the modifiers can only be the character; without this test a key event that
    // has none would be read past its end.
    if (!from.atEnd()) {
        auto c = from.shortString(characterBytes, "character");
        if (c.empty()) detail::throwInvalidValue("character");
        k.character = std::move(c);
    }
    return k;
}

void TextInput::encode(ByteWriter& into) const {
    into.shortString(text, ProtocolLimits::textInputBytes, "text");
    // The flag byte exists only for a password; ordinary text ends right after the text itself.
    if (isPassword) into.integer(std::uint8_t{1});
}

TextInput TextInput::decode(ByteReader& from) {
    TextInput t;
    t.text = from.shortString(ProtocolLimits::textInputBytes, "text");
    if (!from.atEnd()) {
        // Even 0 is refused, because ordinary text is marked by the missing byte, which leaves one
        // encoding for each case.
        if (from.integer<std::uint8_t>() != 1) detail::throwInvalidValue("flags");
        t.isPassword = true;
    }
    return t;
}

// The coordinates are written for a hidden cursor too, so the layout is the same in both states
// and x and y must fit their range even then.
void CursorPosition::encode(ByteWriter& into) const {
    into.float32(x, FieldRange::coordinate, "x");
    into.float32(y, FieldRange::coordinate, "y");
    into.boolean(isVisible);
}

CursorPosition CursorPosition::decode(ByteReader& from) {
    CursorPosition p;
    p.x = from.float32(FieldRange::coordinate, "x");
    p.y = from.float32(FieldRange::coordinate, "y");
    p.isVisible = from.boolean("isVisible");
    return p;
}

namespace {
// Both sides must lie between 1 and cursorPoints, limit included. Width is tested first, so it is
// the field named when both are wrong.
void checkCursorSize(const CursorImage& c) {
    if (c.widthPoints == 0 || c.widthPoints > ProtocolLimits::cursorPoints)
        detail::throwInvalidValue("widthPoints");
    if (c.heightPoints == 0 || c.heightPoints > ProtocolLimits::cursorPoints)
        detail::throwInvalidValue("heightPoints");
}
}  // namespace

void CursorImage::encode(ByteWriter& into) const {
    // Checked before the first write, so a refused size leaves nothing of this image in the
    // writer.
    checkCursorSize(*this);
    into.integer(widthPoints);
    into.integer(heightPoints);
    into.float32(hotspotX, FieldRange::cursorHotspot, "hotspotX");
    into.float32(hotspotY, FieldRange::cursorHotspot, "hotspotY");
    // The image bytes are bounded in length but not looked at here; whoever draws the cursor has
    // to cope with data that is no valid PNG.
    into.longBytes(png, ProtocolLimits::cursorImageBytes, "png");
}

CursorImage CursorImage::decode(ByteReader& from) {
    CursorImage c;
    c.widthPoints = from.integer<std::uint16_t>();
    c.heightPoints = from.integer<std::uint16_t>();
    c.hotspotX = from.float32(FieldRange::cursorHotspot, "hotspotX");
    c.hotspotY = from.float32(FieldRange::cursorHotspot, "hotspotY");
    c.png = from.longBytes(ProtocolLimits::cursorImageBytes, "png");
    // Runs after the whole payload is read, so an error thrown while reading a later field, such
    // as png, comes before one about the size.
    checkCursorSize(c);
    return c;
}

}  // namespace velmor::protocol
