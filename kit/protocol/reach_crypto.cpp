/*
 * Wraps OpenSSL's HKDF, HMAC, SHA-256, ChaCha20-Poly1305 and random generator, and builds the
 * reach key derivations on top. The one-shot seal and open make a ChaChaPolyKey for a single call;
 * a caller that keeps one changes only the nonce between datagrams. Wrong lengths and failed
 * authentication come back from sealing and opening as false or nothing, while a library failure
 * in hashing, derivation, set-up or random bytes throws. ReachDerivation computes two keys on
 * construction and keeps the reach key for the daily secret, from which identifier and route key
 * follow.
 */
#include "kit/protocol/reach_crypto.hpp"

#include "kit/protocol/big_endian.hpp"
#include "kit/protocol/reach_messages.hpp"
#include "kit/support/error.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>
#include <stdexcept>

namespace velmor::protocol {
namespace {

// OpenSSL treats some null pointers as "keep the previous value"; an empty input must still be
// an input, so it gets a valid address.
const std::uint8_t* dataOf(std::span<const std::uint8_t> bytes) {
    // Static, so the address stays valid after the return. The byte is never read, as the length
    // passed along with it is zero.
    static const std::uint8_t empty = 0;
    return bytes.empty() ? &empty : bytes.data();
}

std::span<const std::uint8_t> asBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Several OpenSSL calls take lengths as int; a larger size would change its value in the cast.
bool fitsInt(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

}  // namespace

std::vector<std::uint8_t> ReachCrypto::hkdf(std::span<const std::uint8_t> key, std::string_view label,
                                            std::size_t count) {
    return hkdf(key, {}, asBytes(label), count);
}

std::vector<std::uint8_t> ReachCrypto::hkdf(std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt,
                                            std::span<const std::uint8_t> info, std::size_t count) {
    std::vector<std::uint8_t> out(count);
    // Nothing to derive, so the library is never asked for zero bytes.
    if (count == 0) return out;
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (kdf == nullptr) throw support::Error("HKDF unavailable");
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    // The context holds its own reference to the algorithm, so this one can go before the null
    // check and no exit leaks it.
    EVP_KDF_free(kdf);
    if (ctx == nullptr) throw support::Error("HKDF context unavailable");

    char digest[] = "SHA256";
    // Room for digest, key, salt, info and the end marker; another parameter needs a larger array.
    OSSL_PARAM params[5];
    std::size_t n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(dataOf(key)),
                                                    key.size());
    // A zero-length salt is left out: HKDF then uses HashLen zero bytes, as RFC 5869 says.
    if (!salt.empty()) {
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()),
                                                        salt.size());
    }
    if (!info.empty()) {
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()),
                                                        info.size());
    }
    params[n] = OSSL_PARAM_construct_end();
    // HKDF-SHA256 can yield at most 255 * 32 = 8160 bytes, so a larger count fails here and throws
    // below.
    const int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
    // Freed before the result is judged, so the throw leaks nothing.
    EVP_KDF_CTX_free(ctx);
    if (ok != 1) throw support::Error("HKDF failed");
    return out;
}

std::vector<std::uint8_t> ReachCrypto::hmac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
    std::vector<std::uint8_t> out(digestLength);
    unsigned int length = 0;
    // Only the key length is an int in this call; the message length is passed at full width.
    if (!fitsInt(key.size()) ||
        HMAC(EVP_sha256(), dataOf(key), static_cast<int>(key.size()), dataOf(message), message.size(), out.data(),
             &length) == nullptr ||
        length != digestLength) {
        throw support::Error("HMAC-SHA256 failed");
    }
    return out;
}

bool ReachCrypto::hmacIsValid(std::span<const std::uint8_t> code, std::span<const std::uint8_t> key,
                              std::span<const std::uint8_t> message) {
    // A shortened code, such as a 16-byte route tag, is refused here before any HMAC is computed.
    if (code.size() != digestLength) return false;
    return ReachBytes::equal(code, hmac(key, message));
}

