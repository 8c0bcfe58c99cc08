/*
 * Turns raw text into a name that meets the limits, or judges whether text already does. Both
 * paths split the bytes into scalars that remember their place in the input, then put each through
 * the same disallowed and blank tests. Cleaning copies the surviving byte ranges from the input
 * instead of encoding scalars again, so the input must stay alive until the result is built.
 */
#include "kit/protocol/mac_name.hpp"

#include <vector>

namespace velmor::protocol {

namespace {

struct Scalar {
    char32_t value;
    std::size_t offset;  // where its bytes start in the text
    std::size_t length;  // how many bytes it takes
};

// Decodes well-formed UTF-8; an ill-formed byte is reported as a scalar of value 0xFFFFFFFF and length 1.
constexpr char32_t illFormed = 0xFFFFFFFF;

Scalar decodeAt(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return {lead, at, 1};
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    // Leads 0xC0 and 0xC1 could only start overlong forms and those above 0xF4 only values past
    // 0x10FFFF, so they fall through to ill-formed.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return {illFormed, at, 1};
    }
    // Callers keep `at` below the size, so the subtraction cannot wrap.
    if (text.size() - at < length) return {illFormed, at, 1};
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(at + i);
        // Length 1 makes the scan resume at the very next byte: E2 41 yields one ill-formed scalar
        // and then the letter A.
        if ((next & 0xC0) != 0x80) return {illFormed, at, 1};
        value = (value << 6) | (next & 0x3F);
    }
    // E0 80 80 decodes to 0, below the minimum 0x800, and ED A0 80 to the surrogate 0xD800; both
    // are refused.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {illFormed, at, 1};
    return {value, at, length};
}

std::vector<Scalar> scalarsOf(std::string_view text) {
    std::vector<Scalar> out;
    for (std::size_t at = 0; at < text.size();) {
        const Scalar s = decodeAt(text, at);
        out.push_back(s);
        at += s.length;
    }
    return out;
}

}  // namespace

bool MacName::isDisallowed(char32_t c) noexcept {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool MacName::isBlank(char32_t c) noexcept {
    return c == 0x20 || c == 0xA0 || c == 0x1680 || c == 0x180E || (c >= 0x2000 && c <= 0x200B) || c == 0x2028 ||
           c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

std::string MacName::cleaned(std::string_view name) {
    std::vector<Scalar> kept;
    for (const Scalar& s : scalarsOf(name)) {
        if (s.value != illFormed && !isDisallowed(s.value)) kept.push_back(s);
    }
    const auto trim = [](std::vector<Scalar>& v) {
        std::size_t first = 0;
        while (first < v.size() && isBlank(v[first].value)) ++first;
        std::size_t last = v.size();
        while (last > first && isBlank(v[last - 1].value)) --last;
        v = std::vector<Scalar>(v.begin() + static_cast<std::ptrdiff_t>(first),
                                v.begin() + static_cast<std::ptrdiff_t>(last));
    };
    trim(kept);
    std::size_t total = 0;
    std::size_t count = 0;
    while (count < kept.size() && total + kept[count].length <= maxBytes) total += kept[count++].length;
    kept.resize(count);
    // The cut can expose a blank: 63 letters, a space and a letter are cut to 64 bytes ending in
    // the space.
    trim(kept);
    if (kept.empty()) return std::string(fallback);
    std::string out;
    out.reserve(total);
    for (const Scalar& s : kept) out.append(name.substr(s.offset, s.length));
    return out;
}

bool MacName::isAcceptable(std::string_view name) {
    if (name.empty() || name.size() > maxBytes) return false;
    const auto scalars = scalarsOf(name);
    for (const Scalar& s : scalars) {
        if (s.value == illFormed || isDisallowed(s.value)) return false;
    }
    // The name is not empty, so there is at least one scalar and front() and back() are valid.
    return !isBlank(scalars.front().value) && !isBlank(scalars.back().value);
}

bool MacName::isAcceptable(std::span<const std::uint8_t> utf8) {
    return isAcceptable(std::string_view(reinterpret_cast<const char*>(utf8.data()), utf8.size()));
}

}  // namespace velmor::protocol
