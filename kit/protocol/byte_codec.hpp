#pragma once
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kit/protocol/big_endian.hpp"
#include "kit/protocol/protocol_limits.hpp"

namespace velmor::protocol {

namespace detail {
[[noreturn]] void throwTruncated();
[[noreturn]] void throwFieldTooLong(std::string_view field, std::uint64_t length, std::uint64_t limit);
[[noreturn]] void throwInvalidValue(std::string_view field);
[[noreturn]] void throwInvalidEnumValue(std::string_view field, std::uint8_t raw);
[[noreturn]] void throwInvalidUTF8(std::string_view field);
}  // namespace detail

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool isValidUTF8(std::span<const std::uint8_t> bytes) noexcept;
bool isValidUTF8(std::string_view text) noexcept;

// Appends wire fields, big-endian, to one growing byte array. Failures throw ProtocolError and append
// nothing for the refused field.
class ByteWriter {
  public:
    ByteWriter() = default;
    explicit ByteWriter(std::size_t reserve) { bytes_.reserve(reserve); }

    void integer(std::uint8_t v) { bytes_.push_back(v); }
    void integer(std::uint16_t v) { append(v); }
    void integer(std::uint32_t v) { append(v); }
    void integer(std::uint64_t v) { append(v); }
    // Only the four unsigned widths are wire integers; anything else must be converted on purpose.
    template <class T>
    void integer(T) = delete;

    // A flag byte, 0 or 1.
    void boolean(bool v) { bytes_.push_back(v ? 1 : 0); }

    // The IEEE 754 single-precision bits; NaN, infinities and values outside the range are refused.
    void float32(float v, const FieldRange& range, std::string_view field) {
        if (!range.contains(v)) detail::throwInvalidValue(field);  // NaN fails `contains` too
        append(std::bit_cast<std::uint32_t>(v));
    }

    // A 16-bit byte count, then the UTF-8 bytes.
    void shortString(std::string_view text, std::size_t limit, std::string_view field) {
        prefixed<std::uint16_t>(asBytes(text), limit, field, true);
    }
    // A 32-bit byte count, then the UTF-8 bytes.
    void longString(std::string_view text, std::size_t limit, std::string_view field) {
        prefixed<std::uint32_t>(asBytes(text), limit, field, true);
    }
    // A 16-bit byte count, then the bytes.
    void shortBytes(std::span<const std::uint8_t> bytes, std::size_t limit, std::string_view field) {
        prefixed<std::uint16_t>(bytes, limit, field, false);
    }
    // A 32-bit byte count, then the bytes.
    void longBytes(std::span<const std::uint8_t> bytes, std::size_t limit, std::string_view field) {
        prefixed<std::uint32_t>(bytes, limit, field, false);
    }
    // A fixed-width byte run, sent without a length; any other width is refused with `invalidValue`.
    void fixedBytes(std::span<const std::uint8_t> bytes, std::size_t width, std::string_view field) {
        if (bytes.size() != width) detail::throwInvalidValue(field);
        raw(bytes);
    }
    // Bytes appended as they are.
    void raw(std::span<const std::uint8_t> bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }

    // Overwrites the four bytes at `position`; does nothing when they are not all inside the bytes.
    void patch(std::uint32_t value, std::ptrdiff_t position) noexcept {
        if (position < 0 || static_cast<std::size_t>(position) > bytes_.size() ||
            bytes_.size() - static_cast<std::size_t>(position) < 4) {
            return;
        }
        storeBigEndian(bytes_.data() + position, value);
    }

    std::size_t size() const noexcept { return bytes_.size(); }
    std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }
    // Hands the bytes over; the writer is empty afterwards.
    std::vector<std::uint8_t> take() noexcept { return std::exchange(bytes_, {}); }

  private:
    static std::span<const std::uint8_t> asBytes(std::string_view s) noexcept {
        return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
    }

    template <class T>
    void append(T v) {
        std::uint8_t buf[sizeof(T)];
        storeBigEndian(buf, v);
        bytes_.insert(bytes_.end(), buf, buf + sizeof(T));
    }