std::vector<std::uint8_t> ReachCrypto::sha256(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> out(digestLength);
    unsigned int length = 0;
    if (EVP_Digest(dataOf(bytes), bytes.size(), out.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digestLength) {
        throw support::Error("SHA-256 failed");
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> ReachCrypto::seal(std::span<const std::uint8_t> key,
                                                           std::span<const std::uint8_t> nonce,
                                                           std::span<const std::uint8_t> plaintext,
                                                           std::span<const std::uint8_t> aad) {
    // Checked before the key object is made, so a wrong key length gives nothing instead of the
    // constructor's std::invalid_argument. A failure to set up the cipher still throws.
    if (key.size() != keyLength || nonce.size() != nonceLength) return std::nullopt;
    ChaChaPolyKey box(key);
    std::vector<std::uint8_t> out(plaintext.size() + tagLength);
    if (!box.seal(nonce, aad, plaintext, out)) return std::nullopt;
    return out;
}

std::optional<std::vector<std::uint8_t>> ReachCrypto::open(std::span<const std::uint8_t> key,
                                                           std::span<const std::uint8_t> nonce,
                                                           std::span<const std::uint8_t> sealed,
                                                           std::span<const std::uint8_t> aad) {
    // The size test keeps the subtraction below from wrapping. Exactly 16 sealed bytes are
    // accepted and stand for an empty plaintext.
    if (sealed.size() < tagLength || key.size() != keyLength || nonce.size() != nonceLength) return std::nullopt;
    ChaChaPolyKey box(key);
    std::vector<std::uint8_t> out(sealed.size() - tagLength);
    // Dropping the buffer keeps bytes that failed authentication from reaching the caller.
    if (!box.open(nonce, aad, sealed, out)) return std::nullopt;
    return out;
}

// ---------------------------------------------------------------------------------------------------------

struct ChaChaPolyKey::Context {
    // Owns the OpenSSL context and keeps its type out of the header. Freeing a null pointer is
    // harmless, so destruction also works when creation failed.
    EVP_CIPHER_CTX* ctx = nullptr;
    ~Context() { EVP_CIPHER_CTX_free(ctx); }
};

ChaChaPolyKey::ChaChaPolyKey(std::span<const std::uint8_t> key) : context_(std::make_unique<Context>()) {
    if (key.size() != ReachCrypto::keyLength) throw std::invalid_argument("ChaCha20-Poly1305 key must be 32 bytes");
    context_->ctx = EVP_CIPHER_CTX_new();
    // The order matters: the cipher is chosen first, then the nonce length, then the key. Null
    // arguments leave the earlier settings alone. If a step fails, the throw destroys context_,
    // which is already constructed and frees the cipher context.
    if (context_->ctx == nullptr ||
        EVP_CipherInit_ex(context_->ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr, 1) != 1 ||
        EVP_CIPHER_CTX_ctrl(context_->ctx, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(ReachCrypto::nonceLength),
                            nullptr) != 1 ||
        EVP_CipherInit_ex(context_->ctx, nullptr, nullptr, key.data(), nullptr, 1) != 1) {
        throw support::Error("ChaCha20-Poly1305 unavailable");
    }
}

// Defaulted here, not in the header, because the unique_ptr can delete a Context only where that
// type is complete.
ChaChaPolyKey::~ChaChaPolyKey() = default;
// Leaves the source with a null context_; seal and open on it then return false.
ChaChaPolyKey::ChaChaPolyKey(ChaChaPolyKey&&) noexcept = default;
ChaChaPolyKey& ChaChaPolyKey::operator=(ChaChaPolyKey&&) noexcept = default;

bool ChaChaPolyKey::seal(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
                         std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out) {
    if (!context_ || nonce.size() != ReachCrypto::nonceLength) return false;
    if (out.size() < plaintext.size() + ReachCrypto::tagLength) return false;
    if (!fitsInt(aad.size()) || !fitsInt(plaintext.size())) return false;
    EVP_CIPHER_CTX* ctx = context_->ctx;
    // Re-arming with only a nonce keeps the key schedule and resets the Poly1305 state.
    if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), 1) != 1) return false;
    int length = 0;
    // A null output pointer marks these bytes as associated data: authenticated but not encrypted.
    // They must go in before any plaintext.
    if (!aad.empty() && EVP_CipherUpdate(ctx, nullptr, &length, aad.data(), static_cast<int>(aad.size())) != 1) {
        return false;
    }
    int written = 0;
    if (!plaintext.empty()) {
        if (EVP_CipherUpdate(ctx, out.data(), &written, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
            return false;
        }
    }
    int tail = 0;
    if (EVP_CipherFinal_ex(ctx, out.data() + written, &tail) != 1) return false;
    // ChaCha20 is a stream cipher, so the ciphertext is exactly as long as the plaintext and the
    // final step adds nothing.
    if (static_cast<std::size_t>(written + tail) != plaintext.size()) return false;
    // The tag exists only after the final step. It goes right behind the ciphertext: 100 plaintext
    // bytes give 116 in all, with the tag at offsets 100 to 115.
    return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(ReachCrypto::tagLength),
                               out.data() + plaintext.size()) == 1;
}

