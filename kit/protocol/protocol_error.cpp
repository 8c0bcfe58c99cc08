/*
 * Builds the error values of the wire protocol together with the text that what() hands out. Each
 * factory goes through one of two constructors; cases that carry more than a constructor can take
 * set the remaining values afterwards and then call describe() again. describe() derives the text
 * from the kind and the values stored at that moment, so it has to run after the last of them is
 * set. The name() overload for kinds supplies the leading word of that text.
 */
#include "kit/protocol/protocol_error.hpp"

#include <ostream>
#include <utility>

namespace velmor::protocol {

// Every value but the kind still has its default here, so the text is complete only for
// `truncated`. The factories that start from this constructor must describe again.
ProtocolError::ProtocolError(Kind kind) : kind_(kind) {
    describe();
}

ProtocolError::ProtocolError(Kind kind, std::string field, std::uint64_t length, std::uint64_t limit)
    : kind_(kind), field_(std::move(field)), length_(length), limit_(limit) {
    describe();
}

ProtocolError ProtocolError::trailingBytes(std::uint64_t count) {
    ProtocolError e(Kind::trailingBytes);
    // The count shares length_ with the length cases, which is why count() and length() return the
    // same member.
    e.length_ = count;
    // Replaces the text the constructor made with a zero count: trailingBytes(3) ends as
    // "trailingBytes (3 bytes left)".
    e.describe();
    return e;
}

ProtocolError ProtocolError::unknownMessageType(std::uint8_t rawType) {
    ProtocolError e(Kind::unknownMessageType);
    e.rawValue_ = rawType;
    e.describe();
    return e;
}

ProtocolError ProtocolError::payloadTooLarge(MessageType type, std::uint64_t length, std::uint64_t limit) {
    ProtocolError e(Kind::payloadTooLarge);
    e.type_ = type;
    e.length_ = length;
    e.limit_ = limit;
    e.describe();
    return e;
}

ProtocolError ProtocolError::unexpectedChannel(MessageType type, Channel expected) {
    ProtocolError e(Kind::unexpectedChannel);
    e.type_ = type;
    e.expected_ = expected;
    e.describe();
    return e;
}

ProtocolError ProtocolError::fieldTooLong(std::string field, std::uint64_t length, std::uint64_t limit) {
    return ProtocolError(Kind::fieldTooLong, std::move(field), length, limit);
}

ProtocolError ProtocolError::invalidUTF8(std::string field) {
    return ProtocolError(Kind::invalidUTF8, std::move(field));
}

ProtocolError ProtocolError::invalidEnumValue(std::string field, std::uint8_t rawValue) {
    // Length and limit stay zero; the raw byte has no constructor parameter and is set afterwards.
    ProtocolError e(Kind::invalidEnumValue, std::move(field));
    e.rawValue_ = rawValue;
    e.describe();
    return e;
}

ProtocolError ProtocolError::invalidValue(std::string field) {
    return ProtocolError(Kind::invalidValue, std::move(field));
}

ProtocolError ProtocolError::truncated() {
    return ProtocolError(Kind::truncated);
}

void ProtocolError::describe() {
    std::string d(name(kind_));
    switch (kind_) {
        case Kind::trailingBytes:
            d += " (" + std::to_string(length_) + " bytes left)";
            break;
        case Kind::unknownMessageType:
        case Kind::invalidEnumValue:
            // An unknown message type has no field, so its text reads "unknownMessageType (raw
            // 200)", while an enum failure reads "invalidEnumValue status (raw 9)".
            if (!field_.empty()) d += " " + field_;
            d += " (raw " + std::to_string(rawValue_) + ")";
            break;
        case Kind::payloadTooLarge:
            d += " " + std::string(name(type_)) + " (" + std::to_string(length_) + " > " +
                 std::to_string(limit_) + ")";
            break;
        case Kind::unexpectedChannel:
            d += " " + std::string(name(type_)) + " (expected " + std::string(name(expected_)) + ")";
            break;
        case Kind::fieldTooLong:
            d += " " + field_ + " (" + std::to_string(length_) + " > " + std::to_string(limit_) + ")";
            break;
        case Kind::invalidUTF8:
        case Kind::invalidValue:
            d += " " + field_;
            break;
        case Kind::truncated:
            break;
    }
    // Kept as a member because what() returns a pointer into it; that pointer lasts only as long
    // as this error lives unchanged. Equality leaves the text out, since it follows from the other
    // values.
    description_ = std::move(d);
}

std::string_view name(ProtocolError::Kind kind) noexcept {
    using K = ProtocolError::Kind;
    switch (kind) {
        case K::trailingBytes:
            return "trailingBytes";
        case K::unknownMessageType:
            return "unknownMessageType";
        case K::payloadTooLarge:
            return "payloadTooLarge";
        case K::unexpectedChannel:
            return "unexpectedChannel";
        case K::fieldTooLong:
            return "fieldTooLong";
        case K::invalidUTF8:
            return "invalidUTF8";
        case K::invalidEnumValue:
            return "invalidEnumValue";
        case K::invalidValue:
            return "invalidValue";
        case K::truncated:
            return "truncated";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "unknown";
}

std::ostream& operator<<(std::ostream& out, const ProtocolError& error) {
    return out << error.what();
}

}  // namespace velmor::protocol
