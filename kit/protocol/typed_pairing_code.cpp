/*
 * Converts a pairing code between its 10 bytes and 16 typed symbols, and derives from those bytes
 * the keys that both ends of a pairing share. Typed text is folded and checked symbol by symbol,
 * then packed into bytes; showing a code reverses the packing. The key constructor runs HKDF over
 * the code with a separate label for each secret, but takes the lookup tag and route key from the
 * lookup secret. The remaining crypto functions forward to the reach primitives.
 */
#include "kit/protocol/typed_pairing_code.hpp"

#include "kit/protocol/reach_crypto.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <ostream>

namespace velmor::protocol {

namespace {

// The symbol value of one typed ASCII character, or -1.
int symbolValue(unsigned char c) {
    // Case folding comes first so that the look-alike rules also catch i, l and o: 'o' becomes
    // 'O', then '0', value 0. U is not in the alphabet and yields -1.
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
    if (c == 'I' || c == 'L') c = '1';
    if (c == 'O') c = '0';
    const auto at = TypedPairingCode::alphabet.find(static_cast<char>(c));
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

template <std::size_t N>
void copyInto(std::array<std::uint8_t, N>& out, const std::vector<std::uint8_t>& bytes) {
    // The source must hold at least N bytes. A longer one is cut, as when a 32-byte SHA-256 digest
    // fills the 16-byte lookup tag.
    std::copy_n(bytes.begin(), N, out.begin());
}

}  // namespace

std::optional<TypedPairingCode> TypedPairingCode::fromBytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != byteCount) return std::nullopt;
    Bytes copy{};
    std::copy(bytes.begin(), bytes.end(), copy.begin());
    return TypedPairingCode(copy);
}

TypedPairingCode TypedPairingCode::random() {
    Bytes bytes{};
    ReachRandom::fill(bytes);
    return TypedPairingCode(bytes);
}

std::optional<TypedPairingCode> TypedPairingCode::fromTyped(std::string_view text) {
    std::array<std::uint8_t, symbolCount> values{};
    std::size_t count = 0;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '-' || c == ' ') continue;
        // Any byte above 127 belongs to a scalar above 127 (or is not UTF-8 at all).
        if (c > 127) return std::nullopt;
        const int value = symbolValue(c);
        if (value < 0) return std::nullopt;
        // Checked before the store, so a 17th symbol is refused rather than written past the end
        // of values.
        if (count == symbolCount) return std::nullopt;
        values[count++] = static_cast<std::uint8_t>(value);
    }
    if (count != symbolCount) return std::nullopt;
    Bytes bytes{};
    std::size_t bit = 0;
    for (const auto value : values) {
        for (int i = 4; i >= 0; --i, ++bit) {
            // Packs five bits per symbol, highest first; 16 * 5 = 80 bits fill the 10 bytes
            // exactly. A leading 'Z' (31) sets the top five bits of byte 0, giving 0xF8.
            if ((value >> i) & 1) bytes[bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
        }
    }
    return TypedPairingCode(bytes);
}

std::string TypedPairingCode::symbols() const {
    std::string out;
    out.reserve(symbolCount);
    std::size_t bit = 0;
    for (std::size_t s = 0; s < symbolCount; ++s) {
        int value = 0;
        for (int i = 0; i < 5; ++i, ++bit) {
            // Reads bits in the order fromTyped wrote them. Bytes starting FF 00 give 11111 then
            // 11100, so 31 and 28, shown as "ZW".
            value = (value << 1) | ((bytes_[bit / 8] >> (7 - bit % 8)) & 1);
        }
        out.push_back(alphabet[static_cast<std::size_t>(value)]);
    }
    return out;
}

std::string TypedPairingCode::display() const {
    const std::string s = symbols();
    return s.substr(0, 4) + ' ' + s.substr(4, 4) + ' ' + s.substr(8, 4) + ' ' + s.substr(12, 4);
}

std::ostream& operator<<(std::ostream& out, const TypedPairingCode& code) { return out << code.description(); }

bool operator==(const TypedPairingCode& a, const TypedPairingCode& b) noexcept {
    return ReachBytes::equal(a.bytes_, b.bytes_);
}

TypedPairingKeys::TypedPairingKeys(const TypedPairingCode& code) {
    const auto& bytes = code.bytes();
    copyInto(token, ReachCrypto::hkdf(bytes, tokenLabel, token.size()));
    // The lookup secret must be stored before the tag and route key are computed, since both are
    // built from it and not from the code.
    auto secret = ReachCrypto::hkdf(bytes, lookupSecretLabel, lookupSecret.size());
    copyInto(lookupSecret, secret);
    // The temporary copy is wiped before its storage is released; unlike a plain memset, this call
    // is not optimized away.
    OPENSSL_cleanse(secret.data(), secret.size());
    std::vector<std::uint8_t> tagInput(lookupLabel.begin(), lookupLabel.end());
    tagInput.insert(tagInput.end(), lookupSecret.begin(), lookupSecret.end());
    // Hashes label then secret, 21 + 32 = 53 bytes, and keeps the first 16 of the digest.
    copyInto(lookup, ReachCrypto::sha256(tagInput));
    OPENSSL_cleanse(tagInput.data(), tagInput.size());
    copyInto(routeKey, ReachDerivation::routeKey(lookupSecret));
    copyInto(seal, ReachCrypto::hkdf(bytes, sealLabel, seal.size()));
    copyInto(replyKey, ReachCrypto::hkdf(bytes, replyKeyLabel, replyKey.size()));
}

std::ostream& operator<<(std::ostream& out, const TypedPairingKeys& keys) { return out << keys.description(); }

std::vector<std::uint8_t> TypedPairingCrypto::hkdf(std::span<const std::uint8_t> input, std::string_view label,
                                                   std::size_t count) {
    return ReachCrypto::hkdf(input, label, count);
}

std::vector<std::uint8_t> TypedPairingCrypto::randomBytes(std::size_t count) { return ReachRandom::bytes(count); }

std::array<std::uint8_t, 16> TypedPairingCrypto::routeTag(std::span<const std::uint8_t> routeKey,
                                                          std::span<const std::uint8_t> header) {
    std::array<std::uint8_t, 16> out{};
    copyInto(out, ReachDerivation::routeTag(routeKey, header));
    return out;
}

bool TypedPairingCrypto::equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return ReachBytes::equal(a, b);
}

std::optional<std::vector<std::uint8_t>> TypedPairingCrypto::open(std::span<const std::uint8_t> key,
                                                                  std::span<const std::uint8_t> nonce,
                                                                  std::span<const std::uint8_t> sealed,
                                                                  std::span<const std::uint8_t> aad) {
    return ReachCrypto::open(key, nonce, sealed, aad);
}

}  // namespace velmor::protocol
