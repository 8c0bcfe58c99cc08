/*
 * Converts bytes to and from Base64 with OpenSSL's block functions, feeding them bounded pieces
 * and joining the results. Decoding checks the text's shape, decodes it, cuts off the padding
 * bytes and finally encodes the result again to compare it with the input. The URL forms translate
 * the alphabet and padding around the standard forms, so they inherit the same strictness.
 */
#include "kit/support/base64.hpp"

#include <algorithm>
#include <climits>
#include <cstddef>

#include <openssl/evp.h>

namespace velmor::support {
namespace {

// OpenSSL's block coder counts in int: longer input goes through in pieces of whole groups.
constexpr std::size_t encodePiece = 3 * (std::size_t{1} << 20);  // bytes, a multiple of 3
constexpr std::size_t decodePiece = 4 * (std::size_t{1} << 20);  // characters, a multiple of 4
// Lets the piece sizes below be cast to int without overflow.
static_assert(encodePiece <= INT_MAX && decodePiece <= INT_MAX);

bool isStandardLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

std::string base64(std::span<const std::uint8_t> bytes) {
    std::string text;
    text.reserve(4 * ((bytes.size() + 2) / 3));
    while (!bytes.empty()) {
        const auto piece = bytes.first(std::min(bytes.size(), encodePiece));
        // The extra byte takes the terminating NUL that EVP_EncodeBlock writes but does not count:
        // 1 input byte needs 5 here, and 4 are kept.
        std::string out(4 * ((piece.size() + 2) / 3) + 1, '\0');
        const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), piece.data(),
                                            static_cast<int>(piece.size()));
        out.resize(static_cast<std::size_t>(written));
        text += out;
        bytes = bytes.subspan(piece.size());
    }
    return text;
}

std::optional<std::vector<std::uint8_t>> fromBase64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    while (padding < text.size() && padding < 3 && text[text.size() - 1 - padding] == '=') ++padding;
    // The count above stops at 3, enough to refuse "A===". Checking the letters first matters
    // because OpenSSL's decoder tolerates surrounding white space.
    if (padding > 2 || !std::all_of(text.begin(), text.end() - static_cast<std::ptrdiff_t>(padding), isStandardLetter)) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::string_view rest = text; !rest.empty();) {
        const auto piece = rest.substr(0, std::min(rest.size(), decodePiece));
        std::vector<std::uint8_t> out(piece.size() / 4 * 3);
        const int decoded = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(piece.data()),
                                            static_cast<int>(piece.size()));
        if (decoded < 0) return std::nullopt;
        out.resize(static_cast<std::size_t>(decoded));
        bytes.insert(bytes.end(), out.begin(), out.end());
        rest.remove_prefix(piece.size());
    }
    // Guards the subtraction below from wrapping. For "QQ==" 3 bytes were decoded and 2 are
    // padding, which leaves 1.
    if (bytes.size() < padding) return std::nullopt;
    bytes.resize(bytes.size() - padding);  // the block decoder counts padding as zero bytes
    // Catches stray low bits: "QR==" decodes to the same byte as "QQ==", but encodes back to
    // "QQ==" and is refused.
    if (base64(bytes) != text) return std::nullopt;
    return bytes;
}

std::string base64URL(std::span<const std::uint8_t> bytes) {
    std::string text = base64(bytes);
    while (!text.empty() && text.back() == '=') text.pop_back();
    std::replace(text.begin(), text.end(), '+', '-');
    std::replace(text.begin(), text.end(), '/', '_');
    return text;
}

std::optional<std::vector<std::uint8_t>> fromBase64URL(std::string_view text) {
    const bool alphabet = std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
    // One letter left over carries only 6 bits, too few for a byte.
    if (!alphabet || text.size() % 4 == 1) return std::nullopt;
    std::string standard(text);
    std::replace(standard.begin(), standard.end(), '-', '+');
    std::replace(standard.begin(), standard.end(), '_', '/');
    // Length 6 gains two '='; for length 8 the outer remainder turns 4 into 0.
    standard.append((4 - standard.size() % 4) % 4, '=');
    return fromBase64(standard);
}

}  // namespace velmor::support