    template <class Count>
    void prefixed(std::span<const std::uint8_t> bytes, std::size_t limit, std::string_view field, bool text) {
        constexpr std::uint64_t widest = std::numeric_limits<Count>::max();
        if (bytes.size() > limit || bytes.size() > widest)
            detail::throwFieldTooLong(field, bytes.size(), limit);
        if (text && !isValidUTF8(bytes)) detail::throwInvalidUTF8(field);
        append(static_cast<Count>(bytes.size()));
        raw(bytes);
    }

    std::vector<std::uint8_t> bytes_;
};

// Takes wire fields off a byte slice without copying it. Failures throw ProtocolError.
class ByteReader {
  public:
    explicit ByteReader(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}

    // The next `count` bytes as a view into the slice.
    std::span<const std::uint8_t> take(std::size_t count) {
        if (count > remaining()) detail::throwTruncated();
        auto out = bytes_.subspan(position_, count);
        position_ += count;
        return out;
    }

    template <class T>
    requires(std::same_as<T, std::uint8_t> || std::same_as<T, std::uint16_t> ||
             std::same_as<T, std::uint32_t> || std::same_as<T, std::uint64_t>) T integer() {
        if (sizeof(T) > remaining()) detail::throwTruncated();
        const T v = loadBigEndian<T>(bytes_.data() + position_);
        position_ += sizeof(T);
        return v;
    }

    // A flag byte: 0 is false, 1 is true, anything else is `invalidValue`.
    bool boolean(std::string_view field) {
        auto b = integer<std::uint8_t>();
        if (b > 1) detail::throwInvalidValue(field);
        return b == 1;
    }

    // A one-byte enumeration, through its `xFromRaw` function.
    template <class FromRaw>
    auto enumeration(std::string_view field, FromRaw fromRaw) {
        auto raw = integer<std::uint8_t>();
        auto value = fromRaw(raw);
        if (!value) detail::throwInvalidEnumValue(field, raw);
        return *value;
    }

    float float32(const FieldRange& range, std::string_view field) {
        auto v = std::bit_cast<float>(integer<std::uint32_t>());
        if (!range.contains(v)) detail::throwInvalidValue(field);
        return v;
    }

    std::vector<std::uint8_t> shortBytes(std::size_t limit, std::string_view field) {
        auto v = prefixed<std::uint16_t>(limit, field);
        return {v.begin(), v.end()};
    }
    std::vector<std::uint8_t> longBytes(std::size_t limit, std::string_view field) {
        auto v = prefixed<std::uint32_t>(limit, field);
        return {v.begin(), v.end()};
    }
    std::string shortString(std::size_t limit, std::string_view field) {
        return text(prefixed<std::uint16_t>(limit, field), field);
    }
    std::string longString(std::size_t limit, std::string_view field) {
        return text(prefixed<std::uint32_t>(limit, field), field);
    }
    // A fixed-width byte run, copied.
    std::vector<std::uint8_t> fixedBytes(std::size_t width) {
        auto v = take(width);
        return {v.begin(), v.end()};
    }

    std::size_t position() const noexcept { return position_; }
    std::size_t remaining() const noexcept { return bytes_.size() - position_; }
    bool atEnd() const noexcept { return position_ == bytes_.size(); }

  private:
    template <class Count>
    std::span<const std::uint8_t> prefixed(std::size_t limit, std::string_view field) {
        auto count = integer<Count>();
        if (count > limit) detail::throwFieldTooLong(field, count, limit);
        return take(count);
    }

    static std::string text(std::span<const std::uint8_t> bytes, std::string_view field) {
        if (!isValidUTF8(bytes)) detail::throwInvalidUTF8(field);
        return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

// What every session message payload is: it appends itself to a writer and is read back from a reader,
// both failing with ProtocolError.
template <class T>
concept PayloadCodable = std::equality_comparable<T> &&
    requires(const T& value, ByteWriter& w, ByteReader& r) {
    value.encode(w);
    { T::decode(r) } -> std::same_as<T>;
};

// A payload without fields.
struct EmptyPayload {
    void encode(ByteWriter&) const noexcept {}
    static EmptyPayload decode(ByteReader&) noexcept { return {}; }
    bool operator==(const EmptyPayload&) const = default;
};

}  // namespace velmor::protocol