bool ChaChaPolyKey::open(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
                         std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out) {
    if (!context_ || nonce.size() != ReachCrypto::nonceLength || sealed.size() < ReachCrypto::tagLength) return false;
    // The minimum size was checked above, so this cannot wrap.
    const std::size_t length = sealed.size() - ReachCrypto::tagLength;
    if (out.size() < length || !fitsInt(aad.size()) || !fitsInt(length)) return false;
    // Copied first: out may alias sealed.
    std::uint8_t tag[ReachCrypto::tagLength];
    std::memcpy(tag, sealed.data() + length, sizeof tag);
    EVP_CIPHER_CTX* ctx = context_->ctx;
    // The last argument, 0, switches the context to decryption, so one object can alternate
    // between seal and open under the same key.
    if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), 0) != 1) return false;
    // The expected tag has to be in place before the final step, which compares it.
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(sizeof tag), tag) != 1) return false;
    int ignored = 0;
    if (!aad.empty() && EVP_CipherUpdate(ctx, nullptr, &ignored, aad.data(), static_cast<int>(aad.size())) != 1) {
        return false;
    }
    int written = 0;
    // This already writes plaintext to out, before anything has been authenticated.
    if (length > 0 &&
        EVP_CipherUpdate(ctx, out.data(), &written, sealed.data(), static_cast<int>(length)) != 1) {
        return false;
    }
    int tail = 0;
    // The final step checks the tag, so only a true result makes the bytes in out usable.
    return EVP_CipherFinal_ex(ctx, out.data() + written, &tail) == 1 &&
           static_cast<std::size_t>(written + tail) == length;
}

// ---------------------------------------------------------------------------------------------------------

bool ReachBytes::equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (a.size() != b.size()) return false;
    // Two empty spans are equal, and their possibly null pointers stay out of the comparison.
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::array<std::uint8_t, 4> ReachBytes::u32(std::uint32_t value) {
    std::array<std::uint8_t, 4> out{};
    storeBigEndian(out.data(), value);
    return out;
}

std::array<std::uint8_t, 8> ReachBytes::u64(std::uint64_t value) {
    std::array<std::uint8_t, 8> out{};
    storeBigEndian(out.data(), value);
    return out;
}

std::vector<std::uint8_t> ReachRandom::bytes(std::size_t count) {
    std::vector<std::uint8_t> out(count);
    fill(out);
    return out;
}

void ReachRandom::fill(std::span<std::uint8_t> out) {
    while (!out.empty()) {
        // RAND_bytes takes an int count, so large requests go in pieces: 3,221,225,472 bytes
        // become 2,147,483,647 and then 1,073,741,825.
        const std::size_t chunk = std::min<std::size_t>(out.size(), INT_MAX);
        if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) {
            throw support::Error("secure random generator failed");
        }
        out = out.subspan(chunk);
    }
}

// ---------------------------------------------------------------------------------------------------------

