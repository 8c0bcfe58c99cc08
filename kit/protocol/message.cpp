/*
 * Converts messages to and from their wire bytes. The active case of the payload variant decides
 * the message type when encoding, through a table indexed by case, while decoding goes the other
 * way, from a type to the payload class whose decoder runs. The payload classes do the field work;
 * this code adds the header, the per-type size limit and the demand that a payload be used up
 * exactly. Errors leave as ProtocolError exceptions, so no partial frame or message is returned.
 */
#include "kit/protocol/message.hpp"

#include <array>

namespace velmor::protocol {

namespace {

// The message type of each payload case, in the order of Message::Payload.
constexpr std::array<MessageType, std::variant_size_v<Message::Payload>> typeOfCase{
    MessageType::hello,
    MessageType::versionReject,
    MessageType::pairRequest,
    MessageType::pairResponse,
    MessageType::authChallenge,
    MessageType::authResponse,
    MessageType::authResult,
    MessageType::configureDisplay,
    MessageType::displayConfigured,
    MessageType::statsReport,
    MessageType::clipboardText,
    MessageType::ping,
    MessageType::pong,
    MessageType::disconnect,
    MessageType::videoFlowOffer,
    MessageType::videoFlowReady,
    MessageType::videoNack,
    MessageType::pasteText,
    MessageType::soundSettings,
    MessageType::soundStatus,
    MessageType::displayList,
    MessageType::showDisplay,
    MessageType::devicesConnected,
    MessageType::reachKey,
    MessageType::reachInfo,
    MessageType::moveToken,
    MessageType::pointerMove,
    MessageType::pointerButton,
    MessageType::scroll,
    MessageType::key,
    MessageType::text,
    MessageType::cursorPosition,
    MessageType::cursorImage,
    MessageType::requestKeyframe,
};

// Decodes one payload class and wraps it, so that every branch of the switch in decode yields the
// same type whatever it read.
template <class T>
Message read(ByteReader& reader) {
    return Message(T::decode(reader));
}

}  // namespace

// The lookup relies on position alone. The table takes its size from the variant, but nothing
// checks its order, so a case inserted into the variant needs its entry at the same place in the
// table; otherwise later payloads go out under the wrong type.
MessageType Message::type() const noexcept {
    return typeOfCase[payload_.index()];
}

std::size_t Message::payloadSizeHint() const noexcept {
    // The result only sizes the writer's buffer; the length sent is measured after encoding. The
    // added 4, 3 and 16 match the framing allowances in the limits of the message type table.
    return std::visit(
        [](const auto& p) -> std::size_t {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, ClipboardText> || std::is_same_v<T, PasteText>) {
                return p.text.size() + 4;
            } else if constexpr (std::is_same_v<T, TextInput>) {
                return p.text.size() + 3;
            } else if constexpr (std::is_same_v<T, CursorImage>) {
                return p.png.size() + 16;
            } else {
                return 59;  // with the header, one 64-byte allocation covers every small payload but a few
            }
        },
        payload_);
}

// Writes the type and a zero length, lets the payload encode itself behind them, then fills in the
// length once it is known. For an 8-byte payload the writer holds 13 bytes, so 13 - 5 = 8 is
// patched in at offset 1, just after the type byte.
std::vector<std::uint8_t> Message::encodedFrame() const {
    ByteWriter w(frameHeaderLength + payloadSizeHint());
    w.integer(rawValue(type()));
    w.integer(std::uint32_t{0});
    std::visit([&w](const auto& p) { p.encode(w); }, payload_);
    // Kept in 64 bits so that an oversized payload is compared at its true length. The narrowing
    // in the patch below loses nothing, because the length is by then within a 32-bit limit.
    const std::uint64_t length = w.size() - frameHeaderLength;
    const std::uint32_t limit = maxPayloadLength(type());
    if (length > limit) throw ProtocolError::payloadTooLarge(type(), length, limit);
    w.patch(static_cast<std::uint32_t>(length), 1);
    return w.take();
}

std::vector<std::uint8_t> Message::encodedPayload() const {
    ByteWriter w(payloadSizeHint());
    std::visit([&w](const auto& p) { p.encode(w); }, payload_);
    return w.take();
}

