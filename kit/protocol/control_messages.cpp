/*
 * Converts the control payloads to and from big-endian fields in a fixed order, where encode and
 * decode must list the same fields in step. Numeric limits are tested on both sides: encode tests
 * them before its first write, decode once the fields are read. Optional parts carry no presence
 * marker: decode infers them from bytes left in the reader, so they must come last and the reader
 * must span just one payload. The file also computes the clock estimate from a ping exchange and
 * the rules for sending clipboard text.
 */
#include "kit/protocol/control_messages.hpp"

#include <limits>

#include "kit/protocol/protocol_limits.hpp"

namespace velmor::protocol {

namespace {

// Shared by encode and decode, so both ends refuse the same values. Zero is refused in all four
// fields.
void checkConfigureDisplay(const ConfigureDisplay& c) {
    if (c.widthPoints == 0 || c.widthPoints > ProtocolLimits::displayPoints)
        detail::throwInvalidValue("widthPoints");
    if (c.heightPoints == 0 || c.heightPoints > ProtocolLimits::displayPoints) {
        detail::throwInvalidValue("heightPoints");
    }
    if (c.scale == 0 || c.scale > ProtocolLimits::displayScale) detail::throwInvalidValue("scale");
    if (c.maxFPS == 0 || c.maxFPS > ProtocolLimits::framesPerSecond) detail::throwInvalidValue("maxFPS");
}

// Pixel sizes have no upper check beyond what 16 bits can hold, unlike the point sizes of the
// request.
void checkDisplayConfigured(const DisplayConfigured& c) {
    if (c.widthPixels == 0) detail::throwInvalidValue("widthPixels");
    if (c.heightPixels == 0) detail::throwInvalidValue("heightPixels");
    if (c.scale == 0 || c.scale > ProtocolLimits::displayScale) detail::throwInvalidValue("scale");
    if (c.maxFPS == 0 || c.maxFPS > ProtocolLimits::framesPerSecond) detail::throwInvalidValue("maxFPS");
}

// 10,000 hundredths of a per cent is 100%, so a larger loss cannot be meant.
constexpr std::uint16_t maxLossBasisPoints = 10'000;

}  // namespace

void ConfigureDisplay::encode(ByteWriter& into) const {
    // Runs before the first write, so a refused message leaves the writer as it was.
    checkConfigureDisplay(*this);
    into.integer(widthPoints);
    into.integer(heightPoints);
    into.integer(scale);
    into.integer(maxFPS);
    // The payload is 7 bytes without options and 9 with them; that length is the only sign of
    // their presence.
    if (options) {
        into.integer(static_cast<std::uint8_t>(options->mode));
        into.integer(static_cast<std::uint8_t>(options->textSize));
    }
}

ConfigureDisplay ConfigureDisplay::decode(ByteReader& from) {
    ConfigureDisplay c;
    c.widthPoints = from.integer<std::uint16_t>();
    c.heightPoints = from.integer<std::uint16_t>();
    c.scale = from.integer<std::uint8_t>();
    c.maxFPS = from.integer<std::uint16_t>();
    // One leftover byte is enough to enter here; it is read as the mode, and the missing text size
    // then throws as truncated.
    if (!from.atEnd()) {
        DisplayOptions o;
        o.mode = from.enumeration("mode", displayModeFromRaw);
        o.textSize = from.enumeration("textSize", displayTextSizeFromRaw);
        c.options = o;
    }
    checkConfigureDisplay(c);
    return c;
}

void DisplayConfigured::encode(ByteWriter& into) const {
    checkDisplayConfigured(*this);
    into.integer(widthPixels);
    into.integer(heightPixels);
    into.integer(scale);
    into.integer(maxFPS);
    // Must stay the last write, because the reader recognises a status by there being bytes after
    // `maxFPS`.
    if (status) status->encode(into);
}

DisplayConfigured DisplayConfigured::decode(ByteReader& from) {
    DisplayConfigured c;
    c.widthPixels = from.integer<std::uint16_t>();
    c.heightPixels = from.integer<std::uint16_t>();
    c.scale = from.integer<std::uint8_t>();
    c.maxFPS = from.integer<std::uint16_t>();
    // Gives an empty optional when the fixed fields used up the slice.
    c.status = DisplayStatus::decodeIfPresent(from);
    checkDisplayConfigured(c);
    return c;
}

void StatsReport::encode(ByteWriter& into) const {
    if (lossBasisPoints > maxLossBasisPoints) detail::throwInvalidValue("lossBasisPoints");
    into.integer(lossBasisPoints);
    into.integer(roundTripMicros);
    into.integer(receivedFPS);
    into.integer(arrivalKilobitsPerSecond);
    // The writer takes unsigned integers only, so the sign travels as two's complement: -1 goes
    // out as 0xFFFFFFFF and decode's cast turns it back.
    into.integer(static_cast<std::uint32_t>(delayTrendMicrosPerSecond));
}

StatsReport StatsReport::decode(ByteReader& from) {
    StatsReport s;
    s.lossBasisPoints = from.integer<std::uint16_t>();
    s.roundTripMicros = from.integer<std::uint32_t>();
    s.receivedFPS = from.integer<std::uint16_t>();
    s.arrivalKilobitsPerSecond = from.integer<std::uint32_t>();
    s.delayTrendMicrosPerSecond = static_cast<std::int32_t>(from.integer<std::uint32_t>());
    if (s.lossBasisPoints > maxLossBasisPoints) detail::throwInvalidValue("lossBasisPoints");
    return s;
}

void Ping::encode(ByteWriter& into) const {
    into.integer(sequence);
    into.integer(sentAtMicros);
}

Ping Ping::decode(ByteReader& from) {
    Ping p;
    p.sequence = from.integer<std::uint32_t>();
    p.sentAtMicros = from.integer<std::uint64_t>();
    return p;
}

// Subtracts the time the answering end held the ping from the total, and averages the two one-way
// differences for the offset. With t0 = 1000, t1 = 5020, t2 = 5030 and t3 = 1050, the round trip
// is 50 - 10 = 40 and the offset 2010 + 1990 = 4000. The offset is exact only if both directions
// take equally long.
ClockEstimate Pong::clockEstimate(std::uint64_t pongReceivedAtMicros) const noexcept {
    const auto t0 = pingSentAtMicros, t1 = receivedAtMicros, t2 = sentAtMicros, t3 = pongReceivedAtMicros;
    // Unsigned subtraction wraps and the cast reads the result as signed, so a later time smaller
    // than the earlier one gives a negative difference.
    const auto total = static_cast<std::int64_t>(t3 - t0);
    const auto held = static_cast<std::int64_t>(t2 - t1);
    std::int64_t roundTrip = 0;
    ClockEstimate e;
    // An overflowing, zero or negative result leaves the round trip at 0, so a reader of the
    // estimate must not take 0 for a measured time.
    if (!__builtin_sub_overflow(total, held, &roundTrip) && roundTrip > 0) {
        e.roundTripMicros = static_cast<std::uint64_t>(roundTrip);
    }
    // Each difference is halved before the addition so the sum fits in 64 bits. Truncation can
    // cost a microsecond: differences of 3 and 3 give 1 + 1 = 2.
    const auto a = static_cast<std::int64_t>(t1 - t0) / 2;
    const auto b = static_cast<std::int64_t>(t2 - t3) / 2;
    e.offsetMicros = static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
    return e;
}

void Pong::encode(ByteWriter& into) const {
    into.integer(sequence);
    into.integer(pingSentAtMicros);
    into.integer(receivedAtMicros);
    into.integer(sentAtMicros);
}

Pong Pong::decode(ByteReader& from) {
    Pong p;
    p.sequence = from.integer<std::uint32_t>();
    p.pingSentAtMicros = from.integer<std::uint64_t>();
    p.receivedAtMicros = from.integer<std::uint64_t>();
    p.sentAtMicros = from.integer<std::uint64_t>();
    return p;
}

std::optional<Disconnect::Reason> disconnectReasonFromRaw(std::uint8_t raw) noexcept {
    // One upper bound suffices because the reasons run from 0 to 10 without gaps. A new reason
    // needs this bound, the switch in `name` and `allDisconnectReasons` changed together.
    if (raw > 10) return std::nullopt;
    return static_cast<Disconnect::Reason>(raw);
}

std::string_view name(Disconnect::Reason reason) noexcept {
    using R = Disconnect::Reason;
    switch (reason) {
        case R::userRequested:
            return "userRequested";
        case R::screenRecordingPermissionMissing:
            return "screenRecordingPermissionMissing";
        case R::accessibilityPermissionMissing:
            return "accessibilityPermissionMissing";
        case R::notAuthenticated:
            return "notAuthenticated";
        case R::pairingRevoked:
            return "pairingRevoked";
        case R::protocolViolation:
            return "protocolViolation";
        case R::replacedByAnotherClient:
            return "replacedByAnotherClient";
        case R::hostShuttingDown:
            return "hostShuttingDown";
        case R::internalError:
            return "internalError";
        case R::hostBusy:
            return "hostBusy";
        case R::tooManyDevices:
            return "tooManyDevices";
    }
    // Reached only by a value cast from outside the enumerators.
    return "unknown";
}

void Disconnect::encode(ByteWriter& into) const {
    into.integer(static_cast<std::uint8_t>(reason));
    // The length and UTF-8 checks happen here, after the reason byte is already in the writer.
    into.shortString(detail, ProtocolLimits::disconnectDetailBytes, "detail");
}

Disconnect Disconnect::decode(ByteReader& from) {
    Disconnect d;
    d.reason = from.enumeration("reason", disconnectReasonFromRaw);
    d.detail = from.shortString(ProtocolLimits::disconnectDetailBytes, "detail");
    return d;
}

void ClipboardText::encode(ByteWriter& into) const {
    // Uses the 32-bit count because the limit exceeds the 65,535 bytes a 16-bit count can express.
    into.longString(text, ProtocolLimits::clipboardTextBytes, "text");
}

ClipboardText ClipboardText::decode(ByteReader& from) {
    // The announced count is held against the limit before any text is copied, so an oversized
    // count fails without allocating for it.
    return ClipboardText{from.longString(ProtocolLimits::clipboardTextBytes, "text")};
}

// Encodes byte for byte like ClipboardText, so the payload alone cannot tell the two apart.
void PasteText::encode(ByteWriter& into) const {
    into.longString(text, ProtocolLimits::clipboardTextBytes, "text");
}

PasteText PasteText::decode(ByteReader& from) {
    return PasteText{from.longString(ProtocolLimits::clipboardTextBytes, "text")};
}

const std::unordered_set<std::string_view>& ClipboardPolicy::privateTypes() {
    // Built on the first call and shared from then on. The views point at string literals, which
    // live as long as the program.
    static const std::unordered_set<std::string_view> types{
        "org.nspasteboard.ConcealedType",
        "org.nspasteboard.TransientType",
        "org.nspasteboard.AutoGeneratedType",
    };
    return types;
}

// Counts bytes, not characters, against the same limit ClipboardText::encode applies. Empty text
// is not to be sent, although the codec itself would accept it. `maySend` asks this first and
// skips the type lookup on a refusal.
bool ClipboardPolicy::countAllowed(std::size_t utf8Count) noexcept {
    return utf8Count != 0 && utf8Count <= ProtocolLimits::clipboardTextBytes;
}

}  // namespace velmor::protocol