ReachDerivation::ReachDerivation(const ReachKey& reachKey)
    : ReachDerivation(std::span<const std::uint8_t>(reachKey.bytes())) {}

// Both constructors end up here, so the length check covers a ReachKey as well. It runs before
// either key is derived.
ReachDerivation::ReachDerivation(std::span<const std::uint8_t> reachKey) {
    if (reachKey.size() != ReachCrypto::keyLength) throw std::invalid_argument("reach key must be 32 bytes");
    knockKey_ = ReachCrypto::hkdf(reachKey, knockKeyLabel, 32);
    replyKey_ = ReachCrypto::hkdf(reachKey, replyKeyLabel, 32);
    // Kept because voruSecret uses it as the HMAC key for each day.
    reachKey_.assign(reachKey.begin(), reachKey.end());
}

// HMAC under the reach key over the 17-byte label and the 4 big-endian day bytes, 21 bytes in all.
// Two holders of the same reach key therefore get the same 32-byte secret for a day without
// exchanging anything.
std::vector<std::uint8_t> ReachDerivation::voruSecret(std::uint32_t day) const {
    std::vector<std::uint8_t> message(voruSecretLabel.begin(), voruSecretLabel.end());
    const auto dayBytes = ReachBytes::u32(day);
    message.insert(message.end(), dayBytes.begin(), dayBytes.end());
    return ReachCrypto::hmac(reachKey_, message);
}

// Hashes the label followed by the secret and keeps the first 16 of the 32 digest bytes. Being
// static, it needs the secret but not the reach key.
std::vector<std::uint8_t> ReachDerivation::voruID(std::span<const std::uint8_t> secret) {
    std::vector<std::uint8_t> message(voruIDLabel.begin(), voruIDLabel.end());
    message.insert(message.end(), secret.begin(), secret.end());
    auto digest = ReachCrypto::sha256(message);
    digest.resize(16);
    return digest;
}

std::vector<std::uint8_t> ReachDerivation::routeKey(std::span<const std::uint8_t> secret) {
    return ReachCrypto::hkdf(secret, routeKeyLabel, 32);
}

// Keeps the first 16 bytes of the HMAC. To check a received tag, compute it again and compare with
// ReachBytes::equal, since hmacIsValid accepts only all 32 bytes.
std::vector<std::uint8_t> ReachDerivation::routeTag(std::span<const std::uint8_t> routeKey,
                                                    std::span<const std::uint8_t> header) {
    auto code = ReachCrypto::hmac(routeKey, header);
    code.resize(16);
    return code;
}

// Whole days since the Unix epoch, so the number changes at midnight UTC: 1,700,000,000,000 gives
// 19675.
std::uint32_t ReachDerivation::day(std::uint64_t unixMillis) {
    return static_cast<std::uint32_t>(unixMillis / 86'400'000ULL);
}

// Rounds down to whole minutes since the epoch: 1,700,000,000,000 gives 28,333,333.
std::uint32_t ReachDerivation::minute(std::uint64_t unixMillis) {
    return static_cast<std::uint32_t>(unixMillis / 60'000ULL);
}

bool ReachDerivation::withinWindow(std::uint64_t a, std::uint64_t b, std::uint64_t millis) {
    // Subtracts the smaller from the larger, because an unsigned difference the other way would
    // wrap to a huge number. The limit itself is inside: 1000 and 4000 are within 3000, 1000 and
    // 4001 are not.
    const std::uint64_t difference = a >= b ? a - b : b - a;
    return difference <= millis;
}

bool operator==(const ReachDerivation& a, const ReachDerivation& b) {
    // Bitwise & so that every comparison runs.
    return static_cast<bool>(static_cast<int>(ReachBytes::equal(a.knockKey_, b.knockKey_)) &
                             static_cast<int>(ReachBytes::equal(a.replyKey_, b.replyKey_)) &
                             static_cast<int>(ReachBytes::equal(a.reachKey_, b.reachKey_)));
}

}  // namespace velmor::protocol