Message Message::decode(MessageType type, std::span<const std::uint8_t> payload) {
    const std::uint32_t limit = maxPayloadLength(type);
    // Checked before any field is read. A type outside the table has a limit of 0, so with a
    // non-empty payload it fails here as too large, and only with an empty one does it reach the
    // unknown-type error below.
    if (payload.size() > limit) throw ProtocolError::payloadTooLarge(type, payload.size(), limit);
    ByteReader r(payload);
    // Message has no default constructor, so the lambda lets each branch return the finished value
    // that initialises it.
    Message m = [&]() -> Message {
        // There is no default label, so a compiler that warns about unhandled enumerators can
        // point out a type added without its branch. Such a type would otherwise end in the throw
        // below.
        switch (type) {
            case MessageType::hello:
                return read<Hello>(r);
            case MessageType::versionReject:
                return read<VersionReject>(r);
            case MessageType::pairRequest:
                return read<PairRequest>(r);
            case MessageType::pairResponse:
                return read<PairResponse>(r);
            case MessageType::authChallenge:
                return read<AuthChallenge>(r);
            case MessageType::authResponse:
                return read<AuthResponse>(r);
            case MessageType::authResult:
                return read<AuthResult>(r);
            case MessageType::configureDisplay:
                return read<ConfigureDisplay>(r);
            case MessageType::displayConfigured:
                return read<DisplayConfigured>(r);
            case MessageType::requestKeyframe:
                return read<EmptyPayload>(r);
            case MessageType::statsReport:
                return read<StatsReport>(r);
            case MessageType::clipboardText:
                return read<ClipboardText>(r);
            case MessageType::ping:
                return read<Ping>(r);
            case MessageType::pong:
                return read<Pong>(r);
            case MessageType::disconnect:
                return read<Disconnect>(r);
            case MessageType::videoFlowOffer:
                return read<VideoFlowOffer>(r);
            case MessageType::videoFlowReady:
                return read<VideoFlowReady>(r);
            case MessageType::videoNack:
                return read<VideoNack>(r);
            case MessageType::pasteText:
                return read<PasteText>(r);
            case MessageType::soundSettings:
                return read<SoundSettings>(r);
            case MessageType::soundStatus:
                return read<SoundStatus>(r);
            case MessageType::displayList:
                return read<DisplayList>(r);
            case MessageType::showDisplay:
                return read<ShowDisplay>(r);
            case MessageType::devicesConnected:
                return read<DevicesConnected>(r);
            case MessageType::reachKey:
                return read<ReachKey>(r);
            case MessageType::reachInfo:
                return read<ReachInfo>(r);
            case MessageType::moveToken:
                return read<MoveToken>(r);
            case MessageType::pointerMove:
                return read<PointerMove>(r);
            case MessageType::pointerButton:
                return read<PointerButton>(r);
            case MessageType::scroll:
                return read<Scroll>(r);
            case MessageType::key:
                return read<KeyEvent>(r);
            case MessageType::text:
                return read<TextInput>(r);
            case MessageType::cursorPosition:
                return read<CursorPosition>(r);
            case MessageType::cursorImage:
                return read<CursorImage>(r);
        }
        // A MessageType made from a byte outside the table.
        throw ProtocolError::unknownMessageType(rawValue(type));
    }();
    // A payload decoder stops after its own fields, so leftovers are caught here once for all
    // types: if 10 bytes arrive and the decoder uses 8, the message is refused with 2 remaining.
    if (!r.atEnd()) throw ProtocolError::trailingBytes(r.remaining());
    return m;
}

// Every case must be a payload that encodes and decodes itself.
static_assert([]<std::size_t... I>(std::index_sequence<I...>) {
    // Folds the check over every alternative of the variant, so a payload class lacking the
    // required encode or decode breaks the build here.
    return (PayloadCodable<std::variant_alternative_t<I, Message::Payload>> && ...);
}(std::make_index_sequence<std::variant_size_v<Message::Payload>>{}));

}  // namespace velmor::protocol
