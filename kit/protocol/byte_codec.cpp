/*
 * Holds the out-of-line half of the codec: the throwing helpers that the header's inline writers
 * and readers call, and the UTF-8 check both apply to text fields. The header can thus raise
 * ProtocolError without including its definition.
 */
#include "kit/protocol/byte_codec.hpp"

#include <cstring>

#include "kit/protocol/protocol_error.hpp"

namespace velmor::protocol {

namespace detail {
void throwTruncated() {
    throw ProtocolError::truncated();
}
void throwFieldTooLong(std::string_view field, std::uint64_t length, std::uint64_t limit) {
    throw ProtocolError::fieldTooLong(std::string(field), length, limit);
}
void throwInvalidValue(std::string_view field) {
    throw ProtocolError::invalidValue(std::string(field));
}
void throwInvalidEnumValue(std::string_view field, std::uint8_t raw) {
    throw ProtocolError::invalidEnumValue(std::string(field), raw);
}
void throwInvalidUTF8(std::string_view field) {
    throw ProtocolError::invalidUTF8(std::string(field));
}
}  // namespace detail

// An empty span is valid. Each pass either skips ASCII or consumes one whole multi-byte sequence,
// so `p` rests on a character boundary.
bool isValidUTF8(std::span<const std::uint8_t> bytes) noexcept {
    const std::uint8_t* p = bytes.data();
    const std::uint8_t* end = p + bytes.size();
    while (p < end) {
        // Runs of ASCII go eight bytes at a time.
        while (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            // The mask picks the top bit of all eight bytes, so byte order doesn't matter.
            if (word & 0x8080808080808080ULL) break;
            p += 8;
        }
        // The eight-byte steps can land exactly on the end, where `*p` would read out of bounds.
        if (p == end) break;
        const std::uint8_t b0 = *p;
        if (b0 < 0x80) {
            ++p;
            continue;
        }
        std::size_t need;
        std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            need = 1;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            need = 2;
            if (b0 == 0xE0) lo = 0xA0;  // overlong
            if (b0 == 0xED) hi = 0x9F;  // surrogates
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            need = 3;
            if (b0 == 0xF0) lo = 0x90;  // overlong
            if (b0 == 0xF4) hi = 0x8F;  // past U+10FFFF
        } else {
            return false;
        }
        // The lead byte counts too: E2 82 leaves 2 bytes with `need` 2, and is refused as cut
        // short.
        if (static_cast<std::size_t>(end - p) <= need) return false;
        // E0 80 80 fails here, since 80 is below the raised `lo` of A0.
        if (p[1] < lo || p[1] > hi) return false;
        for (std::size_t i = 2; i <= need; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
        }
        p += need + 1;
    }
    return true;
}

bool isValidUTF8(std::string_view text) noexcept {
    return isValidUTF8(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace velmor::protocol
