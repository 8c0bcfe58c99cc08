#include "kit/transport/core/transport_support.hpp"

#include <openssl/evp.h>
#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <algorithm>
#include <memory>

#include "kit/protocol/reach_crypto.hpp"
#include "kit/support/clocks.hpp"

namespace velmor::transport {

bool ConstantTime::equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
    return protocol::ReachBytes::equal(a, b);
}

std::vector<std::uint8_t> RandomBytes::make(std::size_t count) { return protocol::ReachRandom::bytes(count); }

std::string Base64URL::encode(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return {};
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                        static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(written));
    while (!text.empty() && text.back() == '=') text.pop_back();
    std::replace(text.begin(), text.end(), '+', '-');
    std::replace(text.begin(), text.end(), '/', '_');
    return text;
}

std::optional<std::vector<std::uint8_t>> Base64URL::decode(std::string_view text) {
    const bool alphabet = std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
    if (!alphabet || text.size() % 4 == 1) return std::nullopt;
    if (text.empty()) return std::vector<std::uint8_t>{};

    std::string standard(text);
    std::replace(standard.begin(), standard.end(), '-', '+');
    std::replace(standard.begin(), standard.end(), '_', '/');
    const std::size_t padding = (4 - standard.size() % 4) % 4;
    standard.append(padding, '=');

    std::vector<std::uint8_t> bytes(standard.size() / 4 * 3);
    const int decoded = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(standard.data()),
                                        static_cast<int>(standard.size()));
    if (decoded < 0 || static_cast<std::size_t>(decoded) < padding) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(decoded) - padding);  // the decoder counts padding as zero bytes
    // Only the canonical spelling passes (spare low bits must be zero).
    if (encode(bytes) != text) return std::nullopt;
    return bytes;
}

std::string truncatedToUTF8Bytes(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return std::string(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, decltype(&utext_close)> utext(
        utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status), &utext_close);
    std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> characters(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status),
                                                                     &ubrk_close);
    if (U_FAILURE(status)) return {};
    ubrk_setUText(characters.get(), utext.get(), &status);
    if (U_FAILURE(status)) return {};
    // With UTF-8 text the iterator's offsets are byte offsets: keep the last boundary within the budget.
    int32_t kept = 0;
    for (int32_t b = ubrk_first(characters.get()); b != UBRK_DONE; b = ubrk_next(characters.get())) {
        if (static_cast<std::size_t>(b) > maxBytes) break;
        kept = b;
    }
    return std::string(text.substr(0, static_cast<std::size_t>(kept)));
}

std::uint64_t TransportClock::monotonicMicros() noexcept { return support::uptimeMicros(); }

}  // namespace velmor::transport
