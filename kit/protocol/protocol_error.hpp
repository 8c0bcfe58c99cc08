#pragma once
#include <cstdint>
#include <exception>
#include <iosfwd>
#include <string>
#include <string_view>

#include "kit/protocol/message_type.hpp"
#include "kit/support/error.hpp"

namespace velmor::protocol {

// The one error of every encoding and decoding of the wire protocol. It carries its case and the values
// that name what failed; two errors are equal when the case and every value are equal.
class ProtocolError : public support::Error {
  public:
    enum class Kind : std::uint8_t {
        trailingBytes,
        unknownMessageType,
        payloadTooLarge,
        unexpectedChannel,
        fieldTooLong,
        invalidUTF8,
        invalidEnumValue,
        invalidValue,
        truncated,
    };

    // `truncated`.
    explicit ProtocolError(Kind kind);
    // The field cases: `invalidUTF8` and `invalidValue` (field), `fieldTooLong` (field, length, limit).
    ProtocolError(Kind kind, std::string field, std::uint64_t length = 0, std::uint64_t limit = 0);

    static ProtocolError trailingBytes(std::uint64_t count);
    static ProtocolError unknownMessageType(std::uint8_t rawType);
    static ProtocolError payloadTooLarge(MessageType type, std::uint64_t length, std::uint64_t limit);
    static ProtocolError unexpectedChannel(MessageType type, Channel expected);
    static ProtocolError fieldTooLong(std::string field, std::uint64_t length, std::uint64_t limit);
    static ProtocolError invalidUTF8(std::string field);
    static ProtocolError invalidEnumValue(std::string field, std::uint8_t rawValue);
    static ProtocolError invalidValue(std::string field);
    static ProtocolError truncated();

    Kind kind() const noexcept { return kind_; }
    // The wire name of the failing field, empty for the cases without one.
    const std::string& field() const noexcept { return field_; }
    // `payloadTooLarge` and `fieldTooLong`: the offending length; `trailingBytes`: the count left over.
    std::uint64_t length() const noexcept { return length_; }
    std::uint64_t count() const noexcept { return length_; }
    std::uint64_t limit() const noexcept { return limit_; }
    // `unknownMessageType`: the type byte; `invalidEnumValue`: the field's byte.
    std::uint8_t rawValue() const noexcept { return rawValue_; }
    // `payloadTooLarge` and `unexpectedChannel`.
    MessageType type() const noexcept { return type_; }
    // `unexpectedChannel`: the stream the decoder is bound to.
    Channel expected() const noexcept { return expected_; }

    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const ProtocolError& a, const ProtocolError& b) noexcept {
        return a.kind_ == b.kind_ && a.field_ == b.field_ && a.length_ == b.length_ && a.limit_ == b.limit_ &&
               a.rawValue_ == b.rawValue_ && a.type_ == b.type_ && a.expected_ == b.expected_;
    }

  private:
    void describe();

    Kind kind_;
    std::string field_;
    std::uint64_t length_ = 0;
    std::uint64_t limit_ = 0;
    std::uint8_t rawValue_ = 0;
    MessageType type_ = MessageType::hello;
    Channel expected_ = Channel::control;
    std::string description_;
};

std::string_view name(ProtocolError::Kind kind) noexcept;
std::ostream& operator<<(std::ostream& out, const ProtocolError& error);

}  // namespace velmor::protocol
