/*
 * Passes comparison, random bytes, base64url and uptime straight to the protocol and support code,
 * adding no checks of its own. Only the text cutting does its work here: it walks ICU's character
 * boundaries over the UTF-8 bytes and keeps the last one within the budget. The functions share no
 * state.
 */
#include "kit/transport/core/transport_support.hpp"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <algorithm>
#include <memory>

#include "kit/protocol/reach_crypto.hpp"
#include "kit/support/base64.hpp"
#include "kit/support/clocks.hpp"

namespace velmor::transport {

bool ConstantTime::equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
    return protocol::ReachBytes::equal(a, b);
}

std::vector<std::uint8_t> RandomBytes::make(std::size_t count) { return protocol::ReachRandom::bytes(count); }

std::string Base64URL::encode(std::span<const std::uint8_t> bytes) { return support::base64URL(bytes); }

std::optional<std::vector<std::uint8_t>> Base64URL::decode(std::string_view text) {
    return support::fromBase64URL(text);
}

std::string truncatedToUTF8Bytes(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return std::string(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, decltype(&utext_close)> utext(
        utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status), &utext_close);
    std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> characters(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status),
                                                                     &ubrk_close);
    // ICU calls return at once when status already holds a failure, so this one test covers both
    // opens.
    if (U_FAILURE(status)) return {};
    ubrk_setUText(characters.get(), utext.get(), &status);
    if (U_FAILURE(status)) return {};
    // With UTF-8 text the iterator's offsets are byte offsets: keep the last boundary within the budget.
    int32_t kept = 0;
    for (int32_t b = ubrk_first(characters.get()); b != UBRK_DONE; b = ubrk_next(characters.get())) {
        // With "aéé" (1 + 2 + 2 bytes) and a budget of 4 the boundaries are 0, 1, 3 and 5: 5 ends
        // the loop and 3 bytes stay. A first character larger than the budget leaves 0, an empty
        // result.
        if (static_cast<std::size_t>(b) > maxBytes) break;
        kept = b;
    }
    return std::string(text.substr(0, static_cast<std::size_t>(kept)));
}

std::uint64_t TransportClock::monotonicMicros() noexcept { return support::uptimeMicros(); }

}  // namespace velmor::transport
