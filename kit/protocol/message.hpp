#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kit/protocol/byte_codec.hpp"
#include "kit/protocol/control_messages.hpp"
#include "kit/protocol/display_messages.hpp"
#include "kit/protocol/hello.hpp"
#include "kit/protocol/input_messages.hpp"
#include "kit/protocol/message_type.hpp"
#include "kit/protocol/pairing_messages.hpp"
#include "kit/protocol/protocol_error.hpp"
#include "kit/protocol/reach_messages.hpp"
#include "kit/protocol/sound_messages.hpp"
#include "kit/protocol/video_flow_messages.hpp"

namespace velmor::protocol {

// One session message: a case per message type, each carrying its payload value. `requestKeyframe` carries
// an EmptyPayload. A frame is the type byte, the 32-bit big-endian payload length and the payload.
class Message {
  public:
    using Payload =
        std::variant<Hello, VersionReject, PairRequest, PairResponse, AuthChallenge, AuthResponse, AuthResult,
                     ConfigureDisplay, DisplayConfigured, StatsReport, ClipboardText, Ping, Pong, Disconnect,
                     VideoFlowOffer, VideoFlowReady, VideoNack, PasteText, SoundSettings, SoundStatus,
                     DisplayList, ShowDisplay, DevicesConnected, ReachKey, ReachInfo, MoveToken, PointerMove,
                     PointerButton, Scroll, KeyEvent, TextInput, CursorPosition, CursorImage, EmptyPayload>;

    static constexpr std::size_t frameHeaderLength = 5;

    template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Message> && std::is_constructible_v<Payload, T&&>)
        Message(T&& payload)
        : payload_(std::forward<T>(payload)) {}  // NOLINT: every payload is a message

    static Message requestKeyframe() { return Message(EmptyPayload{}); }

    MessageType type() const noexcept;
    Channel channel() const noexcept { return protocol::channel(type()); }
    bool requiresAuthentication() const noexcept { return protocol::requiresAuthentication(type()); }

    const Payload& payload() const noexcept { return payload_; }
    // The payload when the message is of that case, else null.
    template <class T>
    const T* as() const noexcept {
        return std::get_if<T>(&payload_);
    }

    // The whole frame. Throws the payload encoder's ProtocolError, or `payloadTooLarge` past the type's
    // limit.
    std::vector<std::uint8_t> encodedFrame() const;
    // The payload bytes alone, without the header and without the limit check.
    std::vector<std::uint8_t> encodedPayload() const;
    // A message from its type and exactly its payload bytes.
    static Message decode(MessageType type, std::span<const std::uint8_t> payload);

    friend bool operator==(const Message&, const Message&) = default;

  private:
    std::size_t payloadSizeHint() const noexcept;
    Payload payload_;
};

}  // namespace velmor::protocol
