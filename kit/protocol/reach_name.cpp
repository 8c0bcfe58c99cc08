/*
 * Cleans a computer name into a bounded, displayable form and checks whether a name already has
 * that form. Both paths split the input into Unicode scalars, each paired with a view of its own
 * bytes, and then apply the same removal and trimming tests. Cleaning skips malformed bytes,
 * whereas the check rejects the name for them. The views point into the caller's string, which
 * must outlive the scalar list.
 */
#include "kit/protocol/reach_name.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace velmor::protocol {
namespace {

struct Scalar {
    char32_t value;
    std::string_view bytes;  // its UTF-8 form inside the input
};

// One well-formed UTF-8 sequence at the start of `text`, or nothing.
std::optional<std::size_t> sequenceLength(std::string_view text, char32_t& value) {
    // Needs a non-empty text; the loop in scalars guarantees it. `value` may hold a partial result
    // after a failure, so use it only when a length is returned.
    const auto b0 = static_cast<std::uint8_t>(text[0]);
    std::size_t length;
    char32_t minimum;
    if (b0 < 0x80) {
        value = b0;
        return 1;
    } else if (b0 >= 0xc2 && b0 <= 0xdf) {
        // Lead bytes 0xc0 and 0xc1 are left out because they could only start overlong forms of
        // ASCII.
        length = 2, minimum = 0x80, value = b0 & 0x1f;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        length = 3, minimum = 0x800, value = b0 & 0x0f;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        length = 4, minimum = 0x10000, value = b0 & 0x07;
    } else {
        return std::nullopt;
    }
    if (text.size() < length) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        const auto b = static_cast<std::uint8_t>(text[i]);
        if ((b & 0xc0) != 0x80) return std::nullopt;
        // Each continuation byte adds six bits: e2 82 ac gives 0x2, then 0x82, then 0x20ac, the
        // euro sign.
        value = (value << 6) | (b & 0x3f);
    }
    // Rejects overlong forms, values past the Unicode range and surrogates. For example, e0 80 80
    // decodes to 0, below the three-byte minimum 0x800, and ed a0 80 gives the surrogate 0xd800.
    if (value < minimum || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return std::nullopt;
    return length;
}

// The scalars of `text`; bytes that are not well-formed UTF-8 are skipped and reported through `clean`.
std::vector<Scalar> scalars(std::string_view text, bool& clean) {
    std::vector<Scalar> out;
    clean = true;
    while (!text.empty()) {
        char32_t value = 0;
        if (auto length = sequenceLength(text, value)) {
            out.push_back({value, text.substr(0, *length)});
            text.remove_prefix(*length);
        } else {
            clean = false;
            // Drops one byte, not the length the lead byte promised, so valid text after a broken
            // sequence survives: in e2 41 only e2 is lost and "A" stays.
            text.remove_prefix(1);
        }
    }
    return out;
}

void trim(std::vector<Scalar>& name) {
    std::size_t start = 0;
    while (start < name.size() && ReachName::isTrimmed(name[start].value)) ++start;
    // The end never moves below start, so a name made only of blanks becomes an empty list.
    std::size_t end = name.size();
    while (end > start && ReachName::isTrimmed(name[end - 1].value)) --end;
    name = std::vector<Scalar>(name.begin() + static_cast<std::ptrdiff_t>(start),
                               name.begin() + static_cast<std::ptrdiff_t>(end));
}

}  // namespace

bool ReachName::isRemoved(char32_t c) noexcept {
    // Control characters and the marks that change text direction. Tab and newline belong here and
    // not to isTrimmed, so cleaning joins "a\tb" to "ab".
    return c <= 0x1f || (c >= 0x7f && c <= 0x9f) || c == 0x061c || c == 0x200e || c == 0x200f ||
           (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

bool ReachName::isTrimmed(char32_t c) noexcept {
    return c == 0x20 || c == 0xa0 || c == 0x1680 || c == 0x180e || (c >= 0x2000 && c <= 0x200b) || c == 0x2028 ||
           c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000 || c == 0xfeff;
}

std::string ReachName::clean(std::string_view name) {
    bool wellFormed = true;
    std::vector<Scalar> kept;
    // Removal comes before trimming, since a removed scalar at the edge would otherwise shield the
    // blanks behind it.
    for (const auto& s : scalars(name, wellFormed)) {
        if (!isRemoved(s.value)) kept.push_back(s);
    }
    trim(kept);
    // The cut falls between whole scalars, so the result stays valid UTF-8. It ends at the first
    // one that doesn't fit: with one byte left, a two-byte "é" stops it even if an ASCII letter
    // follows.
    std::size_t bytes = 0;
    std::size_t count = 0;
    while (count < kept.size() && bytes + kept[count].bytes.size() <= maxBytes) bytes += kept[count++].bytes.size();
    kept.resize(count);
    // The cut can expose a blank that stood inside the name: "ab cd" cut after three bytes leaves
    // "ab " and needs trimming again.
    trim(kept);
    if (kept.empty()) return "Mac";
    std::string out;
    for (const auto& s : kept) out.append(s.bytes);
    return out;
}

bool ReachName::isAcceptable(std::string_view name) {
    if (name.empty() || name.size() > maxBytes) return false;
    bool wellFormed = true;
    const auto all = scalars(name, wellFormed);
    if (!wellFormed || all.empty()) return false;
    for (const auto& s : all) {
        if (isRemoved(s.value)) return false;
    }
    // Only the ends are tested, so blanks inside a name are fine.
    return !isTrimmed(all.front().value) && !isTrimmed(all.back().value);
}

}  // namespace velmor::protocol
